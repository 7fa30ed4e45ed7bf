// libcurl is loaded only when a renewal is sent: a library under its name
// that cannot serve gives the client's own error, naming the library, and
// the program goes on. The check runs in a child process whose library path
// puts such a library first.
#include "app/html/raclient/RaClient.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

namespace {

constexpr char kChildFlag[] = "JEX_RA_CURL_CHILD";

TEST(RaCurlLibrary, AnUnusableLibraryGivesAClearErrorAtTheFirstSend)
{
    if (std::getenv(kChildFlag)) {
        RaClient client("https://ra.example.test/renew", "");
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                client.HttpsPost("<renewal/>");
                ADD_FAILURE() << "sent without libcurl";
            } catch (const HTTPSException& e) {
                EXPECT_EQ(e.m_number, 12004);
                EXPECT_EQ(e.m_message, "The HTTPS library libcurl.so.4 cannot be used (it has no curl_global_init)");
            }
        }
        return;
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("LD_LIBRARY_PATH", FAKE_CURL_DIR, 1);
        ::setenv(kChildFlag, "1", 1);
        const std::string filter = "--gtest_filter=RaCurlLibrary.AnUnusableLibraryGivesAClearErrorAtTheFirstSend";
        ::execl("/proc/self/exe", "test", filter.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
