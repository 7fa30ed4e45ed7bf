// A protected key asks again after a wrong passphrase, as Windows' own
// prompt does: up to three passphrases per use from a callback that is told
// the one before was wrong; one from a callback of the older form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tests/temp_root_test.h"
#include "platform/win_error.h"
#include "platform/win_keystore.h"

namespace {

using namespace win;
using namespace win::keys;

class KeyStoreRetryTest : public platform_test::TempRootTest {
protected:
    // The callback is global: the next test starts without one.
    void TearDown() override
    {
        SetPassphraseCallback(nullptr);
        TempRootTest::TearDown();
    }

    // One call of the callback as it was made.
    struct Ask {
        bool newKey;
        bool wrongBefore;
        bool operator==(const Ask&) const = default;
    };
    // Answers in order (an empty answer cancels); every call is recorded.
    void Answer(std::vector<std::string> answers)
    {
        asks.clear();
        SetPassphraseCallback(PassphraseRetryCallback(
            [this, answers](const std::wstring& container, bool newKey, bool wrongBefore, std::string& pass) {
                EXPECT_EQ(container, L"c");
                const std::size_t index = asks.size();
                asks.push_back({newKey, wrongBefore});
                if (index >= answers.size() || answers[index].empty())
                    return false;
                pass = answers[index];
                return true;
            }));
    }
    // A protected key in container "c" under "right".
    void MakeKey()
    {
        rsa = GenerateRsa(1024);
        ASSERT_TRUE(rsa);
        ASSERT_TRUE(store.Create(L"c"));
        KeyMeta meta;
        meta.spec = 1;
        meta.algorithm = "RSA";
        meta.protection = KEY_PROTECTION_HIGH;
        Answer({"right"});
        ASSERT_TRUE(store.StoreKey(L"c", meta, rsa.get()));
        EXPECT_EQ(asks, (std::vector<Ask>{{true, false}}));
    }

    ContainerStore store{"retry"};
    EvpPkeyPtr rsa;
    std::vector<Ask> asks;
};

TEST_F(KeyStoreRetryTest, WrongPassphraseIsAskedAgainUpToThreeTimes)
{
    MakeKey();
    ASSERT_FALSE(HasFatalFailure());
    const Ask first{false, false}, again{false, true};
    struct Case {
        std::vector<std::string> answers;
        bool opens;
        DWORD error;  // when it does not open
        std::vector<Ask> asked;
    };
    const Case cases[] = {
        {{"right"}, true, 0, {first}},
        {{"wrong", "right"}, true, 0, {first, again}},
        {{"wrong", "wrong", "right"}, true, 0, {first, again, again}},
        {{"wrong", "wrong", "wrong", "right"}, false, NTE_PERM, {first, again, again}},
        {{""}, false, ERROR_CANCELLED, {first}},
        {{"wrong", ""}, false, ERROR_CANCELLED, {first, again}},
        {{"wrong", "wrong", ""}, false, ERROR_CANCELLED, {first, again, again}},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(row++);
        Answer(c.answers);
        SetLastError(0);
        EvpPkeyPtr key = store.LoadKey(L"c", 1);
        EXPECT_EQ(static_cast<bool>(key), c.opens);
        if (key)
            EXPECT_EQ(EVP_PKEY_eq(key.get(), rsa.get()), 1);
        else
            EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(asks, c.asked);
    }
}

// The older form of the callback cannot say why it is asked again: one try.
TEST_F(KeyStoreRetryTest, OlderCallbackFormGetsOneTry)
{
    MakeKey();
    ASSERT_FALSE(HasFatalFailure());
    int asked = 0;
    SetPassphraseCallback([&asked](const std::wstring&, bool newKey, std::string& pass) {
        EXPECT_FALSE(newKey);
        ++asked;
        pass = "wrong";
        return true;
    });
    EXPECT_TRUE(HasPassphraseCallback());
    EXPECT_FALSE(store.LoadKey(L"c", 1));
    EXPECT_EQ(GetLastError(), NTE_PERM);
    EXPECT_EQ(asked, 1);

    // Removing either form leaves the store without a way to ask.
    SetPassphraseCallback(nullptr);
    EXPECT_FALSE(HasPassphraseCallback());
    EXPECT_FALSE(store.LoadKey(L"c", 1));
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
    SetPassphraseCallback(PassphraseRetryCallback());
    EXPECT_FALSE(HasPassphraseCallback());
    SetPassphraseCallback(PassphraseCallback());
    EXPECT_FALSE(HasPassphraseCallback());
}

}  // namespace
