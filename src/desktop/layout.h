// Size and place of the main window for a screen's work area, and keeping a window inside one.
// Pure arithmetic, shared by the window module and the tests.
#pragma once

#include "desktop/shell.h"

namespace velmora::desktop {

struct MainWindowLayout {
  Rect rect;
  int minW = 0, minH = 0;
  bool centred = false;  // no work area known: let the window system centre it
};

// 1280 x 840 preferred, kept 24 px inside the work area, never under 640 x 440 while the screen
// allows, minimum size at most 900 x 600.
MainWindowLayout ComputeMainWindowLayout(const Rect& workArea);

struct ClampResult {
  Rect rect;
  bool changed = false;
};
// Shrinks a window that is larger than the work area (keeping the minimum size where it fits)
// and moves it so that it lies inside.
ClampResult ClampWindowRectToWorkArea(const Rect& win, const Rect& workArea, int minW, int minH);

}  // namespace velmora::desktop
