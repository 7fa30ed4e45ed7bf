/*
 * SetUp gives each test a fresh directory from mkdtemp under the system temp folder and exports it
 * as JEX_PLATFORM_ROOT. TearDown makes every folder writable, removes the tree and unsets the
 * variable.
 */
#include "platform/tests/temp_root_test.h"

#include <stdlib.h>
#include <sys/stat.h>

namespace platform_test {

void TempRootTest::SetUp()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "jexplat-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which is why the string's own buffer is passed.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ASSERT_EQ(setenv("JEX_PLATFORM_ROOT", root_.c_str(), 1), 0);
}

void TempRootTest::TearDown()
{
    std::error_code ec;
    // Read-only folders made by a test must not stop the clean-up.
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec))
            chmod(it->path().c_str(), 0700);
    }
    // The error_code overloads keep a failed clean-up from throwing out of TearDown.
    std::filesystem::remove_all(root_, ec);
    unsetenv("JEX_PLATFORM_ROOT");
}

std::filesystem::path TempRootTest::Scratch(const std::string& name) const
{
    std::filesystem::path p = root_ / name;
    std::filesystem::create_directories(p);
    return p;
}

}  // namespace platform_test
