// A left click at a point of the screen, as the user's mouse makes it.
#pragma once

// Goes through the display's test extension on a connection of its own, so
// it works from any thread, also while the program's main thread is busy.
// False when there is no display.
bool ClickAtScreenPoint(int x, int y);
