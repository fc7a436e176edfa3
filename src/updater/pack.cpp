/*
 * Brings a resource pack folder in line with a signed remote manifest. PlanResources takes the
 * first base whose manifest verifies, compares it with the local manifest and the files on disk,
 * and returns a Plan. ApplyResources works from that Plan alone: it downloads and checks the
 * changed files in a staging folder, moves them in, deletes the dropped ones and writes the
 * manifest last. Both report through the resource fields of the updater's shared Status.
 * InstallBundled stands apart and fills a folder from a local copy without any network.
 */
#include "updater/pack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "updater/replace.h"
#include "updater/signing.h"
#include "updater/updater.h"

namespace velmora::updater {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pointer parameter is never read; it only selects the overload for the record type. The table
// is a function-local static, so it is built once, on first use.
const base::FieldTable<ManifestFile>& JsonTable(const ManifestFile*) {
  static const base::FieldTable<ManifestFile> t("updater.ManifestFile", {
      base::Field("path", &ManifestFile::path),
      base::Field("size", &ManifestFile::size).WholeFloat(),
      base::Field("sha256", &ManifestFile::sha256),
  });
  return t;
}

const base::FieldTable<Manifest>& JsonTable(const Manifest*) {
  static const base::FieldTable<Manifest> t("updater.Manifest", {
      base::Field("version", &Manifest::version),
      base::Field("generated_at", &Manifest::generated_at),
      base::Field("files", &Manifest::files),
  });
  return t;
}

// Remote, raw and sig are left out, so a plan cannot be rebuilt from this JSON and applied.
base::Json ToJson(const Plan& p) {
  base::Json changed = base::Json::array();
  for (const auto& f : p.Changed) changed.push_back(base::EncodeJSON(f));
  return base::Json{{"base", p.Base}, {"changed", changed}, {"removed", p.Removed}, {"bytes", p.Bytes},
                    {"version", p.Version}};
}

// Decodes into a second object so that a failure halfway returns the empty manifest and not a
// partly filled one. For PlanResources an empty result means that every remote file counts as
// changed and none as removed.
Manifest readManifest(const std::string& folder) {
  Manifest m;
  auto data = base::ReadFileLimited(fs::path(folder) / "manifest.json", size_t(kMaxManifestBytes));
  if (!data) return m;
  auto j = base::ParseJSON(*data);
  if (!j) return m;
  Manifest parsed;
  if (!base::DecodeJSON(*j, parsed)) return m;
  return parsed;
}

// An empty hash never matches. The size is compared before hashing, so a file of the wrong length
// is refused without being read.
bool fileHashOK(const std::string& path, int64_t size, std::string_view hash) {
  if (base::TrimSpace(hash).empty()) return false;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || int64_t(st.st_size) != size) return false;
  return fileSHA256Matches(path, hash);
}

base::Result<Plan> PlanResources(Updater& u, const base::Context& ctx, const std::string& packDir) {
  const auto& bases = u.options().resourceBases;
  if (bases.empty()) return base::Fail("无法获取资源包清单");
  std::optional<base::Error> lastErr;
  std::optional<Plan> plan;
  for (const auto& b : bases) {
    std::string base(base::TrimSuffix(b, "/"));
    // The 8 seconds cover both downloads from this base, and each base gets a fresh limit derived
    // from ctx.
    auto timed = base::WithTimeout(ctx, 8s);
    const base::Context& c = timed.first;
    const base::CancelFunc& cancel = timed.second;
    auto attempt = [&]() -> base::Result<Plan> {
      Plan p;
      p.raw = VTRY(u.getLimit(c, base + "/manifest.json", kMaxManifestBytes));
      p.sig = VTRY(u.getLimit(c, base + "/manifest.json.sig", kMaxManifestSigBytes));
      auto j = VTRY(base::ParseJSON(p.raw));
      VTRY(base::DecodeJSON(j, p.Remote));
      // The signature is checked over the bytes as downloaded, not over re-encoded JSON. Parsing
      // has to come first because the name passed in contains the manifest's own version, such as
      // "resources-1.2.0". A plan leaves the lambda only when this check succeeds.
      VTRY(VerifySums("resources-" + p.Remote.version, p.raw, p.sig, u.options().publicKey));
      p.Base = base;
      p.Version = p.Remote.version;
      return p;
    };
    auto r = attempt();
    cancel();
    if (r) {
      plan = std::move(*r);
      break;
    }
    lastErr = r.error();
  }
  // lastErr is set here: the list of bases was not empty, and each failed round stored its error.
  // The caller sees the error of the last base tried.
  if (!plan) return base::Fail(*lastErr);

  Manifest local = readManifest(packDir);
  std::map<std::string, std::string> localHash;
  for (const auto& f : local.files) localHash[f.path] = f.sha256;
  std::map<std::string, bool> remotePaths;
  for (const auto& f : plan->Remote.files) {
    remotePaths[f.path] = true;
    auto it = localHash.find(f.path);
    bool same = false;
    // Equal hashes in both manifests are not enough; the file on disk is checked too, so a deleted
    // or damaged file is fetched again. Example: local lists a, b and c, remote lists a unchanged
    // and b with a new hash and 300 bytes. If a is intact on disk, Changed is {b}, Bytes is 300
    // and Removed is {c}.
    if (it != localHash.end() && it->second == f.sha256) {
      auto path = base::SafeJoin(packDir, f.path);
      same = path && fileHashOK(path->string(), f.size, f.sha256);
    }
    if (!same) {
      plan->Changed.push_back(f);
      plan->Bytes += f.size;
    }
  }
  for (const auto& f : local.files)
    if (!remotePaths.count(f.path)) plan->Removed.push_back(f.path);

  const bool pending = !plan->Changed.empty() || !plan->Removed.empty();
  const std::string localVersion = local.version, remoteVersion = plan->Version;
  const int64_t files = int64_t(plan->Changed.size()), bytes = plan->Bytes;
  u.set([&](Status& s) {
    s.resourceLocal = localVersion;
    s.resourceNew = pending ? remoteVersion : std::string();
    s.resourceFiles = files;
    s.resourceBytes = bytes;
  });
  return std::move(*plan);
}

namespace {

// One pack folder has one staging folder: applies to it take turns.
std::mutex& applyMutex() {
  static std::mutex mu;
  return mu;
}

// Clears the folder on every way out of the scope. The error_code overload keeps the destructor
// from throwing.
struct RemoveOnExit {
  std::string dir;
  ~RemoveOnExit() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

base::Status ApplyResources(Updater& u, const base::Context& ctx, const std::string& packDir, const Plan& plan,
                            const std::function<void(int, int)>& progress) {
  std::lock_guard<std::mutex> lock(applyMutex());
  const std::string staging = base::Clean(packDir).string() + ".staging";
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (!base::MkdirAll(staging)) return base::Fail(base::ErrnoError("mkdir", staging, errno));
  // Declared after the lock, so it is destroyed first: the staging folder is gone before the next
  // apply can enter.
  RemoveOnExit cleanup{staging};

  const int total = int(plan.Changed.size());
  std::vector<std::pair<fs::path, fs::path>> moves;  // staged → pack path
  for (int i = 0; i < total; ++i) {
    const ManifestFile& f = plan.Changed[size_t(i)];
    auto stagedPath = base::SafeJoin(staging, f.path);
    auto packPath = base::SafeJoin(packDir, f.path);
    // Refuses ".." anywhere in the path, even inside a name like "a..b", and a path that resolves
    // to the staging folder itself.
    if (f.path.find("..") != std::string::npos || !stagedPath || !packPath ||
        !isWithinDir(staging, stagedPath->string()) || base::Clean(*stagedPath) == base::Clean(staging)) {
      return base::Fail(fmt::format("资源路径非法：{}", f.path));
    }
    std::optional<base::Error> lastErr;
    std::string bytes;
    // Only failed downloads are repeated, up to three tries with a pause after the first and
    // second. A wrong hash below ends the apply at once.
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto r = u.getLimit(ctx, plan.Base + "/" + f.path, kMaxPackFileBytes);
      if (r) {
        bytes = std::move(*r);
        lastErr.reset();
        break;
      }
      lastErr = r.error();
      if (ctx.Done()) break;
      if (attempt < 2 && !base::Sleep(ctx, u.options().packRetryPause)) {
        // keep the error; the context ended
      }
    }
    if (lastErr) return base::Fail(base::Error::Prefix(fmt::format("下载 {} 失败：", f.path), *lastErr));
    if (!base::EqualFold(base::Sha256Hex(bytes), base::TrimSpace(f.sha256))) {
      return base::Fail(fmt::format("{} 校验失败", f.path));
    }
    (void)base::MkdirAll(stagedPath->parent_path());
    VTRY(base::WriteFile(*stagedPath, bytes));
    ::chmod(stagedPath->c_str(), 0644);
    moves.emplace_back(*stagedPath, *packPath);
    if (progress) progress(i + 1, total);
  }
  // Starts only after every file has been downloaded and verified, so an earlier failure leaves
  // the pack untouched. The copy covers a rename that fails, for instance across file systems.
  for (const auto& [from, to] : moves) {
    (void)base::MkdirAll(to.parent_path());
    if (::rename(from.c_str(), to.c_str()) != 0) VTRY(copyFile(from.string(), to.string(), 0644));
  }
  for (const auto& rel : plan.Removed) {
    if (rel.find("..") != std::string::npos) continue;
    if (auto p = base::SafeJoin(packDir, rel)) ::unlink(p->c_str());
  }
  // Written last on purpose: if a move fails, the old manifest stays and the next plan still finds
  // the differing hashes. The raw text keeps the signed bytes unchanged.
  VTRY(base::WriteFile(fs::path(packDir) / "manifest.json", plan.raw));
  const std::string version = plan.Version;
  u.set([&](Status& s) {
    s.resourceLocal = version;
    s.resourceNew.clear();
    s.resourceFiles = 0;
    s.resourceBytes = 0;
  });
  return {};
}

base::Status InstallBundled(const std::string& source, const std::string& target) {
  std::error_code ec;
  // Both files must be present to skip the copy. With only one of them, the copy runs and
  // overwrites files of the same name.
  if (fs::is_regular_file(fs::path(target) / "manifest.json", ec) &&
      fs::is_regular_file(fs::path(target) / "references" / "styles.json", ec)) {
    return {};
  }
  if (!fs::is_regular_file(fs::path(source) / "manifest.json", ec)) return base::Fail("no bundled pack");
  if (!base::MkdirAll(target)) return base::Fail(base::ErrnoError("mkdir", target, errno));
  // The iterator yields a folder before its contents, so the folder exists in target when its
  // files are copied. An error in ec ends the loop and is reported after it.
  for (auto it = fs::recursive_directory_iterator(source, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::path rel = fs::relative(it->path(), source, ec);
    if (ec) break;
    fs::path dst = fs::path(target) / rel;
    if (it->is_directory(ec)) {
      if (!base::MkdirAll(dst)) return base::Fail(base::ErrnoError("mkdir", dst.string(), errno));
    } else if (it->is_regular_file(ec)) {
      VTRY(copyFile(it->path().string(), dst.string(), 0666));
    }
  }
  if (ec) return base::Fail(base::Error(ec.message()));
  return {};
}

}  // namespace velmora::updater
