// Shared pieces of the request-model tests: a fresh configuration per test,
// a fixed clock in UTC and the message-box recorder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app/request/TCertRequest.h"
#include "app/shell/Configuration.h"
#include "app/shell/MessageBoxService.h"
#include "app/shell/TConfig.h"

// 5 March 2024 07:08:09 UTC.
inline std::time_t FixedRequestTime()
{
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 7;
    tm.tm_min = 8;
    tm.tm_sec = 9;
    return timegm(&tm);
}

class RequestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        DeleteConfiguration();
        SetRequestTimeSource(&FixedRequestTime);
    }
    void TearDown() override
    {
        SetRequestTimeSource(nullptr);
        DeleteConfiguration();
    }

    TConfig& Config() { return *GetConfiguration(); }

    MessageBoxRecorder m_boxes;
    ScopedMessageBoxes m_scopedBoxes{&m_boxes};
};
