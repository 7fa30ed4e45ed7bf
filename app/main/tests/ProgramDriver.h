// The driver of the program's window tests: the whole program in the test's
// process under a display, started once per test program with a fresh
// platform root and its log at debug level; the event loop pumped until a
// condition holds; the real view's page read and driven by script. Message
// boxes are recorded and answered by script.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/timer.h>
#include <wx/webview.h>

#include "app/frame/MainFrame.h"
#include "app/html/HtmlFrameView.h"
#include "app/html/JexUlventView.h"
#include "app/html/JexUlventViewWindow.h"
#include "app/main/JexUlventApp.h"
#include "app/main/tests/EventPump.h"
#include "app/shell/MessageBoxService.h"
#include "platform/win_codepage.h"
#include "platform/win_registry.h"

namespace programtest {

namespace fs = std::filesystem;

inline std::string Narrow(const std::wstring& text)
{
    return win::WideToUtf8(text);
}

inline CJexUlventApp& App()
{
    return *static_cast<CJexUlventApp*>(wxTheApp);
}

// The toolkit with the program's application object, for the whole test
// program; the program itself stops before the toolkit goes.
class WxEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
        setenv("NO_AT_BRIDGE", "1", 0);
        static char arg0[] = "jexulvent";
        static char* argv[] = {arg0, nullptr};
        static int argc = 1;
        wxApp::SetInstance(new CJexUlventApp());
        ASSERT_TRUE(wxEntryStart(argc, argv));
    }
    void TearDown() override
    {
        StopProgram();
        wxEntryCleanup();
    }
    static inline std::function<void()> StopProgram = [] {};
};

inline ::testing::Environment* const g_wxEnvironment = ::testing::AddGlobalTestEnvironment(new WxEnvironment);

// How the start page came on screen: the web view's state before the first
// page, and what had run when it was shown.
struct StartView {
    bool hiddenBeforeFirstPage = false;
    int shownCount = 0;
    std::wstring pageWhenShown;
    bool pageCodeRunningWhenShown = true;
    std::string logWhenShown;
};

class ProgramFixture : public ::testing::Test {
protected:
    // The program starts once for the test program (its browser view
    // registers its scheme once per process).
    static void SetUpTestSuite()
    {
        if (s_started)
            return;
        s_started = true;
        WxEnvironment::StopProgram = &ProgramFixture::Stop;
        std::random_device rd;
        s_dir = fs::temp_directory_path() / ("jex_program_test_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(s_dir);
        setenv("JEX_PLATFORM_ROOT", (s_dir / "root").c_str(), 1);
        win::HKEY key = nullptr;
        win::RegCreateKeyExW(win::HKEY_CURRENT_USER, kLogSettingsKey, 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, &key,
                             nullptr);
        win::RegSetStringValue(key, L"LogFile", (s_dir / "jexulvent.log").wstring());
        win::RegSetDwordValue(key, L"LogLevel", 5);
        win::RegCloseKey(key);
        if (App().InitInstance())
            s_frame = App().GetMainFrame();
        if (s_frame) {
            wxWebView* web = dynamic_cast<CHtmlFrameView*>(s_frame->GetView())->GetViewWindow()->GetWebView();
            s_start.hiddenBeforeFirstPage = !web->IsShown();
            web->Bind(wxEVT_SHOW, [web](wxShowEvent& event) {
                if (event.IsShown() && s_start.shownCount++ == 0) {
                    s_start.pageWhenShown = web->GetCurrentURL().ToStdWstring();
                    s_start.pageCodeRunningWhenShown = CJexUlventView::IsInPageCall();
                    s_start.logWhenShown = ReadBytes(s_dir / "jexulvent.log");
                }
                event.Skip();
            });
            PumpUntil([] { return ReadBytes(s_dir / "jexulvent.log").find("init done") != std::string::npos; });
        }
    }
    static void Stop()
    {
        if (s_frame && GetMainFrame() == s_frame)
            s_frame->Close();
        PumpUntil([] { return GetMainFrame() == nullptr; });
        App().ExitInstance();
        std::error_code ec;
        fs::remove_all(s_dir, ec);
    }
    // A folder of the test's own; the program is running.
    void SetUp() override
    {
        ASSERT_NE(s_frame, nullptr);
        frame = s_frame;
        dir = s_dir / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(dir);
    }

    static inline StartView s_start;
    static inline bool s_started = false;
    static inline fs::path s_dir;
    static inline CMainFrame* s_frame = nullptr;

    std::string LogText() const { return ReadBytes(s_dir / "jexulvent.log"); }
    // The end of the log, for a failure's message.
    std::string LogTail() const
    {
        const std::string log = LogText();
        return "\n--- log ---\n" + (log.size() > 60000 ? log.substr(log.size() - 60000) : log);
    }
    wxWebView& WebView()
    {
        auto* view = dynamic_cast<CHtmlFrameView*>(frame->GetView());
        return *view->GetViewWindow()->GetWebView();
    }
    std::wstring Page() const
    {
        const std::wstring url = frame->GetView()->GetLocationURL();
        return url.substr(url.rfind(L'/') + 1);
    }
    // The page is shown and no page code of the program runs.
    bool WaitForPage(const std::wstring& page)
    {
        return PumpUntil([&] { return Page() == page && !CJexUlventView::IsInPageCall(); });
    }
    // Runs script in the page once the event that started it has returned.
    void Js(const std::string& script)
    {
        wxString result;
        ASSERT_TRUE(WebView().RunScript(wxString::FromUTF8(script), &result)) << script;
    }
    std::wstring JsValue(const std::string& script)
    {
        wxString result;
        WebView().RunScript(wxString::FromUTF8(script), &result);
        return result.ToStdWstring();
    }
    static std::string Quote(const std::wstring& text)
    {
        std::string utf8 = win::WideToUtf8(text);
        std::string out = "\"";
        for (char c : utf8) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        return out + "\"";
    }
    void SetField(const std::wstring& id, const std::wstring& value)
    {
        Js("document.getElementById(" + Quote(id) + ").value = " + Quote(value) + "; 1");
    }
    std::wstring Boxes() const
    {
        std::wstring out;
        for (const auto& b : boxes.Boxes())
            out += b.text + L"\n----\n";
        return out;
    }

    fs::path dir;
    CMainFrame* frame = nullptr;
    MessageBoxRecorder boxes;
    ScopedMessageBoxes scopedBoxes{&boxes};
};

}  // namespace programtest
