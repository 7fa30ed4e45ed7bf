/*
 * Shows the PIN-pad notice as a bare X11 window run by a thread of its own. SPEDlgDefault::Show
 * builds the prompt from the kind and the configured language, then starts an SPEDlgWindow and
 * waits until its window is up. That window's thread uses one display connection shared by the
 * process, creates and paints the window, and loops on its X events until a byte on its pipe tells
 * it to quit. Hide and the destructor destroy the windows, which wakes and joins their threads.
 * GetSPEDlg returns a notice set with SetSPEDlg, else the process-wide default.
 */
#include "storecore/src/SPEDlg.h"

#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "platform/win_codepage.h"
#include "platform/win_module.h"
#include "storecore/src/Config.h"
#include "storecore/src/Logger.h"

namespace Sorvat::Core {

namespace {

constexpr std::uint32_t kDefaultImage = 102;
// Picture shown in the extra area, only for kind 2, the qualified-signature prompt.
constexpr std::uint32_t kExtraImage = 104;
constexpr std::uint32_t kKinds = 10;
constexpr std::uint32_t kLanguages = 3;

// One kind's paragraphs in English, Czech and Slovak.
struct Prompt {
    const char* text[kLanguages];
};

// Indexed by kind: row order is the kind numbering 0 to 9 that Show's callers pass, and each row
// holds one text per language index.
const Prompt kPrompts[kKinds] = {
    {{"Enter PIN on keyboard of pinpad reader and confirm by green button.",
      "Zadejte PIN na klávesnici pinpadové čtečky a potvrďte zeleným tlačítkem.",
      "Vložte PIN na klávesnici pinpadovej čítačky a potvrďte zeleným tlačítkom."}},
    {{"Enter StoragePIN on keyboard of pinpad reader and confirm by green button.",
      "Zadejte PIN úložiště na klávesnici pinpadové čtečky a potvrďte zeleným tlačítkem.",
      "Vložte PIN úložiska na klávesnici pinpadovej čítačky a potvrďte zeleným tlačítkom."}},
    {{"You are creating a qualified electronic signature.\n\nEnter PIN on keyboard of pinpad reader and confirm it by "
      "green button.",
      "Vytváříte kvalifikovaný elektronický podpis.\n\nZadejte PIN na klávesnici pinpadové čtečky a potvrďte zeleným "
      "tlačítkem.",
      "Vytvárate kvalifikovaný elektronický podpis.\n\nVložte PIN na klávesnici pinpadovej čítačky a potvrďte zeleným "
      "tlačítkom."}},
    {{"Enter new PUK on keyboard of pinpad reader and confirm by green button.",
      "Zadejte nový PUK na klávesnici pinpadové čtečky a potvrďte zeleným tlačítkem.",
      "Vložte nový PUK na klávesnici pinpadovej čítačky a potvrďte zeleným tlačítkom."}},
    {{"Enter new PIN on keyboard of pinpad reader and confirm by green button.",
      "Zadejte nový PIN na klávesnici pinpadové čtečky a potvrďte zeleným tlačítkem.",
      "Vložte nový PIN na klávesnici pinpadovej čítačky a potvrďte zeleným tlačítkom."}},
    {{"Enter new StoragePIN on keyboard of pinpad reader and confirm by green button.",
      "Zadejte nový PIN úložiště na klávesnici pinpadové čtečky a potvrďte zeleným tlačítkem.",
      "Vložte nový PIN úložiska na klávesnici pinpadovej čítačky a potvrďte zeleným tlačítkom."}},
    {{"Enter your current PIN on keyboard of pinpad reader and confirm by green button.",
      "Zadejte stávající PIN na klávesnici pinpadové čtečky a potvrďte zeleným tlačítkem.",
      "Vložte existujúce PIN na klávesnici pinpadovej čítačky a potvrďte zeleným tlačítkom."}},
    {{"Enter your current StoragePIN on keyboard of pinpad reader and confirm by green button.",
      "Zadejte stávající PIN úložiště na klávesnici pinpadové čtečky a potvrďte zeleným tlačítkem.",
      "Vložte existujúce PIN úložiska na klávesnici pinpadovej čítačky a potvrďte zeleným tlačítkom."}},
    {{"Unblock PIN on keyboard of pinpad reader and confirm by green button.",
      "Odblokování PIN na klávesnici pinpadové čtečky a potvrďte zeleným tlačítkem.",
      "Odblokovanie PIN na klávesnici pinpadovej čítačky a potvrďte zeleným tlačítkom."}},
    {{"Unblock StoragePIN on keyboard of pinpad reader and confirm by green button.",
      "Odblokování PIN úložiště na klávesnici pinpadové čtečky a potvrďte zeleným tlačítkem.",
      "Odblokovanie PIN úložiska na klávesnici pinpadovej čítačky a potvrďte zeleným tlačítkom."}},
};

// Appended to every prompt after a blank line, in the same language.
const char* const kCancelLines[kLanguages] = {
    "You can cancel operation by red button.",
    "Operaci můžete zrušit červeným tlačítkem.",
    "Operáciu môžete zrušiť červeným tlačítkom.",
};

// -1 means no forced language; any value from 0 up replaces the configured one.
std::atomic<int> g_testLanguage{-1};

// Reads the configuration anew on every call, so a changed setting applies to the next Show; the
// result is not range-checked here, and PromptText falls back to English when it is out of range.
std::uint32_t LanguageIndex()
{
    const int forced = g_testLanguage.load();
    if (forced >= 0)
        return static_cast<std::uint32_t>(forced);
    ConfigGlobal config;
    config.Read();
    return config.GetLanguageIndex();
}

// The dialog's template is in dialog units of an 8-point "MS Shell Dlg"
// (a horizontal unit 6/4 pixels, a vertical one 13/8 pixels at 96 dpi).
int Dx(int units)
{
    // Rounds down: Dx(294) = 1764 / 4 = 441 pixels.
    return units * 6 / 4;
}
int Dy(int units)
{
    // Rounds down: Dy(138) = 1794 / 8 = 224, Dy(11) = 143 / 8 = 17.
    return units * 13 / 8;
}

struct Rect {
    int x, y, w, h;
};
// In pixels: the window 441 x 224; the picture on the left 169 x 224; the text area at (189, 17),
// 234 x 118; the extra picture at (276, 136), 57 x 63.
const Rect kWindow{0, 0, Dx(294), Dy(138)};
const Rect kImage{0, 0, Dx(113), Dy(138)};
const Rect kText{Dx(126), Dy(11), Dx(156), Dy(73)};
const Rect kExtra{Dx(184), Dy(84), Dx(38), Dy(39)};

// Pictures are files "<id>.xbm" in the notice's picture folder: the setting
// JEX_SPE_IMAGE_DIR, else "spe" beside the program.
std::string ImagePath(std::uint32_t id)
{
    std::string folder;
    // Only an absolute folder is taken; a relative or empty setting falls back to the program's
    // folder.
    if (const char* dir = std::getenv("JEX_SPE_IMAGE_DIR"); dir && *dir == '/')
        folder = dir;
    else {
        std::string program = win::WideToUtf8(win::ModulePath());
        const auto slash = program.rfind('/');
        // A program path without a slash gives "", which LoadImage treats as a missing picture.
        if (slash == std::string::npos)
            return {};
        folder = program.substr(0, slash) + "/spe";
    }
    // For example, program "/opt/app/bin/tool" and id 104 give "/opt/app/bin/spe/104.xbm".
    return folder + "/" + std::to_string(id) + ".xbm";
}

// One connection for every notice of the process, opened at the first notice
// and never closed: Xft keeps per-display state that a later connection at
// the same address would trip over. Notice threads share it under Xlib's own
// locking, each reading only its own window's events.
Display* NoticeDisplay()
{
    static std::mutex mutex;
    static Display* display = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    // If opening fails, display stays null and the next notice tries again.
    if (display == nullptr)
        display = XOpenDisplay(nullptr);
    return display;
}

// Depth-first search of the window tree under root; a failed XQueryTree counts as not found for
// that subtree, and the search stops at the first match.
bool WindowExists(Display* display, Window root, Window wanted)
{
    Window rootOut = 0, parentOut = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &rootOut, &parentOut, &children, &count))
        return false;
    bool found = false;
    for (unsigned i = 0; i < count && !found; ++i)
        found = children[i] == wanted || WindowExists(display, children[i], wanted);
    // Xlib allocates the child list; it is freed whether or not the window was found.
    if (children)
        XFree(children);
    return found;
}

}  // namespace

// One notice window and the thread that runs it.
class SPEDlgWindow {
public:
    SPEDlgWindow(std::string caption, std::string prompt, std::uint32_t imageId, bool showExtra, NativeWindow parent)
        : m_caption(std::move(caption)), m_prompt(std::move(prompt)), m_imageId(imageId), m_showExtra(showExtra),
          m_parent(parent)
    {
        // The pipe lets Quit wake the event loop, whose poll watches its read end beside the
        // display connection; if it cannot be made, both ends stay -1 and the loop polls the
        // display alone.
        if (pipe(m_wake) != 0)
            m_wake[0] = m_wake[1] = -1;
    }
    ~SPEDlgWindow()
    {
        Quit();
        if (m_wake[0] >= 0)
            close(m_wake[0]);
        if (m_wake[1] >= 0)
            close(m_wake[1]);
    }

    // Starts the thread and waits until its window is up (or failed), in
    // place of a fixed pause.
    std::uint32_t Start()
    {
        // The thread runs Run, which records its id and calls Signal once the window is mapped and
        // its drawing resources are loaded, or at once when there is no display.
        m_thread = std::thread([this] { Run(); });
        std::unique_lock<std::mutex> lock(m_mutex);
        // Waits at most 5 seconds; on timeout it returns without the window, with whatever id Run
        // has stored by then.
        m_ready.wait_for(lock, std::chrono::seconds(5), [this] { return m_started; });
        return m_threadId;
    }

    void Quit()
    {
        // No thread, or one already joined: nothing to do, so the destructor may follow an
        // explicit Quit.
        if (!m_thread.joinable())
            return;
        if (m_wake[1] >= 0) {
            // The byte's value is never read; only the read end becoming readable matters.
            const char byte = 'q';
            [[maybe_unused]] ssize_t written = write(m_wake[1], &byte, 1);
        }
        // Blocks until Loop has left its loop, freed its drawing resources and destroyed the
        // window.
        m_thread.join();
    }

private:
    void Signal()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_started = true;
        m_ready.notify_all();
    }

    void Run()
    {
        // The kernel thread id, which Start hands back to Show.
        m_threadId = static_cast<std::uint32_t>(syscall(SYS_gettid));
        Display* display = NoticeDisplay();
        if (display == nullptr) {
            CoreLogger().Error("SPEDlg: no display for the PIN-pad notice");
            // Without this Start would wait the full 5 seconds.
            Signal();
            return;
        }
        Loop(display);
    }

    void Loop(Display* display)
    {
        const int screen = DefaultScreen(display);
        const Window root = RootWindow(display, screen);
        NativeWindow parent = m_parent;
        // A parent that is not in the window tree is dropped, so no transient hint names a window
        // that is gone.
        if (parent != 0 && !WindowExists(display, root, parent)) {
            CoreLogger().Warning("SPEDlg: CreateDialogIndirectParam() => ERROR_INVALID_WINDOW_HANDLE");
            parent = 0;
        }
        // Centred on the screen, as the template asks.
        const int x = (DisplayWidth(display, screen) - kWindow.w) / 2;
        // For example, on a 1920 x 1080 screen: x = (1920 - 441) / 2 = 739, y = (1080 - 224) / 2 =
        // 428.
        const int y = (DisplayHeight(display, screen) - kWindow.h) / 2;
        const Window window = XCreateSimpleWindow(display, root, x, y, kWindow.w, kWindow.h, 1,
                                                  BlackPixel(display, screen), WhitePixel(display, screen));
        SetProperties(display, window, parent);
        XSelectInput(display, window, ExposureMask | StructureNotifyMask);
        XMapRaised(display, window);
        // Round trip so the window exists on the server before Start is released.
        XSync(display, False);

        // Built before Signal, so Show returns only after the font, colour and pictures are
        // loaded.
        Paint paint(display, window, screen, m_imageId, m_showExtra);
        Signal();

        const int xfd = ConnectionNumber(display);
        for (;;) {
            XEvent event;
            // Takes only this window's events off the shared connection; structure notifications
            // are taken and dropped, and the window is redrawn once per series of exposures, on
            // its last one (count 0).
            while (XCheckWindowEvent(display, window, ExposureMask | StructureNotifyMask, &event))
                if (event.type == Expose && event.xexpose.count == 0)
                    paint.Draw(m_prompt);
            XFlush(display);
            // Another notice's thread may have queued this window's events:
            // look again after a short while even without new input.
            pollfd fds[2] = {{xfd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            // Waits at most 100 ms; a failed poll, such as one cut short by a signal, just loops
            // again.
            if (poll(fds, m_wake[0] >= 0 ? 2 : 1, 100) < 0)
                continue;
            // Any readiness on the wake pipe ends the loop; data on the X connection only leads to
            // another pass.
            if (fds[1].revents != 0)
                break;
        }
        // Drawing resources go before the window they were made for; the sync makes the
        // destruction reach the server before the thread ends.
        paint.Release();
        XDestroyWindow(display, window);
        XSync(display, False);
    }

    void SetProperties(Display* display, Window window, NativeWindow parent)
    {
        // Text properties are stored as 8-bit UTF8_STRING so Czech and Slovak prompts keep their
        // characters; XStoreName below sets WM_NAME, and _NET_WM_NAME carries the same caption as
        // UTF-8.
        const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
        auto setText = [&](const char* name, const std::string& value) {
            XChangeProperty(display, window, XInternAtom(display, name, False), utf8, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
        };
        XStoreName(display, window, m_caption.c_str());
        setText("_NET_WM_NAME", m_caption);
        // What the window shows, for assistive tools and the tests.
        setText("_JEX_SPE_PROMPT", m_prompt);
        // For example "102,104" for kind 2 with the first picture, else just "102".
        setText("_JEX_SPE_IMAGES",
                std::to_string(m_imageId) + (m_showExtra ? "," + std::to_string(kExtraImage) : std::string()));
        XClassHint klass{const_cast<char*>("SorvatSPE"), const_cast<char*>("SorvatSPE")};
        XSetClassHint(display, window, &klass);
        if (parent != 0)
            XSetTransientForHint(display, window, parent);
        XSizeHints* hints = XAllocSizeHints();
        if (hints) {
            // Equal minimum and maximum sizes, 441 x 224, ask the window manager for a fixed size.
            hints->flags = PMinSize | PMaxSize | PPosition;
            hints->min_width = hints->max_width = kWindow.w;
            hints->min_height = hints->max_height = kWindow.h;
            XSetWMNormalHints(display, window, hints);
            XFree(hints);
        }
        // A dialog kept above the others (the template is system-modal).
        const Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
        const Atom dialog = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
        XChangeProperty(display, window, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&dialog),
                        1);
        const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
        const Atom above = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
        XChangeProperty(display, window, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&above),
                        1);
    }

    class Paint {
    public:
        // Nothing here is freed by a destructor; Loop must call Release before destroying the
        // window. A failed font, draw or colour leaves the text undrawn, and a missing picture
        // leaves a frame.
        Paint(Display* display, Window window, int screen, std::uint32_t imageId, bool showExtra)
            : m_display(display), m_window(window), m_screen(screen)
        {
            m_gc = XCreateGC(display, window, 0, nullptr);
            m_draw = XftDrawCreate(display, window, DefaultVisual(display, screen), DefaultColormap(display, screen));
            m_font = XftFontOpenName(display, screen, "sans-serif:pixelsize=11");
            m_hasColor = XftColorAllocName(display, DefaultVisual(display, screen), DefaultColormap(display, screen),
                                           "black", &m_color);
            m_image = LoadImage(imageId);
            if (showExtra)
                m_extra = LoadImage(kExtraImage);
            m_showExtra = showExtra;
        }
        void Release()
        {
            // A pixmap of 0 marks a picture that never loaded.
            for (Image* image : {&m_image, &m_extra})
                if (image->pixmap)
                    XFreePixmap(m_display, image->pixmap);
            if (m_hasColor)
                XftColorFree(m_display, DefaultVisual(m_display, m_screen), DefaultColormap(m_display, m_screen),
                             &m_color);
            if (m_font)
                XftFontClose(m_display, m_font);
            if (m_draw)
                XftDrawDestroy(m_draw);
            XFreeGC(m_display, m_gc);
        }

        void Draw(const std::string& prompt)
        {
            // Pictures come first and are drawn even when the text resources failed.
            DrawImage(m_image, kImage);
            if (m_showExtra)
                DrawImage(m_extra, kExtra);
            if (!m_draw || !m_font || !m_hasColor)
                return;
            // The first row's top sits at the text area's top, and every row, empty ones included,
            // moves down by ascent plus descent.
            int line = kText.y + m_font->ascent;
            const int step = m_font->ascent + m_font->descent;
            for (const std::string& row : Wrap(prompt)) {
                if (!row.empty())
                    XftDrawStringUtf8(m_draw, &m_color, m_font, kText.x, line,
                                      reinterpret_cast<const FcChar8*>(row.data()), static_cast<int>(row.size()));
                line += step;
            }
        }

    private:
        struct Image {
            Pixmap pixmap = 0;
            unsigned width = 0, height = 0;
        };

        // Any failure, including an empty path, yields an Image with pixmap 0.
        Image LoadImage(std::uint32_t id)
        {
            Image image;
            const std::string path = ImagePath(id);
            int hotX = 0, hotY = 0;
            if (path.empty() || XReadBitmapFile(m_display, m_window, path.c_str(), &image.width, &image.height,
                                                &image.pixmap, &hotX, &hotY) != BitmapSuccess)
                image = Image{};
            return image;
        }

        // A missing picture leaves a framed area in its place.
        void DrawImage(const Image& image, const Rect& where)
        {
            if (image.pixmap) {
                XSetForeground(m_display, m_gc, BlackPixel(m_display, m_screen));
                XSetBackground(m_display, m_gc, WhitePixel(m_display, m_screen));
                // Copies bit plane 1 of the one-bit bitmap: set bits come out black, clear ones
                // white, and a picture larger than its area is cut to the area's size.
                XCopyPlane(m_display, image.pixmap, m_window, m_gc, 0, 0, std::min<unsigned>(image.width, where.w),
                           std::min<unsigned>(image.height, where.h), where.x, where.y, 1);
            } else {
                XSetForeground(m_display, m_gc, BlackPixel(m_display, m_screen));
                // For the extra area (276, 136, 57 x 63), the frame is drawn at (278, 138), 52 x
                // 58.
                XDrawRectangle(m_display, m_window, m_gc, where.x + 2, where.y + 2, where.w - 5, where.h - 5);
            }
        }

        int Width(const std::string& text)
        {
            XGlyphInfo extents{};
            XftTextExtentsUtf8(m_display, m_font, reinterpret_cast<const FcChar8*>(text.data()),
                               static_cast<int>(text.size()), &extents);
            // The advance width in pixels, where the next glyph would start.
            return extents.xOff;
        }

        // Lines of the text area's width; a "\n" ends a line.
        std::vector<std::string> Wrap(const std::string& text)
        {
            // Greedy: words join the row while it stays within 234 pixels; a word wider than that
            // still gets a row to itself and is never split. Each paragraph gives at least one
            // row, so "A\n\nB" yields "A", "", "B", and an empty text gives one empty row.
            std::vector<std::string> rows;
            std::size_t start = 0;
            while (start <= text.size()) {
                const std::size_t end = std::min(text.find('\n', start), text.size());
                const std::string paragraph = text.substr(start, end - start);
                std::string row;
                std::size_t pos = 0;
                while (pos < paragraph.size()) {
                    // Only single spaces separate words; two spaces in a row yield an empty word.
                    std::size_t next = paragraph.find(' ', pos);
                    if (next == std::string::npos)
                        next = paragraph.size();
                    const std::string word = paragraph.substr(pos, next - pos);
                    const std::string candidate = row.empty() ? word : row + " " + word;
                    if (!row.empty() && Width(candidate) > kText.w) {
                        rows.push_back(row);
                        row = word;
                    } else {
                        row = candidate;
                    }
                    pos = next + 1;
                }
                rows.push_back(row);
                // Stops after the paragraph that reaches the end; a text ending in "\n" first gets
                // one more, empty, row, since start then equals the size and the loop runs once
                // more.
                if (end >= text.size())
                    break;
                start = end + 1;
            }
            return rows;
        }

        Display* m_display;
        Window m_window;
        int m_screen;
        GC m_gc;
        XftDraw* m_draw = nullptr;
        XftFont* m_font = nullptr;
        XftColor m_color{};
        bool m_hasColor = false;
        Image m_image, m_extra;
        bool m_showExtra = false;
    };

    std::string m_caption;
    std::string m_prompt;
    std::uint32_t m_imageId;
    bool m_showExtra;
    NativeWindow m_parent;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    bool m_started = false;
    std::uint32_t m_threadId = 0;
};

SPEDlgDefault::SPEDlgDefault() = default;

SPEDlgDefault::~SPEDlgDefault()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each window's destructor quits and joins its thread, so this waits for every open notice to
    // close.
    m_windows.clear();
}

std::string SPEDlgDefault::PromptText(std::uint32_t kind, std::uint32_t languageIndex)
{
    // Either value out of range resets both, so kind 3 in language 5 gives the English kind-0
    // prompt, not kind 3 in English.
    if (kind >= kKinds || languageIndex >= kLanguages) {
        kind = 0;
        languageIndex = 0;
    }
    // Prompt, blank line, cancel line.
    return std::string(kPrompts[kind].text[languageIndex]) + "\n\n" + kCancelLines[languageIndex];
}

std::string SPEDlgDefault::Caption()
{
    const std::string program = win::WideToUtf8(win::ModulePath());
    return "SorvatCSP - SPE [" + (program.empty() ? std::string("???") : program) + "]";
}

void SPEDlgDefault::SetLanguageIndexForTest(int index)
{
    // Any negative value goes back to reading the configuration.
    g_testLanguage = index;
}

void SPEDlgDefault::Show(std::uint32_t kind, std::uint32_t imageId, NativeWindow parent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Low 16 bits of 0 keep the previous picture (102 at first); otherwise the whole value is
    // kept, so 0x10000 keeps the old one while 0x10067 is stored as is.
    if ((imageId & 0xFFFF) != 0)
        m_imageId = imageId;
    m_kind = kind;
    m_parent = parent;
    // Only kind 2 shows the extra picture. Each call adds a window, and earlier ones stay open
    // until Hide.
    auto window = std::make_unique<SPEDlgWindow>(Caption(), PromptText(kind, LanguageIndex()), m_imageId, kind == 2,
                                                 parent);
    // Start may wait up to 5 seconds with the mutex held, so Hide and other Show calls wait too.
    m_threadId = window->Start();
    m_windows.push_back(std::move(window));
}

void SPEDlgDefault::Hide()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // With no notice open Hide does nothing; popping the last window runs its destructor, which
    // quits and joins its thread before Hide returns.
    if (m_windows.empty())
        return;
    // Ends the last notice started; the thread is joined instead of a fixed pause.
    m_windows.pop_back();
}

namespace {
// Not owned: SetSPEDlg stores the pointer only, and the caller keeps the notice alive while it is
// current.
std::atomic<SPEDlgImpl*> g_current{nullptr};
}

SPEDlgDefault& DefaultSPEDlg()
{
    // Built on first use; every call returns the same object.
    static SPEDlgDefault instance;
    return instance;
}

SPEDlgImpl& GetSPEDlg()
{
    SPEDlgImpl* current = g_current.load();
    // Null means no notice was set, or the default was restored.
    return current ? *current : DefaultSPEDlg();
}

void SetSPEDlg(SPEDlgImpl* dialog)
{
    g_current = dialog;
}

}  // namespace Sorvat::Core
