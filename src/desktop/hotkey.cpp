/*
 * Turns hotkey text into modifier bits and a key code, names that code as a keysym, and hands both
 * to the grab callback. Set and Stop release an active grab through stopLocked. mu_ guards active_
 * and stays held while the callbacks run, so a callback must not call back into the manager.
 */
#include "desktop/hotkey.h"

#include "base/strings.h"
#include "desktop/shell.h"

namespace velmora::desktop {

namespace {
// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}
}  // namespace

base::Result<HotkeySpec> ParseHotkeySpec(std::string_view text) {
  HotkeySpec spec;
  bool haveKey = false;
  for (const std::string& raw : base::Split(text, "+")) {
    std::string t = upper(base::TrimSpace(raw));
    if (t == "ALT") {
      spec.mods |= kModAlt;
    } else if (t == "CTRL" || t == "CONTROL") {
      spec.mods |= kModCtrl;
    } else if (t == "SHIFT") {
      spec.mods |= kModShift;
    } else if (t == "WIN" || t == "META" || t == "SUPER") {
      spec.mods |= kModSuper;
    } else if (t == "SPACE") {
      spec.key = 0x20, haveKey = true;
    } else if (t == "TAB") {
      spec.key = 0x09, haveKey = true;
    } else if (t == "ENTER" || t == "RETURN") {
      spec.key = 0x0D, haveKey = true;
    } else if (t.size() == 1 && ((t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= '0' && t[0] <= '9'))) {
      spec.key = static_cast<unsigned char>(t[0]), haveKey = true;
    } else if ((t.size() == 2 || t.size() == 3) && t[0] == 'F' && t[1] >= '0' && t[1] <= '9' &&
               (t.size() == 2 || (t[2] >= '0' && t[2] <= '9'))) {
      // The test above admits one or two digits, so stoi can neither throw nor overflow. "F5"
      // gives 0x6F + 5 = 0x74; "F0" and "F13" count as unknown tokens and leave an earlier key in
      // place.
      int n = std::stoi(t.substr(1));
      if (n >= 1 && n <= 12) spec.key = 0x6F + n, haveKey = true;
    }
  }
  if (!haveKey) return base::Fail(base::Errorf("无法识别快捷键：{}", text));
  return spec;
}

std::string HotkeyKeysym(unsigned key) {
  if (key == 0x20) return "space";
  if (key == 0x09) return "Tab";
  if (key == 0x0D) return "Return";
  if (key >= 'A' && key <= 'Z') return std::string(1, static_cast<char>(key - 'A' + 'a'));
  if (key >= '0' && key <= '9') return std::string(1, static_cast<char>(key));
  if (key >= 0x70 && key <= 0x7B) {
    std::string name = "F";
    name += std::to_string(key - 0x6F);
    return name;
  }
  // Not reached from Set, since each key code ParseHotkeySpec stores has a name above.
  return {};
}

base::Status HotkeyManager::Set(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  stopLocked();
  std::string t(base::TrimSpace(text));
  if (t.empty()) return {};
  auto spec = ParseHotkeySpec(t);
  if (!spec) return base::Fail(spec.error());
  if (!g_.available || !g_.available()) {
    return base::Fail(base::Errorf("注册快捷键 {} 失败：当前桌面不支持全局快捷键（需要 X11）", t));
  }
  std::string err = g_.grab(spec->mods, HotkeyKeysym(spec->key));
  if (!err.empty()) return base::Fail(base::Errorf("注册快捷键 {} 失败：{}", t, err));
  // Set only once grab reports no error, so stopLocked never ungrabs a key that was not granted.
  active_ = true;
  return {};
}

void HotkeyManager::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopLocked();
}

bool HotkeyManager::active() const {
  std::lock_guard<std::mutex> lock(mu_);
  return active_;
}

void HotkeyManager::stopLocked() {
  if (!active_) return;
  if (g_.ungrab) g_.ungrab();
  active_ = false;
}

}  // namespace velmora::desktop
