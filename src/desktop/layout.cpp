/*
 * Works out the main window's rectangle and minimum size from the work area, one axis at a time,
 * and pulls an existing rectangle back inside such an area.
 */
#include "desktop/layout.h"

#include <algorithm>

namespace velmora::desktop {

namespace {

struct Axis {
  int size, min, offset;
};

// For s = 800, preferred 1280, floor 640 and minCap 900: size 752, min 736, offset 24. At or below
// floor the window fills the axis.
Axis axis(int s, int preferred, int floor, int minCap) {
  int a = std::min(s, std::max(s - 48, std::min(s, floor)));
  int size = std::min(a, preferred);
  int min = std::min({a, minCap, std::max(std::min(s, floor), s - 64)});
  int offset = std::max(0, (s - size) / 2);
  return {size, min, offset};
}

}  // namespace

MainWindowLayout ComputeMainWindowLayout(const Rect& wa) {
  MainWindowLayout out;
  if (wa.w <= 0 || wa.h <= 0) {
    out.rect = {0, 0, 1280, 840};
    out.minW = 900;
    out.minH = 600;
    out.centred = true;
    return out;
  }
  Axis h = axis(wa.w, 1280, 640, 900);
  Axis v = axis(wa.h, 840, 440, 600);
  out.rect = {wa.x + h.offset, wa.y + v.offset, h.size, v.size};
  out.minW = h.min;
  out.minH = v.min;
  return out;
}

ClampResult ClampWindowRectToWorkArea(const Rect& win, const Rect& wa, int minW, int minH) {
  if (wa.w <= 0 || wa.h <= 0) return {win, false};
  Rect r = win;
  // Shrinks before moving, so the far-edge shift cannot pass the near edge. Width 1200 in 1000
  // with minW 900 becomes 976.
  if (r.w > wa.w) r.w = std::min(wa.w, std::max(minW, wa.w - 24));
  if (r.h > wa.h) r.h = std::min(wa.h, std::max(minH, wa.h - 24));
  if (r.x + r.w > wa.x + wa.w) r.x = wa.x + wa.w - r.w;
  if (r.x < wa.x) r.x = wa.x;
  if (r.y + r.h > wa.y + wa.h) r.y = wa.y + wa.h - r.h;
  if (r.y < wa.y) r.y = wa.y;
  bool changed = r.x != win.x || r.y != win.y || r.w != win.w || r.h != win.h;
  return {r, changed};
}

}  // namespace velmora::desktop
