/*
 * Fakes a pointer move to the point and a press and release of button 1 there, on a display
 * connection opened and closed per call.
 */
#include "app/main/tests/window/ScreenClick.h"

// Xlib's macros (None, True, Status, ...) stay in this file.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

bool ClickAtScreenPoint(int x, int y)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    // The events must be flushed and handled before the connection closes.
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}
