#include "cmd/velmora/entry.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include "account/manager.h"
#include "appdir/appdir.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/task.h"
#include "galleries/cache.h"
#include "jobs/jobs.h"
#include "platform/crash.h"
#include "platform/folder_hold.h"
#include "plugins/unpack.h"
#include "resources/resources.h"
#include "secrets/secrets.h"
#include "server/publish_env.h"
#include "server/account_env.h"
#include "server/h_clipper.h"
#include "dshbridge/manager.h"
#include "server/h_dsh.h"
#include "server/h_galleries.h"
#include "server/h_generate.h"
#include "server/h_inspirations.h"
#include "server/h_mine.h"
#include "server/h_article.h"
#include "server/h_planning.h"
#include "server/h_chat.h"
#include "server/h_plugin_install.h"
#include "server/h_plugins.h"
#include "server/plugins_env.h"
#include "server/h_skills.h"
#include "server/heap_trim.h"
#include "inspirations/library.h"
#include "server/vault_env.h"
#include "obsidian/store.h"
#include "plugins/plugin_market.h"
#include "settings/settings.h"
#include "skills/builtin.h"
#include "skills/manager.h"
#include "telemetry/client.h"
#include "telemetry/scrub.h"
#include "updater/pack.h"
#include "updater/replace.h"
#include "updater/updater.h"
#include "updater/version.h"
#include "vault/roots.h"

namespace velmora::embedded {
const base::EmbeddedFS& web();
const base::EmbeddedFS& clipper();
}

namespace velmora::cmd {

namespace fs = std::filesystem;

Args ParseArgs(const std::vector<std::string>& argv) {
  Args a;
  for (const auto& arg : argv) {
    if (arg == "--autostart") {
      a.autostart = true;
      continue;
    }
    if (a.mode == "gui" && a.flags.empty() && a.deepLink.empty()) {
      if (arg == "web") {
        a.mode = "web";
        continue;
      }
      if (arg == "gui") continue;
      if (base::AsciiLower(arg).rfind("velmora://", 0) == 0) {
        a.deepLink = arg;
        continue;
      }
    }
    a.flags.push_back(arg);
  }
  // Help is looked for where flags are read: up to the first argument that is not a flag.
  for (size_t i = 0; i < a.flags.size(); ++i) {
    const std::string& f = a.flags[i];
    if (f == "--" || f.size() < 2 || f[0] != '-') break;
    if (f == "-h" || f == "--h" || f == "-help" || f == "--help") a.help = true;
    if (f == "-port" || f == "--port") ++i;  // its value follows
  }
  return a;
}

namespace {

std::string webUsage() {
  return "Usage of web:\n"
         "  -no-open\n"
         "    \t不自动打开浏览器\n"
         "  -port int\n"
         "    \t监听端口 (default 18520)\n";
}

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// Integers as Go's strconv.ParseInt with base 0: optional sign, 0x / 0o / 0b / leading 0 prefixes,
// underscores between digits.
std::optional<int64_t> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16, s.remove_prefix(2), prefixed = true;
    else if (p == 'o') base = 8, s.remove_prefix(2), prefixed = true;
    else if (p == 'b') base = 2, s.remove_prefix(2), prefixed = true;
    else base = 8, s.remove_prefix(1), prefixed = true;
  }
  if (s.empty()) return std::nullopt;
  __int128 v = 0;
  bool lastUnderscore = prefixed;
  for (char c : s) {
    if (c == '_') {
      if (lastUnderscore && !prefixed) return std::nullopt;
      lastUnderscore = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    v = v * base + d;
    if (v > (static_cast<__int128>(INT64_MAX) + 1)) return std::nullopt;
    lastUnderscore = false;
    prefixed = false;
  }
  if (lastUnderscore) return std::nullopt;
  if (neg) v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace

std::string Usage() {
  return "Usage: velmora [gui | web [flags]] | version\n"
         "  gui\t在桌面窗口中打开Velmora工作台（默认）\n"
         "  web\t以浏览器模式运行工作台\n"
         "  version\t显示版本\n\n" +
         webUsage();
}

FlagParse ParseWebFlags(const std::vector<std::string>& args) {
  FlagParse out;
  auto fail = [&](const std::string& msg) {
    out.output = msg + "\n" + webUsage();
    out.exit = 2;
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) break;  // "--" ends the flags
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::optional<std::string> value;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "help" || name == "h") {
      out.output = webUsage();
      out.exit = 0;
      return out;
    }
    if (name == "no-open") {
      if (value) {
        auto b = parseBool(*value);
        if (!b) return fail("invalid boolean value \"" + *value + "\" for -no-open: parse error");
        out.flags.noOpen = *b;
      } else {
        out.flags.noOpen = true;
      }
    } else if (name == "port") {
      if (!value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -port");
        value = args[++i];
      }
      auto n = parseInt(*value);
      if (!n) return fail("invalid value \"" + *value + "\" for flag -port: parse error");
      out.flags.port = *n;
    } else {
      return fail("flag provided but not defined: -" + name);
    }
  }
  return out;
}

bool isExpectedJobBusinessError(std::string_view msg) {
  static const char* const kFragments[] = {
      "余额不足", "insufficient_cash", "充值", "额度", "登录", "login_required", "安全过滤", "安全策略",
      "防护限制", "违反了", "内容审核", "敏感", "违规", "不合规", "content policy", "policy violation",
      "safety", "prohibited", "moderation", "已取消", "canceled", "cancelled", "context canceled"};
  std::string low = base::ToLower(base::TrimSpace(msg));
  for (const char* f : kFragments) {
    if (low.find(f) != std::string::npos) return true;
  }
  return false;
}

namespace {

bool hasStylesFile(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "references" / "styles.json", ec);
}

std::string exePath() { return ExecutablePath(); }

// Splits a list from the build configuration (entries separated by commas).
std::vector<std::string> configList(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& part : base::Split(text, ",")) {
    std::string t(base::TrimSpace(part));
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

}  // namespace

const std::string& ExecutablePath() {
  // Read once: after an update has replaced the file, /proc/self/exe names the moved-aside copy.
  static const std::string path = [] {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
  }();
  return path;
}

std::string findBundledPack(const std::string& packDir) {
  std::vector<fs::path> candidates;
  std::string exe = exePath();
  if (!exe.empty()) {
    fs::path dir = fs::path(exe).parent_path();
    candidates.push_back(dir / "resources");
    candidates.push_back(dir / ".." / "Resources" / "resources");
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) candidates.push_back(cwd / "resources");
  // The default data folder of this platform, unless it is the data root in use.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base = (xdg && !base::TrimSpace(xdg).empty()) ? std::string(xdg) : std::string();
  if (base.empty() && !base::HomeDir().empty()) base = base::HomeDir() + "/.local/share";
  if (!base.empty()) {
    fs::path def = fs::path(base) / "velmora-client" / "resources";
    if (base::Clean(def) != base::Clean(fs::path(packDir))) candidates.push_back(def);
  }
  for (const auto& c : candidates) {
    if (hasStylesFile(c)) return c.string();
  }
  return {};
}

base::Status InstallBundled(const std::string& src, const std::string& packDir) {
  return updater::InstallBundled(src, packDir);
}

void CleanupOld() { updater::CleanupOld(exePath()); }

// The address rule of fetches of outside addresses. Test builds only (never Release): browser
// tests read pages, pictures and icons from fixtures on 127.0.0.1.
netutil::GuardOptions outsideGuard() {
  netutil::GuardOptions g;
#ifdef VELMORA_TEST_ALLOWANCES
  if (const char* v = std::getenv("VELMORA_TEST_LOOPBACK_DOWNLOADS"); v && std::string_view(v) == "1") {
    g.address_allowed = [](const netutil::IP& ip) { return netutil::IsLoopbackIP(ip) || !netutil::IsBlockedAddress(ip); };
    // Fixture names ("page.test=127.0.0.1,..."): pasted links name a host, as real ones do.
    std::map<std::string, std::string> hosts;
    if (const char* h = std::getenv("VELMORA_TEST_HOSTS")) {
      for (const auto& pair : base::Split(h, ",")) {
        std::string_view name, ip;
        if (base::Cut(pair, "=", &name, &ip)) hosts[std::string(base::TrimSpace(name))] = std::string(base::TrimSpace(ip));
      }
    }
    g.resolver = [hosts](const base::Context& ctx, const std::string& host) -> base::Result<std::vector<std::string>> {
      if (auto it = hosts.find(host); it != hosts.end()) return std::vector<std::string>{it->second};
      return netutil::SystemResolve(ctx, host);
    };
  }
#endif
  return g;
}

std::shared_ptr<server::Server> newServer(std::shared_ptr<store::DB> db, std::shared_ptr<site::Client> site,
                                          const std::string& packDir, const std::string& bundled) {
  auto s = std::make_shared<server::Server>(kVersion);
  s->OutsideGuard = outsideGuard();
  s->DB = std::move(db);
  server::BeforeIdleTrim([w = std::weak_ptr<store::DB>(s->DB)] { if (auto d = w.lock()) d->ReleaseMemory(); });
  s->Site = std::move(site);
  s->Web = &embedded::web();
  server::wireClipper(*s, embedded::clipper(), exePath());
  s->PackDir = packDir;
  s->Bundled = bundled;
  s->Mine = server::newMineManager(*s);
  s->Planning = server::newPlanningManager(*s);
  s->Article = server::newArticleManager(*s);
  s->Chat = server::newChatManager(*s);
  s->hooks.SyncResources = [sp = s.get()](const base::Context& ctx) { return sp->Mine->Sync(ctx); };
  std::shared_ptr<netutil::Client> galleryHttp;
#ifdef VELMORA_TEST_ALLOWANCES
  // Test builds only (never Release): browser tests serve gallery pictures from 127.0.0.1.
  if (const char* v = std::getenv("VELMORA_TEST_LOOPBACK_DOWNLOADS"); v && std::string_view(v) == "1") {
    netutil::GuardOptions g;
    g.address_allowed = [](const netutil::IP& ip) { return netutil::IsLoopbackIP(ip) || !netutil::IsBlockedAddress(ip); };
    g.max_body = galleries::kMaxPictureBytes;
    galleryHttp = netutil::NewGuardedClient(std::chrono::seconds(25), g);
  }
#endif
  s->Galleries = server::newGalleriesManager(*s, galleryHttp);
  server::RegisterBuiltins(*s);
  server::wirePluginHost(*s);
  s->DSH = server::newDSHManager();
  server::Server* sp = s.get();  // the server lives for the whole process
  s->hooks.CommunityProviders = [sp] { return server::communityProviders(*sp); };
  return s;
}

void reportGeneration(server::Server& s, const std::string& runID, const std::string& status) {
  if (!s.DB) return;
  auto run = s.DB->GetRun(runID);
  if (!run) return;
  std::string model = base::ToLower(base::TrimSpace(run->Model));
  bool site = model.rfind("site:", 0) == 0 || base::EqualFold(base::TrimSpace(run->Source), "site");
  std::string mode = site ? "site" : "byok";
  auto imgs = s.DB->Images(runID);
  std::vector<store::Image> images = imgs ? *imgs : std::vector<store::Image>{};
  s.hooks.Track("client_generate_done", base::Json{{"providerMode", mode},
                                                  {"ok", status == "done" || status == "partial"},
                                                  {"count", images.empty() ? size_t{1} : images.size()}});
  if (status != "failed") return;
  for (const auto& img : images) {
    std::string e(base::TrimSpace(img.Error));
    if (e.empty() || isExpectedJobBusinessError(e)) continue;
    s.hooks.ReportError(server::ErrorReport{"job_tech_fail", "error", "backend", "generate:" + mode, "", "", 0, e, ""});
    break;
  }
}

void forwardJobEvent(server::Server& s, const base::Json& ev) {
  s.Emit("job", ev);
  jobs::Event e = jobs::Event::FromJson(ev);
  if (e.Type != "run") return;
  s.Emit("run", ev);
  std::string status = std::move(e.Status);
  std::string runID = std::move(e.RunID);
  if (status != "done" && status != "partial" && status != "failed") return;
  server::Server* sp = &s;  // the server lives for the whole process
  if (status != "failed") {
    base::Go([sp, runID] { sp->hooks.MaybeScheduleRunAutoShare(runID); }, "auto-share-run");
  }
  base::Go([sp, runID, status] { reportGeneration(*sp, runID, status); }, "generate-report");
}

// Temporaries that atomic writes (notes, boards, settings, pictures) leave behind when the process
// is killed in the middle of one: removed at the start, only our own names; where another
// workbench may be writing, only old ones (a younger one may belong to a write still running).
constexpr auto kStaleTempAge = std::chrono::minutes(10);

namespace {
// The holds of this process on its vaults and plugins folder, kept for its whole life.
std::mutex g_holdsMu;
std::vector<std::unique_ptr<platform::FolderHold>> g_holds;
}  // namespace

void removeStaleTemps() {
  settings::Settings c = settings::Get();
  vault::VaultConfig vc{c.articleVaultDir, c.articleVaultDirs, c.worksDir};
  const std::string lockDir = platform::DefaultLockDir();
  std::vector<std::string> done;
  auto firstVisit = [&](const std::string& d) -> std::string {
    if (base::TrimSpace(d).empty()) return {};
    std::string clean = base::Resolve(d).string();
    // A folder inside one already walked (the default works folder in the data root) is skipped.
    if (std::any_of(done.begin(), done.end(), [&](const std::string& x) { return base::IsWithinOrEqual(x, clean); }))
      return {};
    done.push_back(clean);
    return clean;
  };
  auto logRemoved = [](int n, const std::string& dir) {
    if (n > 0) base::Logf("已清理 {} 个中断写入留下的临时文件：{}", n, dir);
  };
  std::lock_guard<std::mutex> lock(g_holdsMu);
  // The vaults first: one that no other workbench holds loses every temporary a killed write left,
  // however young; in a shared one only those old enough to be abandoned go.
  std::vector<std::string> vaults = {base::TrimSpace(vc.activeDir).empty() ? vault::DefaultVaultDir(vc) : vc.activeDir};
  vaults.insert(vaults.end(), vc.dirs.begin(), vc.dirs.end());
  for (const auto& d : vaults) {
    std::string dir = firstVisit(d);
    if (dir.empty() || !vault::StatIsDir(dir)) continue;
    auto hold = platform::FolderHold::Take(dir, lockDir, [&] { logRemoved(base::RemoveStaleTemps(dir, {}, true), dir); });
    if (!hold || !hold->alone()) logRemoved(base::RemoveStaleTemps(dir, kStaleTempAge, true), dir);
    if (hold) g_holds.push_back(std::move(hold));
  }
  // A killed plugin install or update leaves its working folder beside the plugins.
  const std::string plugins = appdir::Plugins();
  auto hold = platform::FolderHold::Take(plugins, lockDir, [&] {
    if (int n = plugins::RemoveStaging(plugins); n > 0) base::Logf("已清理 {} 个中断安装留下的插件临时目录", n);
  });
  if (hold) g_holds.push_back(std::move(hold));
  for (const auto& d : {appdir::Root(), c.worksDir}) {
    // Walked for the other temporaries; a vault inside was done above and is walked again harmlessly.
    if (std::string dir = firstVisit(d); !dir.empty()) logRemoved(base::RemoveStaleTemps(dir, kStaleTempAge, true), dir);
  }
}

// The consent gate is read afresh on every call, so a change in the settings takes effect at once.
std::shared_ptr<telemetry::Client> newTelemetry() {
  telemetry::Env env;
  env.enabled = [] {
    settings::Settings c = settings::Get();
    return c.HasPrivacyConsent() && !c.telemetryDisabled;
  };
  env.siteBase = [] { return settings::Get().siteBase; };
  env.anonId = [] { return settings::EnsureTelemetryID(); };
  env.token = [] {
    auto t = secrets::Get("site-token");
    return t ? *t : std::string();
  };
  return std::make_shared<telemetry::Client>(kVersion, std::move(env));
}

void wireTelemetry(server::Server& s, const std::shared_ptr<telemetry::Client>& tel) {
  s.Telemetry = tel;
  // Reports never carry this process's own tokens, whatever text they turn up in.
  server::Server* sp = &s;  // the server lives for the whole process
  telemetry::SetProcessSecrets([sp] { return std::vector<std::string>{sp->Token, settings::Get().clipToken}; });
  s.hooks.ReportError = [tel](const server::ErrorReport& r) { return tel->ReportError(r); };
  s.hooks.Track = [tel](const std::string& event, const base::Json& props) { tel->Track(event, props); };
}

// The skill store over <data root>/skills with the embedded built-in skill. Its update address
// is build configuration; a build without one fails update checks at once.
std::shared_ptr<skills::Manager> newSkillStore() {
  auto dir = fs::path(appdir::Root()) / "skills";
  std::error_code ec;
  fs::create_directories(dir, ec);
  auto data = skills::EmbeddedBuiltin();
  skills::ManagerOptions o;
  o.builtinText = data.text;
  o.builtinVersion = data.version;
  std::string base = VELMORA_SKILL_UPDATE_BASE;
  if (!base.empty()) o.builtinMirrors.push_back({base + "/SKILL.md", base + "/version.json"});
#ifdef VELMORA_TEST_ALLOWANCES
  // Test builds only (never Release): browser tests serve markets from a fake on 127.0.0.1.
  if (const char* v = std::getenv("VELMORA_TEST_LOOPBACK_DOWNLOADS"); v && std::string_view(v) == "1") {
    netutil::GuardOptions g;
    g.address_allowed = [](const netutil::IP& ip) { return netutil::IsLoopbackIP(ip) || !netutil::IsBlockedAddress(ip); };
    g.max_body = skills::kMaxPackageBytes;
    o.http = netutil::NewGuardedClient(std::chrono::seconds(30), g);
    o.marketHttp = netutil::NewGuardedClient(std::chrono::seconds(25), g);
  }
#endif
  return std::make_shared<skills::Manager>(dir, std::move(o));
}

std::shared_ptr<updater::Updater> newUpdater() {
  updater::Options o;
  o.version = kVersion;
  o.dir = appdir::Updates();
  o.feeds = configList(VELMORA_UPDATE_FEEDS);
  o.resourceBases = configList(VELMORA_UPDATE_PACK_BASES);
  o.publicKey = VELMORA_UPDATE_PUBLIC_KEY;
  // Release files come from addresses the feed names: the guarded client keeps them off this
  // machine's own and private network; their bytes are checked against the signed list anyway.
  netutil::GuardOptions g;
  g.max_body = updater::kMaxInstallerBytes;
  o.http = netutil::NewGuardedClient(std::chrono::minutes(30), g);
  o.executable = []() -> base::Result<std::string> {
    if (ExecutablePath().empty()) return base::Fail("无法确定当前程序的位置");
    return ExecutablePath();
  };
  return std::make_shared<updater::Updater>(std::move(o));
}

void wireUpdater(server::Server& s, const std::shared_ptr<updater::Updater>& u) {
  server::Server* sp = &s;  // the server lives for the whole process
  // Without a privacy consent nothing runs on its own; with one the user's setting decides.
  u->Mode = [] {
    settings::Settings c = settings::Get();
    return c.HasPrivacyConsent() ? c.EffectiveAutoUpdateMode() : std::string("off");
  };
  u->IsBusy = [sp] {
    if (!sp->DB) return false;
    auto active = sp->DB->ActiveImages();
    return active && !active->empty();
  };
  u->BucketKey = [] { return settings::EnsureTelemetryID(); };
  u->OnChange = [sp](const updater::Status& st) { sp->Emit("update", base::EncodeJSON(st)); };
  u->OnDownloadError = [sp](const std::string& version, const base::Error& err) {
    if (err.message().find("未内置更新公钥") != std::string::npos) return;
    sp->hooks.ReportError(server::ErrorReport{"updater_download", "error", "backend",
                                              "updater:" + updater::TrimV(version), "", "", 0, err.message(), ""});
  };
  s.Updater = u;
  s.hooks.SyncUpdateMode = [u](bool nudge) {
    u->SyncMode();
    if (nudge) u->NudgeAuto();
  };
  u->LoadStaged();
}

std::shared_ptr<inspirations::Library> newInspirationLibrary(server::Server& s) {
  return server::newInspirationsLibrary(s, s.OutsideGuard);
}

base::Result<Backend> bootBackend(const base::Context& ctx) {
#ifdef VELMORA_TEST_ALLOWANCES
  // Test builds only (never Release): a restart test starts signed in, as the keyring keeps
  // the sign-in across restarts while the in-memory store of tests starts empty.
  if (const char* t = std::getenv("VELMORA_TEST_SITE_TOKEN"); t && *t && secrets::MemoryMode()) {
    (void)secrets::Set("site-token", t);
  }
#endif
  auto db = store::DB::Open(appdir::DBPath());
  if (!db) return base::Fail(db.error());

  std::string packDir = appdir::Resources();
  std::string bundled = findBundledPack(packDir);
  if (!bundled.empty()) (void)InstallBundled(bundled, packDir);

  if (resources::HasBuiltinMarker(packDir)) {
    if (auto st = resources::EnsureBuiltin(packDir); !st) {
      base::Logf("升级内置参考资源包失败：{}", st.error().message());
    }
  }
  const char* envPack = std::getenv("VELMORA_PACK_DIR");
  if (auto dir = resources::Locate({envPack ? envPack : "", packDir, bundled})) {
    auto pack = resources::Load(*dir);
    if (!pack) {
      base::Logf("加载本地资源包 {} 失败：{}", *dir, pack.error().message());
    } else {
      resources::SetCurrent(*pack);
    }
  }
  if (!resources::Current()) {
    if (auto st = resources::EnsureBuiltin(packDir); !st) {
      base::Logf("释放内置参考资源包失败：{}", st.error().message());
    } else if (auto pack = resources::Load(packDir); !pack) {
      base::Logf("加载内置参考资源包失败：{}", pack.error().message());
    } else {
      resources::SetCurrent(*pack);
    }
  }

  // Each subsystem's manager is created here and set on the server, and the server's hooks into
  // it are installed here (forwardJobEvent is the job manager's Emit).
  // The sign-in token is read from the secret store once and then kept by the account manager,
  // so that the client asks it rather than the keyring on every call.
  auto accountRef = std::make_shared<std::weak_ptr<account::Manager>>();
  site::ClientConfig siteCfg;
  siteCfg.version = kVersion;
  siteCfg.base = [] { return settings::Get().siteBase; };
  siteCfg.token = [accountRef]() -> base::Result<std::string> {
    if (auto m = accountRef->lock()) return m->Token();
    return secrets::Get("site-token");
  };
  auto siteClient = std::make_shared<site::Client>(std::move(siteCfg));
  auto srv = newServer(*db, siteClient, packDir, bundled);
  srv->Account = std::make_shared<account::Manager>(server::accountEnv(*srv));
  *accountRef = srv->Account;
  server::wireAutoShare(*srv);
  // The job manager: right after the server object, started at once (it requeues the images a
  // previous process left queued or running); its events go to the event hub.
  server::Server* sp = srv.get();  // the server lives for the whole process
  auto tel = newTelemetry();
  wireTelemetry(*srv, tel);
  auto jobManager = server::newJobManager(*srv, [sp](const base::Json& ev) { forwardJobEvent(*sp, ev); });
  jobManager->Start(ctx, 5);

  // The previous run's log is reported (with consent) and removed before this run's is started.
  srv->Inspirations = newInspirationLibrary(*srv);
  // The default folders are saved now, so that listing the library writes nothing; the default
  // article folder likewise is made now rather than by the first read of the vault.
  (void)srv->Inspirations->store().loadSavedInspirationFolders();
  (void)vault::ActiveVaultDir(server::vaultEnv(*srv));
  server::wireInspirationPublishing(*srv);
  srv->Skills = newSkillStore();
  (void)srv->Skills->EnsureBuiltin();
  srv->Obsidian = std::make_shared<obsidian::Manager>(appdir::ObsidianPlugins());
  // Four seconds after the server listens, the built-in skill is updated or checked.
  base::Go([sp, ctx] {
    while (sp->Addr().empty())
      if (!base::Sleep(ctx, std::chrono::milliseconds(200))) return;
    if (base::Sleep(ctx, std::chrono::seconds(4))) server::runSkillStartupTask(*sp, ctx);
  }, "skill-startup");

  base::Go(removeStaleTemps, "stale-temps");

  auto upd = newUpdater();
  wireUpdater(*srv, upd);
  base::Go([upd, ctx] { upd->AutoLoop(ctx, std::chrono::minutes(30)); }, "update-loop");

  std::string crashLog = (fs::path(appdir::Root()) / "crash-last.log").string();
  (void)tel->ReportPreviousCrash(crashLog);
  (void)platform::SetupCrashOutput(crashLog);
  // The loop sends the last batch itself (within 2 s) once ctx ends; the exit waits for it, so that
  // it never reads the settings while the process is tearing them down.
  auto telemetryLoop = std::make_shared<std::promise<void>>();
  std::shared_future<void> telemetryEnded = telemetryLoop->get_future().share();
  base::Go([tel, ctx, telemetryLoop] {
    tel->Start(ctx);
    telemetryLoop->set_value();
  }, "telemetry");

  std::weak_ptr<server::Server> weak = srv;
  auto shutdown = [weak, telemetryEnded] {
    auto s = weak.lock();
    if (!s) return;
    // Subsystems that must act at exit (applying a staged update, the last telemetry batch,
    // stopping sidecars) do so here, before the store closes.
    if (s->Updater) {
      auto [applied, err] = s->Updater->ApplyIfReady();
      if (err) {
        base::Logf("退出自动应用更新失败：{}", err->message());
        s->hooks.ReportError(server::ErrorReport{"updater_apply", "error", "backend", "", "", "", 0, err->message(), ""});
      } else if (applied) {
        base::Logf("已在退出时自动应用新版本，下次启动将生效");
      }
    }
    if (s->Telemetry && telemetryEnded.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
      auto [fctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
      s->Telemetry->Flush(fctx);
      cancel();
    }
    if (s->DSH) s->DSH->Stop();
    if (s->DB) (void)s->DB->Close();
  };
  return Backend{srv, shutdown};
}

}  // namespace velmora::cmd
