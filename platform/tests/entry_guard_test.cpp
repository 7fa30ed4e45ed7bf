// The layer's entry points when an allocation inside them fails: each
// answers its family's memory code instead of letting std::bad_alloc unwind
// into a caller that knows status codes only (which ended the process with
// SIGABRT), the process lives on, and the next call works.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/internal/EntryGuard.h"
#include "platform/tests/failing_new.h"
#include "platform/tests/store_test_support.h"
#include "platform/tests/temp_root_test.h"
#include "platform/win_advapi32.h"
#include "platform/win_bcrypt.h"
#include "platform/win_codepage.h"
#include "platform/win_crypt32.h"
#include "platform/win_error.h"
#include "platform/win_layerlog.h"
#include "platform/win_ncrypt.h"
#include "platform/win_registry.h"
#include "platform/win_scard.h"

namespace {

using namespace win;
using platform_test::TempRootTest;

using Call = std::function<DWORD()>;  // the call's status: 0, the last error, or what it returns

struct Case {
    const char* function;
    DWORD memory;  // what its family answers for a failed allocation
    // What the call of one round works on, made before the round's
    // allocations start to count. Each round starts from the same state, so
    // the rounds end: a call that grew the store would need more allocations
    // each time.
    std::function<Call()> prepare;
};

DWORD LastErrorUnless(BOOL ok)
{
    return ok ? 0 : GetLastError();
}

const wchar_t kCsp[] = L"Microsoft Enhanced Cryptographic Provider v1.0";

const Case kCases[] = {
    // A key written into a new container of the software provider.
    {"CryptGenKey", NTE_NO_MEMORY,
     []() -> Call {
         HCRYPTPROV prov = 0;
         CryptAcquireContextW(&prov, L"guard", kCsp, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
         if (!CryptAcquireContextW(&prov, L"guard", kCsp, PROV_RSA_FULL, CRYPT_NEWKEYSET))
             return [] { return DWORD(1); };
         return [prov] {
             HCRYPTKEY key = 0;
             return LastErrorUnless(CryptGenKey(prov, AT_SIGNATURE, 512u << 16, &key));
         };
     }},
    {"NCryptFinalizeKey", NTE_NO_MEMORY,
     []() -> Call {
         NCRYPT_PROV_HANDLE prov = 0;
         NCRYPT_KEY_HANDLE key = 0;
         if (NCryptOpenStorageProvider(&prov, MS_KEY_STORAGE_PROVIDER, 0))
             return [] { return DWORD(1); };
         if (NCryptOpenKey(prov, &key, L"guard", 0, 0) == 0)
             NCryptDeleteKey(key, 0);
         if (NCryptCreatePersistedKey(prov, &key, NCRYPT_ECDSA_P256_ALGORITHM, L"guard", 0, 0))
             return [] { return DWORD(1); };
         return [key] { return static_cast<DWORD>(NCryptFinalizeKey(key, 0)); };
     }},
    // Through the context functions, which it calls.
    {"CertAddEncodedCertificateToStore", NTE_NO_MEMORY,
     []() -> Call {
         static const HCERTSTORE store = store_test::OpenStore(L"MY");
         static const std::vector<BYTE> der = store_test::MakeCertificate("Guard");
         return [] {
             return LastErrorUnless(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                                     static_cast<DWORD>(der.size()),
                                                                     CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
         };
     }},
    // Through the registry, which holds the card database.
    {"SCardIntroduceCardTypeW", SCARD_E_NO_MEMORY,
     []() -> Call {
         return [] {
             static const BYTE atr[] = {0x3B, 0x02, 0x14, 0x50};
             return static_cast<DWORD>(
                 SCardIntroduceCardTypeW(0, L"Guard Card", nullptr, nullptr, 0, atr, nullptr, sizeof atr));
         };
     }},
    {"RegSetValueExW", ERROR_NOT_ENOUGH_MEMORY,
     []() -> Call {
         HKEY key = nullptr;
         if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Jex\\Guard", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                             nullptr))
             return [] { return DWORD(1); };
         return [key] {
             const DWORD value = 7;
             return static_cast<DWORD>(
                 RegSetValueExW(key, L"value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value));
         };
     }},
    {"BCryptEnumAlgorithms", STATUS_NO_MEMORY,
     []() -> Call {
         return [] {
             ULONG count = 0;
             BCRYPT_ALGORITHM_IDENTIFIER* list = nullptr;
             const NTSTATUS status = BCryptEnumAlgorithms(BCRYPT_HASH_OPERATION, &count, &list, 0);
             BCryptFreeBuffer(list);
             return static_cast<DWORD>(status);
         };
     }},
};

std::vector<std::string>& LogLines()
{
    static std::vector<std::string> lines;
    return lines;
}

// The layer's callers are written against C interfaces: an exception that
// reaches them ends the process.
DWORD CallAsCallersDo(const Call& call) noexcept
{
    return call();
}

// In a child process: the call once with each of its allocations failing in
// turn, then with none failing. Every round answers success or the memory
// code with one line in the layer's log, at least one the memory code; the
// last round succeeds. The exit code says whether that held; stderr says
// where it did not.
int FailEachAllocation(const Case& c)
{
    // A lock a failed call kept would make the next call wait for ever.
    alarm(300);
    SetLayerLogSink([](const std::string& line) { LogLines().push_back(line); });
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(c.memory));
    const std::string line = std::string(c.function) + " ended on an exception (std::bad_alloc); it answers " + code;
    int answered = 0;
    for (int round = 0;; ++round) {
        const Call call = c.prepare();
        LogLines().clear();
        failing_new::FailAfter(round);
        const DWORD status = CallAsCallersDo(call);
        const bool failed = failing_new::Disarm();
        if (!failed) {
            if (status != 0) {
                std::fprintf(stderr, "with no allocation failing the call answers 0x%08X\n", status);
                return 1;
            }
            break;
        }
        if (status == 0)
            continue;  // the layer got past the failed allocation itself
        if (status != c.memory || LogLines() != std::vector<std::string>{line}) {
            std::fprintf(stderr, "allocation %d failing: 0x%08X, %zu log lines, the first '%s'\n", round, status,
                         LogLines().size(), LogLines().empty() ? "" : LogLines().front().c_str());
            return 1;
        }
        ++answered;
    }
    if (answered == 0) {
        std::fprintf(stderr, "no failed allocation reached the end of the call\n");
        return 1;
    }
    return 0;
}

class EntryGuardTest : public TempRootTest { };

TEST_F(EntryGuardTest, AFailedAllocationAnswersTheMemoryCodeAndTheNextCallWorks)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.function);
        EXPECT_EXIT(std::_Exit(FailEachAllocation(c)), testing::ExitedWithCode(0), "");
    }
}

// The layer's C++ functions keep C++'s way: a failed allocation in an entry
// point they call reaches their caller as the exception, never as an empty
// result.
TEST(EntryGuard, TheLayersCxxFunctionsPassTheExceptionOn)
{
    struct Helper {
        const char* name;
        std::function<bool()> convert;  // true when it gave the whole text
    };
    const std::string narrow = "Příliš žluťoučký kůň";
    const std::wstring wide = L"Příliš žluťoučký kůň";
    const Helper helpers[] = {
        {"Utf8ToWide", [&] { return Utf8ToWide(narrow) == wide; }},
        {"WideToUtf8", [&] { return WideToUtf8(wide) == narrow; }},
    };
    for (const Helper& h : helpers) {
        SCOPED_TRACE(h.name);
        for (int round = 0;; ++round) {
            bool whole = false, threw = false;
            failing_new::FailAfter(round);
            try {
                whole = h.convert();
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            const bool failed = failing_new::Disarm();
            if (!failed) {
                EXPECT_TRUE(whole);
                break;
            }
            ASSERT_TRUE(threw) << "allocation " << round;
        }
    }
}

// Exceptions other than a failed allocation answer each family's generic
// failure, in the family's shape.
TEST(EntryGuard, OtherExceptionsAnswerTheFamilysGenericFailure)
{
    struct Shape {
        const char* family;
        std::function<DWORD()> answer;  // called inside a handler
        DWORD status;
        DWORD lastError;  // what the family leaves in the last error (0: untouched)
    };
    const Shape shapes[] = {
        {"CryptoAPI", [] { return static_cast<DWORD>(guard::CryptoApiFailure("F")); }, FALSE, NTE_FAIL},
        {"crypt32", [] { return static_cast<DWORD>(guard::Crypt32Failure<HCERTSTORE>("F") != nullptr); }, 0,
         E_UNEXPECTED},
        {"CNG", [] { return static_cast<DWORD>(guard::CngFailure("F")); }, NTE_FAIL, 0},
        {"BCrypt", [] { return static_cast<DWORD>(guard::BCryptFailure("F")); }, STATUS_UNSUCCESSFUL, 0},
        {"SCard", [] { return static_cast<DWORD>(guard::SCardFailure("F")); }, SCARD_F_INTERNAL_ERROR,
         SCARD_F_INTERNAL_ERROR},
        {"card transport", [] { return guard::CardTransportFailure("F"); }, SCARD_F_INTERNAL_ERROR, 0},
        {"registry", [] { return static_cast<DWORD>(guard::RegistryFailure("F")); }, ERROR_GEN_FAILURE,
         ERROR_GEN_FAILURE},
        {"Win32", [] { return guard::Win32Failure<DWORD>("F", 0); }, 0, ERROR_GEN_FAILURE},
    };
    std::vector<std::string> lines;
    SetLayerLogSink([&](const std::string& line) { lines.push_back(line); });
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.family);
        SetLastError(0);
        DWORD status = 1;
        try {
            throw std::runtime_error("the reason");
        } catch (...) {
            status = s.answer();
        }
        EXPECT_EQ(status, s.status);
        EXPECT_EQ(GetLastError(), s.lastError);
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(s.lastError ? s.lastError : s.status));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), std::string("F ended on an exception (the reason); it answers ") + code);
    }
    SetLayerLogSink(nullptr);
}

}  // namespace
