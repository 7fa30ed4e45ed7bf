// The program under a display: start-up (title, toolbar, status pane, log
// banner), a long operation with the progress window, and the exit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include <wx/app.h>
#include <wx/aui/auibar.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/timer.h>

#include "app/shell/AboutDlg.h"
#include "app/shell/Configuration.h"
#include "app/shell/Messages.h"
#include "app/html/JexUlventView.h"
#include "app/main/JexUlventApp.h"
#include "app/main/tests/EventPump.h"
#include "app/main/tests/gui/log_settings.h"
#include "app/shell/TLogFile.h"
#include "app/frame/HelpWindow.h"
#include "app/frame/MainFrame.h"
#include "app/shell/MessageBoxService.h"
#include "app/shell/ProgressWnd.h"
#include "app/shell/TConfig.h"
#include "app/shell/ToolBar24.h"
#include "platform/win_module.h"
#include "platform/win_registry.h"

namespace fs = std::filesystem;

namespace {

using programtest::kPatience;
using programtest::PumpUntil;

// Makes a new folder under the system temp directory, named by the tag plus two random numbers, so
// tests running side by side or leftovers of an earlier run never share one; e.g. "jex_shell_gui_"
// + "123" + "456". Parents are created too.
fs::path FreshDir(const char* tag)
{
    std::random_device rd;
    fs::path dir = fs::temp_directory_path() / (std::string(tag) + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir);
    return dir;
}

// Platform root and log settings of one test.
struct TestRoot {
    // Members initialise in declaration order, so `dir` exists before `log` is derived from it.
    fs::path dir = FreshDir("jex_shell_gui_");
    fs::path log = dir / "jexulvent.log";

    // Points the platform root at dir/root and writes the log settings there; the settings store
    // lives under that root, as the search in DamagedSettingsStoreSaysOnceWhyThereIsNoLog shows.
    // Every program started afterwards, in this process or as a child, logs to `log`.
    TestRoot() { UsePlatformRootWithLog(dir / "root", log); }
    ~TestRoot()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Reads the whole log each call; while the file does not exist yet this gives an empty string,
    // which the signal test waits past.
    std::string LogText() const
    {
        std::ifstream in(log, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// Each wide character becomes one char, so this suits ASCII text such as the product version or a
// failure message.
std::string Narrow(const std::wstring& w)
{
    return std::string(w.begin(), w.end());
}

// The last line of the log text (without its line end).
std::string LastLine(const std::string& text)
{
    // Trailing line ends are dropped first, so "a\nb\r\n" gives "b" rather than an empty line;
    // text without any newline comes back whole.
    std::string t = text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r'))
        t.pop_back();
    const auto nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

// "aplikace ukončena" in the log's code page (windows-1250).
const std::string kExitLine = "aplikace ukon\xE8"
                              "ena";

// Unlike the driver's environment, this one starts the toolkit with a header caption and a
// password argument, which the tests look for in the status pane and the log. The arrays are
// static so they stay valid for the whole test program.
class WxEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        static char arg0[] = "jexulvent";
        static char arg1[] = "headercaption=Test caption";
        static char arg2[] = "passwd=secret-pw-1";
        static char* argv[] = {arg0, arg1, arg2, nullptr};
        static int argc = 3;
        wxApp::SetInstance(new CJexUlventApp());
        ASSERT_TRUE(wxEntryStart(argc, argv));
        // Needed for SaveScreenshot, which writes PNG files.
        wxInitAllImageHandlers();
    }
    // Nothing stops a program here: each test that starts one ends it itself, through
    // ExitInProcess or ExitInstance.
    void TearDown() override { wxEntryCleanup(); }
};

// Registration happens at static initialisation; the pointer itself is never read.
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new WxEnvironment);

CJexUlventApp& App()
{
    return *static_cast<CJexUlventApp*>(wxTheApp);
}

// Starts the program in this process and waits for the end of the start
// sequence.
CMainFrame* StartInProcess(const TestRoot& root)
{
    // A refused start gives nullptr, which the callers assert against.
    if (!App().InitInstance())
        return nullptr;
    CMainFrame* frame = App().GetMainFrame();
    // "init done" in the log marks the end of the start sequence, which runs on the event loop, so
    // the loop is pumped while waiting. A timeout is recorded as a failure, but the frame is still
    // returned.
    EXPECT_TRUE(PumpUntil([&] { return root.LogText().find("init done") != std::string::npos; }));
    return frame;
}

void ExitInProcess(CMainFrame* frame)
{
    // Closes only while the frame is still the main one, so a frame that already went is not
    // touched; ExitInstance follows only once no main frame is left.
    if (GetMainFrame() == frame)
        frame->Close();
    EXPECT_TRUE(PumpUntil([] { return GetMainFrame() == nullptr; }));
    App().ExitInstance();
}

// Copies the whole screen rather than the window alone, after raising and repainting the window so
// it is on top and drawn.
void SaveScreenshot(wxWindow* window, const std::string& name)
{
    const fs::path dir = JEX_TEST_ARTIFACT_DIR;
    fs::create_directories(dir);
    window->Raise();
    window->Update();
    wxScreenDC screen;
    const wxSize size = screen.GetSize();
    wxBitmap bitmap(size.x, size.y);
    {
        wxMemoryDC mem(bitmap);
        // The memory DC lives in its own block so the bitmap is released from it before it is
        // converted.
        mem.Blit(0, 0, size.x, size.y, &screen, 0, 0);
    }
    EXPECT_TRUE(bitmap.ConvertToImage().SaveFile((dir / name).string(), wxBITMAP_TYPE_PNG));
}

}  // namespace

TEST(ShellGui, FrameToolbarStatusAndLog)
{
    TestRoot root;
    // While `scoped` lives, message boxes are recorded in `boxes` instead of shown; this test
    // expects none.
    MessageBoxRecorder boxes;
    ScopedMessageBoxes scoped(&boxes);

    CMainFrame* frame = StartInProcess(root);
    ASSERT_NE(frame, nullptr);

    EXPECT_EQ(frame->GetTitle().ToStdWstring(), L"Jex Ulvent v" + win::ProductVersion());

    // Toolbar: back, separator, reload, home, separator, help, exit.
    wxAuiToolBar* bar = frame->GetToolBar24();
    ASSERT_NE(bar, nullptr);
    struct Tool {
        int id;
        const wchar_t* tip;
    };
    // Id -1 marks a separator slot: seven items in toolbar order.
    const Tool expected[] = {{ID_VIEW_BACK, L"Back"},     {-1, L""}, {ID_VIEW_RELOAD, L"Reload"},
                             {ID_VIEW_HOME, L"Homepage"}, {-1, L""}, {ID_HELP, L"Help"},
                             {ID_APP_EXIT, L"Exit"}};
    // The counts must match before expected[i] is indexed in the loop.
    ASSERT_EQ(bar->GetToolCount(), static_cast<int>(std::size(expected)));
    for (int i = 0; i < static_cast<int>(bar->GetToolCount()); ++i) {
        SCOPED_TRACE(i);
        wxAuiToolBarItem* item = bar->FindToolByIndex(i);
        ASSERT_NE(item, nullptr);
        if (expected[i].id < 0) {
            EXPECT_EQ(item->GetKind(), wxITEM_SEPARATOR);
            continue;
        }
        EXPECT_EQ(item->GetId(), expected[i].id);
        EXPECT_EQ(item->GetShortHelp().ToStdWstring(), expected[i].tip);
        EXPECT_TRUE(item->GetHoverBitmapBundle().IsOk());
        EXPECT_TRUE(item->GetDisabledBitmapBundle().IsOk());
    }

    // The request pane shows the request's text (here the header caption).
    frame->OnUpdateStatusPane();
    ASSERT_NE(frame->GetStatusBar(), nullptr);
    EXPECT_EQ(frame->GetStatusBar()->GetFieldsCount(), 4);
    // The text comes from the "headercaption=Test caption" argument given to the toolkit.
    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(kStatusPaneRequest).ToStdWstring(), L"Test caption");

    // The start page without a request type; the view reports a page once
    // it has finished loading it.
    PumpUntil([&] { return frame->GetView()->GetLocationURL().ends_with(L"/home.htm"); });
    const std::wstring url = frame->GetView()->GetLocationURL();
    // Checked before substr, since substr(npos + 1) would throw rather than fail the test.
    ASSERT_NE(url.rfind(L'/'), std::wstring::npos) << url;
    EXPECT_EQ(url.substr(url.rfind(L'/')), L"/home.htm");

    // On the start page Back has nowhere to go: its button is disabled.
    EXPECT_TRUE(PumpUntil([&] { return !bar->GetToolEnabled(ID_VIEW_BACK); }));
    EXPECT_TRUE(bar->GetToolEnabled(ID_VIEW_RELOAD));

    // Each button shows the normal look (twice 0.04 lighter), the hot look is
    // the picture as drawn: compare a painted pixel of the Back arrow.
    {
        PixelSize size;
        // The strip is drawn fresh; its unchanged pixels are the hot look, and a copy given
        // MakeNormalLook is the normal look.
        const PixelBuffer strip = DrawToolbarStrip(size);
        CEnBitmap normal(strip, size);
        ASSERT_TRUE(normal.MakeNormalLook());
        const wxImage wantNormal = PixelsToImage(normal.Pixels(), normal.Size());
        const wxImage wantHot = PixelsToImage(strip, size);
        wxAuiToolBarItem* back = bar->FindTool(ID_VIEW_BACK);
        ASSERT_NE(back, nullptr);
        // Pixel (12, 12) is the middle of the 24×24 icon, where the arrow is painted.
        const wxImage shown = back->GetBitmapBundle().GetBitmap(wxSize(24, 24)).ConvertToImage();
        const wxImage hot = back->GetHoverBitmapBundle().GetBitmap(wxSize(24, 24)).ConvertToImage();
        for (auto [got, want] : {std::pair{&shown, &wantNormal}, std::pair{&hot, &wantHot}}) {
            EXPECT_EQ(got->GetRed(12, 12), want->GetRed(12, 12));
            EXPECT_EQ(got->GetGreen(12, 12), want->GetGreen(12, 12));
            EXPECT_EQ(got->GetBlue(12, 12), want->GetBlue(12, 12));
        }
        // Keeps the comparison meaningful: if both looks were equal, the loop above would pass
        // even with the bitmaps swapped.
        EXPECT_NE(wantNormal.GetGreen(12, 12), wantHot.GetGreen(12, 12));
    }

    SaveScreenshot(frame, "jexulvent-main-window.png");

    ExitInProcess(frame);
    EXPECT_TRUE(boxes.Boxes().empty());

    const std::string log = root.LogText();
    // The log banner is a line of 64 dashes.
    EXPECT_NE(log.find(std::string(64, '-') + "\n"), std::string::npos);
    EXPECT_NE(log.find("App v" + Narrow(win::ProductVersion()) + " file v"), std::string::npos);
    EXPECT_NE(log.find("command line: '"), std::string::npos);
    EXPECT_NE(log.find("current directory: "), std::string::npos);
    EXPECT_NE(log.find("OS: "), std::string::npos);
    EXPECT_NE(log.find("; RAM: "), std::string::npos);
    EXPECT_NE(log.find("init started"), std::string::npos);
    EXPECT_NE(log.find("load config file 0"), std::string::npos);
    // Arguments are numbered in argv order after the program name, and the password's value is
    // masked as '***'.
    EXPECT_NE(log.find("\t01. 'passwd'='***'"), std::string::npos);
    EXPECT_NE(log.find("\t00. 'headercaption'='Test caption'"), std::string::npos);
    EXPECT_EQ(log.find("secret-pw-1"), std::string::npos) << "the password reached the log";
    // Skips the first '>' and the character after it; a line without '>' gives npos + 2, which
    // wraps to 1, and fails the comparison.
    EXPECT_EQ(LastLine(log).substr(LastLine(log).find('>') + 2), kExitLine);
}

TEST(ShellGui, LongOperationKeepsProgressAliveAndDefersClose)
{
    TestRoot root;
    MessageBoxRecorder boxes;
    ScopedMessageBoxes scoped(&boxes);
    CMainFrame* frame = StartInProcess(root);
    ASSERT_NE(frame, nullptr);
    // The progress window exists from the start and is shown during the start sequence.
    CProgressWnd* progress = frame->GetProgressWindow();
    ASSERT_NE(progress, nullptr);
    // Hidden once the start sequence is over (at the latest on its next tick).
    EXPECT_TRUE(PumpUntil([&] { return !progress->IsShown(); }));

    std::atomic<bool> frameDisabled{false}, progressShown{false}, stillOpen{false};
    std::wstring text;
    long stepsAtStart = -1, stepsLater = -1;
    // The lambda is the long operation and runs off the main thread, so every look at the window
    // goes through UiInvoke; 33034 is passed as it stands.
    RunBusy(33034, [&] {
        UiInvoke([&] {
            frameDisabled = !frame->IsEnabled();
            progressShown = progress->IsShown();
            text = progress->GetProgressText().ToStdWstring();
            // Baseline for the step count; e.g. 3 at start means waiting below until it reaches 8.
            stepsAtStart = progress->StepCount();
        });
        // The main thread keeps running the window while this thread works.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        // Five more steps while this thread only polls shows that the main thread keeps ticking
        // the progress window during the operation; bounded by the patience.
        while (UiInvoke([&] { return progress->StepCount(); }) < stepsAtStart + 5 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stepsLater = UiInvoke([&] { return progress->StepCount(); });
        // A close now waits for the end of the operation. When it lands while
        // the page's own code is still running (the home page's first sync
        // can overlap the operation), it first waits for that code to return
        // and then takes the same road.
        UiInvoke([&] {
            frame->Close();
            // True when the frame is still the main one and the close is either pending or waiting
            // for page code to return.
            stillOpen = GetMainFrame() == frame && (frame->IsClosePending() || CJexUlventView::IsInPageCall());
        });
    });

    EXPECT_TRUE(frameDisabled);
    EXPECT_TRUE(progressShown);
    EXPECT_EQ(text, L"Please wait...");
    EXPECT_GE(stepsLater, stepsAtStart + 5);
    EXPECT_TRUE(stillOpen);
    // The progress window is hidden again once RunBusy has returned.
    EXPECT_FALSE(progress->IsShown());

    // The deferred close follows once the operation is over.
    EXPECT_TRUE(PumpUntil([] { return GetMainFrame() == nullptr; }));
    // Called only after the frame is gone, as in ExitInProcess.
    App().ExitInstance();
    EXPECT_EQ(LastLine(root.LogText()).substr(LastLine(root.LogText()).find('>') + 2), kExitLine);
}

TEST(ShellGui, OperationErrorReachesTheCaller)
{
    TestRoot root;
    CMainFrame* frame = StartInProcess(root);
    ASSERT_NE(frame, nullptr);
    // The worker's exception reaches RunBusy's caller; the checks after it show that the frame is
    // re-enabled and the busy count back at 0 on the throwing path too.
    EXPECT_THROW(RunBusy(33034, [] { throw std::runtime_error("worker failed"); }), std::runtime_error);
    EXPECT_TRUE(frame->IsEnabled());
    EXPECT_EQ(g_progressBusy, 0);
    ExitInProcess(frame);
}

TEST(ShellGui, ProgramStartsAndEndsCleanly)
{
    TestRoot root;
    const std::string program = JEX_PROGRAM_PATH;
    std::vector<std::string> args = {program, "qual=1", "passwd=another-secret"};
    // The pointers point into `args`, which must outlive the spawn.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child starts in the test folder, so the log's "current directory" equals root.dir, as
    // checked below.
    posix_spawn_file_actions_addchdir_np(&actions, root.dir.c_str());
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // Polls the log the child writes; one deadline is shared by both waits, so together they stay
    // within one patience.
    while (root.LogText().find("init done") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool started = root.LogText().find("init done") != std::string::npos;

    // The start page is on screen once the view has finished loading a page
    // of ours (the blank page it was made with comes first).
    const std::string pageDone = "OnDocumentComplete() url res:";
    while (started && root.LogText().find(pageDone) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool pageShown = root.LogText().find(pageDone) != std::string::npos;
    if (pageShown)
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let WebKit paint it

    // A screenshot of the whole screen when ImageMagick is at hand.
    if (pageShown && std::system("command -v import >/dev/null 2>&1") == 0) {
        fs::create_directories(JEX_TEST_ARTIFACT_DIR);
        const std::string cmd =
            std::string("import -window root '") + JEX_TEST_ARTIFACT_DIR + "/jexulvent-program.png' 2>/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }

    kill(pid, SIGTERM);
    int status = 0;
    // The child is signalled and reaped before the ASSERTs, so an early return never leaves it
    // running.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(started) << root.LogText();
    EXPECT_TRUE(pageShown) << root.LogText();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const std::string log = root.LogText();
    // The logged command line keeps "qual=1" but masks the password.
    EXPECT_NE(log.find("command line: '" + program + " qual=1 passwd=***'; current directory: " + root.dir.string()),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("another-secret"), std::string::npos);
    EXPECT_NE(log.find("Go2StartPage(): 1, 'QC'"), std::string::npos);
    // The library starts with the log and writes its shutdown records after
    // the start sequence; the exit line follows them.
    EXPECT_NE(log.find("DUZERA2 version: Product: DuzERA2"), std::string::npos);
    const auto done = log.find("init done");
    ASSERT_NE(done, std::string::npos);
    // The search starts at "init done": the library's shutdown records must come after the start
    // sequence.
    EXPECT_NE(log.find("DUZERA2 - ", done), std::string::npos) << log;
    EXPECT_EQ(LastLine(log).substr(LastLine(log).find('>') + 2), kExitLine);
}

namespace {

// Depth-first search through all descendants for a static text whose label matches exactly.
bool HasStaticText(wxWindow* parent, const wxString& text)
{
    for (wxWindow* child : parent->GetChildren()) {
        if (auto* st = dynamic_cast<wxStaticText*>(child); st && st->GetLabel() == text)
            return true;
        if (HasStaticText(child, text))
            return true;
    }
    return false;
}

}  // namespace

TEST(ShellGui, AboutBoxAndRenewalNotice)
{
    {
        // Scoped so the About dialog is destroyed before the notice is built.
        CAboutDlg about(nullptr);
        EXPECT_EQ(about.GetTitle(), wxString(L"About Jex Ulvent"));
        EXPECT_TRUE(HasStaticText(&about, wxString(L"Jex Ulvent Version 3.9.2.0")));
        EXPECT_NE(about.FindWindow(wxID_OK), nullptr);
    }

    MessageBoxRecorder boxes;
    ScopedMessageBoxes scoped(&boxes);
    CHLDialog notice(nullptr);
    EXPECT_EQ(notice.GetTitle(), wxString(L"Jex Palvik download"));
    CHyperLink* link = notice.Link();
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->GetId(), IDC_HYPERLINK);
    // The link's URL is the resource string, whatever it holds; 33166 is passed as it stands.
    EXPECT_EQ(link->GetURL().ToStdWstring(), LoadResString(33166));
    EXPECT_EQ(link->GetLabel(), wxString(L"Download Jex Palvik application"));
    EXPECT_EQ(link->GetNormalColour(), wxColour(0, 0, 238));
    EXPECT_EQ(link->GetVisitedColour(), wxColour(85, 26, 139));
    EXPECT_EQ(link->GetHoverColour(), wxColour(255, 0, 0));
    EXPECT_EQ(link->GetUnderline(), 1);
    EXPECT_TRUE(link->GetFont().GetUnderlined());

    // No browser: a warning with the error text, the link stays unvisited.
    std::vector<std::wstring> opened;
    // Replaces the real URL opener; returning false stands for no browser being at hand.
    SetUrlOpener([&](const std::wstring& url) {
        opened.push_back(url);
        return false;
    });
    EXPECT_FALSE(link->OpenUrl());
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text,
              L"Unable to open hyperlink:\n\nThere is no application associated\nwith the given filename extension.");
    EXPECT_EQ(boxes.Boxes()[0].type, MB_ICONWARNING);
    EXPECT_FALSE(link->GetVisited());

    // Opened: drawn in the visited colour from now on.
    SetUrlOpener([&](const std::wstring& url) {
        opened.push_back(url);
        return true;
    });
    EXPECT_TRUE(link->OpenUrl());
    EXPECT_TRUE(link->GetVisited());
    // Both attempts, the failed one included, were handed the same URL.
    EXPECT_EQ(opened, (std::vector<std::wstring>{LoadResString(33166), LoadResString(33166)}));
    // An empty opener is set here so that no later test sees this one.
    SetUrlOpener({});

    // Known codes map to their sentence; unknown ones become "Unknown Error (n) occurred.", e.g.
    // 99.
    EXPECT_EQ(CHyperLink::OpenErrorText(26), L"Unable to open hyperlink:\n\nA sharing violation occurred. ");
    EXPECT_EQ(CHyperLink::OpenErrorText(99), L"Unable to open hyperlink:\n\nUnknown Error (99) occurred.");
}

TEST(ShellGui, RenewalWithMissingCertificateFileClosesWithMessage)
{
    TestRoot root;
    MessageBoxRecorder boxes;
    ScopedMessageBoxes scoped(&boxes);
    CMainFrame* frame = StartInProcess(root);
    ASSERT_NE(frame, nullptr);

    const std::wstring path = (root.dir / "missing.der").wstring();
    // Sets a renewal certificate that does not exist and allows the RSC type, then runs the
    // user-init step again directly.
    GetConfiguration()->SetParam(L"renewcert", path);
    GetConfiguration()->m_certTypes += L",RSC";  // renewals enabled
    frame->OnUserInitApp();

    ASSERT_EQ(boxes.Boxes().size(), 1u);
    const std::wstring& text = boxes.Boxes()[0].text;
    // rfind(..., 0) == 0 is a prefix check: the message starts with this text.
    EXPECT_EQ(
        text.rfind(L"The file with the certificate " + path + L" for renewal has not been found.\n\nError code: 4042",
                   0),
        0u)
        << Narrow(text);
    // The system error appears both in hex and in decimal.
    EXPECT_NE(text.find(L"System error code: 0x00000002 (2)"), std::wstring::npos) << Narrow(text);
    EXPECT_EQ(boxes.Boxes()[0].type, MB_ICONERROR);

    // The program closes after the message.
    EXPECT_TRUE(PumpUntil([] { return GetMainFrame() == nullptr; }));
    App().ExitInstance();
}

namespace {

// The real program in a child process, its standard error in a file.
struct Program {
    pid_t pid = 0;
    fs::path errFile;

    Program(const TestRoot& root)
    {
        const std::string program = JEX_PROGRAM_PATH;
        std::vector<std::string> args = {program};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        errFile = root.dir / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, root.dir.c_str());
        // Standard error (fd 2) goes to a fresh file only the owner can read, truncated on each
        // start.
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }

    std::string ErrText() const
    {
        std::ifstream in(errFile, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Waits for the end within the patience; a hung program is killed and
    // reported as -1.
    int WaitExitCode()
    {
        // Polls without blocking; a program still running at the deadline is killed and reaped,
        // and -1 is returned.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Signal deaths are reported as 1000 + the signal number, e.g. 1015 for SIGTERM, so they
        // never equal a real exit code such as 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
};

bool WaitFor(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Checked once more, so a condition met right at the deadline still counts.
    return done();
}

}  // namespace

TEST(ShellGui, TerminateSignalDuringStartUpOrOnAnIdlePageEndsWithExitZero)
{
    // Start-up: the signal lands at different points after the log opened
    // (frame shown, configuration, library start, first page); idle: after
    // the start page is on screen.
    const int delaysMs[] = {0, 30, 80, 150, 250, 400, -1, -1, -1};
    int run = 0;
    for (int delay : delaysMs) {
        TestRoot root;
        Program program(root);
        // Each run waits for a non-empty log, so every delay counts from the log's opening.
        const bool logStarted = WaitFor([&] { return !root.LogText().empty(); });
        if (delay >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        } else {
            EXPECT_TRUE(WaitFor([&] {
                return root.LogText().find("OnDocumentComplete() url res:") != std::string::npos;
            })) << root.LogText();
        }
        kill(program.pid, SIGTERM);
        const int code = program.WaitExitCode();
        EXPECT_TRUE(logStarted) << "run " << run;
        // A failure names the run and its delay, with the log and standard error attached.
        EXPECT_EQ(code, 0) << "run " << run << " (delay " << delay << " ms)\n"
                           << root.LogText() << "\nstderr:\n"
                           << program.ErrText();
        ++run;
    }
}

TEST(ShellGui, DamagedSettingsStoreSaysOnceWhyThereIsNoLog)
{
    TestRoot root;
    fs::path values;
    // The settings written by TestRoot are kept in files under root/registry; the ".values" file
    // found there is the one overwritten.
    for (const auto& entry : fs::recursive_directory_iterator(root.dir / "root" / "registry")) {
        if (entry.path().filename() == ".values")
            values = entry.path();
    }
    ASSERT_FALSE(values.empty());
    {
        std::ofstream(values, std::ios::trunc) << "LogFile\t1\n";  // truncated record
    }
    Program program(root);
    const std::string expected = "jexulvent: No log is written to 'HKCU\\Software\\Jex\\JexUlvent': the log settings "
                                 "cannot be read: The configuration registry database is corrupt.\n";
    // The reason goes to standard error, since no log can be opened.
    EXPECT_TRUE(WaitFor([&] { return program.ErrText().find(expected) != std::string::npos; })) << program.ErrText();
    kill(program.pid, SIGTERM);
    EXPECT_EQ(program.WaitExitCode(), 0);
    const std::string err = program.ErrText();
    // find equal to rfind means the line appears exactly once.
    EXPECT_EQ(err.find(expected), err.rfind(expected)) << err;  // said once
    // With the settings unreadable, no log file is created.
    EXPECT_FALSE(fs::exists(root.log));
}

TEST(ShellGui, HelpModuleMissingOrNoModuleIsRefusedWithItsReason)
{
    // The module the program loads at the first help request is where this
    // build put it and gives a help window.
    std::string why;
    // The module at HelpModulePath() must load; `why` explains a failure.
    EXPECT_NE(LoadHelpWindow(HelpModulePath(), nullptr, why), nullptr) << why;

    const fs::path dir = FreshDir("jex_help_module_");
    const fs::path missing = dir / "jexulvent-help.so";
    const fs::path notModule = dir / "text.so";
    // 4096 bytes of text with the ".so" name, so the loader rejects its header.
    std::ofstream(notModule) << std::string(4096, 'x');
    const struct {
        fs::path path;
        std::string reason;
    } cases[] = {
        {missing, "No such file or directory"},
        {notModule, "invalid ELF header"},
    };
    for (const auto& c : cases) {
        why.clear();
        // Each case gives nullptr, and `why` names the path along with the loader's own reason.
        EXPECT_EQ(LoadHelpWindow(c.path.string(), nullptr, why), nullptr) << c.path;
        EXPECT_NE(why.find(c.path.string()), std::string::npos) << why;
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}
