// Default bodies of the hooks into subsystems built separately. Each subsystem replaces its own
// hook here when it lands; until then the hook does nothing or answers "not available".
#include "server/hooks.h"

#include <filesystem>

#include "appdir/appdir.h"
#include "secrets/secrets.h"
#include "server/server.h"

namespace velmora::server {

std::pair<std::string, bool> EnsureClipperExtension(Server&) {
  // The clipper's files are written by the inspiration library; report where they belong.
  std::filesystem::path dir = std::filesystem::absolute(std::filesystem::path(appdir::Root()) / "extensions" /
                                                        "velmora-clipper");
  std::error_code ec;
  bool exists = std::filesystem::is_regular_file(dir / "manifest.json", ec);
  return {dir.string(), exists};
}

void MaybeScheduleRunAutoShare(Server&, const std::string&) {}
int ScanEnabledAutoShareCategories(Server&) { return 0; }
int ScanHistoricalAutoShare(Server&, const std::vector<std::string>&) { return 0; }
void CancelPendingAutoShareByKinds(Server&, const std::vector<std::string>&) {}
void EmitAutoShareSnapshot(Server&) {}
void StopAutoShare(Server&) {}

void RegisterBuiltins(Server&) {}
base::Json CommunityProviders(Server&) { return base::Json::array(); }
base::Status SyncDSH(Server&, const base::Context&) { return {}; }

base::Result<base::Json> syncResourcesInternal(Server&, const base::Context&) {
  return base::Fail(base::Error("个人资源同步尚未接入", base::ErrorKind::kUnsupported));
}

CommunityCatalog communityCatalog(Server&, const base::Context&, bool) { return {}; }

std::optional<std::string> secretGet(const std::string& key) {
  auto v = secrets::Get(key);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace velmora::server
