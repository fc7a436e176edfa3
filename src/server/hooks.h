// Calls from the core into subsystems that are built separately (clipper files, auto-share,
// plugins and the DSH bridge, personal-resource sync, community catalog, secrets of the
// account). Until a subsystem stands, its hook does nothing or answers "not available". The
// defaults in hooks.cpp are weak: a subsystem defines the function in its own file and its
// definition takes over at link time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "resources/resources.h"

namespace velmora::server {

class Server;

// Clipper extension (inspiration library): writes the clipper's files into
// <root>/extensions/velmora-clipper and returns that folder and whether it exists.
std::pair<std::string, bool> EnsureClipperExtension(Server& s);

// Auto-share (account and community).
void MaybeScheduleRunAutoShare(Server& s, const std::string& runID);
int ScanEnabledAutoShareCategories(Server& s);
int ScanHistoricalAutoShare(Server& s, const std::vector<std::string>& kinds);
void CancelPendingAutoShareByKinds(Server& s, const std::vector<std::string>& kinds);
void EmitAutoShareSnapshot(Server& s);
void StopAutoShare(Server& s);

// Plugins and the DSH bridge.
void RegisterBuiltins(Server& s);
base::Json CommunityProviders(Server& s);
base::Status SyncDSH(Server& s, const base::Context& ctx);

// Personal resources: one two-way synchronisation ({"pushed": n, "pulled": n}).
base::Result<base::Json> syncResourcesInternal(Server& s, const base::Context& ctx);

// Community catalog (reference resources): community styles and layouts and hidden pack ids.
struct CommunityCatalog {
  std::vector<resources::Style> Styles;
  std::vector<resources::Layout> Layouts;
  std::vector<std::string> Hidden;
};
CommunityCatalog communityCatalog(Server& s, const base::Context& ctx, bool refresh);

// A secret of the credential store; nullopt when missing or unreadable.
std::optional<std::string> secretGet(const std::string& key);

// Works-folder helpers (works library).
base::Result<std::string> resolveDirPath(std::string_view path);
base::Status ensureDirWritable(const std::string& dir);
bool sameCleanPath(std::string_view a, std::string_view b);
struct DirUsage {
  int64_t files = 0;
  int64_t dirs = 0;
  int64_t bytes = 0;
  bool hasContent = false;
};
DirUsage scanDirUsage(const std::string& dir);
std::vector<std::string> removeDirFromList(const std::vector<std::string>& list, std::string_view dir);

}  // namespace velmora::server
