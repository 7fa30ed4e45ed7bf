// The common frame of the suites that open real windows (label "gui", run
// under Xvfb): the toolkit for the whole suite, the recording logger, a
// toolkit assertion failing the test, and the program's texts loaded.
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

#include <wx/app.h>

#include "pki/src/GUI/DuzERA2_GUI.h"
#include "pki/src/framework/GlobalOpts.h"
#include "pki/src/framework/Logger.h"
#include "pki/src/tests/LoggingTest.h"

namespace PkiTest {

inline bool HaveDisplay()
{
    return std::getenv("DISPLAY") && *std::getenv("DISPLAY");
}

// A suite's own SetUp calls this one first and stops when it skipped or
// failed (`if (IsSkipped() || HasFatalFailure()) return;`).
class GuiSuiteTest : public LoggingTest {
protected:
    static void SetUpTestSuite()
    {
        if (HaveDisplay())
            DuzERA2Lib::DuzERA2_GUI::Initialize();
    }
    static void TearDownTestSuite()
    {
        if (HaveDisplay())
            DuzERA2Lib::DuzERA2_GUI::Uninitialize();
    }
    void SetUp() override
    {
        LoggingTest::SetUp();
        if (!HaveDisplay())
            GTEST_SKIP() << "no display";
        AttachHost();
        ASSERT_TRUE(DuzERA2Lib::DuzERA2_GUI::Initialize());
        // A toolkit assertion fails the test instead of opening a dialog.
        wxSetAssertHandler(
            [](const wxString& file, int line, const wxString&, const wxString& cond, const wxString& msg) {
                ADD_FAILURE() << "wx assertion " << file << ":" << line << " " << cond << " " << msg;
            });
        ASSERT_TRUE(
            DuzERA2Lib::GlobalOpts::Instance().texts.LoadFile(DuzERA2Lib::GetModuleDirectory() + "GUI_texts.json"));
    }
    void TearDown() override
    {
        wxSetAssertHandler(nullptr);
        LoggingTest::TearDown();
    }
};

}  // namespace PkiTest
