/*
 * Checks the queries for the module path, the current folder and the version. ModulePath and
 * ModuleFolder must agree with each other and end in the test binary's name. GetModuleFileNameW is
 * checked with a short buffer and with an unknown handle. GetCurrentDirectoryW is checked in its
 * size-query and fill forms after changing into the temp root. The version text and numbers must
 * match the build's constant.
 */
#include <unistd.h>

#include <string>

#include "platform/win_error.h"
#include "platform/win_module.h"
#include "platform/tests/temp_root_test.h"

using namespace win;

namespace {

class WinModuleTest : public platform_test::TempRootTest { };

TEST_F(WinModuleTest, ProgramPathAndFolder)
{
    std::wstring path = ModulePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.substr(path.rfind(L'/')), L"/platform_tests");
    EXPECT_EQ(ModuleFolder() + L"/platform_tests", path);

    wchar_t buf[1024];
    EXPECT_EQ(GetModuleFileNameW(nullptr, buf, 1024), path.size());
    EXPECT_EQ(std::wstring(buf), path);
    // A short buffer: nSize-1 characters, NUL, result nSize.
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(nullptr, buf, 5), 5u);
    EXPECT_EQ(std::wstring(buf), path.substr(0, 4));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // A handle that names no loaded module gives 0 and ERROR_MOD_NOT_FOUND.
    EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(0x1000), buf, 1024), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(WinModuleTest, CurrentFolder)
{
    // The previous folder is restored at the end so later tests keep it. The expected value is the
    // canonical path, with links resolved.
    std::string saved = std::filesystem::current_path();
    ASSERT_EQ(chdir(root().c_str()), 0);
    std::wstring expected = std::filesystem::canonical(root()).wstring();
    EXPECT_EQ(CurrentFolder(), expected);
    // A size query, with a zero or too-small buffer, returns the length including the NUL. A
    // buffer that fits gets the text and returns the length without the NUL.
    EXPECT_EQ(GetCurrentDirectoryW(0, nullptr), expected.size() + 1);
    wchar_t small[2];
    EXPECT_EQ(GetCurrentDirectoryW(2, small), expected.size() + 1);
    wchar_t buf[1024];
    EXPECT_EQ(GetCurrentDirectoryW(1024, buf), expected.size());
    EXPECT_EQ(std::wstring(buf), expected);
    ASSERT_EQ(chdir(saved.c_str()), 0);
}

TEST_F(WinModuleTest, VersionFromTheBuild)
{
    EXPECT_EQ(ProductVersion(), JEX_TEST_VERSION_TEXT);
    EXPECT_EQ(FileVersion(), ProductVersion());
    VersionNumbers v = ProductVersionNumbers();
    // The four numbers, joined with dots, must rebuild the version text exactly.
    EXPECT_EQ(std::to_wstring(v.major) + L"." + std::to_wstring(v.minor) + L"." + std::to_wstring(v.patch) + L"." +
                  std::to_wstring(v.build),
              ProductVersion());
}

}  // namespace
