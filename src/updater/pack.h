// Updating the reference resource pack file by file from a signed manifest: plan what differs,
// fetch and verify the changed files into a staging folder, then swap them in. Also the copy of
// a pack shipped beside the executable into the data root at first start.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"

namespace velmora::updater {

class Updater;

inline constexpr int64_t kMaxManifestBytes = int64_t(4) << 20;
inline constexpr int64_t kMaxManifestSigBytes = int64_t(16) << 10;
inline constexpr int64_t kMaxPackFileBytes = int64_t(64) << 20;

struct ManifestFile {
  std::string path;  // relative to the pack folder, "/" separators
  int64_t size = 0;
  std::string sha256;
};

struct Manifest {
  std::string version;
  std::string generated_at;
  std::vector<ManifestFile> files;
};

const base::FieldTable<ManifestFile>& JsonTable(const ManifestFile*);
const base::FieldTable<Manifest>& JsonTable(const Manifest*);

// One planned update; lives from planning to applying within one request.
struct Plan {
  std::string Base;                   // the base whose manifest was taken
  Manifest Remote;
  std::vector<ManifestFile> Changed;  // to fetch, in manifest order
  std::vector<std::string> Removed;   // local paths the remote manifest lacks
  int64_t Bytes = 0;
  std::string Version;
  std::string sig, raw;  // as downloaded; raw becomes the local manifest.json
};
base::Json ToJson(const Plan& p);

// Fetches the first manifest whose signature holds (bases in order, 8 seconds each) and compares
// it with packDir; sets the resource fields of the status.
base::Result<Plan> PlanResources(Updater& u, const base::Context& ctx, const std::string& packDir);
// Fetches the changed files into "<packDir>.staging", then moves them in, removes the removed
// ones and writes the manifest. Applies to one pack folder never overlap.
base::Status ApplyResources(Updater& u, const base::Context& ctx, const std::string& packDir, const Plan& plan,
                            const std::function<void(int done, int total)>& progress = {});
// Copies a shipped pack into target unless target already holds manifest.json and
// references/styles.json; "no bundled pack" when source has no manifest.json.
base::Status InstallBundled(const std::string& source, const std::string& target);

// The folder's manifest.json; empty when missing or unparsable.
Manifest readManifest(const std::string& folder);
// Whether the file exists (not a folder) with that size and SHA-256 (trimmed, any case).
bool fileHashOK(const std::string& path, int64_t size, std::string_view hash);

}  // namespace velmora::updater
