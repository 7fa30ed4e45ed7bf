// The PIN-pad notice under a display (Xvfb): the window is found by its
// caption and read through the properties it publishes.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "storecore/src/SPEDlg.h"

using namespace Sorvat::Core;

// Passed to posix_spawnp so that import inherits DISPLAY and captures the same screen.
extern char** environ;

namespace {

// With JEX_SPE_SCREENSHOT set, the screen is saved there while a notice shows
// (ImageMagick's import), for a look by eye.
void Screenshot()
{
    const char* path = std::getenv("JEX_SPE_SCREENSHOT");
    // An empty value counts as not set.
    if (!path || !*path)
        return;
    std::string target = path;
    char* argv[] = {const_cast<char*>("import"), const_cast<char*>("-window"), const_cast<char*>("root"),
                    target.data(), nullptr};
    pid_t pid = 0;
    // A failed spawn, for example when import is not installed, is ignored. The wait makes sure
    // the capture is finished before the test hides the notice.
    if (posix_spawnp(&pid, "import", nullptr, nullptr, argv, environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
    }
}

// The caption, the two text properties and whether the window has a non-zero WM_TRANSIENT_FOR
// owner.
struct NoticeWindow {
    std::string caption, prompt, images;
    bool transient = false;
};

// Returns an empty string when the property is missing. The copy treats count items as bytes,
// which fits the 8-bit text properties read here.
std::string TextProperty(Display* display, Window window, const char* name)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    // The length argument counts 32-bit units, so up to 256 KiB is read. Delete is False, so
    // reading does not remove the property.
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1 << 16, False, AnyPropertyType,
                           &type, &format, &count, &after, &data) == Success &&
        data) {
        out.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return out;
}

// The notices on the display (top-level windows named "SorvatCSP - SPE [...]").
std::vector<NoticeWindow> Notices()
{
    std::vector<NoticeWindow> found;
    // Each call opens its own connection, and without a display the result is simply empty.
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return found;
    Window root = DefaultRootWindow(display), rootOut = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    // Only direct children of the root are looked at, which are the top-level windows.
    XQueryTree(display, root, &rootOut, &parent, &children, &count);
    for (unsigned i = 0; i < count; ++i) {
        char* name = nullptr;
        if (!XFetchName(display, children[i], &name) || !name)
            continue;
        NoticeWindow notice;
        notice.caption = name;
        XFree(name);
        // rfind with start position 0 tests only for the prefix.
        if (notice.caption.rfind("SorvatCSP - SPE [", 0) != 0)
            continue;
        notice.prompt = TextProperty(display, children[i], "_JEX_SPE_PROMPT");
        notice.images = TextProperty(display, children[i], "_JEX_SPE_IMAGES");
        Window owner = 0;
        // The flag is true only when the hint is present and names a non-zero window.
        notice.transient = XGetTransientForHint(display, children[i], &owner) && owner != 0;
        found.push_back(notice);
    }
    if (children)
        XFree(children);
    XCloseDisplay(display);
    return found;
}

// SetUp skips the test without a display and forces language index 0. The forced index decides
// which language a shown notice uses, as the Czech test shows by setting 1. TearDown sets -1 again
// so later tests do not inherit the forced index.
class SPEDlgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "needs a display (run under xvfb-run)";
        SPEDlgDefault::SetLanguageIndexForTest(0);
    }
    void TearDown() override { SPEDlgDefault::SetLanguageIndexForTest(-1); }
};

}  // namespace

// PromptText takes a kind and a language index. Every text ends with the cancel line after a blank
// line.
TEST(SPEDlgTexts, PromptsWithTheCancelLine)
{
    EXPECT_EQ(SPEDlgDefault::PromptText(0, 0),
              "Enter PIN on keyboard of pinpad reader and confirm by green button.\n\n"
              "You can cancel operation by red button.");
    // Kind 2 puts one more sentence in front of the PIN line.
    EXPECT_EQ(SPEDlgDefault::PromptText(2, 2),
              "Vytvárate kvalifikovaný elektronický podpis.\n\n"
              "Vložte PIN na klávesnici pinpadovej čítačky a potvrďte zeleným tlačítkom.\n\n"
              "Operáciu môžete zrušiť červeným tlačítkom.");
    EXPECT_EQ(SPEDlgDefault::PromptText(7, 1),
              "Zadejte stávající PIN úložiště na klávesnici pinpadové čtečky a potvrďte zeleným tlačítkem.\n\n"
              "Operaci můžete zrušit červeným tlačítkem.");
    // Out of range: the English PIN prompt.
    EXPECT_EQ(SPEDlgDefault::PromptText(10, 1), SPEDlgDefault::PromptText(0, 0));
    // A kind or language index outside the tables, such as kind 10 or language 3, falls back to
    // kind 0 in language 0.
    EXPECT_EQ(SPEDlgDefault::PromptText(3, 3), SPEDlgDefault::PromptText(0, 0));
    // Notices() finds windows by this caption prefix, so the caption must start with it.
    EXPECT_EQ(SPEDlgDefault::Caption().rfind("SorvatCSP - SPE [/", 0), 0u);
    EXPECT_EQ(SPEDlgDefault::Caption().back(), ']');
}

// GetSPEDlg returns the dialog set by SetSPEDlg. Setting nullptr brings back the default dialog.
TEST(SPEDlgCurrent, SetAndRestore)
{
    struct Other : SPEDlgImpl {
        void Show(std::uint32_t, std::uint32_t, NativeWindow) override { }
        void Hide() override { }
    } other;
    EXPECT_EQ(&GetSPEDlg(), &DefaultSPEDlg());
    SetSPEDlg(&other);
    EXPECT_EQ(&GetSPEDlg(), &other);
    SetSPEDlg(nullptr);
    EXPECT_EQ(&GetSPEDlg(), &DefaultSPEDlg());
}

TEST_F(SPEDlgTest, ShowsTheNoticeAndHidesIt)
{
    SPEDlgDefault dialog;
    // Calling Hide before any Show is allowed and does nothing.
    dialog.Hide();  // nothing shown yet: nothing happens
    // The arguments are the kind, an image id and a parent window, with 0 meaning no parent.
    dialog.Show(2, 0, 0);
    auto shown = Notices();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].caption, SPEDlgDefault::Caption());
    EXPECT_EQ(shown[0].prompt, SPEDlgDefault::PromptText(2, 0));
    // The images property is published as a comma-separated list of ids.
    EXPECT_EQ(shown[0].images, "102,104");
    Screenshot();
    dialog.Hide();
    EXPECT_TRUE(Notices().empty());

    // A new picture replaces the old one; 0 keeps it. Kind 10 is the PIN prompt, without the extra picture.
    dialog.Show(4, 0x10000 | 106, 0);
    EXPECT_EQ(dialog.GetImageId(), 0x10000u | 106);
    dialog.Hide();
    // This shows the result of the call: the image id stays 0x10000 | 106, which is 65642. The
    // kind-10 prompt also equals the fallback text PromptText(0, 0).
    dialog.Show(10, 0x20000, 0);
    shown = Notices();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].prompt, SPEDlgDefault::PromptText(0, 0));
    EXPECT_EQ(shown[0].images, std::to_string(0x10000 | 106));
    dialog.Hide();
    EXPECT_TRUE(Notices().empty());
}

TEST_F(SPEDlgTest, CzechTextsAndAParentThatIsGone)
{
    SPEDlgDefault::SetLanguageIndexForTest(1);
    SPEDlgDefault dialog;
    // No window has this id: the notice comes up as a top-level window.
    dialog.Show(0, 0, 0x7ffffff1);
    auto shown = Notices();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].prompt, SPEDlgDefault::PromptText(0, 1));
    // The direct check for a Czech phrase catches a language table that returns English for index
    // 1, which comparing PromptText with itself would miss.
    EXPECT_NE(shown[0].prompt.find("Zadejte PIN"), std::string::npos);
    EXPECT_FALSE(shown[0].transient);
    dialog.Hide();
}
