// Two instances of the program making requests at the same time: every
// request's placeholder in "REQUEST" is kept, once, with its key's
// container.
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include "pcsc_rig.h"
#include "pki/src/Certificates/ICertStore.h"
#include "pki/src/Certificates/ICertificate.h"
#include "pki/src/Provider/ProviderManager.h"
#include "pki/src/Provider/Windows/ProviderCSP.h"
#include "pki/src/RequestPkcs10.h"
#include "pki/src/framework/DuzERA2Exception.h"
#include "pki/src/framework/GlobalOpts.h"
#include "pki/src/internal/SigningBridge.h"
#include "pki/src/tests/LoggingTest.h"
#include "platform/win_testhooks.h"

using namespace DuzERA2Lib;

namespace {

constexpr const wchar_t* kAes = L"Microsoft Enhanced RSA and AES Cryptographic Provider";
constexpr int kRequests = 12;

// Only the CSP family is loaded, using the real CSP loader. Flags are zeroed for the test and
// restored after it, and the RSA key method must install before anything signs.
class RequestStoreRaceTest : public PkiTest::LoggingTest {
protected:
    void SetUp() override
    {
        pcsc_test::PrivateSocketPath();
        LoggingTest::SetUp();
        AttachHost();
        win::testhooks::Reset();
        ProviderManager::Instance().UnloadProviders();
        ProviderManagerImplWin::SetFamilyLoaders(&ProviderCSP::LoadProviders, nullptr);
        savedFlags = GlobalOpts::Instance().flags;
        GlobalOpts::Instance().flags = 0;
        ASSERT_EQ(1, InstallRsaPkeyMethod());
    }
    void TearDown() override
    {
        GlobalOpts::Instance().flags = savedFlags;
        ProviderManager::Instance().UnloadProviders();
        ProviderManagerImplWin::SetFamilyLoaders(nullptr, nullptr);
        win::testhooks::Reset();
        LoggingTest::TearDown();
    }

    // Keys in a software CSP and a request each; false at the first failure.
    static bool MakeRequests(const std::wstring& prefix)
    {
        try {
            IProvider* provider = ProviderManager::Instance().GetProvider(kAes);
            if (!provider)
                return false;
            for (int i = 0; i < kRequests; ++i) {
                const std::wstring name = prefix + std::to_wstring(i);
                IPrivateKeyPtr key = provider->GenerateKeyRSA(1024, name, 0x1, nullptr);
                RequestPkcs10 request;
                request.AddSubjectItem("CN", name, MBSTRING_UTF8);
                if (!key || request.Create(key, "SHA256", nullptr, -1).empty())
                    return false;
            }
            return true;
        } catch (const DuzERA2Exception&) {
            return false;
        }
    }

    std::uint32_t savedFlags = 0;
};

TEST_F(RequestStoreRaceTest, TwoProcessesKeepEveryPlaceholder)
{
    // The provider list is loaded before the fork, so both start alike.
    ASSERT_NE(nullptr, ProviderManager::Instance().GetProvider(kAes));
    // The child runs the same work and leaves through _exit, so the parent's test framework does
    // not run its teardown in the child; exit 0 means all its requests were made.
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0)
        _exit(MakeRequests(L"child-") ? 0 : 1);
    EXPECT_TRUE(MakeRequests(L"parent-"));
    int status = 0;
    ASSERT_EQ(other, waitpid(other, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Counts the REQUEST store's entries by the container of their key. Each of the 24 names must
    // appear exactly once, and the map must hold 24 entries, so no placeholder is lost or
    // duplicated.
    std::map<std::wstring, int> containers;
    for (const auto& cert : SystemStoreWindows(kStoreRequest, true).EnumerateCerts()) {
        const PrivateKeyInfo info = cert->GetPrivateKeyInfo();
        EXPECT_TRUE(info.hasKey);
        EXPECT_EQ(kAes, info.providerName);
        ++containers[info.containerName];
    }
    for (const wchar_t* prefix : {L"child-", L"parent-"})
        for (int i = 0; i < kRequests; ++i) {
            const std::wstring name = prefix + std::to_wstring(i);
            EXPECT_EQ(1, containers[name]) << std::string(name.begin(), name.end());
        }
    EXPECT_EQ(2u * kRequests, containers.size());
}

}  // namespace
