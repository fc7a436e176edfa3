/*
 * Compares installed plugins with their origins and installs newer versions over them.
 * LoadMarketRefs gathers the market entries once, FindMarketRef ties a plugin to one of them, and
 * both the check and the update use that match, so they agree on the origin. CheckPluginUpdates
 * fills a snapshot in parallel and caches it; the update routes drop that cache after changing
 * plugins and run a fresh check without asking npm or git again. Where enabled DSH plugins are
 * involved, the runtime is stopped before the reinstall and synced after it, whether or not the
 * update worked.
 */
#include "plugins/updates.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/strings.h"
#include "base/timeutil.h"
#include "netutil/http.h"

namespace velmora::plugins {

namespace fs = std::filesystem;
using base::Field;

// The unnamed pointer carries no data; its type picks the overload. The table is a local static,
// built on the first call and shared afterwards.
const base::FieldTable<CheckItem>& JsonTable(const CheckItem*) {
  static const base::FieldTable<CheckItem> t("plugins.CheckItem", {
      Field("id", &CheckItem::id),
      Field("name", &CheckItem::name),
      Field("status", &CheckItem::status),
      Field("reason", &CheckItem::reason).OmitEmpty(),
      Field("error", &CheckItem::error).OmitEmpty(),
      Field("currentVersion", &CheckItem::currentVersion).OmitEmpty(),
      Field("latestVersion", &CheckItem::latestVersion).OmitEmpty(),
      Field("installedCommit", &CheckItem::installedCommit).OmitEmpty(),
      Field("remoteCommit", &CheckItem::remoteCommit).OmitEmpty(),
      Field("sourceType", &CheckItem::sourceType).OmitEmpty(),
      Field("marketSourceId", &CheckItem::marketSourceId).OmitEmpty(),
      Field("marketUrl", &CheckItem::marketUrl).OmitEmpty(),
      Field("marketName", &CheckItem::marketName).OmitEmpty(),
      Field("enabled", &CheckItem::enabled),
  });
  return t;
}
// Cached snapshots are stored as JSON and decoded again by CachedUpdateSnapshot, so these keys are
// a storage format as well as a response format.
const base::FieldTable<UpdateSnapshot>& JsonTable(const UpdateSnapshot*) {
  static const base::FieldTable<UpdateSnapshot> t("plugins.UpdateSnapshot", {
      Field("at", &UpdateSnapshot::at),
      Field("outdatedCount", &UpdateSnapshot::outdatedCount),
      Field("plugins", &UpdateSnapshot::plugins),
  });
  return t;
}
const base::FieldTable<UpdatedItem>& JsonTable(const UpdatedItem*) {
  static const base::FieldTable<UpdatedItem> t("plugins.UpdatedItem", {
      Field("id", &UpdatedItem::id), Field("name", &UpdatedItem::name), Field("version", &UpdatedItem::version),
      Field("needsConfirmation", &UpdatedItem::needsConfirmation).OmitEmpty()});
  return t;
}
const base::FieldTable<FailedItem>& JsonTable(const FailedItem*) {
  static const base::FieldTable<FailedItem> t("plugins.FailedItem", {
      Field("id", &FailedItem::id), Field("name", &FailedItem::name), Field("error", &FailedItem::error)});
  return t;
}

namespace {

constexpr int kParallelChecks = 6;
constexpr auto kSnapshotMaxAge = std::chrono::minutes(30);

int64_t nowMillis() { return base::UnixMillis(std::chrono::system_clock::now()); }

base::Error bad(std::string msg) { return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument); }

// Decides by the first rule that fits: linked folder, market match, no install record, market
// sources that failed to load, npm, git, and finally unsupported. The order matters, since a
// plugin can fit several of them.
CheckItem checkOne(const Market& m, const base::Context& ctx, const MarketRefs& refs, const Community& p, bool refresh) {
  CheckItem it;
  it.id = p.id;
  it.name = p.name;
  it.currentVersion = p.version;
  InstallMeta rec = InstallOf(p);
  bool hasRec = !rec.type.empty();
  it.installedCommit = ShortCommit(rec.commit);
  it.enabled = p.enabled;
  if (hasRec) {
    it.sourceType = rec.type;
    it.marketSourceId = rec.marketSource;
    it.marketUrl = rec.marketUrl;
  }
  // Tested before the market match, so a linked folder whose name is also in a market is not
  // offered an update that UpdateInstalledPlugin would refuse.
  if (hasRec && rec.type == "local") {
    it.status = "local";
    it.reason = "local_folder";
    return it;
  }
  // A match wins over the recorded type: a plugin installed from npm or git but listed in a market
  // is compared with the market entry, and the source fields set above are overwritten.
  if (const MarketRef* ref = FindMarketRef(refs, p)) {
    it.sourceType = "market";
    it.marketSourceId = ref->source.id;
    it.marketUrl = ref->source.url;
    it.marketName = ref->plugin.name;
    it.latestVersion = ref->latest.version;
    if (ref->latest.source.type == "git" && !base::TrimSpace(ref->latest.source.commit).empty()) {
      it.remoteCommit = ShortCommit(ref->latest.source.commit);
    }
    auto [upd, reason] = MarketPluginHasUpdate(true, p, ref->latest);
    it.status = upd ? "update" : "current";
    it.reason = reason;
    return it;
  }
  // Comes after the match, so a plugin without a record can still be followed through its market
  // name.
  if (!hasRec) {
    it.status = "unknown";
    it.reason = "unsupported_source";
    return it;
  }
  // With a source unavailable, a missing entry proves nothing, so the status is "unknown" rather
  // than unsupported. The text shown is that of the lowest source id, as the map is ordered by id.
  if (rec.type == "market" && !refs.errors.empty()) {
    it.status = "unknown";
    it.error = refs.errors.begin()->second;
    return it;
  }
  if (rec.type == "npm" && !rec.package.empty()) {
    if (!refresh) {
      it.status = "current";
      return it;
    }
    auto v = ResolveNPMLatestVersion(ctx, m.Sources(), rec.package, rec.registry);
    if (!v) {
      it.status = "unknown";
      it.error = netutil::UserErrorText(v.error());
      return it;
    }
    it.latestVersion = *v;
    bool newer = NewerVersion(*v, p.version);
    it.status = newer ? "update" : "current";
    if (newer) it.reason = "version";
    return it;
  }
  if (rec.type == "git" && !rec.repoUrl.empty()) {
    if (!refresh) {
      it.status = "current";
      return it;
    }
    auto head = ResolveGitHeadCommit(ctx, m.Sources(), rec.repoUrl);
    if (!head) {
      it.status = "unknown";
      it.error = netutil::UserErrorText(head.error());
      return it;
    }
    it.remoteCommit = ShortCommit(*head);
    // With no recorded commit there is nothing to compare, which reads as "current". The
    // comparison takes the commits as recorded and resolved, not the shortened forms kept for
    // display.
    if (base::TrimSpace(rec.commit).empty() || SameCommit(rec.commit, *head)) {
      it.status = "current";
    } else {
      it.status = "update";
      it.reason = "new_commits";
    }
    return it;
  }
  // Reached, for example, by a market plugin whose entry is gone although every source loaded, or
  // by an npm record without a package name.
  it.status = "unknown";
  it.reason = "unsupported_source";
  return it;
}

void saveSnapshot(const Market& m, const UpdateSnapshot& s) {
  m.CacheSet(kUpdateSnapshotKey, base::Marshal(base::EncodeJSON(s)));
}

// Lists the plugins anew at each call and returns a copy, so the result stays valid after later
// installs.
std::optional<Community> installedByID(const Market& m, const std::string& id) {
  for (auto& c : Registry(m.Dir()).List(settings::Get().plugins)) {
    if (c.id == id) return c;
  }
  return std::nullopt;
}

}  // namespace

MarketRefs LoadMarketRefs(const Market& m, const base::Context& ctx, bool refresh) {
  MarketRefs out;
  for (const auto& src : Market::ConfiguredSources(settings::Get())) {
    if (!src.enabled) continue;
    auto idx = m.FetchCached(ctx, refresh, src);
    if (!idx) {
      // One failing source does not end the loading; its error is kept for checkOne and the other
      // sources still count.
      out.errors[src.id] = netutil::UserErrorText(idx.error());
      continue;
    }
    for (const auto& p : idx->plugins) {
      // The first version listed is taken as the latest. Entries without versions are skipped, so
      // front() has an element to return.
      if (!p.versions.empty()) out.refs.push_back({src, p, p.versions.front()});
    }
  }
  return out;
}

const MarketRef* FindMarketRef(const MarketRefs& refs, const Community& p) {
  InstallMeta rec = InstallOf(p);
  std::string marketUrl(base::TrimSpace(rec.marketUrl));
  // The first pass accepts a name match only from the market the plugin was installed from. If
  // sources A and B both list the plugin and the record holds B's URL, B is chosen although A
  // comes first. The second pass takes the first match in any source. The pointer returned leads
  // into refs.refs and holds only while that vector is unchanged.
  if (!marketUrl.empty()) {
    for (const auto& r : refs.refs) {
      if (base::EqualFold(base::TrimSpace(r.source.url), marketUrl) && MatchMarketName(r.plugin.name, p)) return &r;
    }
  }
  for (const auto& r : refs.refs) {
    if (MatchMarketName(r.plugin.name, p)) return &r;
  }
  return nullptr;
}

UpdateSnapshot CheckPluginUpdates(const Market& m, const base::Context& ctx, bool refresh) {
  auto installed = Registry(m.Dir()).List(settings::Get().plugins);
  MarketRefs refs = LoadMarketRefs(m, ctx, refresh);
  UpdateSnapshot snap;
  // Sized before the threads start: each writes to its own slot and the vector does not move, so
  // no lock is needed.
  snap.plugins.resize(installed.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // Fetching and raising the atomic counter hands each index to exactly one worker, and a slow
    // origin holds up just the worker that asked it.
    for (size_t i = next++; i < installed.size(); i = next++) snap.plugins[i] = checkOne(m, ctx, refs, installed[i], refresh);
  };
  std::vector<std::thread> threads;
  // The calling thread counts as a worker: 8 plugins give n = 6, so 5 threads start and work()
  // below is the sixth. With no plugins n is 0, no thread starts and work() returns at once.
  size_t n = std::min<size_t>(kParallelChecks, installed.size());
  for (size_t i = 1; i < n; ++i) threads.emplace_back(work);
  work();
  // The results may be read only after the joins, which is why counting and saving follow them.
  for (auto& t : threads) t.join();
  for (const auto& it : snap.plugins) snap.outdatedCount += it.status == "update" ? 1 : 0;
  snap.at = nowMillis();
  saveSnapshot(m, snap);
  return snap;
}

std::optional<UpdateSnapshot> CachedUpdateSnapshot(const Market& m, base::Duration maxAge) {
  auto raw = m.CacheGet(kUpdateSnapshotKey, maxAge);
  if (!raw) return std::nullopt;
  auto j = base::ParseJSON(*raw);
  UpdateSnapshot s;
  // A cached entry that no longer parses or decodes counts as absent, so UpdatesSummary runs a
  // check instead.
  if (!j || !base::DecodeJSON(*j, s)) return std::nullopt;
  return s;
}

UpdateSnapshot UpdatesSummary(const Market& m, const base::Context& ctx) {
  if (auto s = CachedUpdateSnapshot(m, kSnapshotMaxAge)) return *s;
  return CheckPluginUpdates(m, ctx, false);
}

base::Result<Community> UpdateInstalledPlugin(const Market& m, const base::Context& ctx, const MarketRefs& refs,
                                              const Community& p) {
  InstallMeta rec = InstallOf(p);
  if (rec.type == "local") return base::Fail(bad("本地目录链接插件请直接在本地更新代码"));
  std::string oldVersion = p.version, oldCommit = ShortCommit(rec.commit);
  if (m.Env().unregisterGalleries) m.Env().unregisterGalleries(p.id);
  base::Result<Community> c;
  InstallMeta next;
  // The same lookup as in checkOne, so the update comes from the origin the check reported; the
  // recorded npm or git origin is the fallback.
  const MarketRef* ref = FindMarketRef(refs, p);
  if (ref) {
    c = m.Installers().InstallFromMarketVersion(ctx, ref->plugin.name, ref->latest, ref->source.url);
    if (!c) return c;
    // The record starts from what the installer wrote, and the branches add the update history to
    // it. A blank version falls back to the short commit, so from and to can be a version on one
    // side and a commit on the other.
    next = InstallOf(*c);
    next.marketSource = ref->source.id;
    next.updatedFrom = base::FirstNonBlank({oldVersion, oldCommit});
    next.updatedTo = base::FirstNonBlank({c->version, ref->latest.version, ShortCommit(next.commit)});
  } else if (rec.type == "npm" && !rec.package.empty()) {
    // Without a recorded source text one is built from the package: "foo" gives "npm:foo".
    c = m.Installers().InstallNPM(ctx, rec.package, "latest", rec.registry, base::FirstNonBlank({rec.source, "npm:" + rec.package}));
    if (!c) return c;
    next = InstallOf(*c);
    next.updatedFrom = oldVersion;
    next.updatedTo = c->version;
  } else if (rec.type == "git" && !rec.repoUrl.empty()) {
    c = m.Installers().InstallGit(ctx, rec.repoUrl, "HEAD", rec.subdir, base::FirstNonBlank({rec.source, rec.repoUrl}));
    if (!c) return c;
    next = InstallOf(*c);
    next.updatedFrom = base::FirstNonBlank({oldVersion, oldCommit});
    next.updatedTo = base::FirstNonBlank({c->version, ShortCommit(next.commit)});
  } else {
    return base::Fail(bad("该插件缺少可追踪的更新来源，请通过市场或原始来源重新安装"));
  }
  next.updatedAt = nowMillis();
  // Read back after saving, so the returned plugin shows the record as stored. If saving fails,
  // the plugin is still returned, with the record the installer gave it.
  if (SaveInstallMeta(m.Dir(), c->id, next)) {
    if (auto r = ReadInstallMeta((fs::path(m.Dir()) / c->id).string(), m.Sources())) c->install = base::EncodeJSON(*r);
  }
  c->enabled = p.enabled;
  // New code of a DSH plugin runs only after the user confirmed it again.
  if (c->enabled && c->kind == "dsh" && !Registry(m.Dir()).Trusted(c->id)) {
    c->enabled = false;
    c->needsConfirmation = true;
  }
  return c;
}

base::Result<UpdateOneResult> UpdateOne(const Market& m, const base::Context& ctx, const std::string& rawID) {
  std::string id(base::TrimSpace(rawID));
  if (id.empty()) return base::Fail(bad("缺少插件 ID"));
  auto p = installedByID(m, id);
  if (!p) return base::Fail(base::NotFound("找不到已安装的插件：" + id));
  // Loaded with refresh, because the first version in these entries is what gets installed.
  MarketRefs refs = LoadMarketRefs(m, ctx, true);
  // Requires syncDSH, since without it a stopped runtime could not be brought back here.
  bool dsh = p->kind == "dsh" && p->enabled && m.Env().syncDSH;
  if (dsh && m.Env().stopDSH) m.Env().stopDSH();
  auto c = UpdateInstalledPlugin(m, ctx, refs, *p);
  // Runs after a failed update too, because the runtime was stopped for it. If both fail, the
  // update's error is the one returned.
  if (dsh) {
    auto st = m.Env().syncDSH(ctx);
    if (!st && c) {
      // The plugin on disk has changed although an error is returned, so the old snapshot must go.
      m.InvalidateUpdateSnapshot();
      return base::Fail(bad("插件已更新，但重启 DSH 运行时失败：" + st.error().message()));
    }
  }
  if (!c) return base::Fail(bad(netutil::UserErrorText(c.error())));
  m.InvalidateUpdateSnapshot();
  return UpdateOneResult{std::move(*c), CheckPluginUpdates(m, ctx, false)};
}

UpdateAllResult UpdateAll(const Market& m, const base::Context& ctx, const std::vector<std::string>& ids) {
  std::set<std::string> wanted;
  for (const auto& id : ids) {
    // The set removes duplicates, and blank ids are dropped; a list of nothing but blanks
    // therefore acts like an empty one and selects the outdated plugins.
    if (std::string t(base::TrimSpace(id)); !t.empty()) wanted.insert(t);
  }
  UpdateAllResult out;
  UpdateSnapshot snap = CheckPluginUpdates(m, ctx, true);
  // The snapshot items lack the install record an update needs, so the full plugins are listed and
  // joined to them by id. A requested id that is not installed matches nothing and appears in
  // neither result list.
  auto installed = Registry(m.Dir()).List(settings::Get().plugins);
  std::vector<Community> targets;
  for (const auto& it : snap.plugins) {
    bool pick = wanted.empty() ? it.status == "update" : wanted.count(it.id) > 0;
    if (!pick) continue;
    for (const auto& c : installed) {
      if (c.id == it.id) targets.push_back(c);
    }
  }
  // Returns before the runtime is touched when there is nothing to update.
  if (targets.empty()) {
    out.updates = std::move(snap);
    return out;
  }
  // The check above has just refreshed the market indexes, so the cached ones will do.
  MarketRefs refs = LoadMarketRefs(m, ctx, false);
  bool stopped = false;
  const auto& env = m.Env();
  // One stop covers the whole batch and happens before the first reinstall. The flag is set even
  // without a stopDSH hook, so the sync below still runs.
  for (const auto& t : targets) {
    if (t.kind == "dsh" && t.enabled && env.syncDSH && !stopped) {
      if (env.stopDSH) env.stopDSH();
      stopped = true;
    }
  }
  for (const auto& t : targets) {
    auto c = UpdateInstalledPlugin(m, ctx, refs, t);
    if (c) {
      out.updated.push_back({c->id, c->name, c->version, c->needsConfirmation});
    } else {
      // A failure is recorded and the loop goes on; it uses the old plugin's id and name, as there
      // is no new one.
      out.failed.push_back({t.id, t.name, netutil::UserErrorText(c.error())});
    }
  }
  if (stopped) {
    // A failed restart becomes an entry of its own under "dsh-runtime", so the plugins already
    // updated are still reported as such.
    if (auto st = env.syncDSH(ctx); !st) out.failed.push_back({"dsh-runtime", "DSH 运行时", "重启 DSH 运行时失败：" + st.error().message()});
  }
  m.InvalidateUpdateSnapshot();
  out.updates = CheckPluginUpdates(m, ctx, false);
  return out;
}

}  // namespace velmora::plugins
