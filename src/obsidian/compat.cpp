/*
 * Judges from the text of main.js how well a plugin will run. AnalyzeCompat reads the start of the
 * file and hands it to AnalyzeCompatText, which gathers the names in require calls, sorts them
 * into kinds of need and looks for two marker texts. Each need sets a flag, usually with a reason
 * for the user, and the flags decide the level at the end.
 */
#include "obsidian/compat.h"

#include <fstream>
#include <set>

#include "base/strings.h"

namespace velmora::obsidian {

namespace {

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

// Modules that have no effect on the verdict, though they still appear in requires_. std::less<>
// allows lookup by string_view without building a string.
const std::set<std::string, std::less<>>& ignoredModules() {
  static const std::set<std::string, std::less<>> s = {
      "obsidian", "path", "buffer", "url", "crypto", "os", "process", "events", "util", "querystring",
      "string_decoder", "stream", "punycode", "zlib", "timers", "assert", "moment", "lucide"};
  return s;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The quoted argument of every `require("x")` / `require('x')` call: either quote on either
// side, no quote or line break inside, blanks allowed around it. A scanner rather than a regular
// expression: main.js files are megabytes of minified code.
std::vector<std::string> requireCalls(std::string_view t) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The search resumes right after "require(", whatever follows, so a rejected call can't hide
  // another one nested in its argument.
  while ((pos = t.find("require(", pos)) != std::string_view::npos) {
    size_t i = pos + 8;
    pos = i;
    while (i < t.size() && space(t[i])) ++i;
    if (i >= t.size() || (t[i] != '"' && t[i] != '\'')) continue;
    size_t start = ++i;
    while (i < t.size() && t[i] != '"' && t[i] != '\'' && t[i] != '\r' && t[i] != '\n') ++i;
    // Rejects an empty name and one cut off by a line break or the end of the text.
    if (i >= t.size() || i == start || (t[i] != '"' && t[i] != '\'')) continue;
    std::string name(t.substr(start, i - start));
    ++i;
    while (i < t.size() && space(t[i])) ++i;
    // The closing parenthesis must follow, so a computed name such as require("a" + b) isn't
    // listed.
    if (i < t.size() && t[i] == ')') out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

base::Json ToJson(const CompatReport& r) {
  base::Json j = base::Json::object();
  j["level"] = r.level;
  if (!r.reasons.empty()) j["reasons"] = r.reasons;
  if (r.needsDesktop) j["needsDesktop"] = true;
  if (r.hasCM6) j["hasCM6"] = true;
  if (!r.requires_.empty()) j["requires"] = r.requires_;
  return j;
}

CompatReport AnalyzeCompatText(std::string_view all, const Manifest& m) {
  // A require call beyond the limit, or cut by it, isn't seen.
  std::string text(all.substr(0, std::min(all.size(), kCompatReadBytes)));
  CompatReport r;
  std::set<std::string> found;
  for (std::string name : requireCalls(text)) {
    name = std::string(base::TrimSpace(name));
    // Names starting with "." or "/" are file paths, not modules.
    if (name.empty() || name[0] == '.' || name[0] == '/') continue;
    found.insert(name);
  }
  // The set makes the list sorted and free of duplicates, so the reasons below come in a stable
  // order.
  r.requires_.assign(found.begin(), found.end());
  bool fsNeed = false, cliNeed = false, electron = false, cm6 = false, native = false, partial = false;
  for (const auto& raw : r.requires_) {
    std::string_view mod = raw;
    // "node:fs" is judged as "fs", while requires_ keeps the name as written.
    if (starts(mod, "node:")) mod.remove_prefix(5);
    if (ignoredModules().count(mod)) continue;
    if (mod == "fs" || mod == "fs/promises") fsNeed = true;
    else if (mod == "child_process") cliNeed = true;
    else if (mod == "electron" || starts(mod, "@electron/")) electron = true;
    else if (starts(mod, "@codemirror/") || starts(mod, "@lezer/") || mod == "codemirror") cm6 = true;
    else if (ends(mod, ".node")) native = true;
    else if (mod == "http" || mod == "https" || mod == "net" || mod == "tls") {
      r.reasons.push_back("直接引用 Node 网络模块 (" + raw + ")，非 requestUrl 请求可能受限");
      partial = true;
    }
  }
  if (native) r.reasons.push_back("依赖原生二进制扩展 (.node)，无法在 WebView 兼容层中加载");
  // Both needs share one reason, as the same permission covers them.
  if (fsNeed || cliNeed) {
    std::vector<std::string> parts;
    if (fsNeed) parts.push_back("本地文件系统 (fs)");
    if (cliNeed) parts.push_back("本地命令行工具 (child_process)");
    r.reasons.push_back("需要桌面本地权限：" + base::Join(parts, "、") + "（在插件卡片开启「信任本地权限」即可运行）");
    r.needsDesktop = true;
    partial = true;
  }
  if (electron) {
    r.reasons.push_back("引用 Electron API（剪贴板/外部打开等常用能力将自动桥接，部分原生窗体 API 不可用）");
    partial = true;
  }
  // Editor extensions are only reported; they don't lower the level.
  r.hasCM6 = cm6 || text.find("registerEditorExtension") != std::string::npos;
  if (text.find("app.internalPlugins") != std::string::npos) {
    r.reasons.push_back("访问 Obsidian 内部私有插件表 (internalPlugins)，相关联动可能降级");
    partial = true;
  }
  // Added only when nothing else has lowered the level, which stays "full".
  if (m.isDesktopOnly && !fsNeed && !cliNeed && !partial && !native) {
    r.reasons.push_back("声明为桌面端插件（已通过本地桥接提供 FileSystemAdapter 与跨域请求支持）");
  }
  // native outranks the rest: a plugin using both "fs" and "x.node" is "unsupported", with
  // needsDesktop still true.
  r.level = native ? "unsupported" : partial ? "partial" : "full";
  return r;
}

CompatReport AnalyzeCompat(const std::filesystem::path& folder, const Manifest& m) {
  std::ifstream f(folder / "main.js", std::ios::binary);
  std::error_code ec;
  // On Linux opening a directory for reading can succeed, so the stream's state alone doesn't rule
  // one out.
  if (!f || std::filesystem::is_directory(folder / "main.js", ec)) {
    CompatReport r;
    r.level = "unsupported";
    r.reasons = {"找不到入口文件 main.js"};
    return r;
  }
  std::string buf(kCompatReadBytes, '\0');
  f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  // A file shorter than the buffer sets eof and fail, which is normal here; only bad means a read
  // error.
  if (f.bad()) {
    CompatReport r;
    r.level = "unsupported";
    r.reasons = {"无法读取 main.js：read error"};
    return r;
  }
  // Drops the unread tail of zero bytes.
  buf.resize(static_cast<size_t>(f.gcount()));
  return AnalyzeCompatText(buf, m);
}

}  // namespace velmora::obsidian
