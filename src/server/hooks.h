// Calls from the core into subsystems that are built separately (clipper files, auto-share,
// plugins and the DSH bridge, personal-resource sync, telemetry, published works). Each is a
// std::function with a default that does nothing or answers "not available"; cmd/velmora sets
// the real ones when it wires the subsystem in. A hook never sees the Server: the subsystem's
// own object is captured by the function that the wiring code installs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "store/store.h"
#include "telemetry/error_report.h"
#include "telemetry/scrub.h"

namespace velmora::server {

// One error report for the telemetry client; the route and domain helpers that fill it.
using telemetry::ErrorReport;
using telemetry::NormalizeRoute;
using telemetry::SanitizeDomain;

struct Hooks {
  Hooks();

  // Clipper extension (inspiration library): writes the clipper's files into
  // <root>/extensions/velmora-clipper; returns that folder and whether it holds the extension.
  std::function<std::pair<std::string, bool>()> EnsureClipperExtension;
  // The same answer without writing anything (for GET routes; start-up and writes install).
  std::function<std::pair<std::string, bool>()> ClipperExtensionState;

  // Auto-share (account and community).
  std::function<void(const std::string& runID)> MaybeScheduleRunAutoShare;
  // After an inspiration was created, clipped or organised (skip and price from the request).
  std::function<void(bool skip, int64_t price, const base::Json& item)> MaybeScheduleInspirationAutoShare;
  // After an own style or layout was saved (its name and cover picture).
  std::function<void(const std::string& kind, const std::string& id, const std::string& title,
                     const std::string& imagePath, bool skip, int64_t price)>
      MaybeScheduleMineAutoShare;
  std::function<int()> ScanEnabledAutoShareCategories;
  std::function<int(const std::vector<std::string>& kinds)> ScanHistoricalAutoShare;
  std::function<void(const std::vector<std::string>& kinds)> CancelPendingAutoShareByKinds;
  std::function<void()> EmitAutoShareSnapshot;
  std::function<void()> StopAutoShare;
  std::function<void(const std::string& runID)> RemoveAutoShareByTarget;
  // Inspirations: pushes a published item's edit (true: synced, false: nothing to push).
  // Empty: nothing happens.
  std::function<base::Result<bool>(const base::Context& ctx, const base::Json& item)> SyncPublishedInspiration;
  // Brings a published work's site fields up to date before it is shown.
  std::function<void(const base::Context& ctx, store::Run& run)> ReconcileSitePublishedWork;

  // Plugins: the model providers that community plugins bring (a JSON array).
  std::function<base::Json()> CommunityProviders;
  // Plugins: the AI roads ("site", "provider", "harness") a plugin's API token may reach for the
  // host chat; nullopt when the token is not a plugin's.
  std::function<std::optional<std::vector<std::string>>(const std::string& token)> PluginModelScope;

  // Personal resources: one two-way synchronisation ({"pushed": n, "pulled": n}).
  std::function<base::Result<base::Json>(const base::Context& ctx)> SyncResources;

  // Updater: the update settings changed; nudge asks for an automatic check soon.
  std::function<void(bool nudge)> SyncUpdateMode;

  // Telemetry: one error report (false when it was not taken) and one usage event.
  std::function<bool(const ErrorReport& r)> ReportError;
  std::function<void(const std::string& event, const base::Json& props)> Track;
};

}  // namespace velmora::server
