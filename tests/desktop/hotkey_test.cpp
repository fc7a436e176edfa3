/*
 * Checks how hotkey text becomes a grabbed key. The parser turns it into modifier bits and a key
 * code, and HotkeyKeysym turns such a code into the key name a grab uses. The manager holds at
 * most one grab at a time and works here through a fake that logs its calls.
 */
#include "desktop/hotkey.h"

#include <gtest/gtest.h>

#include <vector>

#include "desktop/shell.h"

namespace velmora::desktop {
namespace {

TEST(ParseHotkeySpec, ReadsModifiersAndTheLastKey) {
  struct Case {
    const char* text;
    unsigned mods, key;
  };
  // The last part that names a key wins, so A+B gives B, and Banana is skipped. Case and spaces
  // around parts do not matter, Win, Meta and Super share one bit, and F5 is 0x70 + 4 = 0x74.
  const Case cases[] = {
      {"Alt+Space", kModAlt, 0x20},
      {"ctrl + shift + k", kModCtrl | kModShift, 0x4B},
      {"Ctrl+F5", kModCtrl, 0x74},
      {"F12", 0, 0x7B},
      {"Win+Meta+Super+Tab", kModSuper, 0x09},
      {"control+RETURN", kModCtrl, 0x0D},
      {"A+B", 0, 'B'},
      {"Alt+Banana+7", kModAlt, '7'},
  };
  for (const auto& c : cases) {
    auto s = ParseHotkeySpec(c.text);
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(s->mods, c.mods) << c.text;
    EXPECT_EQ(s->key, c.key) << c.text;
  }
}

TEST(ParseHotkeySpec, FailsWithoutAKey) {
  // F0 and F13 lie just outside F1 to F12. The message quotes the text as given.
  for (const char* t : {"Alt", "Ctrl+Shift", "F13", "F0", "", "Space bar"}) {
    auto s = ParseHotkeySpec(t);
    ASSERT_FALSE(s) << t;
    EXPECT_EQ(s.error().message(), std::string("无法识别快捷键：") + t);
  }
}

TEST(HotkeyKeysym, NamesEveryKeyTheParserGives) {
  EXPECT_EQ(HotkeyKeysym(0x20), "space");
  EXPECT_EQ(HotkeyKeysym(0x0D), "Return");
  EXPECT_EQ(HotkeyKeysym('K'), "k");
  EXPECT_EQ(HotkeyKeysym('0'), "0");
  EXPECT_EQ(HotkeyKeysym(0x70), "F1");
  EXPECT_EQ(HotkeyKeysym(0x7B), "F12");
}

// The callbacks read these fields when called, so a test can change them after the manager is
// built, and the object has to outlive the manager.
struct FakeGrab {
  bool available = true;
  std::string refuse;  // error for every grab
  std::vector<std::string> calls;
  HotkeyManager::Grabber grabber() {
    return {[this] { return available; },
            [this](unsigned mods, const std::string& key) {
              calls.push_back("grab " + std::to_string(mods) + " " + key);
              return refuse;
            },
            [this] { calls.push_back("ungrab"); }};
  }
};

TEST(HotkeyManager, ReplacesTheGrabAndEmptyTextLeavesNone) {
  FakeGrab g;
  HotkeyManager m(g.grabber());
  ASSERT_TRUE(m.Set("Alt+Space"));
  ASSERT_TRUE(m.Set(" Ctrl+K "));
  EXPECT_TRUE(m.active());
  ASSERT_TRUE(m.Set("  "));
  EXPECT_FALSE(m.active());
  m.Stop();  // nothing left to release
  // The old key is released before the new one is taken, and the blank text causes the second
  // ungrab.
  EXPECT_EQ(g.calls, (std::vector<std::string>{"grab 1 space", "ungrab", "grab 2 k", "ungrab"}));
}

TEST(HotkeyManager, FailuresLeaveNoHotkey) {
  FakeGrab g;
  HotkeyManager m(g.grabber());
  ASSERT_TRUE(m.Set("Alt+Space"));

  auto bad = m.Set("Ctrl+Shift");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "无法识别快捷键：Ctrl+Shift");
  EXPECT_FALSE(m.active());

  g.refuse = "该组合键已被其他程序占用";
  auto taken = m.Set("Ctrl+K");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "注册快捷键 Ctrl+K 失败：该组合键已被其他程序占用");
  EXPECT_FALSE(m.active());

  g.available = false;  // a Wayland session without X11
  auto none = m.Set("Ctrl+K");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("注册快捷键 Ctrl+K 失败："), std::string::npos);
  // Unreadable text also releases the working hotkey. The refused grab is logged but needs no
  // ungrab, and no grab is tried when grabbing is unavailable.
  EXPECT_EQ(g.calls, (std::vector<std::string>{"grab 1 space", "ungrab", "grab 2 k"}));
}

}  // namespace
}  // namespace velmora::desktop
