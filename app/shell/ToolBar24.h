// The toolbar's images: one 24-bit strip of five 24x24 pictures drawn in
// code, and the pixel processors that derive the normal (slightly lighter)
// and disabled (grey, much lighter) looks from it. Magenta marks transparent
// pixels and passes every processor unchanged.
#pragma once

#include <cstdint>
#include <vector>

#include <wx/aui/auibar.h>

class wxImage;

// One colour with its HSL form.
struct HslColor {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    float hue = 0;         // degrees 0..360
    float saturation = 0;  // 0..1
    float lightness = 0;   // 0..1
    bool hslCurrent = false;
    bool rgbCurrent = true;

    void ToHsl();
    void ToRgb();
};

// Pixel size of a buffer.
struct PixelSize {
    int width = 0;
    int height = 0;
};

// 32 bits a pixel: blue, green, red, reserved; rows top-down.
using PixelBuffer = std::vector<std::uint8_t>;

class C32BitImageProcessor {
public:
    virtual ~C32BitImageProcessor() = default;
    virtual PixelSize GetOutputSize(PixelSize in) const { return in; }
    virtual bool TransformPixels(const std::uint8_t* src, PixelSize srcSize, std::uint8_t* dst, PixelSize dstSize) = 0;

    int m_useMask = 1;
    int m_maskRed = 255;
    int m_maskGreen = 0;
    int m_maskBlue = 255;

protected:
    bool IsMask(const std::uint8_t* pixel) const
    {
        return m_useMask && pixel[0] == m_maskBlue && pixel[1] == m_maskGreen && pixel[2] == m_maskRed;
    }
};

class CImageGrayer : public C32BitImageProcessor {
public:
    bool TransformPixels(const std::uint8_t* src, PixelSize srcSize, std::uint8_t* dst, PixelSize dstSize) override;
};

class CImageHigh : public C32BitImageProcessor {
public:
    explicit CImageHigh(float delta = 0) : m_delta(delta) { }
    bool TransformPixels(const std::uint8_t* src, PixelSize srcSize, std::uint8_t* dst, PixelSize dstSize) override;

    float m_delta;
};

// A pixel buffer with its background colour, transformed in place by a chain
// of processors.
class CEnBitmap {
public:
    CEnBitmap() = default;
    CEnBitmap(PixelBuffer pixels, PixelSize size) : m_pixels(std::move(pixels)), m_size(size) { }

    // False without pixels or when a processor fails (then unchanged); an
    // empty chain succeeds without change.
    bool ApplyProcessors(const std::vector<C32BitImageProcessor*>& processors);
    bool MakeDisabledLook();
    bool MakeNormalLook();

    const PixelBuffer& Pixels() const { return m_pixels; }
    PixelSize Size() const { return m_size; }

    std::uint32_t m_background = 0xFFFFFF;  // 0x00BBGGRR

private:
    PixelBuffer m_pixels;
    PixelSize m_size;
};

// The gray value the disabled look starts from: (b + 6g + 3r) / 10.
int GrayOf(int red, int green, int blue);

// The button pictures (120x24, magenta background), in button order: back,
// reload, home, help, exit.
PixelBuffer DrawToolbarStrip(PixelSize& size);

// wxImage (RGB with magenta mask) <-> pixel buffer.
PixelBuffer ImageToPixels(const wxImage& image);
wxImage PixelsToImage(const PixelBuffer& pixels, PixelSize size);

// The main frame's toolbar: back, separator, reload, home, separator, help,
// exit, 24x24, each with its hot, normal and disabled look. wxAuiToolBar
// because the native GTK toolbar has no hot image.
class CToolBar24 : public wxAuiToolBar {
public:
    explicit CToolBar24(wxWindow* parent, wxWindowID id = wxID_ANY);

    // The buttons in their order with their tooltips ("prompt\ntip": the tip
    // is the tooltip, the prompt the status bar's fly-by text), drawn with
    // the pictures as they are.
    bool LoadToolBar();
    // The three looks of every button: hot = the pictures as drawn,
    // disabled = grey then three times 0.08 lighter, normal = twice 0.04
    // lighter. False when a look cannot be made (the buttons keep theirs).
    bool LoadImages();
};
