// The quick-shot hotkey: its text form ("Alt+Space", "ctrl + shift + k") and the manager that
// keeps at most one key grab alive. The grab itself belongs to the window shell (an X11 key
// grab); the manager only asks for it, so it runs unchanged against a fake in tests.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::desktop {

struct HotkeySpec {
  unsigned mods = 0;  // kModAlt | kModCtrl | kModShift | kModSuper
  unsigned key = 0;   // key code: 'A'..'Z', '0'..'9', 0x20 space, 0x09 tab, 0x0D enter, 0x70.. F1..F12
};

// Tokens between "+", trimmed, any case. Modifiers add up; of several keys the last wins;
// unknown tokens are ignored. Fails with "无法识别快捷键：<text>" when no key token is found.
base::Result<HotkeySpec> ParseHotkeySpec(std::string_view text);

// The X keysym name of a key code from ParseHotkeySpec ("space", "k", "F5").
std::string HotkeyKeysym(unsigned key);

class HotkeyManager {
 public:
  struct Grabber {
    std::function<bool()> available;  // false: no global grab on this display
    std::function<std::string(unsigned mods, const std::string& keysym)> grab;  // error text or ""
    std::function<void()> ungrab;
  };
  explicit HotkeyManager(Grabber g) : g_(std::move(g)) {}

  // Replaces the hotkey: the old grab ends first; an empty text leaves none. A text without a
  // key, a display without grabs or a combination held by another program fails, and no hotkey
  // is left.
  base::Status Set(const std::string& text);
  // Ends the grab, if any.
  void Stop();
  bool active() const;

 private:
  void stopLocked();

  Grabber g_;
  mutable std::mutex mu_;
  bool active_ = false;
};

}  // namespace velmora::desktop
