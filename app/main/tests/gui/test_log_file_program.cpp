// The real program with a log path it must not use: a FIFO (nobody at the
// other end, or a reader waiting) and another user's large log. The program
// starts (its main window is on the display), says once why there is no log,
// leaves the file alone, and ends on SIGTERM. And F1 on the start page,
// which loads the help window's module and shows the help book's page.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/main/tests/gui/log_settings.h"

namespace fs = std::filesystem;

namespace {

// A generous bound against a hang; never a speed check.
constexpr auto kPatience = std::chrono::seconds(60);

std::string ReadAllOf(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool WaitUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
}

// A platform root whose log settings name `log`, level 5 (everything).
struct LogRoot {
    fs::path dir;
    fs::path log;

    LogRoot()
    {
        char pattern[] = "/tmp/jex_log_program_XXXXXX";
        dir = ::mkdtemp(pattern);
        log = dir / "jexulvent.log";
        UsePlatformRootWithLog(dir / "root", log);
    }
    ~LogRoot()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Whether a viewable top-level window of the process `pid` titled "Jex
// Ulvent ..." is on the display.
class ScreenWindows {
public:
    ScreenWindows() : m_display(XOpenDisplay(nullptr)) { }
    ~ScreenWindows()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    bool Ok() const { return m_display != nullptr; }

    bool HasMainWindowOf(pid_t pid) const { return WindowOf(pid, "Jex Ulvent") != 0; }

    // A viewable top-level window of `pid` whose title begins with `title`
    // (0 when there is none).
    ::Window WindowOf(pid_t pid, const std::string& title) const
    {
        for (const auto& [window, name] : WindowsOf(pid)) {
            if (name.rfind(title, 0) == 0)
                return window;
        }
        return 0;
    }

    // The titles of the viewable top-level windows of `pid`, for a failure's
    // message.
    std::string TitlesOf(pid_t pid) const
    {
        std::string titles;
        for (const auto& entry : WindowsOf(pid))
            titles += "'" + entry.second + "' ";
        return titles;
    }

    // A key pressed as a user does, into `window`.
    void PressKey(::Window window, KeySym key) const
    {
        XSetInputFocus(m_display, window, RevertToParent, CurrentTime);
        const KeyCode code = XKeysymToKeycode(m_display, key);
        XTestFakeKeyEvent(m_display, code, True, CurrentTime);
        XTestFakeKeyEvent(m_display, code, False, CurrentTime);
        XSync(m_display, False);
    }

private:
    // The viewable top-level windows of `pid` with their titles.
    std::vector<std::pair<::Window, std::string>> WindowsOf(pid_t pid) const
    {
        std::vector<std::pair<::Window, std::string>> windows;
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(m_display, DefaultRootWindow(m_display), &root, &parent, &children, &count))
            return windows;
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(m_display, children[i], &attributes) && attributes.map_state == IsViewable &&
                Pid(children[i]) == static_cast<unsigned long>(pid))
                windows.emplace_back(children[i], Title(children[i]));
        }
        if (children)
            XFree(children);
        return windows;
    }

    // A property's items (empty when it is missing or of another type).
    std::string Fetch(::Window window, const char* name, Atom type, int& format) const
    {
        Atom actual = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        std::string bytes;
        if (XGetWindowProperty(m_display, window, XInternAtom(m_display, name, False), 0, 1024, False, type, &actual,
                               &format, &items, &after, &data) == Success &&
            actual == type && data) {
            // Xlib hands 32-bit items out as longs.
            const std::size_t size = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
            bytes.assign(reinterpret_cast<char*>(data), items * size);
        }
        if (data)
            XFree(data);
        return bytes;
    }
    unsigned long Pid(::Window window) const
    {
        int format = 0;
        const std::string bytes = Fetch(window, "_NET_WM_PID", XA_CARDINAL, format);
        unsigned long pid = 0;
        if (format == 32 && bytes.size() >= sizeof pid)
            std::memcpy(&pid, bytes.data(), sizeof pid);
        return pid;
    }
    std::string Title(::Window window) const
    {
        int format = 0;
        return Fetch(window, "_NET_WM_NAME", XInternAtom(m_display, "UTF8_STRING", False), format);
    }

    ::Display* m_display;
};

// The program started in the root's folder, its standard error in a file.
struct Program {
    pid_t pid = 0;
    fs::path errFile;

    explicit Program(const LogRoot& root) : errFile(root.dir / "stderr.txt")
    {
        std::string program = JEX_PROGRAM_PATH;
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, root.dir.c_str());
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program()
    {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    std::string ErrText() const { return ReadAllOf(errFile); }

    // SIGTERM, then the exit code; a program that does not end within the
    // patience is killed and reported as -1.
    int Terminate()
    {
        kill(pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        int status = 0;
        pid_t done = 0;
        while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (done != pid) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            pid = 0;
            return -1;
        }
        pid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
};

// Starts the program, waits for its window and for the one line that says
// why there is no log, and ends it.
void RunRefused(const LogRoot& root, const std::string& reason)
{
    ScreenWindows display;
    ASSERT_TRUE(display.Ok());
    Program program(root);
    EXPECT_TRUE(WaitUntil([&] { return display.HasMainWindowOf(program.pid); })) << program.ErrText();
    const std::string line = "jexulvent: No log is written to '" + root.log.string() + "': " + reason + "\n";
    EXPECT_TRUE(WaitUntil([&] { return program.ErrText().find(line) != std::string::npos; })) << program.ErrText();
    EXPECT_EQ(program.Terminate(), 0) << program.ErrText();
    const std::string err = program.ErrText();
    EXPECT_EQ(err.find(line), err.rfind(line)) << err;  // said once
}

std::string LogLines(std::size_t bytes)
{
    std::string text;
    for (int i = 0; text.size() < bytes; ++i)
        text += "earlier line " + std::to_string(i) + "\n";
    text.resize(bytes);
    return text;
}

}  // namespace

TEST(LogFileProgram, AFifoAtTheLogPathNeitherHangsNorIsWritten)
{
    for (const bool readerWaiting : {false, true}) {
        SCOPED_TRACE(readerWaiting ? "a reader waiting" : "nobody at the other end");
        LogRoot root;
        ASSERT_EQ(::mkfifo(root.log.c_str(), 0600), 0);
        const int reader = readerWaiting ? ::open(root.log.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        RunRefused(root, "it is not a regular file");
        if (reader >= 0) {
            char byte = 0;
            EXPECT_LE(::read(reader, &byte, 1), 0);
            ::close(reader);
        }
        struct stat st { };
        ASSERT_EQ(::lstat(root.log.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
}

TEST(LogFileProgram, AnotherUsersLargeLogStaysUntouched)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    LogRoot root;
    // Above the size the start-up trims, so a trim would replace it.
    const std::string theirs = LogLines(500000);
    std::ofstream(root.log, std::ios::binary) << theirs;
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(::chown(root.log.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(root.log.c_str(), 0644), 0);
    struct stat before { };
    ASSERT_EQ(::lstat(root.log.c_str(), &before), 0);

    RunRefused(root, "it is owned by another user");

    struct stat after { };
    ASSERT_EQ(::lstat(root.log.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, kNobody);
    EXPECT_EQ(after.st_mode & 07777, 0644u);
    EXPECT_TRUE(ReadAllOf(root.log) == theirs);
}

// The control: our own large log is cut to its last 200,000 bytes at start
// and written after them.
TEST(LogFileProgram, OurOwnLargeLogIsCutAtStart)
{
    LogRoot root;
    const std::string ours = LogLines(500000);
    std::ofstream(root.log, std::ios::binary) << ours;
    ASSERT_EQ(::chmod(root.log.c_str(), 0644), 0);
    ScreenWindows display;
    ASSERT_TRUE(display.Ok());
    Program program(root);
    EXPECT_TRUE(WaitUntil([&] { return display.HasMainWindowOf(program.pid); })) << program.ErrText();
    EXPECT_EQ(program.Terminate(), 0) << program.ErrText();
    const std::string log = ReadAllOf(root.log);
    EXPECT_EQ(log.substr(0, 200000), ours.substr(300000));
    EXPECT_GT(log.size(), 200000u);
    struct stat st { };
    ASSERT_EQ(::lstat(root.log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(program.ErrText().find("No log is written"), std::string::npos) << program.ErrText();
}

TEST(HelpProgram, F1OnTheStartPageLoadsTheHelpModuleAndShowsThePageOfTheBook)
{
    // A help book in the folder the program starts in (its configuration
    // folder), the start page's topic under its context number.
    LogRoot root;
    std::ofstream(root.dir / "jexulvent_cz.hhp") << "[OPTIONS]\nContents file=toc.hhc\nTitle=Test book\n"
                                                    "Default topic=contents.htm\n\n[FILES]\ncontents.htm\nstart.htm\n";
    std::ofstream(root.dir / "toc.hhc")
        << "<html><body><ul>\n"
           "<li><object type=\"text/sitemap\"><param name=\"Name\" value=\"Contents\">"
           "<param name=\"Local\" value=\"contents.htm\"><param name=\"ID\" value=\"1\"></object>\n"
           "<li><object type=\"text/sitemap\"><param name=\"Name\" value=\"Start\">"
           "<param name=\"Local\" value=\"start.htm\"><param name=\"ID\" value=\"4050\"></object>\n"
           "</ul></body></html>\n";
    std::ofstream(root.dir / "contents.htm") << "<html><head><title>Contents</title></head><body>c</body></html>\n";
    std::ofstream(root.dir / "start.htm") << "<html><body><p>Help for the start page.</p></body></html>\n";

    ScreenWindows display;
    ASSERT_TRUE(display.Ok());
    Program program(root);
    EXPECT_TRUE(WaitUntil([&] {
        return ReadAllOf(root.log).find("OnDocumentComplete() url res:") != std::string::npos &&
               display.HasMainWindowOf(program.pid);
    })) << ReadAllOf(root.log);
    const ::Window main = display.WindowOf(program.pid, "Jex Ulvent");
    ASSERT_NE(main, 0u);
    display.PressKey(main, XK_F1);
    // The viewer titles its window with the page of the start page's topic.
    EXPECT_TRUE(WaitUntil([&] { return display.WindowOf(program.pid, "Help: start.htm") != 0; }))
        << display.TitlesOf(program.pid);
    EXPECT_NE(ReadAllOf(root.log).find("AppHelp(): '" + (root.dir / "jexulvent_cz.hhp").string() + "' idx:4050"),
              std::string::npos);
    EXPECT_EQ(program.Terminate(), 0) << program.ErrText();
}
