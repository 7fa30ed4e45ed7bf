/*
 * Draws the toolbar's five pictures into a 32-bit blue-green-red pixel strip, then derives the
 * normal and disabled looks by running chains of pixel processors over copies of it. Each
 * processor converts colours through HSL or to grey and copies magenta mask pixels unchanged. The
 * strip is turned into wxImages with magenta as the mask colour and cut into 24-pixel cells for
 * the buttons. LoadToolBar must run first so that LoadImages can find the buttons by id; a custom
 * art object draws the hover bitmap while the mouse is over a button.
 */
#include "app/shell/ToolBar24.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <wx/aui/framemanager.h>
#include <wx/image.h>

#include "app/shell/FrameView.h"
#include "app/shell/Messages.h"

void HslColor::ToHsl()
{
    const int r = red, g = green, b = blue;
    const int mx = std::max({r, g, b});
    const int mn = std::min({r, g, b});
    // 510 is twice 255, so lightness is the mean of the largest and smallest channel scaled to
    // 0..1.
    lightness = static_cast<float>(mx + mn) / 510.0f;
    if (mx == mn) {
        hue = 0;
        saturation = 0;
    } else {
        const float delta = static_cast<float>(mx - mn);
        saturation =
            lightness <= 0.5f ? delta / static_cast<float>(mx + mn) : delta / static_cast<float>(510 - mx - mn);
        // Later tests win when channels tie.
        if (r == mx)
            hue = 60.0f * (6.0f + static_cast<float>(g - b) / delta);
        if (g == mx)
            hue = 60.0f * (2.0f + static_cast<float>(b - r) / delta);
        if (b == mx)
            hue = 60.0f * (4.0f + static_cast<float>(r - g) / delta);
        if (hue > 360.0f)
            hue -= 360.0f;
    }
    hslCurrent = true;
}

namespace {

float HueToChannel(float p, float q, float h)
{
    // Wraps the hue into 0..360, since callers pass hue plus or minus 120.
    while (h < 0)
        h += 360.0f;
    while (h > 360.0f)
        h -= 360.0f;
    // A trapezoid over the hue: rising from p to q over 0..60, flat at q up to 180, falling back
    // over 180..240, and p after that.
    if (h < 60.0f)
        return p + (q - p) * h / 60.0f;
    if (h < 180.0f)
        return q;
    if (h < 240.0f)
        return p + (q - p) * (240.0f - h) / 60.0f;
    return p;
}

std::uint8_t ToByte(float value)
{
    // The value is clamped and then truncated, not rounded.
    const float v = std::clamp(value * 255.0f, 0.0f, 255.0f);
    return static_cast<std::uint8_t>(v);
}

}  // namespace

void HslColor::ToRgb()
{
    if (saturation == 0) {
        // A grey colour has no hue, so each channel takes the lightness.
        red = green = blue = ToByte(lightness);
    } else {
        const float q =
            lightness <= 0.5f ? lightness * (1.0f + saturation) : lightness + saturation - lightness * saturation;
        const float p = 2.0f * lightness - q;
        // Pure red (l 0.5, s 1) gives q 1 and p 0; red reads hue 480, which wraps to 120 and gives
        // q, so 255, while green (360) and blue (240) give p, so 0. The colour comes back as (255,
        // 0, 0).
        red = ToByte(HueToChannel(p, q, hue + 120.0f));
        green = ToByte(HueToChannel(p, q, hue));
        blue = ToByte(HueToChannel(p, q, hue - 120.0f));
    }
    rgbCurrent = true;
}

int GrayOf(int red, int green, int blue)
{
    // Weights of 0.1, 0.6 and 0.3 that add up to 1, so white stays 255: (255 + 1530 + 765) / 10 =
    // 255.
    return (blue + 6 * green + 3 * red) / 10;
}

bool CImageGrayer::TransformPixels(const std::uint8_t* src, PixelSize srcSize, std::uint8_t* dst, PixelSize dstSize)
{
    // The default output size equals the input size, so a size mismatch means the caller prepared
    // a different buffer.
    if (srcSize.width != dstSize.width || srcSize.height != dstSize.height)
        return false;
    const std::size_t count = static_cast<std::size_t>(srcSize.width) * srcSize.height;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* s = src + 4 * i;
        std::uint8_t* d = dst + 4 * i;
        if (IsMask(s)) {
            std::memcpy(d, s, 4);
            continue;
        }
        // Buffer bytes run blue, green, red, so the red channel is s[2].
        const auto g = static_cast<std::uint8_t>(GrayOf(s[2], s[1], s[0]));
        d[0] = d[1] = d[2] = g;
        // A gray result is never magenta, so it cannot be mistaken for a mask pixel later in the
        // chain.
        d[3] = 0;
    }
    return true;
}

bool CImageHigh::TransformPixels(const std::uint8_t* src, PixelSize srcSize, std::uint8_t* dst, PixelSize dstSize)
{
    if (srcSize.width != dstSize.width || srcSize.height != dstSize.height)
        return false;
    const std::size_t count = static_cast<std::size_t>(srcSize.width) * srcSize.height;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* s = src + 4 * i;
        std::uint8_t* d = dst + 4 * i;
        if (IsMask(s)) {
            std::memcpy(d, s, 4);
            continue;
        }
        HslColor c;
        c.red = s[2];
        c.green = s[1];
        c.blue = s[0];
        c.ToHsl();
        // The lightness is shifted in HSL and clamped to 0..1, which keeps the hue and saturation;
        // the reserved byte is copied through.
        if (m_delta > 0 && c.lightness < 1.0f)
            c.lightness = std::min(1.0f, c.lightness + m_delta);
        else if (m_delta < 0 && c.lightness > 0.0f)
            c.lightness = std::max(0.0f, c.lightness + m_delta);
        c.ToRgb();
        d[0] = c.blue;
        d[1] = c.green;
        d[2] = c.red;
        d[3] = s[3];
    }
    return true;
}

namespace {

void FillBackground(PixelBuffer& buffer, std::uint32_t colour)
{
    // m_background is laid out 0x00BBGGRR, so red is the low byte, and the buffer stores it as
    // blue, green, red.
    const std::uint8_t r = colour & 0xFF, g = (colour >> 8) & 0xFF, b = (colour >> 16) & 0xFF;
    for (std::size_t i = 0; i + 3 < buffer.size(); i += 4) {
        buffer[i] = b;
        buffer[i + 1] = g;
        buffer[i + 2] = r;
        buffer[i + 3] = 0;
    }
}

}  // namespace

bool CEnBitmap::ApplyProcessors(const std::vector<C32BitImageProcessor*>& processors)
{
    if (m_pixels.empty() || m_size.width <= 0 || m_size.height <= 0)
        return false;
    if (processors.empty())
        return true;

    // The output buffer is sized for the largest output any processor reports for the original
    // size.
    PixelSize outSize = m_size;
    for (C32BitImageProcessor* p : processors) {
        const PixelSize s = p->GetOutputSize(outSize);
        outSize.width = std::max(outSize.width, s.width);
        outSize.height = std::max(outSize.height, s.height);
    }

    PixelBuffer src = m_pixels;
    PixelSize srcSize = m_size;
    PixelBuffer dst(static_cast<std::size_t>(outSize.width) * outSize.height * 4);
    for (std::size_t i = 0; i < processors.size(); ++i) {
        if (i > 0) {
            // Each later step reads the previous step's output, then clears dst to the background
            // before writing.
            src = dst;
            FillBackground(dst, m_background);
        } else {
            FillBackground(dst, m_background);
        }
        const PixelSize dstSize = processors[i]->GetOutputSize(srcSize);
        if (!processors[i]->TransformPixels(src.data(), srcSize, dst.data(), dstSize))
            return false;
        srcSize = dstSize;
    }
    m_pixels = std::move(dst);
    m_size = srcSize;
    return true;
}

bool CEnBitmap::MakeDisabledLook()
{
    CImageGrayer gray;
    CImageHigh high(0.08f);
    // The same lightening object runs three times, adding up to 0.24 lightness on top of the grey.
    return ApplyProcessors({&gray, &high, &high, &high});
}

// Two passes of 0.04, which adds 0.08 lightness in total.
bool CEnBitmap::MakeNormalLook()
{
    CImageHigh high(0.04f);
    return ApplyProcessors({&high, &high});
}

// ---- Drawing ------------------------------------------------------------

namespace {

constexpr int kIcon = 24;

struct Canvas {
    PixelBuffer& px;
    int width;
    // Set clips to one 24x24 cell, so a stroke that runs past a picture's edge is cut off and
    // never reaches the next picture.
    int offset;  // x of the current picture

    void Set(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b)
    {
        if (x < 0 || y < 0 || x >= kIcon || y >= kIcon)
            return;
        std::uint8_t* p = &px[(static_cast<std::size_t>(y) * width + offset + x) * 4];
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = 0;
    }
    // Filled disc, used as a soft brush.
    void Disc(float cx, float cy, float radius, std::uint8_t r, std::uint8_t g, std::uint8_t b)
    {
        for (int y = 0; y < kIcon; ++y)
            for (int x = 0; x < kIcon; ++x) {
                // Tests pixel centres, hence the 0.5 added to each coordinate.
                const float dx = static_cast<float>(x) + 0.5f - cx, dy = static_cast<float>(y) + 0.5f - cy;
                if (dx * dx + dy * dy <= radius * radius)
                    Set(x, y, r, g, b);
            }
    }
    void Line(float x0, float y0, float x1, float y1, float width_, std::uint8_t r, std::uint8_t g, std::uint8_t b)
    {
        // Draws the line by stamping 49 discs along it, with `width_` as their diameter.
        const int steps = 48;
        for (int i = 0; i <= steps; ++i) {
            const float t = static_cast<float>(i) / steps;
            Disc(x0 + (x1 - x0) * t, y0 + (y1 - y0) * t, width_ / 2, r, g, b);
        }
    }
    void Rect(int x0, int y0, int x1, int y1, std::uint8_t r, std::uint8_t g, std::uint8_t b)
    {
        // Both corners are inclusive.
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                Set(x, y, r, g, b);
    }
};

void DrawBack(Canvas& c)
{
    // A green arrow pointing left.
    c.Line(5, 12, 19, 12, 4, 0x2E, 0x8B, 0x3A);
    c.Line(5, 12, 11, 6, 4, 0x2E, 0x8B, 0x3A);
    c.Line(5, 12, 11, 18, 4, 0x2E, 0x8B, 0x3A);
    c.Line(6, 12, 18, 12, 1.5f, 0x7C, 0xD6, 0x7A);
}

void DrawReload(Canvas& c)
{
    // A blue circular arrow.
    const float cx = 12, cy = 12, radius = 7;
    // The arc runs from 40 to 328 degrees in 6-degree steps, and y is subtracted because screen y
    // grows downward.
    for (int a = 40; a <= 330; a += 6) {
        const float rad = static_cast<float>(a) * 3.14159265f / 180.0f;
        c.Disc(cx + radius * std::cos(rad), cy - radius * std::sin(rad), 1.8f, 0x1F, 0x5F, 0xBF);
    }
    // The arrowhead sits at the arc's 40-degree end.
    const float ex = cx + radius * std::cos(40 * 3.14159265f / 180),
                ey = cy - radius * std::sin(40 * 3.14159265f / 180);
    c.Line(ex, ey, ex - 5, ey - 1, 2.5f, 0x1F, 0x5F, 0xBF);
    c.Line(ex, ey, ex + 1, ey - 5, 2.5f, 0x1F, 0x5F, 0xBF);
}

void DrawHome(Canvas& c)
{
    // A house: brown roof, cream walls, a door.
    c.Rect(6, 11, 17, 20, 0xF2, 0xE2, 0xB6);
    c.Line(3, 12, 12, 4, 2.5f, 0xA0, 0x3A, 0x1E);
    c.Line(12, 4, 21, 12, 2.5f, 0xA0, 0x3A, 0x1E);
    c.Rect(10, 14, 13, 20, 0x6B, 0x42, 0x1F);
    c.Rect(6, 20, 17, 20, 0x80, 0x60, 0x40);
}

void DrawHelp(Canvas& c)
{
    // A blue disc with a white question mark.
    c.Disc(12, 12, 9.5f, 0x24, 0x6B, 0xD0);
    c.Line(9, 9, 10, 7, 2, 0xFF, 0xFF, 0xFF);
    c.Line(10, 7, 14, 7, 2, 0xFF, 0xFF, 0xFF);
    c.Line(14, 7, 15, 9.5f, 2, 0xFF, 0xFF, 0xFF);
    c.Line(15, 9.5f, 12, 12.5f, 2, 0xFF, 0xFF, 0xFF);
    c.Line(12, 12.5f, 12, 14, 2, 0xFF, 0xFF, 0xFF);
    c.Disc(12, 17.5f, 1.4f, 0xFF, 0xFF, 0xFF);
}

void DrawExit(Canvas& c)
{
    // A door with a red arrow leaving it.
    c.Rect(4, 3, 13, 21, 0x8B, 0x5A, 0x2B);
    c.Rect(6, 5, 11, 19, 0xC8, 0x96, 0x5A);
    c.Set(10, 12, 0x30, 0x20, 0x10);
    c.Line(11, 12, 21, 12, 3, 0xC6, 0x28, 0x28);
    c.Line(21, 12, 17, 8, 3, 0xC6, 0x28, 0x28);
    c.Line(21, 12, 17, 16, 3, 0xC6, 0x28, 0x28);
}

}  // namespace

PixelBuffer DrawToolbarStrip(PixelSize& size)
{
    // Five 24-pixel cells side by side; picture i starts at x = 24 * i.
    size = {5 * kIcon, kIcon};
    PixelBuffer px(static_cast<std::size_t>(size.width) * size.height * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = 255;      // blue
        px[i + 1] = 0;    // green
        px[i + 2] = 255;  // red: magenta = transparent
        px[i + 3] = 0;
    }
    // The order here sets the picture indexes that kToolButtons uses.
    void (*const painters[])(Canvas&) = {DrawBack, DrawReload, DrawHome, DrawHelp, DrawExit};
    for (int i = 0; i < 5; ++i) {
        Canvas c{px, size.width, i * kIcon};
        painters[i](c);
    }
    return px;
}

PixelBuffer ImageToPixels(const wxImage& image)
{
    const int w = image.GetWidth(), h = image.GetHeight();
    PixelBuffer px(static_cast<std::size_t>(w) * h * 4);
    const unsigned char* rgb = image.GetData();
    for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) {
        // wxImage holds red, green, blue; the buffer holds blue, green, red and a zero reserved
        // byte.
        px[4 * i] = rgb[3 * i + 2];
        px[4 * i + 1] = rgb[3 * i + 1];
        px[4 * i + 2] = rgb[3 * i];
        px[4 * i + 3] = 0;
    }
    return px;
}

wxImage PixelsToImage(const PixelBuffer& pixels, PixelSize size)
{
    wxImage image(size.width, size.height, false);
    unsigned char* rgb = image.GetData();
    for (std::size_t i = 0; i < static_cast<std::size_t>(size.width) * size.height; ++i) {
        rgb[3 * i] = pixels[4 * i + 2];
        rgb[3 * i + 1] = pixels[4 * i + 1];
        rgb[3 * i + 2] = pixels[4 * i];
    }
    // Magenta pixels, including those the processors copied unchanged, become transparent.
    image.SetMaskColour(255, 0, 255);
    return image;
}

// ---- Toolbar ------------------------------------------------------------

namespace {

// The toolbar's art: the hot picture while the mouse is over a button (the
// default art draws only the normal and disabled ones).
class CToolBarArt24 : public wxAuiDefaultToolBarArt {
public:
    // Copies the object; the class adds no state of its own.
    wxAuiToolBarArt* Clone() override { return new CToolBarArt24(*this); }

    void DrawButton(wxDC& dc, wxWindow* wnd, const wxAuiToolBarItem& item, const wxRect& rect) override
    {
        const int state = item.GetState();
        // Pressing counts as hot too, but a disabled button keeps the default drawing even under
        // the mouse.
        if ((state & (wxAUI_BUTTON_STATE_HOVER | wxAUI_BUTTON_STATE_PRESSED)) &&
            !(state & wxAUI_BUTTON_STATE_DISABLED) && item.GetHoverBitmapBundle().IsOk()) {
            wxAuiToolBarItem hot(item);
            // The default art draws the item's bitmap, so a copy carrying the hover bitmap as its
            // bitmap gets the hot picture drawn.
            hot.SetBitmap(item.GetHoverBitmapBundle());
            wxAuiDefaultToolBarArt::DrawButton(dc, wnd, hot, rect);
            return;
        }
        wxAuiDefaultToolBarArt::DrawButton(dc, wnd, item, rect);
    }
};

// The text after "\n" of a "prompt\ntip" string, or the text before it.
std::wstring PromptPart(unsigned id, bool tip)
{
    const std::wstring text = LoadResString(id);
    const auto nl = text.find(L'\n');
    if (nl == std::wstring::npos)
        return text;
    return tip ? text.substr(nl + 1) : text.substr(0, nl);
}

struct ToolButton {
    int id;
    int picture;  // index in the strip; -1 for a separator
};
// Separators carry id 0 and picture -1; the picture values 0 to 4 follow the painter order in
// DrawToolbarStrip.
const ToolButton kToolButtons[] = {{ID_VIEW_BACK, 0}, {0, -1},      {ID_VIEW_RELOAD, 1}, {ID_VIEW_HOME, 2},
                                   {0, -1},           {ID_HELP, 3}, {ID_APP_EXIT, 4}};

wxBitmap Cell(const wxImage& strip, int picture)
{
    // The width and height of 24 match kIcon.
    return wxBitmap(strip.GetSubImage(wxRect(picture * 24, 0, 24, 24)));
}

}  // namespace

CToolBar24::CToolBar24(wxWindow* parent, wxWindowID id)
    : wxAuiToolBar(parent, id, wxDefaultPosition, wxDefaultSize,
                   wxAUI_TB_DEFAULT_STYLE | wxAUI_TB_GRIPPER | wxAUI_TB_HORIZONTAL)
{
    SetArtProvider(new CToolBarArt24());
    SetToolBitmapSize(wxSize(24, 24));
}

bool CToolBar24::LoadToolBar()
{
    PixelSize size;
    const wxImage strip = PixelsToImage(DrawToolbarStrip(size), size);
    for (const ToolButton& b : kToolButtons) {
        if (b.picture < 0) {
            AddSeparator();
            continue;
        }
        const unsigned promptId = static_cast<unsigned>(b.id);
        // The tip goes in as the short help (tooltip) and the prompt as the long help; a null item
        // from AddTool ends loading with false.
        if (!AddTool(b.id, wxEmptyString, Cell(strip, b.picture), wxNullBitmap, wxITEM_NORMAL,
                     wxString(PromptPart(promptId, true)), wxString(PromptPart(promptId, false)), nullptr))
            return false;
    }
    // Lays the toolbar out after the buttons are added.
    Realize();
    return true;
}

bool CToolBar24::LoadImages()
{
    PixelSize size;
    const PixelBuffer strip = DrawToolbarStrip(size);
    // Each look works on its own copy of the strip, so the hot look keeps the pictures as drawn.
    CEnBitmap disabled(strip, size);
    CEnBitmap normal(strip, size);
    // Returns before any button is touched, so a failure leaves every picture as it was.
    if (!disabled.MakeDisabledLook() || !normal.MakeNormalLook())
        return false;
    const wxImage hotImage = PixelsToImage(strip, size);
    const wxImage disabledImage = PixelsToImage(disabled.Pixels(), disabled.Size());
    const wxImage normalImage = PixelsToImage(normal.Pixels(), normal.Size());
    for (const ToolButton& b : kToolButtons) {
        if (b.picture < 0)
            continue;
        wxAuiToolBarItem* item = FindTool(b.id);
        // Buttons LoadToolBar did not add are skipped rather than treated as a failure.
        if (!item)
            continue;
        item->SetBitmap(Cell(normalImage, b.picture));
        item->SetDisabledBitmap(Cell(disabledImage, b.picture));
        item->SetHoverBitmap(Cell(hotImage, b.picture));
    }
    Realize();
    // Repaints without erasing, so the new bitmaps show at once.
    Refresh(false);
    return true;
}
