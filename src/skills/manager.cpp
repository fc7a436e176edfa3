/*
 * Keeps skills as folders on disk, each with its text and a meta.json record, and lists, edits,
 * removes and replaces them. Reads share the lock and changes hold it alone; SetEnabled and
 * UpdateContent answer with the folder as read back from disk. Ids from callers pass through
 * SanitizeID before they become part of a path. The helpers ending in Locked take no lock
 * themselves and rely on the caller holding it. EnsureBuiltin reconciles the embedded skill with
 * what the disk already holds, and compareSemver decides whether the embedded text is newer.
 */
#include "skills/manager.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"

namespace velmora::skills {

namespace {

constexpr std::string_view kBuiltinSource = "builtin:velmora-client";
const std::string kRemoveBuiltin = "内置官方Velmora Skill 不可删除，如需停用请将其关闭或取消勾选";

base::Error invalidID() { return base::InvalidArgument("Skill ID 无效"); }

// Staging and retired folders start with "." and are never listed.
bool hiddenName(const std::string& n) { return !n.empty() && n.front() == '.'; }

}  // namespace

// Clients supplied in opts are kept as given; the time limits and the body cap set here apply only
// to the ones made in their place.
Manager::Manager(fs::path dir, ManagerOptions opts) : dir_(std::move(dir)), opts_(std::move(opts)) {
  if (!opts_.http) {
    netutil::GuardOptions g;
    g.max_body = kMaxPackageBytes;
    opts_.http = netutil::NewGuardedClient(std::chrono::seconds(30), g);
  }
  if (!opts_.marketHttp) {
    netutil::GuardOptions g;
    g.max_body = kMaxPackageBytes;
    opts_.marketHttp = netutil::NewGuardedClient(std::chrono::seconds(25), g);
  }
}

base::Result<std::vector<Skill>> Manager::List() const {
  std::shared_lock lock(mu_);
  std::error_code ec;
  // Creating the folder first makes a first run return an empty list instead of an error.
  fs::create_directories(dir_, ec);
  if (ec) return base::Fail(base::Error("创建 Skill 目录失败：" + ec.message(), base::ErrorKind::kIO));
  std::vector<Skill> out;
  fs::directory_iterator it(dir_, ec), end;
  if (ec) return base::Fail(base::Error(ec.message(), base::ErrorKind::kIO));
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // A separate error code keeps one entry that cannot be examined from ending the walk: it is
    // skipped.
    std::error_code e2;
    if (!it->is_directory(e2)) continue;
    std::string name = it->path().filename().string();
    if (hiddenName(name)) continue;
    if (auto s = readSkillDir(dir_, name)) out.push_back(std::move(*s));
  }
  // Directory order is unspecified, so the id settles the last tie and the listing comes out the
  // same each time.
  std::sort(out.begin(), out.end(), [](const Skill& a, const Skill& b) {
    if (a.builtin != b.builtin) return a.builtin;
    if (a.installedAt != b.installedAt) return a.installedAt > b.installedAt;
    if (a.name != b.name) return a.name < b.name;
    return a.id < b.id;
  });
  return out;
}

base::Result<Skill> Manager::Get(std::string_view raw) const {
  std::string id = SanitizeID(raw);
  if (id.empty()) return base::Fail(invalidID());
  std::shared_lock lock(mu_);
  return readSkillDir(dir_, id);
}

base::Result<Skill> Manager::SetEnabled(std::string_view raw, bool enabled) {
  std::unique_lock lock(mu_);
  std::string id = SanitizeID(raw);
  if (id.empty()) return base::Fail(invalidID());
  Skill s = VTRY(readSkillDir(dir_, id));
  fs::path dir = dir_ / id;
  MetaFile m = readMeta(dir, id);
  m.enabled = enabled;
  // Fields the record lacks are taken from the skill as read, so the rewritten meta.json carries
  // them too.
  if (m.source.empty()) m.source = s.source;
  if (m.installedAt == 0) m.installedAt = s.installedAt;
  VTRY(writeMeta(dir, m));
  return readSkillDir(dir_, id);
}

base::Result<Skill> Manager::UpdateContent(std::string_view raw, std::string_view content) {
  std::unique_lock lock(mu_);
  std::string id = SanitizeID(raw);
  if (id.empty()) return base::Fail(invalidID());
  (void)VTRY(readSkillDir(dir_, id));
  std::string text(base::TrimSpace(normalizeNewlines(content)));
  if (text.empty()) return base::Fail(base::InvalidArgument("SKILL.md 内容不能为空"));
  fs::path dir = dir_ / id;
  // The text ends in exactly one newline, and the hash below is taken over these same stored
  // bytes.
  std::string stored = text + "\n";
  VTRY(base::WriteFile(dir / "SKILL.md", stored));
  // A lower-case skill file left beside the new one would disagree with it.
  for (const char* other : {"skill.md", "Skill.md"}) {
    std::error_code ec;
    fs::remove(dir / other, ec);
  }
  MetaFile m = readMeta(dir, id);
  m.customized = true;
  m.contentSha = base::Sha256Hex(stored);
  m.fetchedSha.clear();  // an update would now replace the edit: compare the link with this text
  m.updatedAt = nowMillis();
  (void)writeMeta(dir, m);  // the new text stands even when its record cannot be written
  return readSkillDir(dir_, id);
}

base::Status Manager::Remove(std::string_view raw) {
  std::unique_lock lock(mu_);
  std::string id = SanitizeID(raw);
  if (id.empty()) return base::Fail(invalidID());
  if (id == kBuiltinID) return base::Fail(base::InvalidArgument(kRemoveBuiltin));
  // The id check above holds even when the folder cannot be read; this one also covers a skill
  // whose record marks it as built in under another id.
  if (auto s = readSkillDir(dir_, id); s && s->builtin) return base::Fail(base::InvalidArgument(kRemoveBuiltin));
  fs::path target = dir_ / id;
  if (!base::IsStrictlyWithin(dir_, target)) return base::Fail(base::InvalidArgument("非法的 Skill 路径"));
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as present and can be
  // removed; remove_all deletes a link, not what it points to.
  if (!fs::exists(fs::symlink_status(target, ec))) return base::Fail(base::NotFound("未找到 Skill：" + id));
  fs::remove_all(target, ec);
  if (ec) return base::Fail(base::Error(ec.message(), base::ErrorKind::kIO));
  return {};
}

// Only picks a path and creates nothing. Lying inside dir_, it can be renamed to its final name,
// and the leading dot hides it from List.
fs::path Manager::stagingDirLocked() const { return dir_ / (".staging-" + base::RandomHex(8)); }

base::Status Manager::commitLocked(const fs::path& staged, const std::string& id) {
  fs::path target = dir_ / id;
  fs::path retired = dir_ / (".retired-" + base::RandomHex(8));
  std::error_code ec;
  // The old folder is moved aside first, because a directory cannot be renamed over a non-empty
  // one.
  bool had = fs::exists(fs::symlink_status(target, ec));
  if (had) {
    fs::rename(target, retired, ec);
    if (ec) {
      fs::remove_all(staged, ec);
      return base::Fail(base::Error("替换 Skill 失败：" + ec.message(), base::ErrorKind::kIO));
    }
  }
  fs::rename(staged, target, ec);
  if (ec) {
    // A second error code for the rollback keeps the failed rename's error for the message.
    std::error_code e2;
    if (had) fs::rename(retired, target, e2);
    fs::remove_all(staged, e2);
    return base::Fail(base::Error("替换 Skill 失败：" + ec.message(), base::ErrorKind::kIO));
  }
  // The new folder is already in place, so a failed cleanup is not reported; the leftover stays
  // hidden by its dot name.
  if (had) fs::remove_all(retired, ec);
  return {};
}

// Tries "skill-1700000000", then "skill-1700000000-2", "-3" and so on. The name stays free only
// while the caller keeps the lock until the folder exists.
std::string Manager::freshFallbackIDLocked() const {
  int64_t secs = nowMillis() / 1000;
  std::string base = "skill-" + std::to_string(secs);
  std::string id = base;
  std::error_code ec;
  for (int n = 2; fs::exists(dir_ / id, ec); ++n) id = base + "-" + std::to_string(n);
  return id;
}

base::Status Manager::EnsureBuiltin() {
  std::unique_lock lock(mu_);
  if (opts_.builtinText.empty()) return {};
  std::string text = storedText(opts_.builtinText);
  std::string sha = base::Sha256Hex(text);
  std::string version = opts_.builtinVersion.empty() ? "1.0.0" : opts_.builtinVersion;
  fs::path dir = dir_ / std::string(kBuiltinID);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(base::Error("创建内置 Skill 目录失败：" + ec.message(), base::ErrorKind::kIO));
  // Parsing the JSON here tells a usable record from a missing or broken one, so that only a real
  // record's enabled state is carried over.
  bool oldRead = false;
  MetaFile old;
  if (auto raw = base::ReadFile(dir / "meta.json")) {
    if (auto j = base::ParseJSON(*raw); j && j->is_object()) {
      old = readMeta(dir, kBuiltinID);
      oldRead = true;
    }
  }
  int64_t now = nowMillis();
  MetaFile tpl;
  tpl.id = std::string(kBuiltinID);
  tpl.enabled = true;
  tpl.builtin = true;
  tpl.source = std::string(kBuiltinSource);
  tpl.version = version;
  tpl.contentSha = sha;
  tpl.installedAt = now;
  tpl.updatedAt = now;
  fs::path file = findSkillMD(dir);
  // Without a skill file the text is written again, but the user's on/off choice and the first
  // install time survive.
  if (file.empty()) {
    VTRY(base::WriteFile(dir / "SKILL.md", text));
    if (oldRead) {
      tpl.enabled = old.enabled;
      if (old.installedAt > 0) tpl.installedAt = old.installedAt;
    }
    return writeMeta(dir, tpl);
  }
  if (!oldRead) return writeMeta(dir, tpl);
  bool changed = false;
  bool wasBuiltin = old.builtin;
  old.builtin = true;
  if (old.source.empty() || old.source == "builtin:client") {
    old.source = std::string(kBuiltinSource);
    changed = true;
  } else if (!wasBuiltin) {
    changed = true;
  }
  if (old.version.empty()) {
    old.version = version;
    changed = true;
  }
  if (compareSemver(version, old.version) > 0 && !old.customized) {
    // Version and hash move only after the text is written; if that fails, the record still names
    // the old version and the next call tries again.
    if (base::WriteFile(dir / "SKILL.md", text)) {
      old.version = version;
      old.contentSha = sha;
      old.updatedAt = now;
      old.updateAvailable = false;
      changed = true;
    }
  }
  if (changed) return writeMeta(dir, old);
  return {};
}

std::array<int64_t, 3> parseVerParts(std::string_view v) {
  v = base::TrimSpace(v);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  size_t cut = v.find_first_of("-+");
  if (cut != std::string_view::npos) v = v.substr(0, cut);
  std::array<int64_t, 3> out{0, 0, 0};
  auto segs = base::Split(v, ".");
  for (size_t i = 0; i < 3 && i < segs.size(); ++i) {
    int64_t n = 0;
    for (char c : segs[i]) {
      if (c < '0' || c > '9') break;
      // Once another digit could overflow, further digits are ignored, so a huge number stays
      // large instead of wrapping round.
      if (n < (INT64_MAX - 9) / 10) n = n * 10 + (c - '0');
    }
    out[i] = n;
  }
  return out;
}

int compareSemver(std::string_view a, std::string_view b) {
  auto x = parseVerParts(a), y = parseVerParts(b);
  // Parts compare as numbers: "1.10" beats "1.9" because 10 > 9. "1.0" and "1.0.0" both give
  // 1,0,0, so the text decides and "1.0" sorts first.
  for (int i = 0; i < 3; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  int c = base::TrimSpace(a).compare(base::TrimSpace(b));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace velmora::skills
