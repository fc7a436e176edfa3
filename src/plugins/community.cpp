/*
 * Turns plugin folders into Community records and manages the registry directory that holds them.
 * ReadCommunity follows a .link if there is one, parses package.json and hands it either to
 * readOwn or to ReadDSHCommunity; a failure can still give back what was filled so far. The
 * Registry methods build on that: List and Get add the install records, List also settles whether
 * a plugin is enabled, and InstallLocal creates an entry that points to a folder elsewhere.
 * Nothing is cached between calls: the state they share is the directory itself, so each call sees
 * the files as they are then.
 */
#include "plugins/community.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/error_words.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "netutil/url.h"
#include "plugins/dsh.h"
#include "plugins/install_records.h"
#include "plugins/runtime.h"
#include "plugins/trust.h"
#include "plugins/unpack.h"

namespace velmora::plugins {

namespace fs = std::filesystem;

// The unnamed pointer parameter selects the overload for the type and its value is not read. The
// table is a function static, built by the first call and shared by later ones.
const base::FieldTable<Page>& JsonTable(const Page*) {
  static const base::FieldTable<Page> t("plugins.Page", {
      base::Field("file", &Page::file),
      base::Field("title", &Page::title),
      base::Field("titles", &Page::titles).OmitEmpty(),
      base::Field("icon", &Page::icon).OmitEmpty(),
  });
  return t;
}
const base::FieldTable<Panel>& JsonTable(const Panel*) {
  static const base::FieldTable<Panel> t("plugins.Panel", {
      base::Field("slot", &Panel::slot), base::Field("file", &Panel::file), base::Field("title", &Panel::title)});
  return t;
}
const base::FieldTable<Action>& JsonTable(const Action*) {
  static const base::FieldTable<Action> t("plugins.Action", {
      base::Field("id", &Action::id), base::Field("menu", &Action::menu), base::Field("title", &Action::title)});
  return t;
}
const base::FieldTable<ProviderSpec>& JsonTable(const ProviderSpec*) {
  static const base::FieldTable<ProviderSpec> t("plugins.ProviderSpec", {
      base::Field("id", &ProviderSpec::id), base::Field("name", &ProviderSpec::name),
      base::Field("endpoint", &ProviderSpec::endpoint)});
  return t;
}
const base::FieldTable<DSHMeta>& JsonTable(const DSHMeta*) {
  static const base::FieldTable<DSHMeta> t("plugins.DSHMeta", {
      base::Field("packageName", &DSHMeta::packageName),
      base::Field("pluginId", &DSHMeta::pluginId).OmitEmpty(),
      base::Field("hostEntry", &DSHMeta::hostEntry).OmitEmpty(),
      base::Field("clientEntry", &DSHMeta::clientEntry).OmitEmpty(),
      base::Field("patchFile", &DSHMeta::patchFile).OmitEmpty(),
      base::Field("config", &DSHMeta::config).OmitEmpty(),
      base::Field("clientInject", &DSHMeta::clientInject).OmitEmpty(),
      base::Field("compat", &DSHMeta::compat),
      base::Field("compatReasons", &DSHMeta::compatReasons).OmitEmpty(),
      base::Field("linked", &DSHMeta::linked).OmitEmpty(),
      base::Field("targetDir", &DSHMeta::targetDir).OmitEmpty(),
  });
  return t;
}
// readOwn decodes the plugin's own manifest through this table, so a manifest can carry host-owned
// keys such as enabled, trustLevel or install; readOwn overwrites those after decoding. A
// host-owned field added here needs the same treatment there. dir and confirmed have no entry, so
// a manifest cannot set them.
const base::FieldTable<Community>& JsonTable(const Community*) {
  static const base::FieldTable<Community> t("plugins.Community", {
      base::Field("id", &Community::id),
      base::Field("kind", &Community::kind).OmitEmpty(),
      base::Field("trustLevel", &Community::trustLevel).OmitEmpty(),
      base::Field("name", &Community::name),
      base::Field("version", &Community::version),
      base::Field("description", &Community::description),
      base::Field("author", &Community::author),
      base::Field("homepage", &Community::homepage),
      base::Field("api", &Community::api),
      base::Field("permissions", &Community::permissions),
      base::Field("page", &Community::page).OmitEmpty(),
      base::Field("panels", &Community::panels).OmitEmpty(),
      base::Field("actions", &Community::actions).OmitEmpty(),
      base::Field("providers", &Community::providers).OmitEmpty(),
      base::Field("dsh", &Community::dsh).OmitEmpty(),
      base::Field("enabled", &Community::enabled),
      base::Field("needsConfirmation", &Community::needsConfirmation).OmitEmpty(),
      base::Field("source", &Community::source),
      base::Field("install", &Community::install).OmitEmpty(),
      base::Field("error", &Community::error).OmitEmpty(),
  });
  return t;
}

bool Community::Has(const std::string& permission) const {
  return std::find(permissions.begin(), permissions.end(), permission) != permissions.end();
}

// Pairs of permission name and the text shown for it. readOwn refuses a manifest that names a
// permission absent from this list, so a new permission has to be added here before a plugin can
// declare it.
const std::vector<std::pair<std::string, std::string>>& KnownPermissions() {
  static const std::vector<std::pair<std::string, std::string>> t = {
      {"resources:read", "读取画风、图型、主题色等资源"},
      {"galleries:read", "读取宿主全部画廊（画风、图型、主题色、影调、自建图库及发型/姿势等扩展画廊）与图片"},
      {"galleries:register", "向宿主注册新的扩展画廊供画册和其他插件调用"},
      {"models:text", "调用宿主配置的文字模型"},
      {"models:vision", "调用宿主配置的视觉理解模型"},
      {"models:image", "调用宿主配置的生图模型（受单次费用上限保护）"},
      {"skills:read", "读取宿主已安装的 Agent Skill 列表与指令内容"},
      {"works:read", "读取本地作品列表和图片"},
      {"recipes:read", "读取配方"},
      {"generate", "发起生图（会按所选模型计费）"},
      {"image:save", "把图片保存到本地作品"},
      {"clipboard", "复制文字或图片到剪贴板"},
      {"open:url", "在浏览器中打开网址"},
      {"provider", "注册新的生图接口"},
  };
  return t;
}

Json KnownPermissionsJSON() {
  // Going through a map makes the JSON an object keyed by permission name instead of an array of
  // pairs; the order of the list above is lost.
  std::map<std::string, std::string> m(KnownPermissions().begin(), KnownPermissions().end());
  return Json(m);
}

// Accepts 2 to 41 characters out of a-z, 0-9 and "-", with no "-" in front: "a-1" passes, "-a",
// "A1" and "a.b" do not. Registry joins ids to its directory, and without "/" or "." an id can
// name nothing but a direct child of it.
bool ValidPluginID(std::string_view id) {
  if (id.size() < 2 || id.size() > 41) return false;
  for (size_t i = 0; i < id.size(); i++) {
    char c = id[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '-' && i > 0);
    if (!ok) return false;
  }
  return true;
}

std::string EnabledKey(const std::string& id) { return "community:" + id; }

// Returns the folder that holds the plugin's files and whether it was reached through a link. A
// .link that is absent, unreadable or blank means the folder itself. A relative path in it is
// taken from the process's current directory.
std::pair<std::string, bool> ResolveLinkedDir(const std::string& folder) {
  auto text = base::ReadFileLimited(fs::path(folder) / ".link", 64 * 1024);
  if (!text) return {folder, false};
  std::string t(base::TrimSpace(*text));
  if (t.empty()) return {folder, false};
  std::error_code ec;
  fs::path abs = fs::absolute(t, ec);
  if (ec) return {t, true};
  return {base::Clean(abs).string(), true};
}

// True when rel names something that exists below dir. The test for ".." looks at the text, not at
// path parts, so a name like "a..b" is refused as well.
bool InsideDir(const std::string& dir, std::string_view rel) {
  if (rel.empty() || rel.find("..") != std::string_view::npos || IsBookkeepingPath(rel)) return false;
  auto joined = base::SafeJoin(dir, rel);
  if (!joined) return false;
  std::error_code ec;
  if (!fs::exists(*joined, ec)) return false;
  // The real path counts: a symlink inside the folder must not lead out of it.
  fs::path root = base::Resolve(dir);
  // Both sides are resolved: if dir itself is reached through a symlink, comparing its unresolved
  // path with the real one would refuse every file. The comparison is strict, so dir itself does
  // not count as inside.
  fs::path real = base::Resolve(*joined);
  return base::IsStrictlyWithin(root, real);
}

namespace {

base::Error readErr(std::string msg) { return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument); }

// A value of the wrong type in package.json, at the path under the key `under` ("velmora"):
// "package.json 中 name 应为文字".
base::Error pkgMismatch(const base::Error& err, std::string_view under = {}) {
  // A type mismatch gets a message that names the path; any other error falls through to the
  // general parse message.
  if (auto e = base::MismatchIn("package.json", err, under)) return std::move(*e);
  return readErr("package.json 无法解析：" + err.message());
}

// "@Acme/my_tool" becomes "acme-my-tool". Other characters stay as they are, so a name such as
// "my.tool" yields an id that ValidPluginID then refuses.
std::string deriveID(std::string name) {
  std::string s = base::AsciiLower(name);
  if (!s.empty() && s[0] == '@') s.erase(0, 1);
  for (char& c : s) {
    if (c == '/' || c == '_') c = '-';
  }
  return s;
}

std::string textOf(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Provider endpoints must be plain http on the loopback host with a port: the address is parsed
// rather than prefix-matched, so "http://127.0.0.1:80@evil.example/" is refused.
bool loopbackEndpoint(const std::string& endpoint) {
  if (endpoint.rfind("http://127.0.0.1:", 0) != 0 && endpoint.rfind("http://localhost:", 0) != 0) return false;
  auto u = netutil::ParseURL(endpoint);
  if (!u) return false;
  // "@" and the backslash are refused anywhere in the text, even in the path, because URL parsers
  // differ in how they treat them when they look for the end of the host.
  return u->scheme == "http" && u->user.empty() && !u->port.empty() && (u->host == "127.0.0.1" || u->host == "localhost") &&
         endpoint.find('@') == std::string::npos && endpoint.find('\\') == std::string::npos;
}

const char* const kSlots[] = {"work-detail", "create-footer", "home", "settings"};
const char* const kMenus[] = {"work", "style", "layout"};

// Taking the array by reference lets N be deduced, so the lists can grow without a separate count.
// The comparison is by text, since v is a std::string.
template <size_t N>
bool oneOf(const std::string& v, const char* const (&set)[N]) {
  for (const char* s : set) {
    if (v == s) return true;
  }
  return false;
}

// Fills c from the "velmora" object and the top-level fields of package.json. The order matters:
// decode, reset what the host owns, fill defaults, then check the final values. On an error c
// stays partly filled, which ReadCommunity uses for its partial result.
base::Status readOwn(const Json& pkg, const std::string& dir, Community& c) {
  // A missing or null section counts as an empty object; the id and name then come from the
  // package name.
  Json manifest = pkg.contains("velmora") ? pkg.at("velmora") : Json::object();
  if (manifest.is_null()) manifest = Json::object();
  if (!manifest.is_object()) return base::Fail(pkgMismatch(base::MismatchError("velmora", base::JsonKind::kObject, manifest)));
  // textOf turns a value of the wrong type into an empty string, so these fields are checked first
  // to report the mismatch. null is let through and reads as empty.
  for (const char* k : {"name", "version", "description", "homepage"}) {
    if (pkg.contains(k) && !pkg.at(k).is_string() && !pkg.at(k).is_null()) {
      return base::Fail(pkgMismatch(base::MismatchError(k, base::JsonKind::kText, pkg.at(k))));
    }
  }
  if (auto st = base::DecodeJSON(manifest, c); !st) return base::Fail(pkgMismatch(st.error(), "velmora"));
  // From here to dir, whatever the manifest claimed about its own state is replaced by the host's
  // values.
  c.enabled = false;
  c.dsh.reset();
  c.error.clear();
  c.source.clear();
  c.install = nullptr;
  c.kind = "velmora";
  c.trustLevel = "L1";
  c.dir = dir;
  std::string pkgName = textOf(pkg, "name");
  if (c.id.empty()) c.id = deriveID(pkgName);
  if (!ValidPluginID(c.id)) return base::Fail(readErr(fmt::format("插件 id \"{}\" 无效", c.id)));
  // name and description fall back to package.json when the manifest leaves them empty, whereas
  // version and homepage are taken from package.json in any case, even when empty there.
  if (c.name.empty()) c.name = pkgName;
  if (c.description.empty()) c.description = textOf(pkg, "description");
  c.version = textOf(pkg, "version");
  c.homepage = textOf(pkg, "homepage");
  // npm allows the author as text or as an object with a name. Any other type leaves the
  // manifest's value in place.
  if (auto a = pkg.find("author"); a != pkg.end()) {
    if (a->is_string()) c.author = a->get<std::string>();
    else if (a->is_object()) c.author = textOf(*a, "name");
  }
  if (c.api.empty()) c.api = "^1";
  if (!APICompatible(c.api)) {
    return base::Fail(readErr("需要宿主 API " + c.api));
  }
  for (const auto& p : c.permissions) {
    bool known = false;
    for (const auto& kp : KnownPermissions()) known = known || kp.first == p;
    if (!known) return base::Fail(readErr("未知权限 " + p));
  }
  // InsideDir also requires the file to exist, so a page that is missing from the folder is
  // refused with this same message.
  if (c.page && !InsideDir(dir, c.page->file)) return base::Fail(readErr("页面文件必须在插件目录内"));
  if (c.panels.size() > 8) return base::Fail(readErr("面板最多 8 个"));
  for (const auto& p : c.panels) {
    if (!oneOf(p.slot, kSlots) || !InsideDir(dir, p.file)) return base::Fail(readErr("面板 " + p.slot + " 无效"));
  }
  if (c.actions.size() > 8) return base::Fail(readErr("菜单项最多 8 个"));
  for (const auto& a : c.actions) {
    // Action ids follow the plugin id rule, so a one-letter id is refused.
    if (!oneOf(a.menu, kMenus) || !ValidPluginID(a.id)) return base::Fail(readErr("菜单项 " + a.id + " 无效"));
  }
  if (!c.actions.empty() && !c.page) return base::Fail(readErr("菜单项需要插件有页面"));
  for (const auto& p : c.providers) {
    if (!loopbackEndpoint(p.endpoint)) return base::Fail(readErr("生图接口插件只能指向本机地址"));
  }
  if (!c.providers.empty() && !c.Has("provider")) return base::Fail(readErr("注册生图接口需要声明 provider 权限"));
  return base::Ok();
}

}  // namespace

base::Result<Community> ReadCommunity(const std::string& folder, Community* partial) {
  Community c;
  // c is captured by reference, so partial receives what was filled up to the moment of failure.
  // dir is set before package.json is read and is therefore present even when that file is
  // missing.
  auto fail = [&](base::Error e) -> base::Result<Community> {
    if (partial) *partial = c;
    return base::Fail(std::move(e));
  };
  auto [dir, linked] = ResolveLinkedDir(folder);
  c.dir = dir;
  auto text = base::ReadFileLimited(fs::path(dir) / "package.json", 8 << 20);
  if (!text) return fail(readErr("缺少 package.json"));
  auto pkg = base::ParseJSON(*text);
  if (!pkg) return fail(base::Error::Prefix("package.json 无法解析：", pkg.error()).WithKind(base::ErrorKind::kInvalidArgument));
  if (!pkg->is_object()) return fail(pkgMismatch(base::MismatchError("", base::JsonKind::kObject, *pkg)));
  // The "velmora" section wins when both are there, and a package with neither goes to readOwn.
  if (!pkg->contains("velmora") && pkg->contains("dsh")) {
    auto d = ReadDSHCommunity(dir, linked, *pkg, &c);
    if (!d) return fail(d.error());
    return d;
  }
  if (auto st = readOwn(*pkg, dir, c); !st) return fail(st.error());
  return c;
}

// folder is the entry in the registry, not c.dir: for a linked plugin the records lie beside
// .link, while c.dir points to the target.
void Registry::fillRecords(const std::string& folder, Community& c) const {
  auto src = base::ReadFileLimited(fs::path(folder) / ".source", 64 * 1024);
  c.source = src ? *src : "";
  c.install = nullptr;
  // The install record as written by the installers, else derived from .source.
  if (auto rec = ReadInstallMeta(folder)) c.install = base::EncodeJSON(*rec);
}

std::vector<Community> Registry::List(const std::map<std::string, bool>& enabled) const {
  std::vector<Community> out;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec), end;
  // A registry directory that does not exist yet gives an empty list, not an error.
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code e2;
    if (!it->is_directory(e2)) continue;
    Community partial;
    auto r = ReadCommunity(it->path().string(), &partial);
    Community c;
    if (!r) {
      // A plugin that cannot be read is still listed, with its error. The folder name replaces the
      // id, which may be empty or the very thing that was refused.
      c = partial;
      c.id = name;
      c.error = r.error().message();
      c.enabled = false;
    } else {
      c = *r;
      // A plugin without a stored switch counts as disabled.
      auto f = enabled.find(EnabledKey(c.id));
      c.enabled = f != enabled.end() && f->second;
      if (c.dsh && c.dsh->compat == "unsupported") c.enabled = false;
      // A "dsh" plugin also needs trust that still holds. With the switch on and no such trust,
      // the result is enabled false and needsConfirmation true; with the switch off, trust is not
      // looked up at all.
      if (c.enabled && c.kind == "dsh") {
        c.confirmed = TrustHolds(it->path().string());
        c.enabled = c.confirmed;
        c.needsConfirmation = !c.confirmed;
      }
    }
    fillRecords(it->path().string(), c);
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(), [](const Community& a, const Community& b) { return a.id < b.id; });
  return out;
}

// Takes no switches and does not look at trust, so enabled is not settled here as it is in List.
// An unreadable plugin is an error instead of a partial record.
base::Result<Community> Registry::Get(const std::string& id) const {
  if (!ValidPluginID(id)) return base::Fail(readErr("插件 id 无效"));
  std::string folder = (fs::path(dir_) / id).string();
  auto r = ReadCommunity(folder);
  if (!r) return r;
  fillRecords(folder, *r);
  return r;
}

base::Status Registry::Remove(const std::string& id) const {
  // This check keeps remove_all on a child of dir_: an empty id would name dir_ itself and ".."
  // its parent. Removing a plugin that is not there succeeds.
  if (!ValidPluginID(id)) return base::Fail(readErr("插件 id 无效"));
  std::error_code ec;
  // remove_all does not follow symlinks, so the target of a .link (or any link inside) stays.
  fs::remove_all(fs::path(dir_) / id, ec);
  if (ec) return base::Fail(base::Error(ec.message(), base::ErrorKind::kIO));
  return base::Ok();
}

// Links a folder instead of copying it, so later edits there show on the next read. The path and
// the plugin are checked before the registry is touched, so a refused folder leaves an earlier
// install as it was.
base::Result<Community> Registry::InstallLocal(
    std::string_view text, const std::function<void(const std::string&, const std::string&)>& recordInstall) const {
  std::string t(base::TrimSpace(text));
  // Accepts the form stored as the source and quoted paths: link:"/opt/my plugin" becomes /opt/my
  // plugin.
  if (t.rfind("link:", 0) == 0) t.erase(0, 5);
  t = std::string(base::Trim(base::TrimSpace(t), "\"'"));
  if (t.empty()) return base::Fail(readErr("请填写本地插件目录路径"));
  std::error_code ec;
  fs::path abs = fs::absolute(t, ec);
  if (ec) return base::Fail(readErr("无效目录路径：" + ec.message()));
  fs::path folder = base::Resolve(abs);
  if (!fs::is_directory(folder, ec)) return base::Fail(readErr("插件目录不存在：" + folder.string()));
  // The entry is deleted further down before .link is written. A folder inside the registry could
  // be that very entry, and its files would be lost and the link left pointing to itself.
  if (base::IsWithinOrEqual(base::Resolve(dir_), folder)) return base::Fail(readErr("不能链接插件目录内的文件夹：" + folder.string()));
  auto c = ReadCommunity(folder.string());
  if (!c) return c;
  if (c->dsh) {
    c->dsh->linked = true;
    c->dsh->targetDir = folder.string();
  }
  // The entry is named by id, so an install with the same id, copied or linked, is replaced along
  // with the records in its folder.
  fs::path entry = fs::path(dir_) / c->id;
  if (!base::MkdirAll(dir_)) return base::Fail(base::Error("无法创建插件目录", base::ErrorKind::kIO));
  fs::remove_all(entry, ec);
  if (!base::MkdirAll(entry)) return base::Fail(base::Error("无法创建插件目录", base::ErrorKind::kIO));
  if (auto st = base::WriteFile(entry / ".link", folder.string()); !st) {
    // An entry without .link would be read as a plugin folder of its own and listed as lacking
    // package.json.
    fs::remove_all(entry, ec);
    return base::Fail(st.error());
  }
  std::string source = "link:" + folder.string();
  // Runs before fillRecords so that a record written by the callback is picked up. source is set
  // again afterwards, which keeps it right when no callback was given.
  if (recordInstall) recordInstall(entry.string(), source);
  fillRecords(entry.string(), *c);
  c->source = source;
  c->dir = folder.string();
  return c;
}

bool Registry::Trusted(const std::string& id) const {
  return ValidPluginID(id) && TrustHolds((fs::path(dir_) / id).string());
}

base::Status Registry::RecordTrust(const std::string& id) const {
  if (!ValidPluginID(id)) return base::Fail(readErr("插件 id 无效"));
  fs::path folder = fs::path(dir_) / id;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return base::Fail(base::Error("插件未安装：" + id, base::ErrorKind::kNotFound));
  // The qualifier is needed: a plain RecordTrust would find this member function and not the free
  // one.
  return plugins::RecordTrust(folder.string());
}

// Returns the real path of a plugin's file. A refused path and a missing file both give nullopt,
// so the caller cannot tell them apart.
std::optional<std::string> Registry::FilePath(const std::string& id, std::string_view rel) const {
  if (!ValidPluginID(id) || rel.find("..") != std::string_view::npos || IsBookkeepingPath(rel)) return std::nullopt;
  // For a linked plugin the target folder becomes the root that the file has to lie under.
  auto [dir, linked] = ResolveLinkedDir((fs::path(dir_) / id).string());
  (void)linked;
  auto joined = base::SafeJoin(dir, rel);
  if (!joined) return std::nullopt;
  fs::path root = base::Resolve(dir);
  fs::path real = base::Resolve(*joined);
  if (!base::IsStrictlyWithin(root, real)) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  return real.string();
}

// Expects records from List, where enabled has been settled. Each provider becomes one entry with
// a single model named after it: provider "p1" of plugin "demo" gets the id "plugin_demo_p1", so
// equal provider ids in different plugins stay apart.
Json CommunityProviders(const std::vector<Community>& list) {
  Json out = Json::array();
  for (const auto& c : list) {
    if (!c.enabled || !c.error.empty() || !c.Has("provider")) continue;
    for (const auto& p : c.providers) {
      out.push_back(Json{{"id", "plugin_" + c.id + "_" + p.id},
                         {"name", p.name + "（插件）"},
                         {"kind", "openai"},
                         {"purpose", "image"},
                         {"baseUrl", p.endpoint},
                         {"models", Json::array({Json{{"id", p.id}, {"label", p.name}}})},
                         {"enabled", true}});
    }
  }
  return out;
}

}  // namespace velmora::plugins
