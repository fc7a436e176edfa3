// The defaults of the hooks: what the workbench does while a subsystem is not wired in.
#include "server/hooks.h"

#include <filesystem>

#include "appdir/appdir.h"

namespace velmora::server {

Hooks::Hooks() {
  EnsureClipperExtension = [] {
    // The clipper's files are written by the inspiration library; report where they belong.
    std::filesystem::path dir =
        std::filesystem::absolute(std::filesystem::path(appdir::Root()) / "extensions" / "velmora-clipper");
    std::error_code ec;
    bool exists = std::filesystem::is_regular_file(dir / "manifest.json", ec);
    return std::pair<std::string, bool>{dir.string(), exists};
  };
  ClipperExtensionState = EnsureClipperExtension;
  MaybeScheduleRunAutoShare = [](const std::string&) {};
  MaybeScheduleInspirationAutoShare = [](bool, int64_t, const base::Json&) {};
  MaybeScheduleMineAutoShare = [](const std::string&, const std::string&, const std::string&, const std::string&, bool, int64_t) {};
  ScanEnabledAutoShareCategories = [] { return 0; };
  ScanHistoricalAutoShare = [](const std::vector<std::string>&) { return 0; };
  CancelPendingAutoShareByKinds = [](const std::vector<std::string>&) {};
  EmitAutoShareSnapshot = [] {};
  StopAutoShare = [] {};
  RemoveAutoShareByTarget = [](const std::string&) {};
  ReconcileSitePublishedWork = [](const base::Context&, store::Run&) {};
  CommunityProviders = [] { return base::Json::array(); };
  SyncResources = [](const base::Context&) -> base::Result<base::Json> {
    return base::Fail(base::Error("个人资源同步尚未接入", base::ErrorKind::kUnsupported));
  };
  SyncUpdateMode = [](bool) {};
  ReportError = [](const ErrorReport&) { return false; };
  Track = [](const std::string&, const base::Json&) {};
}

}  // namespace velmora::server
