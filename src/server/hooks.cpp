// Default bodies of the hooks into subsystems built separately. They are weak definitions: a
// subsystem defines the same function in its own file and that definition replaces the default
// at link time; until then the hook does nothing or answers "not available".
#include "server/hooks.h"

#include <filesystem>

#include "appdir/appdir.h"
#include "secrets/secrets.h"
#include "server/server.h"

#define VELMORA_WEAK __attribute__((weak))

namespace velmora::server {

VELMORA_WEAK std::pair<std::string, bool> EnsureClipperExtension(Server&) {
  // The clipper's files are written by the inspiration library; report where they belong.
  std::filesystem::path dir = std::filesystem::absolute(std::filesystem::path(appdir::Root()) / "extensions" /
                                                        "velmora-clipper");
  std::error_code ec;
  bool exists = std::filesystem::is_regular_file(dir / "manifest.json", ec);
  return {dir.string(), exists};
}

VELMORA_WEAK void MaybeScheduleRunAutoShare(Server&, const std::string&) {}
VELMORA_WEAK int ScanEnabledAutoShareCategories(Server&) { return 0; }
VELMORA_WEAK int ScanHistoricalAutoShare(Server&, const std::vector<std::string>&) { return 0; }
VELMORA_WEAK void CancelPendingAutoShareByKinds(Server&, const std::vector<std::string>&) {}
VELMORA_WEAK void EmitAutoShareSnapshot(Server&) {}
VELMORA_WEAK void StopAutoShare(Server&) {}

VELMORA_WEAK void RegisterBuiltins(Server&) {}
VELMORA_WEAK base::Json CommunityProviders(Server&) { return base::Json::array(); }
VELMORA_WEAK base::Status SyncDSH(Server&, const base::Context&) { return {}; }

VELMORA_WEAK base::Result<base::Json> syncResourcesInternal(Server&, const base::Context&) {
  return base::Fail(base::Error("个人资源同步尚未接入", base::ErrorKind::kUnsupported));
}

VELMORA_WEAK CommunityCatalog communityCatalog(Server&, const base::Context&, bool) { return {}; }

std::optional<std::string> secretGet(const std::string& key) {
  auto v = secrets::Get(key);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace velmora::server
