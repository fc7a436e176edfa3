/*
 * Checks window placement as plain arithmetic on rectangles, with no display needed. One function
 * picks the main window's first position, size and minimum size from a work area; the other pulls
 * an existing window back into one. Both have a defined answer when there is no usable area.
 */
#include "desktop/layout.h"

#include <gtest/gtest.h>

namespace velmora::desktop {
namespace {

TEST(MainWindowLayout, FitsTheWorkArea) {
  struct Case {
    Rect area;
    Rect want;
    int minW, minH;
  };
  // Centring gives x = (1920 - 1280) / 2 = 320 in the first row. When space is short a margin of
  // 24 stays on each side, so 728 - 48 = 680 high. The 600 x 400 area is filled without margins,
  // and the last row adds the area's own x: 1920 + 640 = 2560.
  const Case cases[] = {
      {{0, 0, 1920, 1040}, {320, 100, 1280, 840}, 900, 600},
      {{0, 0, 1366, 728}, {43, 24, 1280, 680}, 900, 600},
      {{0, 0, 1280, 680}, {24, 24, 1232, 632}, 900, 600},
      {{0, 0, 800, 560}, {24, 24, 752, 512}, 736, 496},
      {{0, 0, 600, 400}, {0, 0, 600, 400}, 600, 400},
      {{1920, 0, 2560, 1400}, {2560, 280, 1280, 840}, 900, 600},
  };
  for (const auto& c : cases) {
    auto l = ComputeMainWindowLayout(c.area);
    SCOPED_TRACE(testing::Message() << c.area.w << "x" << c.area.h << " at " << c.area.x);
    EXPECT_EQ(l.rect.x, c.want.x);
    EXPECT_EQ(l.rect.y, c.want.y);
    EXPECT_EQ(l.rect.w, c.want.w);
    EXPECT_EQ(l.rect.h, c.want.h);
    EXPECT_EQ(l.minW, c.minW);
    EXPECT_EQ(l.minH, c.minH);
    EXPECT_FALSE(l.centred);
  }
}

TEST(MainWindowLayout, NoWorkAreaIsCentredAtThePreferredSize) {
  // One side that is not positive is enough to count as no area, even beside a valid width of
  // 1920.
  for (Rect area : {Rect{0, 0, 0, 0}, Rect{0, 0, 1920, -1}}) {
    auto l = ComputeMainWindowLayout(area);
    EXPECT_TRUE(l.centred);
    EXPECT_EQ(l.rect.w, 1280);
    EXPECT_EQ(l.rect.h, 840);
    EXPECT_EQ(l.minW, 900);
    EXPECT_EQ(l.minH, 600);
  }
}

TEST(ClampWindow, MovesAndShrinksIntoTheWorkArea) {
  struct Case {
    Rect win, area;
    int minW, minH;
    Rect want;
    bool changed;
  };
  // In the first row the right edge would be 2980, so x becomes 1920 - 1280 = 640. The second
  // window is too large and shrinks to 24 less than the area, 1366 - 24 = 1342. The third is
  // narrower than minW yet stays as it is: the minimum limits shrinking and does not enlarge a
  // window.
  const Case cases[] = {
      {{1700, 900, 1280, 840}, {0, 0, 1920, 1040}, 900, 600, {640, 200, 1280, 840}, true},
      {{-50, 10, 1400, 900}, {0, 0, 1366, 728}, 900, 600, {0, 10, 1342, 704}, true},
      {{100, 100, 800, 600}, {0, 0, 1920, 1040}, 900, 600, {100, 100, 800, 600}, false},
      // A minimum larger than the area is capped by the area itself.
      {{0, 0, 1000, 700}, {0, 0, 800, 500}, 900, 600, {0, 0, 800, 500}, true},
      // No work area: untouched.
      {{-500, -500, 10, 10}, {0, 0, 0, 0}, 900, 600, {-500, -500, 10, 10}, false},
  };
  for (const auto& c : cases) {
    auto r = ClampWindowRectToWorkArea(c.win, c.area, c.minW, c.minH);
    SCOPED_TRACE(testing::Message() << c.win.x << "," << c.win.y << " " << c.win.w << "x" << c.win.h);
    EXPECT_EQ(r.rect.x, c.want.x);
    EXPECT_EQ(r.rect.y, c.want.y);
    EXPECT_EQ(r.rect.w, c.want.w);
    EXPECT_EQ(r.rect.h, c.want.h);
    EXPECT_EQ(r.changed, c.changed);
  }
}

}  // namespace
}  // namespace velmora::desktop
