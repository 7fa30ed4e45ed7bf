// The toolbar's pixel processors on single pixels and on the drawn strip.
#include <gtest/gtest.h>

#include <array>

#include "app/shell/ToolBar24.h"

namespace {

// A plain channel triple. The defaulted equality lets EXPECT_EQ compare all three channels at
// once.
struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

// gtest finds this overload, so failures print a colour as (r,g,b) instead of raw bytes.
void PrintTo(const Rgb& c, std::ostream* os)
{
    *os << "(" << c.r << "," << c.g << "," << c.b << ")";
}

PixelBuffer OnePixel(Rgb c)
{
    // The tests treat a pixel as four bytes in the order blue, green, red, then a fourth left at
    // 0. PixelAt reads them back in the same order.
    return {static_cast<std::uint8_t>(c.b), static_cast<std::uint8_t>(c.g), static_cast<std::uint8_t>(c.r), 0};
}

// index counts pixels, not bytes. For the strip, pixel (x, y) is at index y × 120 + x.
Rgb PixelAt(const PixelBuffer& px, std::size_t index = 0)
{
    return {px[4 * index + 2], px[4 * index + 1], px[4 * index]};
}

Rgb Apply(C32BitImageProcessor& p, Rgb c)
{
    const PixelBuffer src = OnePixel(c);
    // The output is prefilled with 0xEE, so a processor that writes nothing shows up as
    // (238,238,238) instead of passing by chance.
    PixelBuffer dst(4, 0xEE);
    EXPECT_TRUE(p.TransformPixels(src.data(), {1, 1}, dst.data(), {1, 1}));
    return PixelAt(dst);
}

Rgb Look(Rgb c, bool disabled)
{
    // Runs one of the bitmap's two looks on a one-pixel bitmap and returns the resulting pixel.
    CEnBitmap bmp(OnePixel(c), {1, 1});
    EXPECT_TRUE(disabled ? bmp.MakeDisabledLook() : bmp.MakeNormalLook());
    return PixelAt(bmp.Pixels());
}

constexpr Rgb kMagenta{255, 0, 255};
constexpr Rgb kWhite{255, 255, 255};

class FailingProcessor : public C32BitImageProcessor {
public:
    bool TransformPixels(const std::uint8_t*, PixelSize, std::uint8_t* dst, PixelSize) override
    {
        dst[0] = 1;
        return false;
    }
};

}  // namespace

TEST(ToolbarImages, GrayerWeighsBlueGreenRed)
{
    // The expected values fit weights of 0.3, 0.6 and 0.1 on red, green and blue with truncation.
    // For example, 255 × 0.1 = 25.5 gives 25. The weights sum to 1, which is why grey 128 maps to
    // itself.
    EXPECT_EQ(GrayOf(255, 0, 0), 76);
    CImageGrayer gray;
    EXPECT_EQ(Apply(gray, {255, 0, 0}), (Rgb{76, 76, 76}));
    EXPECT_EQ(Apply(gray, {0, 255, 0}), (Rgb{153, 153, 153}));
    EXPECT_EQ(Apply(gray, {0, 0, 255}), (Rgb{25, 25, 25}));
    // A grey pixel stays as it is.
    EXPECT_EQ(Apply(gray, {128, 128, 128}), (Rgb{128, 128, 128}));
}

TEST(ToolbarImages, MaskColourPassesEveryProcessor)
{
    CImageGrayer gray;
    CImageHigh lighter(0.08f), darker(-0.3f);
    EXPECT_EQ(Apply(gray, kMagenta), kMagenta);
    EXPECT_EQ(Apply(lighter, kMagenta), kMagenta);
    EXPECT_EQ(Apply(darker, kMagenta), kMagenta);
    EXPECT_EQ(Look(kMagenta, true), kMagenta);
    EXPECT_EQ(Look(kMagenta, false), kMagenta);
    // Without the mask, magenta is a colour like any other.
    gray.m_useMask = 0;
    // With masking off, the grayer turns magenta grey like any other colour.
    EXPECT_NE(Apply(gray, kMagenta), kMagenta);
}

TEST(ToolbarImages, LightnessChanges)
{
    CImageHigh high(0.04f);
    EXPECT_EQ(Apply(high, kWhite), kWhite);
    // The values fit an additive change of lightness, clamped to 0..1 and truncated. Grey 128 has
    // lightness 0.502, plus 0.04 gives 0.542, and × 255 = 138. White is already at 1, so it stays
    // white.
    EXPECT_EQ(Apply(high, (Rgb{128, 128, 128})), (Rgb{138, 138, 138}));
    CImageHigh darker(-0.5f);
    EXPECT_EQ(Apply(darker, (Rgb{0, 0, 0})), (Rgb{0, 0, 0}));
    // Lightness 1 − 0.5 = 0.5 gives 127.5, truncated to 127. Black is clamped at 0.
    EXPECT_EQ(Apply(darker, kWhite), (Rgb{127, 127, 127}));
    // Pure blue stays blue in the normal look, only lighter.
    const Rgb blue = Look({0, 0, 255}, false);
    EXPECT_EQ(blue.r, 40);
    EXPECT_EQ(blue.g, 40);
    EXPECT_GE(blue.b, 254);  // truncated from 0.99999... x 255
    // Pure red: grey 76, then lighter three times.
    const Rgb disabled = Look({255, 0, 0}, true);
    EXPECT_EQ(disabled.r, disabled.g);
    EXPECT_EQ(disabled.g, disabled.b);
    // Red greys to 76 first, so anything above 76 shows the disabled look lightens after greying.
    EXPECT_GT(disabled.r, 76);
}

TEST(ToolbarImages, HslOfPrimaryColoursRoundTrips)
{
    // Primaries, yellow, black and white must convert to HSL and back to the exact same bytes.
    for (const Rgb c : {Rgb{255, 0, 0}, Rgb{0, 255, 0}, Rgb{0, 0, 255}, Rgb{255, 255, 0}, Rgb{0, 0, 0}, kWhite}) {
        HslColor h;
        h.red = static_cast<std::uint8_t>(c.r);
        h.green = static_cast<std::uint8_t>(c.g);
        h.blue = static_cast<std::uint8_t>(c.b);
        h.ToHsl();
        h.ToRgb();
        EXPECT_EQ((Rgb{h.red, h.green, h.blue}), c);
    }
    HslColor red;
    red.red = 255;
    red.ToHsl();
    EXPECT_FLOAT_EQ(red.hue, 360.0f);  // only a hue above 360 is reduced
    EXPECT_FLOAT_EQ(red.saturation, 1.0f);
    EXPECT_FLOAT_EQ(red.lightness, 0.5f);
}

TEST(ToolbarImages, ApplyProcessorsEdges)
{
    CEnBitmap empty;
    CImageGrayer gray;
    // A bitmap with no pixels fails at once.
    EXPECT_FALSE(empty.ApplyProcessors({&gray}));

    const PixelBuffer before = OnePixel({10, 20, 30});
    CEnBitmap bmp(before, {1, 1});
    // An empty processor list succeeds and changes nothing.
    EXPECT_TRUE(bmp.ApplyProcessors({}));
    EXPECT_EQ(bmp.Pixels(), before);

    FailingProcessor failing;
    // The grayer runs before the failing processor, yet the pixels stay unchanged.
    EXPECT_FALSE(bmp.ApplyProcessors({&gray, &failing}));
    EXPECT_EQ(bmp.Pixels(), before);
}

TEST(ToolbarImages, DrawnStripAndItsLooks)
{
    PixelSize size;
    const PixelBuffer strip = DrawToolbarStrip(size);
    // The strip holds five 24 × 24 buttons side by side in one 120-pixel-wide row.
    ASSERT_EQ(size.width, 120);
    ASSERT_EQ(size.height, 24);
    ASSERT_EQ(strip.size(), 120u * 24u * 4u);

    CEnBitmap disabled(strip, size), normal(strip, size);
    ASSERT_TRUE(disabled.MakeDisabledLook());
    ASSERT_TRUE(normal.MakeNormalLook());

    for (int icon = 0; icon < 5; ++icon) {
        SCOPED_TRACE(icon);
        int drawn = 0;
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 24; ++x) {
                // The pixel index is the row times the strip width, plus the button's offset of
                // icon × 24, plus x.
                const std::size_t i = static_cast<std::size_t>(y) * 120 + icon * 24 + x;
                const Rgb hot = PixelAt(strip, i);
                const Rgb off = PixelAt(disabled.Pixels(), i);
                const Rgb on = PixelAt(normal.Pixels(), i);
                if (hot == kMagenta) {
                    // The same transparent areas in all three looks.
                    EXPECT_EQ(off, kMagenta);
                    EXPECT_EQ(on, kMagenta);
                    continue;
                }
                ++drawn;
                // Every drawn pixel in the disabled look is grey, with equal channels.
                EXPECT_EQ(off.r, off.g);
                EXPECT_EQ(off.g, off.b);
            }
        // Every button has a picture and a transparent border.
        EXPECT_GT(drawn, 40);
        // The top-left pixel of each button is transparent magenta.
        EXPECT_EQ(PixelAt(strip, static_cast<std::size_t>(icon) * 24), kMagenta);
    }
}
