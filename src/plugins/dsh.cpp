/*
 * Turns an npm package folder into a Community record, and lists the DSH packages a desktop
 * profile depends on. ReadDSHCommunity drives the reading: it decodes package.json through the
 * field tables, derives the id from the npm name, picks the host and client entries, takes the
 * plugin id and configuration from the patch file, and hands the collected DSHMeta to
 * AnalyzeDSHCompat. The verdict comes from searching the entry files' text for markers; no package
 * code is run. DiscoverDSHProfile starts from the profile's dependencies, reads the candidate
 * folders through ReadCommunity and keeps the DSH ones.
 */
#include "plugins/dsh.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/error_words.h"
#include "base/files.h"
#include "base/strings.h"

namespace velmora::plugins {

namespace fs = std::filesystem;

// The unnamed parameter only picks the overload by its type. The table is a function static, built
// on the first call, so the returned reference stays valid. The quoted names are the JSON keys,
// and renaming one changes the format.
const base::FieldTable<DSHDiscoveryItem>& JsonTable(const DSHDiscoveryItem*) {
  static const base::FieldTable<DSHDiscoveryItem> t("plugins.DSHDiscoveryItem", {
      base::Field("id", &DSHDiscoveryItem::id),
      base::Field("packageName", &DSHDiscoveryItem::packageName),
      base::Field("name", &DSHDiscoveryItem::name),
      base::Field("version", &DSHDiscoveryItem::version),
      base::Field("description", &DSHDiscoveryItem::description).OmitEmpty(),
      base::Field("dir", &DSHDiscoveryItem::dir),
      base::Field("compat", &DSHDiscoveryItem::compat),
      base::Field("compatReasons", &DSHDiscoveryItem::compatReasons).OmitEmpty(),
      base::Field("installed", &DSHDiscoveryItem::installed),
  });
  return t;
}

namespace {

// Removes one "./" after trimming, so "./dist/a.js" and "dist/a.js" give the same relative path.
std::string stripDotSlash(std::string_view s) {
  std::string t(base::TrimSpace(s));
  if (t.rfind("./", 0) == 0) t.erase(0, 2);
  return t;
}

// The typed shape of the keys a DSH package.json is read for.
struct DSHBundle {
  std::string patch;
};
struct DSHClient {
  std::string platform;
  std::vector<std::string> inject;
};
struct DSHSection {
  DSHBundle bundle;
  DSHClient client;
};
struct DSHPackage {
  std::string name, version, description, homepage, main;
  // Kept as raw Json because npm allows both a text and an object with a "name"; ReadDSHCommunity
  // tells them apart.
  Json author;
  std::map<std::string, Json> exports;
  DSHSection dsh;
};
const base::FieldTable<DSHBundle>& JsonTable(const DSHBundle*) {
  static const base::FieldTable<DSHBundle> t("plugins.dshBundle", {base::Field("patch", &DSHBundle::patch)});
  return t;
}
const base::FieldTable<DSHClient>& JsonTable(const DSHClient*) {
  static const base::FieldTable<DSHClient> t("plugins.dshClient", {
      base::Field("platform", &DSHClient::platform), base::Field("inject", &DSHClient::inject)});
  return t;
}
const base::FieldTable<DSHSection>& JsonTable(const DSHSection*) {
  static const base::FieldTable<DSHSection> t("plugins.dshSection", {
      base::Field("bundle", &DSHSection::bundle), base::Field("client", &DSHSection::client)});
  return t;
}
const base::FieldTable<DSHPackage>& JsonTable(const DSHPackage*) {
  static const base::FieldTable<DSHPackage> t("plugins.dshPackage", {
      base::Field("name", &DSHPackage::name),
      base::Field("version", &DSHPackage::version),
      base::Field("description", &DSHPackage::description),
      base::Field("homepage", &DSHPackage::homepage),
      base::Field("main", &DSHPackage::main),
      base::Field("author", &DSHPackage::author),
      base::Field("exports", &DSHPackage::exports),
      base::Field("dsh", &DSHPackage::dsh),
  });
  return t;
}

// Display labels of well-known DSH packages, used when the patch file names a plugin id.
const std::map<std::string, std::string>& knownLabels() {
  // Keyed by the full npm name, scope included. A package not listed here shows its patch file's
  // plugin id instead.
  static const std::map<std::string, std::string> t = {
      {"@dsh-community/image-studio", "图像工作室"}, {"@dsh-community/prompt-book", "提示词手册"},
      {"@dsh-community/gallery-kit", "画廊工具"},    {"@dsh-community/batch-render", "批量生图"},
      {"@dsh-community/asset-shelf", "素材架"},      {"@dsh-community/style-mixer", "画风混合"},
      {"@dsh-community/caption-lab", "配文实验室"},
  };
  return t;
}

// The entry file's text; a large file is read as its first and last 512 KiB.
std::string entryText(const std::string& dir, const std::string& rel) {
  // A missing entry, or one whose real path leaves dir, gives empty text, so the compatibility
  // check finds no markers in it.
  if (rel.empty() || !InsideDir(dir, rel)) return {};
  auto p = base::SafeJoin(dir, rel);
  if (!p) return {};
  std::ifstream in(*p, std::ios::binary);
  if (!in) return {};
  std::error_code ec;
  auto size = fs::file_size(*p, ec);
  if (ec) return {};
  constexpr uintmax_t kBig = 1 << 20, kHalf = 512 * 1024;
  if (size <= kBig) {
    std::string s(size, '\0');
    in.read(s.data(), static_cast<std::streamsize>(size));
    // Keeps only the bytes really read, in case the file shrank after its size was taken.
    s.resize(static_cast<size_t>(in.gcount()));
    return s;
  }
  // Only files above 1 MiB get here, so the two halves cannot overlap: at 1 MiB + 1 byte, the tail
  // starts at 524289 and one byte is skipped. Markers in the middle of a large file are not seen.
  std::string head(kHalf, '\0'), tail(kHalf, '\0');
  in.read(head.data(), kHalf);
  in.seekg(static_cast<std::streamoff>(size - kHalf));
  in.read(tail.data(), kHalf);
  // The line break keeps the end of the head and the start of the tail from forming a marker that
  // the file does not contain.
  return head + "\n" + tail;
}

bool contains(const std::string& s, std::string_view x) { return s.find(x) != std::string::npos; }
// Matches name only as a complete literal in either quote style: 'remote' matches "remote", but
// 'remote.session' does not.
bool quoted(const std::string& s, std::string_view name) {
  return contains(s, "\"" + std::string(name) + "\"") || contains(s, "'" + std::string(name) + "'");
}

}  // namespace

std::string ResolvePackageExport(const Json& exports, const std::string& key) {
  if (!exports.is_object()) return {};
  auto it = exports.find(key);
  if (it == exports.end()) return {};
  if (it->is_string()) return stripDotSlash(it->get<std::string>());
  if (it->is_object()) {
    // The order is the preference. A condition holding an object or an empty text is passed over,
    // so {"import": {}, "default": "./a.js"} gives "a.js".
    for (const char* cond : {"import", "default", "browser", "node"}) {
      auto c = it->find(cond);
      if (c != it->end() && c->is_string() && !c->get<std::string>().empty()) return stripDotSlash(c->get<std::string>());
    }
  }
  return {};
}

// Characters other than letters, digits and the three mapped separators are dropped, so "My Tool!"
// becomes "mytool". Different names can share an id: "@a/b" and "a-b" both give "a-b". The result
// may be empty or a single character, so callers must still check it with ValidPluginID.
std::string SanitizePluginID(std::string_view name) {
  std::string s(base::TrimSpace(base::AsciiLower(name)));
  if (!s.empty() && s[0] == '@') s.erase(0, 1);
  std::string out;
  for (char c : s) {
    if (c == '/' || c == '_' || c == '.') c = '-';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out += c;
  }
  std::string t(base::Trim(out, "-"));
  if (t.size() > 40) {
    // The cut can land just after a dash, so trailing dashes are removed again.
    t.resize(40);
    while (!t.empty() && t.back() == '-') t.pop_back();
  }
  return t;
}

std::string UnquoteYAML(std::string_view text) {
  std::string t(base::TrimSpace(text));
  // The length check keeps a lone quote character from counting as both the opening and the
  // closing one.
  if (t.size() >= 2 && (t[0] == '"' || t[0] == '\'') && t.back() == t[0]) return t.substr(1, t.size() - 2);
  return t;
}

// Tries the types from narrow to wide and falls back to text. Quotes are checked before numbers,
// so '12' in quotes stays text while a bare 12 becomes an integer. An empty value gives an empty
// text, not null.
Json ParseYAMLScalar(std::string_view text) {
  std::string t(text);
  if (auto c = t.find(" #"); c != std::string::npos) t.resize(c);
  t = std::string(base::TrimSpace(t));
  if (t == "true") return true;
  if (t == "false") return false;
  if (t == "null" || t == "~") return nullptr;
  if (t.size() >= 2 && (t[0] == '"' || t[0] == '\'') && t.back() == t[0]) return t.substr(1, t.size() - 2);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole text must be consumed: "1.5" stops at the dot and goes on to the floating-point
  // attempt, as does an integer beyond 64 bits, such as 9223372036854775808.
  if (!t.empty() && ec == std::errc() && p == t.data() + t.size()) return n;
  if (!t.empty()) {
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    bool plain = t.find_first_of("xXpP") == std::string::npos;  // Go's ParseFloat has no hex here
    // Text such as "inf", "nan" or "1e999" is not finite and so stays text; JSON has no number for
    // these.
    if (end == t.c_str() + t.size() && plain && std::isfinite(d)) return d;
  }
  return t;
}

// Walks the lines with one piece of state: whether it is inside the config block, and at which
// indent that block began. With "config:" at indent 2, followed by "size: 3" and "inner:" at 4 and
// "a: true" at 6, the result is {"size": 3, "inner": "", "a": true}. Nesting is lost, and a
// repeated key keeps its last value.
std::pair<std::string, Json> ParsePatchYAML(std::string_view text) {
  std::string src;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    src += text[i];
  }
  std::string id;
  Json config = Json::object();
  int cfgIndent = -1;
  bool inCfg = false;
  for (const auto& line : base::Split(src, "\n")) {
    std::string trimmed(base::TrimSpace(line));
    if (trimmed.empty() || trimmed[0] == '#') continue;
    int indent = 0;
    while (indent < static_cast<int>(line.size()) && (line[indent] == ' ' || line[indent] == '\t')) indent++;
    if (inCfg && indent > cfgIndent) {
      size_t colon = trimmed.find(':');
      if (colon != std::string::npos && colon > 0) {
        std::string key(base::TrimSpace(trimmed.substr(0, colon)));
        if (!key.empty()) config[key] = ParseYAMLScalar(trimmed.substr(colon + 1));
        continue;
      }
    } else if (inCfg) {
      // A line at or left of the indent of "config:" ends the block but is still examined below,
      // so an "id:" there is not missed.
      inCfg = false;
    }
    std::string t = trimmed;
    if (t.rfind("- ", 0) == 0) t = std::string(base::TrimSpace(t.substr(2)));
    // The first non-empty id wins; later ones are ignored.
    if (t.rfind("id:", 0) == 0 && id.empty()) {
      id = UnquoteYAML(t.substr(3));
    } else if (t == "config:") {
      // The indent is taken from the raw line, before any "- " was removed, so it compares
      // directly with the lines that follow.
      cfgIndent = indent;
      inCfg = true;
    }
  }
  return {id, config.empty() ? Json(nullptr) : config};
}

// Hard reasons make the package unsupported, soft ones only partial, and hard ones are listed
// first. The injected names count even when there is no client entry.
std::pair<std::string, std::vector<std::string>> AnalyzeDSHCompat(const std::string& dir, const DSHMeta& meta) {
  std::string host = entryText(dir, meta.hostEntry);
  std::string client = entryText(dir, meta.clientEntry);
  std::vector<std::string> hard, soft;
  for (const auto& item : meta.clientInject) {
    if (contains(item, "ui-conversation") || contains(item, "ui-chat")) hard.push_back("依赖完整 DSH 会话界面 (" + item + ")");
  }
  if (contains(client, "ui-conversation") || contains(client, "useSession(")) hard.push_back("前端依赖 DSH 对话会话上下文 (useSession)");
  std::vector<std::string> found;
  for (const char* n : {"sessionController", "workspaceController", "typertGateway"}) {
    if (quoted(host, n)) found.push_back(n);
  }
  // All controllers found share one reason, with their names joined by " / ".
  if (!found.empty()) hard.push_back("依赖完整 DSH 会话/工作区运行时 (" + base::Join(found, " / ") + ")，需在完整 DSH 中运行");
  if (contains(host, "remote.session") || quoted(host, "remote")) soft.push_back("包含 remote.session Agent 触发能力（在Velmora中将自动降级）");
  if (contains(host, "get('tools')") || contains(host, "get(\"tools\")") || contains(host, "tools/pre-execute")) {
    soft.push_back("可选调用 DSH 工具注册表（核心面板不受影响）");
  }
  if (contains(host, "get('agents')") || contains(host, "get(\"agents\")")) soft.push_back("包含 DSH Agent 编排接口（将自动降级）");
  std::vector<std::string> reasons = hard;
  reasons.insert(reasons.end(), soft.begin(), soft.end());
  // Without any entry there is nothing to load, so the verdict is unsupported even when no marker
  // was found.
  if (meta.hostEntry.empty() && meta.clientEntry.empty()) {
    reasons.push_back("未发现可加载的 host 或 client 入口文件");
    return {"unsupported", reasons};
  }
  if (!hard.empty()) return {"unsupported", reasons};
  if (!soft.empty()) return {"partial", reasons};
  return {"full", {}};
}

// The failing checks all come before the record is filled, so after a failure partial holds only
// dir. It is left untouched on success.
base::Result<Community> ReadDSHCommunity(const std::string& dir, bool linked, const Json& pkg, Community* partial) {
  Community c;
  c.dir = dir;
  auto failWith = [&](base::Error e) -> base::Result<Community> {
    if (partial) *partial = c;
    return base::Fail(std::move(e));
  };
  auto fail = [&](std::string msg) { return failWith(base::Error(std::move(msg), base::ErrorKind::kInvalidArgument)); };
  DSHPackage p;
  if (auto st = base::DecodeJSON(pkg, p); !st) {
    auto words = base::MismatchIn("package.json", st.error());
    return failWith(words ? std::move(*words) : st.error());
  }
  std::string id = SanitizePluginID(p.name);
  if (!ValidPluginID(id)) return fail(fmt::format("DSH 插件名称 \"{}\" 无法映射为有效 id", p.name));
  Json exports = Json::object();
  for (const auto& [k, v] : p.exports) exports[k] = v;
  std::string hostEntry = ResolvePackageExport(exports, ".");
  if (hostEntry.empty() && !p.main.empty()) hostEntry = stripDotSlash(p.main);
  // A host entry that is named but missing fails the read, while a missing client entry is merely
  // cleared below and the plugin gets no page.
  if (!hostEntry.empty() && !InsideDir(dir, hostEntry)) return fail("DSH 插件入口文件不存在：" + hostEntry);
  std::string clientEntry = ResolvePackageExport(exports, "./client");
  if (!clientEntry.empty() && !InsideDir(dir, clientEntry)) clientEntry.clear();
  DSHMeta m;
  m.packageName = p.name;
  m.hostEntry = hostEntry;
  m.clientEntry = clientEntry;
  m.linked = linked;
  m.targetDir = dir;
  m.clientInject = p.dsh.client.inject;
  m.config = nullptr;
  std::string patch = stripDotSlash(p.dsh.bundle.patch);
  if (!patch.empty()) {
    // Recorded even when the file cannot be read; pluginId then stays empty and config null.
    m.patchFile = patch;
    if (InsideDir(dir, patch)) {
      if (auto path = base::SafeJoin(dir, patch)) {
        if (auto text = base::ReadFileLimited(*path, 4 << 20)) {
          auto [pid, cfg] = ParsePatchYAML(*text);
          m.pluginId = pid;
          m.config = cfg;
        }
      }
    }
  }
  // Must follow the assignments of the entries and clientInject, which the analysis reads from m.
  std::tie(m.compat, m.compatReasons) = AnalyzeDSHCompat(dir, m);
  std::string name = p.name;
  // The known label applies only when the patch file named a plugin id; otherwise the npm name is
  // displayed.
  if (!m.pluginId.empty()) {
    auto k = knownLabels().find(p.name);
    name = k != knownLabels().end() ? k->second : m.pluginId;
  }
  c.id = id;
  c.kind = "dsh";
  c.trustLevel = "L2";
  c.name = name;
  c.version = p.version;
  c.description = p.description;
  c.homepage = p.homepage;
  if (p.author.is_string()) c.author = p.author.get<std::string>();
  else if (p.author.is_object() && p.author.contains("name") && p.author["name"].is_string()) c.author = p.author["name"].get<std::string>();
  c.api = "^1";
  if (!clientEntry.empty()) c.page = Page{clientEntry, name, {}, {}};
  c.dsh = std::move(m);
  return c;
}

// Finding nothing is no error: a missing home, profile or dependencies object gives an empty list.
std::vector<DSHDiscoveryItem> DiscoverDSHProfile(const std::vector<Community>& installed) {
  std::vector<DSHDiscoveryItem> out;
  // A DSH_HOME of only blanks counts as unset.
  std::string home(base::TrimSpace(std::getenv("DSH_HOME") ? std::getenv("DSH_HOME") : ""));
  if (home.empty()) {
    std::string h = base::HomeDir();
    if (h.empty()) return out;
    home = (fs::path(h) / ".dsh").string();
  }
  fs::path profile = fs::path(home) / "profiles" / "desktop";
  auto text = base::ReadFileLimited(profile / "package.json", 4 << 20);
  if (!text) return out;
  auto pkg = base::ParseJSON(*text);
  if (!pkg || !pkg->is_object() || !pkg->contains("dependencies") || !(*pkg)["dependencies"].is_object()) return out;
  std::set<std::string> have;
  for (const auto& c : installed) {
    // Both ids and npm names are collected, and a match on either marks a found package as
    // installed.
    have.insert(c.id);
    if (c.dsh) have.insert(c.dsh->packageName);
  }
  for (const auto& [name, v] : (*pkg)["dependencies"].items()) {
    if (!v.is_string() || name.rfind("@deepseek-ai/", 0) == 0) continue;
    std::string val = v.get<std::string>();
    fs::path folder;
    if (val.rfind("link:", 0) == 0) {
      fs::path rest = val.substr(5);
      // A relative link starts at the profile folder: "link:../../x" leads to x directly under the
      // DSH home.
      folder = rest.is_absolute() ? rest : profile / rest;
    } else {
      folder = profile / "node_modules" / name;
    }
    folder = base::Resolve(folder);
    auto c = ReadCommunity(folder.string());
    // Folders that cannot be read, and plugins in the workbench's own format, are skipped without
    // a message.
    if (!c || c->kind != "dsh" || !c->dsh) continue;
    DSHDiscoveryItem it;
    it.id = c->id;
    it.packageName = c->dsh->packageName;
    it.name = c->name;
    it.version = c->version;
    it.description = c->description;
    it.dir = folder.string();
    it.compat = c->dsh->compat;
    it.compatReasons = c->dsh->compatReasons;
    it.installed = have.count(it.id) || have.count(it.packageName);
    out.push_back(std::move(it));
  }
  // Sorted by the name in each package's own package.json, which can differ from the dependency
  // key.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.packageName < b.packageName; });
  return out;
}

}  // namespace velmora::plugins
