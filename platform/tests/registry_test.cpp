/*
 * Checks the layer's registry calls, which store each key as a folder under a "registry" tree in
 * the temporary root with its values in a ".values" file. CreateAppKey makes the application key
 * under HKEY_CURRENT_USER and expects it to be new, so the key must not exist when a test begins;
 * QueryString reads a string value as the log set-up does, keeping every byte stored. The tests
 * cover missing versus empty values, size queries, typed round trips, confinement and file modes,
 * access rights and deletion, enumeration and a damaged values file.
 */
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win_error.h"
#include "platform/win_registry.h"
#include "platform/tests/temp_root_test.h"

using namespace win;

namespace {

constexpr const wchar_t* kAppKey = L"Software\\Jex\\JexUlvent";

class WinRegistryTest : public platform_test::TempRootTest {
protected:
    // EXPECT is used because ASSERT cannot appear in a function that returns a value; on failure
    // the test goes on with whatever key came back.
    HKEY CreateAppKey()
    {
        HKEY key = nullptr;
        DWORD disposition = 0;
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kAppKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                  nullptr, &key, &disposition),
                  ERROR_SUCCESS);
        EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
        return key;
    }

    // Reads a string value the way the application's log set-up does.
    static LONG QueryString(HKEY key, const wchar_t* name, DWORD& type, std::wstring& text)
    {
        // cb starts as the buffer's size in bytes and comes back as the number of bytes stored.
        wchar_t buf[1023] = {};
        DWORD cb = sizeof buf;
        LONG r = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb);
        if (r == ERROR_SUCCESS)
            text.assign(buf, cb / sizeof(wchar_t));
        return r;
    }
};

TEST_F(WinRegistryTest, MissingKeyMissingValueAndEmptyValueAreToldApart)
{
    // Starts non-null so the test can see that a failed open writes null into it.
    HKEY key = reinterpret_cast<HKEY>(1);
    SetLastError(0);
    // Opening a key that does not exist fails and also sets the last error.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kAppKey, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    HKEY w = CreateAppKey();
    ASSERT_EQ(RegSetStringValue(w, L"Empty", L""), ERROR_SUCCESS);
    ASSERT_EQ(RegSetStringValue(w, L"LogFile", L"/var/log/jex ulvent.log"), ERROR_SUCCESS);
    ASSERT_EQ(RegSetDwordValue(w, L"LogLevel", 5), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(w), ERROR_SUCCESS);

    // Names compare without case.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\jex\\jexulvent", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD type = 0;
    std::wstring text;
    // A missing value fails, while an empty one succeeds with REG_SZ and a single NUL, so the two
    // are told apart.
    EXPECT_EQ(QueryString(key, L"Missing", type, text), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(QueryString(key, L"empty", type, text), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(text, std::wstring(1, L'\0'));
    ASSERT_EQ(QueryString(key, L"LogFile", type, text), ERROR_SUCCESS);
    EXPECT_EQ(text, std::wstring(L"/var/log/jex ulvent.log") + L'\0');

    DWORD level = 0, cb = sizeof level;
    // A DWORD comes back as exactly 4 bytes of type REG_DWORD.
    ASSERT_EQ(RegQueryValueExW(key, L"LogLevel", nullptr, &type, reinterpret_cast<BYTE*>(&level), &cb), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(cb, 4u);
    EXPECT_EQ(level, 5u);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(WinRegistryTest, ShortBufferAndSizeQuery)
{
    HKEY key = CreateAppKey();
    ASSERT_EQ(RegSetStringValue(key, L"LogFile", L"abcdef"), ERROR_SUCCESS);
    DWORD type = 0, cb = 0;
    // A null data pointer only reports the size: "abcdef" plus its NUL is 7 characters.
    EXPECT_EQ(RegQueryValueExW(key, L"LogFile", nullptr, &type, nullptr, &cb), ERROR_SUCCESS);
    EXPECT_EQ(cb, 7 * sizeof(wchar_t));
    wchar_t small[3];
    cb = sizeof small;
    SetLastError(0);
    // A 3-character buffer is too small: the call fails, sets the last error, and still reports
    // the full size needed in cb.
    EXPECT_EQ(RegQueryValueExW(key, L"LogFile", nullptr, &type, reinterpret_cast<BYTE*>(small), &cb), ERROR_MORE_DATA);
    EXPECT_EQ(cb, 7 * sizeof(wchar_t));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    // A data buffer without a size pointer is rejected.
    EXPECT_EQ(RegQueryValueExW(key, L"LogFile", nullptr, &type, reinterpret_cast<BYTE*>(small), nullptr),
              ERROR_INVALID_PARAMETER);
    RegCloseKey(key);
}

TEST_F(WinRegistryTest, TypedValuesRoundTrip)
{
    HKEY key = CreateAppKey();
    // Two strings, each with its NUL, plus the list's closing NUL: 14 characters.
    const std::wstring multi(L"first\0second\0\0", 14);
    const std::vector<BYTE> binary = {0x00, '\n', '\t', '%', 0xFF, 0x80};
    struct Case {
        std::wstring name;
        DWORD type;
        std::string bytes;
    } cases[] = {
        {L"Multi", REG_MULTI_SZ,
         std::string(reinterpret_cast<const char*>(multi.data()), multi.size() * sizeof(wchar_t))},
        {L"Expand", REG_EXPAND_SZ, std::string(reinterpret_cast<const char*>(L"%HOME%/x"), 9 * sizeof(wchar_t))},
        {L"Binary", REG_BINARY, std::string(binary.begin(), binary.end())},
        {L"", REG_SZ, std::string(reinterpret_cast<const char*>(L"default"), 8 * sizeof(wchar_t))},
        {L"tab\tnew\nline%20 ž=", REG_SZ, std::string(reinterpret_cast<const char*>(L"Český"), 6 * sizeof(wchar_t))},
        {L"Odd", REG_SZ, std::string("\x01\x02\x03", 3)},  // not whole characters: kept as bytes
        {L"NoData", REG_BINARY, std::string()},
    };
    // Values are written as raw bytes, so each keeps exactly the byte count given, including the
    // 3-byte REG_SZ and the zero-byte binary.
    for (const auto& c : cases)
        ASSERT_EQ(RegSetValueExW(key, c.name.c_str(), 0, c.type, reinterpret_cast<const BYTE*>(c.bytes.data()),
                                 static_cast<DWORD>(c.bytes.size())),
                  ERROR_SUCCESS);
    RegCloseKey(key);
    // Reopened read-only, so the values are read back through a fresh handle rather than the one
    // that wrote them.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kAppKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    for (const auto& c : cases) {
        BYTE buf[256];
        DWORD type = 0, cb = sizeof buf;
        // 256 bytes holds every case; type and bytes must come back exactly as written.
        ASSERT_EQ(RegQueryValueExW(key, c.name.c_str(), nullptr, &type, buf, &cb), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), cb), c.bytes);
    }
    // A null name is the default value.
    wchar_t def[16];
    DWORD cb = sizeof def;
    // The empty-name value set above is the default value; a null name and a null type pointer are
    // both accepted.
    ASSERT_EQ(RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(def), &cb), ERROR_SUCCESS);
    EXPECT_STREQ(def, L"default");
    RegCloseKey(key);
}

TEST_F(WinRegistryTest, StorageStaysInsideTheRootAndIsOwnerOnly)
{
    HKEY key = nullptr;
    // The path tries to climb out with ".." parts, puts '/' inside names and ends in ".values",
    // the name of the layer's value files; creating it must still succeed.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"..\\..\\escape\\a/b\\.values", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetDwordValue(key, L"x", 1), ERROR_SUCCESS);
    RegCloseKey(key);
    // No "escape" folder may appear either beside the root or directly under it.
    EXPECT_FALSE(std::filesystem::exists(root().parent_path() / "escape"));
    EXPECT_FALSE(std::filesystem::exists(root() / "escape"));
    // Only our tree under the hive folder.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root())) {
        std::string rel = std::filesystem::relative(e.path(), root()).string();
        // Every entry under the root must lie under "registry"; rfind at position 0 tests the
        // prefix.
        EXPECT_EQ(rel.rfind("registry", 0), 0u) << rel;
        struct stat st { };
        // lstat checks a link itself rather than its target.
        ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
        if (S_ISDIR(st.st_mode))
            EXPECT_EQ(st.st_mode & 0777, 0700u) << rel;
        else
            EXPECT_EQ(st.st_mode & 0777, 0600u) << rel;
    }
    // The same odd path in other case opens the same key and finds the value written above.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"..\\..\\escape\\A/B\\.VALUES", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD v = 0, cb = sizeof v;
    EXPECT_EQ(RegQueryValueExW(key, L"x", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb), ERROR_SUCCESS);
    EXPECT_EQ(v, 1u);
    RegCloseKey(key);
}

TEST_F(WinRegistryTest, AccessHandlesAndDeletion)
{
    HKEY w = CreateAppKey();
    ASSERT_EQ(RegSetDwordValue(w, L"LogLevel", 4), ERROR_SUCCESS);
    HKEY sub = nullptr;
    ASSERT_EQ(RegCreateKeyExW(w, L"Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_SUCCESS);
    RegCloseKey(sub);

    HKEY r = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kAppKey, 0, KEY_READ, &r), ERROR_SUCCESS);
    // A KEY_READ handle may not set values or create a new subkey, but may open an existing one
    // for reading, "sub" matching "Sub" without case.
    EXPECT_EQ(RegSetDwordValue(r, L"LogLevel", 7), ERROR_ACCESS_DENIED);
    HKEY denied = nullptr;
    EXPECT_EQ(RegCreateKeyExW(r, L"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &denied, nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCreateKeyExW(r, L"sub", 0, nullptr, 0, KEY_READ, nullptr, &denied, nullptr), ERROR_SUCCESS);
    RegCloseKey(denied);
    RegCloseKey(r);
    // A second close of the same handle is reported as invalid, as is a made-up handle value.
    EXPECT_EQ(RegCloseKey(r), ERROR_INVALID_HANDLE);
    DWORD cb = 4;
    EXPECT_EQ(RegQueryValueExW(reinterpret_cast<HKEY>(0x1234), L"x", nullptr, nullptr, nullptr, &cb),
              ERROR_INVALID_HANDLE);

    EXPECT_EQ(RegDeleteValueW(w, L"LogLevel"), ERROR_SUCCESS);
    // Deleting a value twice: the second attempt finds nothing.
    EXPECT_EQ(RegDeleteValueW(w, L"LogLevel"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueExW(w, L"LogLevel", nullptr, nullptr, nullptr, &cb), ERROR_FILE_NOT_FOUND);

    // A key with subkeys is not deleted by RegDeleteKeyW.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, kAppKey), ERROR_ACCESS_DENIED);
    // The subkey is deleted through the still-open write handle, its name matched without case.
    EXPECT_EQ(RegDeleteKeyW(w, L"sub"), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExW(w, L"Sub", 0, KEY_READ, &r), ERROR_FILE_NOT_FOUND);
    // Removes the parent key and everything below it, the application key included.
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Jex"), ERROR_SUCCESS);
    // The open handle now points at a deleted key.
    EXPECT_EQ(RegQueryValueExW(w, L"LogLevel", nullptr, nullptr, nullptr, &cb), ERROR_KEY_DELETED);
    RegCloseKey(w);
    // After the tree is deleted, the key can no longer be opened.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kAppKey, 0, KEY_READ, &r), ERROR_FILE_NOT_FOUND);
}

TEST_F(WinRegistryTest, Enumeration)
{
    HKEY key = CreateAppKey();
    // Subkeys are made out of order, with mixed case.
    for (const wchar_t* n : {L"beta", L"Alpha", L"gamma"}) {
        HKEY s = nullptr;
        ASSERT_EQ(RegCreateKeyExW(key, n, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &s, nullptr), ERROR_SUCCESS);
        RegCloseKey(s);
    }
    RegSetDwordValue(key, L"one", 1);
    RegSetStringValue(key, L"two", L"2");
    std::vector<std::wstring> names;
    // Enumerates by index until ERROR_NO_MORE_ITEMS; cch goes in as the buffer size and comes back
    // as the name length without NUL.
    for (DWORD i = 0;; ++i) {
        wchar_t name[64];
        DWORD cch = 64;
        LONG r = RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        ASSERT_EQ(r, ERROR_SUCCESS);
        names.emplace_back(name, cch);
    }
    // Subkeys come back sorted, not in creation order.
    EXPECT_EQ(names, (std::vector<std::wstring>{L"Alpha", L"beta", L"gamma"}));
    wchar_t tiny[3];
    DWORD cch = 3;
    // Index 0 is "Alpha", five characters, which with its NUL does not fit in 3.
    EXPECT_EQ(RegEnumKeyExW(key, 0, tiny, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    wchar_t vname[16];
    DWORD vcch = 16, type = 0;
    // Index 1 is "two", the second of the two values; index 2 is past the end.
    ASSERT_EQ(RegEnumValueW(key, 1, vname, &vcch, nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(vname, vcch), L"two");
    EXPECT_EQ(type, REG_SZ);
    vcch = 16;
    EXPECT_EQ(RegEnumValueW(key, 2, vname, &vcch, nullptr, &type, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    RegCloseKey(key);
}

TEST_F(WinRegistryTest, DamagedValuesFileIsReported)
{
    HKEY key = CreateAppKey();
    ASSERT_EQ(RegSetDwordValue(key, L"LogLevel", 5), ERROR_SUCCESS);
    // The folder path is built from the hive's short name and each part of the key name.
    std::filesystem::path file = root() / "registry" / "HKCU" / "Software" / "Jex" / "JexUlvent" / ".values";
    ASSERT_TRUE(std::filesystem::exists(file));
    // Appending a line with no tab makes the value file unreadable to the layer.
    std::ofstream(file, std::ios::app) << "broken line without tabs\n";
    DWORD cb = 4;
    // Any read of the key's values then fails with ERROR_BADDB.
    EXPECT_EQ(RegQueryValueExW(key, L"LogLevel", nullptr, nullptr, nullptr, &cb), ERROR_BADDB);
    // The damaged file is not overwritten by a later write.
    EXPECT_EQ(RegSetDwordValue(key, L"LogLevel", 6), ERROR_BADDB);
    RegCloseKey(key);
}

}  // namespace
