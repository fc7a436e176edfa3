/*
 * Makes a resource pack current at start-up, falling back to the built-in copy only when the
 * located pack leaves none current.
 */
#include "resources/boot.h"

#include <cstdlib>

#include "base/log.h"
#include "resources/resources.h"

namespace velmora::resources {

void BootPack(const std::string& packDir, const std::string& bundledDir) {
  // Comes before Locate, so a built-in copy picked from packDir is loaded with its refreshed
  // files.
  if (HasBuiltinMarker(packDir)) {
    if (auto st = EnsureBuiltin(packDir); !st) base::Logf("升级内置参考资源包失败：{}", st.error().message());
  }
  const char* env = std::getenv("VELMORA_PACK_DIR");
  if (auto dir = Locate({env ? env : "", packDir, bundledDir})) {
    if (auto p = Load(*dir)) {
      SetCurrent(*p);
    } else {
      base::Logf("加载本地资源包 {} 失败：{}", *dir, p.error().message());
    }
  }
  if (Current()) return;
  if (auto st = EnsureBuiltin(packDir); !st) {
    base::Logf("释放内置参考资源包失败：{}", st.error().message());
    return;
  }
  auto p = Load(packDir);
  if (!p) {
    base::Logf("加载内置参考资源包失败：{}", p.error().message());
    return;
  }
  SetCurrent(*p);
}

}  // namespace velmora::resources
