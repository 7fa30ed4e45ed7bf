// Every test starts with no "no log" notice left by an earlier one (a
// refused log records it for the whole process).
#include <gtest/gtest.h>

#include "platform/win_lognotice.h"

namespace {

class NoticeReset : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { win::ResetNoLogNotice(); }
};

const bool g_installed = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new NoticeReset);
    return true;
}();

}  // namespace
