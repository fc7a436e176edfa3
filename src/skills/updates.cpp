/*
 * Checks installed skills against their remote copies and replaces them when asked. A check looks
 * a skill up, downloads either a version file or the skill text, compares, and stores the finding
 * in the skill's metadata; an update downloads the text again rather than reusing what the check
 * saw. Built-in skills go through the configured mirrors in order, others through their own
 * source. Downloads run before mu_ is taken here, so a slow server does not hold up other users of
 * the lock.
 */
#include "skills/updates.h"

#include <mutex>

#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "skills/manager.h"

namespace velmora::skills {

namespace {

// 65536 bytes for a version file, 2097152 for a skill text.
constexpr int64_t kVersionLimit = 64 << 10;
constexpr int64_t kSkillLimit = 2 << 20;

bool remoteUpdatable(const Skill& s) { return s.updatable; }

// Falls back to hashing the content in its stored form when no digest was recorded, so old and new
// text can still be compared.
std::string digestOf(const Skill& s) { return s.contentSha.empty() ? base::Sha256Hex(storedText(s.content)) : s.contentSha; }

}  // namespace

const base::FieldTable<UpdateCheckResult>& JsonTable(const UpdateCheckResult*) {
  static const base::FieldTable<UpdateCheckResult> t("skills.UpdateCheckResult", {
      base::Field("id", &UpdateCheckResult::id),
      base::Field("name", &UpdateCheckResult::name),
      base::Field("builtin", &UpdateCheckResult::builtin),
      base::Field("version", &UpdateCheckResult::version),
      base::Field("latestVersion", &UpdateCheckResult::latestVersion),
      base::Field("updateAvailable", &UpdateCheckResult::updateAvailable),
      base::Field("updatable", &UpdateCheckResult::updatable),
      base::Field("error", &UpdateCheckResult::error).OmitEmpty(),
      base::Field("notConfigured", &UpdateCheckResult::notConfigured).OmitEmpty(),
  });
  return t;
}

// A body over the limit fails rather than being cut: a truncated skill must never be written.
base::Result<std::string> Manager::fetchBytes(const base::Context& ctx, const std::string& url, int64_t limit) const {
  netutil::Request req;
  req.url = url;
  req.max_body = limit;
  // Applies to each request, so walking several mirrors adds up: one whose skill and version files
  // are both slow can cost about 36 seconds.
  req.timeout = std::chrono::seconds(18);
  netutil::SetHeader(req.headers, "User-Agent", "VelmoraClient/1.0");
  netutil::SetHeader(req.headers, "Cache-Control", "no-cache");
  auto resp = VTRY(opts_.http->Do(ctx, req));
  if (resp.status >= 400) return base::Fail(base::Errorf("HTTP {}", resp.status));
  return std::move(resp.body);
}

bool Manager::hasVersionMirror() const {
  for (const auto& m : opts_.builtinMirrors) {
    if (!base::TrimSpace(m.versionURL).empty()) return true;
  }
  return false;
}

// The first mirror giving a non-blank string "version" wins. An unreachable mirror or malformed
// file only moves on to the next, and the last error is reported if none succeeds; kUnavailable
// means no mirror had a version address.
base::Result<std::string> Manager::fetchBuiltinRemoteVersion(const base::Context& ctx) const {
  std::optional<base::Error> last;
  for (const auto& m : opts_.builtinMirrors) {
    std::string url(base::TrimSpace(m.versionURL));
    if (url.empty()) continue;
    auto body = fetchBytes(ctx, url, kVersionLimit);
    if (!body) {
      last = body.error();
      continue;
    }
    auto j = base::ParseJSON(*body);
    if (j && j->is_object() && (*j)["version"].is_string()) {
      std::string v(base::TrimSpace((*j)["version"].get<std::string>()));
      if (!v.empty()) return v;
    }
    last = base::Error("version.json 格式无效");
  }
  if (last) return base::Fail(*last);
  return base::Fail(base::Error("未配置远端版本镜像", base::ErrorKind::kUnavailable));
}

// Returns the text with its version, which may be empty. The text is trimmed and ends in exactly
// one newline, so the hash Update takes matches the bytes it writes.
base::Result<std::pair<std::string, std::string>> Manager::fetchBuiltinRemoteSkill(const base::Context& ctx) const {
  std::optional<base::Error> last;
  for (const auto& m : opts_.builtinMirrors) {
    std::string url(base::TrimSpace(m.skillURL));
    if (url.empty()) continue;
    auto body = fetchBytes(ctx, url, kSkillLimit);
    if (!body) {
      last = body.error();
      continue;
    }
    std::string text(base::TrimSpace(normalizeNewlines(*body)));
    if (text.empty()) {
      last = base::Error("远端 SKILL.md 为空");
      continue;
    }
    std::string version;
    if (!base::TrimSpace(m.versionURL).empty()) {
      // A failed version download does not reject the skill text; the version then comes from the
      // text's own frontmatter.
      if (auto v = fetchBytes(ctx, std::string(base::TrimSpace(m.versionURL)), kVersionLimit)) {
        if (auto j = base::ParseJSON(*v); j && j->is_object() && (*j)["version"].is_string())
          version = std::string(base::TrimSpace((*j)["version"].get<std::string>()));
      }
    }
    if (version.empty()) version = std::string(base::TrimSpace(ParseFrontmatterFull(text).version));
    return std::make_pair(text + "\n", version);
  }
  if (last) return base::Fail(*last);
  return base::Fail(base::Error("无法连接官方Velmora Skill 镜像源", base::ErrorKind::kUnavailable));
}

// The caller holds mu_ exclusively. Metadata is read afresh so that only the two check fields
// change; a failed write is ignored, as the caller still has the result.
void Manager::recordCheckLocked(const std::string& id, const UpdateCheckResult& r) {
  fs::path dir = dir_ / id;
  MetaFile m = readMeta(dir, id);
  m.latestVersion = r.latestVersion;
  m.updateAvailable = r.updateAvailable;
  (void)writeMeta(dir, m);
}

// A failed download returns an error carrying the partly filled result as payload, which
// CheckAllUpdates unpacks. Nothing is recorded in that case, so the previous finding stays.
base::Result<UpdateCheckResult> Manager::CheckUpdate(const base::Context& ctx, std::string_view rawID) {
  Skill s = VTRY(Get(rawID));
  UpdateCheckResult r;
  r.id = s.id;
  r.name = s.name;
  r.builtin = s.builtin;
  r.version = s.version;
  r.updatable = remoteUpdatable(s);
  if (!r.updatable) return r;
  if (s.builtin) {
    auto v = fetchBuiltinRemoteVersion(ctx);
    if (!v) {
      r.error = v.error().message();
      r.notConfigured = !hasVersionMirror();
      return base::Fail(base::Error(v.error()).WithPayload(r));
    }
    r.latestVersion = *v;
    // An installed skill with no version counts as outdated; otherwise the remote must be strictly
    // newer, so 1.3.0 over 1.2.0 is an update while an equal version is not.
    r.updateAvailable = !v->empty() && (s.version.empty() || compareSemver(*v, s.version) > 0);
  } else if (base::AsciiLower(base::TrimSpace(s.source)).size() >= 3 &&
             base::AsciiLower(base::TrimSpace(s.source)).ends_with(".md")) {
    auto body = fetchBytes(ctx, std::string(base::TrimSpace(s.source)), kSkillLimit);
    if (!body) {
      r.error = body.error().message();
      return base::Fail(base::Error(body.error()).WithPayload(r));
    }
    // Link skills are compared by content, not version, so an edit that leaves the version number
    // alone is still found.
    std::string remote = base::Sha256Hex(storedText(*body));
    std::string local;
    {
      std::shared_lock lock(mu_);
      local = readMeta(dir_ / s.id, s.id).fetchedSha;
    }
    // Without a recorded hash of the fetched text, the installed content stands in for it.
    if (local.empty()) local = digestOf(s);
    // With no version in the frontmatter, the first 8 hex digits of the hash serve as a label.
    r.latestVersion = base::FirstNonBlankTrimmed({ParseFrontmatterFull(*body).version, remote.substr(0, 8)});
    r.updateAvailable = remote != local;
  } else {
    return r;
  }
  std::unique_lock lock(mu_);
  recordCheckLocked(s.id, r);
  return r;
}

// Checks run one after another. A failed check still yields an entry through its payload; an error
// without one, such as a skill that can no longer be looked up, is dropped, and an unreadable list
// gives an empty result.
std::vector<UpdateCheckResult> Manager::CheckAllUpdates(const base::Context& ctx) {
  std::vector<UpdateCheckResult> out;
  auto list = List();
  if (!list) return out;
  for (const auto& s : *list) {
    if (!remoteUpdatable(s)) continue;
    auto r = CheckUpdate(ctx, s.id);
    if (r) out.push_back(std::move(*r));
    else if (auto* p = r.error().As<UpdateCheckResult>()) out.push_back(*p);
  }
  return out;
}

base::Result<Manager::UpdateOutcome> Manager::Update(const base::Context& ctx, std::string_view rawID) {
  Skill s = VTRY(Get(rawID));
  if (!remoteUpdatable(s)) return base::Fail(base::InvalidArgument("该 Skill 为本地创建，没有配置远程更新源"));
  if (!s.builtin) {
    // Taken before the reinstall, to tell afterwards whether the content changed.
    std::string old = digestOf(s);
    bool wasEnabled = s.enabled;
    Skill fresh = VTRY(InstallFromSource(ctx, s.source));
    if (!wasEnabled) fresh = VTRY(SetEnabled(fresh.id, false));
    return UpdateOutcome{fresh, base::Sha256Hex(storedText(fresh.content)) != old};
  }
  auto remote = fetchBuiltinRemoteSkill(ctx);
  if (!remote) return base::Fail(base::Error::Prefix("拉取官方Velmora Skill 失败：", remote.error()));
  const auto& [text, version] = *remote;
  std::string sha = base::Sha256Hex(text);
  // A new version number alone also counts as a change, even when the text is identical.
  bool changed = sha != digestOf(s) || (!version.empty() && version != s.version);
  std::unique_lock lock(mu_);
  fs::path dir = dir_ / s.id;
  MetaFile m = readMeta(dir, s.id);
  if (changed && m.customized) {
    // The user's edited copy is kept as a skill of its own before the official text replaces it.
    fs::path backup = dir_ / (s.id + "-custom-backup");
    std::error_code ec;
    // Only the latest backup is kept: the one from an earlier update goes first.
    fs::remove_all(backup, ec);
    fs::create_directories(backup, ec);
    if (!ec) {
      (void)base::WriteFile(backup / "SKILL.md", storedText(s.content));
      MetaFile b;
      b.id = backup.filename().string();
      b.enabled = false;
      b.source = "backup:" + s.id;
      b.installedAt = nowMillis();
      b.contentSha = digestOf(s);
      (void)writeMeta(backup, b);
    }
  }
  // Text before metadata: if this write fails, the function returns while the metadata still
  // describes the old text.
  if (changed) VTRY(base::WriteFileAtomic(dir / "SKILL.md", text));
  {
    std::error_code ec;
    fs::remove(dir / "SKILL.md.bak", ec);
  }
  m.builtin = true;
  // An unknown version leaves the recorded ones untouched.
  if (!version.empty()) m.version = m.latestVersion = version;
  m.contentSha = sha;
  m.updateAvailable = false;
  m.customized = false;
  m.updatedAt = nowMillis();
  if (m.source.empty() || m.source == "builtin:client") m.source = "builtin:velmora-client";
  VTRY(writeMeta(dir, m));
  // Read back under the lock, so the caller gets what is now on disk.
  Skill after = VTRY(readSkillDir(dir_, s.id));
  return UpdateOutcome{after, changed};
}

}  // namespace velmora::skills
