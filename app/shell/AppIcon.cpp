/*
 * Draws the program's icon pixel by pixel at any size and bundles the 16, 32 and 48 pixel
 * versions. The shapes are laid out on a 32-unit grid scaled by size/32, so every size shows the
 * same sheet, text lines and round seal. Pixels outside those shapes stay fully transparent.
 */
#include "app/shell/AppIcon.h"

#include <wx/iconbndl.h>
#include <wx/image.h>

wxImage AppIconImage(int size)
{
    wxImage image(size, size, true);
    image.InitAlpha();
    // Scale from the 32-unit design grid: at size 16, s is 0.5, so the sheet spans columns 2 to
    // 13.
    const double s = size / 32.0;
    auto set = [&](int x, int y, unsigned char r, unsigned char g, unsigned char b) {
        if (x < 0 || y < 0 || x >= size || y >= size)
            return;
        image.SetRGB(x, y, r, g, b);
        image.SetAlpha(x, y, 255);
    };
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            image.SetAlpha(x, y, 0);
    // The sheet with a blue frame and text lines.
    for (int y = static_cast<int>(3 * s); y < static_cast<int>(27 * s); ++y)
        for (int x = static_cast<int>(4 * s); x < static_cast<int>(28 * s); ++x) {
            // The outer one-unit band of the sheet takes the frame colour: at size 32 that is row
            // 3, row 26, column 4 and column 27.
            const bool edge = y < 4 * s || y >= 26 * s || x < 5 * s || x >= 27 * s;
            set(x, y, edge ? 0x24 : 0xFA, edge ? 0x5A : 0xF6, edge ? 0xA8 : 0xE8);
        }
    for (int line = 0; line < 3; ++line) {
        const int y = static_cast<int>((8 + 4 * line) * s);
        for (int x = static_cast<int>(8 * s); x < static_cast<int>(24 * s); ++x)
            set(x, y, 0x60, 0x60, 0x70);
    }
    // The red seal at the bottom right.
    const double cx = 22 * s, cy = 23 * s, r = 5.5 * s;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            // Distances are measured from pixel centres, hence the 0.5 offsets.
            const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
            if (dx * dx + dy * dy <= r * r)
                set(x, y, 0xC0, 0x20, 0x28);
        }
    return image;
}

wxIconBundle AppIcons()
{
    wxIconBundle bundle;
    for (int size : {16, 32, 48}) {
        wxIcon icon;
        icon.CopyFromBitmap(wxBitmap(AppIconImage(size)));
        bundle.AddIcon(icon);
    }
    return bundle;
}
