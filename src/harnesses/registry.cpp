/*
 * Combines a fixed table of agent tools with the user's settings and what is found on this machine
 * into one sorted status list. Discover indexes the settings by id, walks BuiltinSpecs looking for
 * executables and configuration folders, adds the user's own harnesses, attaches model lists and
 * ranks the result; Find picks one id out of that. Probed model lists live in a cache guarded by
 * g_models_mu, written by StoreProbedModels and read by CachedOrPresetModels. ParseRef reads the
 * "harness:id:model" references whose short form Discover puts into defaultRef.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "harnesses/discover.h"
#include "harnesses/harnesses.h"

namespace velmora::harnesses {

namespace fs = std::filesystem;

namespace {

// relative_path() strips a leading slash from each part; without it, appending "/bin" to "/home/u"
// would replace the base and give "/bin" instead of "/home/u/bin".
std::string JoinParts(const std::string& base, std::initializer_list<std::string_view> parts) {
  fs::path p(base);
  for (auto part : parts) p /= fs::path(std::string(part)).relative_path();
  return p.string();
}

// Per-user application folder: LOCALAPPDATA when set, else the XDG data folder.
std::string localAppJoin(std::initializer_list<std::string_view> parts) {
  std::string v = envJoin("LOCALAPPDATA", parts);
  if (!v.empty()) return v;
  v = envJoin("XDG_DATA_HOME", parts);
  // A relative XDG_DATA_HOME is ignored, as the XDG base directory specification demands;
  // otherwise the folder would depend on the current directory.
  if (!v.empty() && v[0] == '/') return v;
  std::string home = homeDir();
  if (home.empty()) return {};
  // Without either variable, the parts {"agy", "bin"} end up as .local/share/agy/bin below the
  // home folder.
  return JoinParts(JoinParts(home, {".local", "share"}), parts);
}

using Dirs = std::vector<std::string>;

// A built-in tool's driver name is its id, so every id used here must also be a key of the table
// in NormalizeDriver that maps to itself. The id is copied into ID before it is moved into Driver;
// the other order would leave ID without its value.
Spec Row(std::string id, std::string name, bool core, std::vector<std::string> bins,
         std::function<Dirs()> extra, std::vector<std::string> cfg, std::vector<std::string> vars, bool shared,
         std::function<bool(const std::string&)> reject, std::string desc, std::string home) {
  Spec s;
  s.ID = id;
  s.Name = std::move(name);
  s.Driver = std::move(id);
  s.Core = core;
  s.Binaries = std::move(bins);
  s.ExtraDirs = std::move(extra);
  s.ConfigDirs = std::move(cfg);
  s.ConfigEnvVars = std::move(vars);
  s.ConfigShared = shared;
  s.BinReject = std::move(reject);
  s.Description = std::move(desc);
  s.Homepage = std::move(home);
  return s;
}

// Allows 1 to 40 characters, the first a letter or digit. Capitals need no place here because
// Discover lower-cases ids first. The colon must stay excluded, since ParseRef splits the id from
// the model at it.
const RE2& CustomIDPattern() {
  static const RE2* re = new RE2("^[a-z0-9][a-z0-9_-]{0,39}$");
  return *re;
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Smaller ranks come first, and each test relies on the earlier ones having failed. A core tool
// that is installed but switched off gets 3, behind every available one; a custom harness whose
// command was not found gets 5, still ahead of a core tool with just a configuration folder at 6.
// Rank 8 asks for a hint because tools with a shared configuration folder get none and belong at
// the end.
int Rank(const HarnessStatus& s) {
  if (s.available && s.core) return 0;
  if (s.available && !s.custom) return 1;
  if (s.available) return 2;
  if (s.detected && s.core) return 3;
  if (s.detected) return 4;
  if (s.custom) return 5;
  if (s.core && s.configDetected) return 6;
  if (s.core) return 7;
  if (s.configDetected && !s.diagnosticHint.empty()) return 8;
  return 9;
}

}  // namespace

// Row order matters: the sort in Discover is stable, so tools of equal rank appear in this order.
// The extra folders are functions rather than lists, so the environment is read when Discover
// calls them. They may yield empty strings when no home folder is known, which Discover drops
// before it searches.
std::vector<Spec> BuiltinSpecs() {
  using F = std::function<bool(const std::string&)>;
  const F none;
  std::vector<Spec> v;
  v.push_back(Row("agy", "Antigravity (agy)", true, {"agy"},
                  [] {
                    return Dirs{localAppJoin({"agy", "bin"}), localAppJoin({"Programs", "Antigravity", "bin"}),
                                localAppJoin({"Programs", "Antigravity IDE", "bin"}),
                                localAppJoin({"Programs", "antigravity", "bin"})};
                  },
                  {".gemini/antigravity", ".antigravity"}, {}, false, none,
                  "Google Antigravity CLI，支持本地 Skill、思考模式与流式输出", "https://antigravity.google"));
  v.push_back(Row("claude", "Claude Code", true, {"claude"},
                  [] { return Dirs{homeJoin({".local", "bin"}), homeJoin({".claude", "local"})}; }, {".claude"},
                  {"CLAUDE_CONFIG_DIR"}, false, none, "Anthropic Claude Code CLI，复用本机订阅与 Skills",
                  "https://docs.anthropic.com/en/docs/claude-code/overview"));
  v.push_back(Row("codex", "Codex CLI", true, {"codex"},
                  [] {
                    return Dirs{localAppJoin({"Programs", "OpenAI", "Codex", "bin"}),
                                homeJoin({".codex", "packages", "standalone", "current", "bin"})};
                  },
                  {".codex"}, {"CODEX_HOME"}, false, none, "OpenAI Codex CLI，支持只读沙箱非交互执行",
                  "https://github.com/openai/codex"));
  v.push_back(Row("opencode", "OpenCode", true, {"opencode"}, [] { return Dirs{homeJoin({".opencode", "bin"})}; },
                  {".config/opencode", ".opencode"}, {"OPENCODE_CONFIG_DIR"}, false, none,
                  "开源多模型终端 Agent，支持多提供商切换", "https://opencode.ai"));
  // A nullptr here makes an empty function, which must be tested before it is called; Discover
  // does so.
  v.push_back(Row("gemini", "Gemini CLI", true, {"gemini"}, nullptr, {".gemini"}, {"GEMINI_CLI_HOME"}, false, none,
                  "Google Gemini CLI，支持只读计划模式与结构化输出", "https://github.com/google-gemini/gemini-cli"));
  v.push_back(Row("dsh", "DeepSeek Harness (DSH)", true, {"dsh"}, [] { return dshDesktopCliDirs(); }, {".dsh"},
                  {"DSH_HOME"}, false, none,
                  "DeepSeek Harness 本地 CLI（自动识别 DeepSeek Harness 桌面端内置 dsh，以 headless 模式运行）",
                  "https://github.com/deepseek-ai"));
  v.push_back(Row("kimi", "Kimi Code", false, {"kimi"}, [] { return Dirs{homeJoin({".kimi-code", "bin"})}; },
                  {".kimi", ".kimi-code"}, {}, false, none, "Moonshot Kimi Code CLI，支持本地配置与非交互提示执行",
                  "https://github.com/MoonshotAI/kimi-cli"));
  v.push_back(Row("qwen", "Qwen Code", false, {"qwen"}, [] { return Dirs{localAppJoin({"qwen-code", "bin"})}; },
                  {".qwen"}, {}, false, none, "通义 Qwen Code CLI，支持标准输入与 JSON 结构化输出",
                  "https://github.com/QwenLM/qwen-code"));
  v.push_back(Row("hermes", "Hermes Agent", false, {"hermes"}, nullptr, {".hermes"}, {"HERMES_HOME"}, false, none,
                  "Hermes Agent 本地终端助手，支持单次静默查询与自定义提供商",
                  "https://github.com/NousResearch/hermes-agent"));
  v.push_back(Row("grok", "Grok Build", false, {"grok"}, [] { return Dirs{homeJoin({".grok", "bin"})}; }, {".grok"},
                  {}, false, isNonGrokBuildBinary, "xAI Grok Build CLI，支持只读计划模式与 JSON 输出", "https://x.ai"));
  v.push_back(Row("omp", "Oh My Pi (omp)", false, {"omp"}, [] { return Dirs{localAppJoin({"omp"})}; }, {".omp"}, {},
                  false, none, "Oh My Pi 多模型编程 Agent，支持非交互打印与多提供商路由",
                  "https://github.com/can1357/oh-my-pi"));
  v.push_back(Row("pi", "Pi Coding Agent", false, {"pi"}, nullptr, {".pi"}, {"PI_CODING_AGENT_DIR"}, false, none,
                  "Pi 终端编程 Agent，支持轻量无头打印模式", "https://github.com/badlogic/pi-mono"));
  // The true before the filter sets ConfigShared, here and for copilot: the folder may exist
  // without the command-line tool, so finding it alone sets configDetected but gives no hint to
  // install anything.
  v.push_back(Row("cursor", "Cursor CLI", false, {"cursor-agent"}, [] { return Dirs{localAppJoin({"cursor-agent"})}; },
                  {".cursor"}, {}, true, isNonCursorAgentBinary, "Cursor 官方终端 Agent CLI（cursor-agent）",
                  "https://cursor.com/cli"));
  v.push_back(Row("codebuddy", "CodeBuddy CLI", false, {"codebuddy"}, nullptr, {".codebuddy"}, {}, false, none,
                  "腾讯 CodeBuddy 本地 CLI Agent", "https://www.codebuddy.ai/cli"));
  v.push_back(Row("copilot", "GitHub Copilot CLI", false, {"copilot"}, nullptr, {".copilot"}, {}, true,
                  isEditorCopilotShim, "GitHub Copilot 独立命令行 Agent（自动排除 VS Code shim）",
                  "https://github.com/github/copilot-cli"));
  v.push_back(Row("goose", "Goose CLI", false, {"goose"}, nullptr, {".config/goose"}, {}, false, isGoBinary,
                  "Block 开源 Goose 本地 Agent（自动排除同名 Go 数据库迁移工具）", "https://github.com/block/goose"));
  v.push_back(Row("cline", "Cline CLI", false, {"cline"}, nullptr, {".cline"}, {}, false, none, "Cline 命令行编程助手",
                  "https://cline.bot/cli"));
  v.push_back(Row("droid", "Factory Droid", false, {"droid"}, nullptr, {".factory"}, {}, false, none,
                  "Factory Droid 本地终端 Agent", "https://factory.ai"));
  v.push_back(Row("crush", "Crush", false, {"crush"}, nullptr, {".config/crush"}, {}, false, none,
                  "Charm Crush 多模型终端编程助手", "https://github.com/charmbracelet/crush"));
  v.push_back(Row("qoder", "Qoder CLI", false, {"qodercli", "qoder"}, nullptr, {".qoder"}, {}, false, none,
                  "Qoder 本地终端 Agent CLI", "https://qoder.com/cli"));
  v.push_back(Row("kiro", "Kiro CLI", false, {"kiro-cli", "kiro"}, nullptr, {".kiro"}, {}, false, none,
                  "AWS Kiro 本地终端 Agent CLI", "https://kiro.dev/cli"));
  return v;
}

// Case and outer blanks do not matter: " Claude-Code " gives "claude". An unknown or blank name
// gives "custom", so callers that want a tool's own default must test for blank first, as Discover
// does for built-in tools.
std::string NormalizeDriver(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"agy", "agy"},           {"antigravity", "agy"},     {"claude", "claude"},       {"claude-code", "claude"},
      {"codex", "codex"},       {"opencode", "opencode"},   {"gemini", "gemini"},       {"gemini-cli", "gemini"},
      {"dsh", "dsh"},           {"deepseek-harness", "dsh"}, {"kimi", "kimi"},          {"kimi-code", "kimi"},
      {"qwen", "qwen"},         {"qwen-code", "qwen"},      {"hermes", "hermes"},       {"hermes-agent", "hermes"},
      {"grok", "grok"},         {"grok-build", "grok"},     {"omp", "omp"},             {"oh-my-pi", "omp"},
      {"pi", "pi"},             {"cursor", "cursor"},       {"cursor-agent", "cursor"}, {"codebuddy", "codebuddy"},
      {"codebuddy-code", "codebuddy"}, {"copilot", "copilot"}, {"copilot-cli", "copilot"}, {"goose", "goose"},
      {"cline", "cline"},       {"droid", "droid"},         {"crush", "crush"},         {"qoder", "qoder"},
      {"qodercli", "qoder"},    {"kiro", "kiro"},           {"kiro-cli", "kiro"},
  };
  std::string key = base::ToLower(base::TrimSpace(name));
  if (auto it = table.find(key); it != table.end()) return it->second;
  return "custom";
}

// For example 0 gives 180, 5 gives 15 and 900 gives 600. The limits are applied to the 64-bit
// value, so the cast at the end cannot overflow.
int EffectiveTimeout(int64_t t) {
  if (t <= 0) return 180;
  if (t < 15) return 15;
  if (t > 600) return 600;
  return static_cast<int>(t);
}

// Outer blanks go and blank entries vanish, so an argument that is meant to be empty cannot be
// passed on this way.
std::vector<std::string> cleanArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    std::string t = Trimmed(a);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// The user's run settings, read alike for built-in and custom harnesses.
void applyRunSettings(HarnessStatus& s, const Config& cfg) {
  s.model = Trimmed(cfg.model);
  s.extraArgs = cleanArgs(cfg.extraArgs);
  s.workDir = Trimmed(cfg.workDir);
  s.timeoutSec = EffectiveTimeout(cfg.timeoutSec);
  // Needs s.id to be set before the call. The result, such as "harness:codex", is a form ParseRef
  // accepts, with no model named.
  s.defaultRef = "harness:" + s.id;
}

// A value of blanks counts as unset; joining the parts to it would otherwise give a relative path
// that looks valid to the caller.
std::string envJoin(const std::string& var, std::initializer_list<std::string_view> parts) {
  const char* v = std::getenv(var.c_str());
  if (!v) return {};
  std::string base = Trimmed(v);
  if (base.empty()) return {};
  return JoinParts(base, parts);
}

std::string homeJoin(std::initializer_list<std::string_view> parts) {
  std::string h = homeDir();
  if (h.empty()) return {};
  return JoinParts(h, parts);
}

std::string shortenHomePath(const std::string& path) {
  std::string home = homeDir();
  if (home.empty()) return path;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // Paths on this system are case-sensitive: only the home folder exactly is shortened.
  if (path == home) return "~";
  // The slash check keeps sibling folders whole: with the home folder "/home/u", the path
  // "/home/u/x" becomes "~/x" but "/home/u2/x" stays as it is.
  if (path.size() > home.size() && path.compare(0, home.size(), home) == 0 && path[home.size()] == '/') {
    return "~/" + path.substr(home.size() + 1);
  }
  return path;
}

// " Harness:Codex:gpt-5 " gives the id "codex" and the model "gpt-5". The prefix is matched
// without regard to case, and the id is lower-cased to fit the ids that Discover produces. On a
// wrong prefix or an empty id the result has ok false and empty fields.
Ref ParseRef(std::string_view ref) {
  std::string_view t = base::TrimSpace(ref);
  constexpr std::string_view kPrefix = "harness:";
  if (t.size() < kPrefix.size() || !base::EqualFold(t.substr(0, kPrefix.size()), kPrefix)) return {};
  std::string_view rest = base::TrimSpace(t.substr(kPrefix.size()));
  if (rest.empty()) return {};
  Ref r;
  // Just the first colon after the prefix splits, so a model name may hold colons itself:
  // "harness:x:a:b" gives the model "a:b". Without a colon, substr takes all of rest as the id and
  // the model stays empty.
  auto colon = rest.find(':');
  r.id = base::ToLower(base::TrimSpace(rest.substr(0, colon)));
  if (r.id.empty()) return {};
  if (colon != std::string_view::npos) r.model = Trimmed(rest.substr(colon + 1));
  r.ok = true;
  return r;
}

std::vector<HarnessStatus> Discover(const std::vector<Config>& configs) {
  // 1. Index: trimmed lower-case id; first position kept, last entry wins.
  std::vector<std::string> order;
  std::map<std::string, Config> byKey;
  for (const auto& c : configs) {
    std::string key = base::ToLower(base::TrimSpace(c.id));
    if (key.empty()) continue;
    if (!byKey.count(key)) order.push_back(key);
    Config copy = c;
    copy.id = key;
    byKey[key] = std::move(copy);
  }

  std::vector<HarnessStatus> out;
  std::set<std::string> builtinIDs;
  const bool isolated = isIsolated();
  for (const auto& spec : BuiltinSpecs()) {
    builtinIDs.insert(spec.ID);
    Config cfg;
    // With no entry for this tool, cfg keeps its defaults and the values of the spec apply below.
    if (auto it = byKey.find(spec.ID); it != byKey.end()) cfg = it->second;
    std::vector<std::string> extra;
    if (spec.ExtraDirs) {
      for (auto& d : spec.ExtraDirs()) {
        if (!d.empty()) extra.push_back(std::move(d));
      }
    }
    const std::string command = Trimmed(cfg.command);
    RejectFilter filter;
    // The look-alike filter guards the automatic search only. A command the user has set is taken
    // at their word, so it is looked up without the filter.
    if (command.empty() && spec.BinReject) filter = spec.BinReject;
    lookupResult lr = resolveBinaryRich(cfg.command, spec.Binaries, extra, filter);
    configDirResult cd;
    // In isolated mode the lookup is limited to tools with a configuration variable of their own,
    // for instance codex through CODEX_HOME but not qwen. For the others cd stays empty with ok
    // false.
    if (!isolated || !spec.ConfigEnvVars.empty()) cd = detectConfigDir(spec.ConfigDirs, spec.ConfigEnvVars);

    HarnessStatus s;
    s.id = spec.ID;
    s.description = spec.Description;
    s.homepage = spec.Homepage;
    s.core = spec.Core;
    s.builtin = true;
    s.detected = !lr.Path.empty();
    // Excludes s.detected, so the two hints below cannot both apply. It also chooses the detection
    // source further down.
    bool configOnly = !s.detected && cd.ok && !spec.ConfigShared;
    if (configOnly) {
      s.diagnosticHint = fmt::format(
          "检测到本地配置目录（{}），但未找到可执行 CLI，请安装对应命令行工具或在「配置」中指定路径",
          shortenHomePath(cd.dir));
    } else if (s.detected && lr.Candidates.size() >= 2) {
      s.diagnosticHint = fmt::format("本机发现 {} 个安装版本，当前优先使用 {}", lr.Candidates.size(), lr.Source);
    }
    // Without a setting, a built-in tool is enabled exactly when it was found. An explicit true
    // for a tool that was not found leaves enabled true but available false.
    s.enabled = cfg.enabled.value_or(s.detected);
    s.available = s.detected && s.enabled;
    s.name = Trimmed(cfg.name);
    if (s.name.empty()) s.name = spec.Name;
    // The blank test has to come first, because NormalizeDriver turns an empty name into "custom"
    // and the tool would lose its own driver.
    s.driver = base::TrimSpace(cfg.driver).empty() ? spec.Driver : NormalizeDriver(cfg.driver);
    s.resolvedPath = lr.Path;
    s.detectionSource = configOnly ? "仅检测到配置目录" : lr.Source;
    s.candidates = lr.Candidates;
    s.configDetected = cd.ok;
    s.configDir = cd.dir;
    s.command = command;
    applyRunSettings(s, cfg);
    out.push_back(std::move(s));
  }

  for (const auto& key : order) {
    // Built-in ids were merged above and would appear twice. A malformed id is dropped without a
    // message, so its entry does not show in the result at all.
    if (builtinIDs.count(key) || !RE2::FullMatch(key, CustomIDPattern())) continue;
    const Config& cfg = byKey[key];
    HarnessStatus s;
    s.id = key;
    const std::string command = Trimmed(cfg.command);
    lookupResult lr;
    // A custom harness has no known program names, so without a command there is nothing to search
    // for and it stays undetected. No filter applies either.
    if (!command.empty()) lr = resolveBinaryRich(command, {}, {}, nullptr);
    s.detected = !lr.Path.empty();
    // Unlike a built-in tool, a custom one counts as enabled unless switched off, since the user
    // entered it on purpose; it still needs a found executable to be available.
    s.enabled = cfg.enabled.value_or(true);
    s.available = s.detected && s.enabled;
    s.name = Trimmed(cfg.name);
    if (s.name.empty()) s.name = key;
    s.driver = NormalizeDriver(cfg.driver);
    s.description = "用户自定义本地 CLI Harness";
    s.custom = true;
    s.resolvedPath = lr.Path;
    s.detectionSource = lr.Source;
    s.candidates = lr.Candidates;
    s.command = command;
    applyRunSettings(s, cfg);
    out.push_back(std::move(s));
  }

  // Has to follow both loops, because the list depends on the id, the resolved path, the driver
  // and the configured model of the finished entry.
  for (auto& s : out) s.models = CachedOrPresetModels(s);
  // Stability keeps the table order, followed by the user's own order, among entries of equal
  // rank.
  std::stable_sort(out.begin(), out.end(), [](const HarnessStatus& a, const HarnessStatus& b) { return Rank(a) < Rank(b); });
  return out;
}

// Runs a full Discover for a single id, so a caller needing several should call Discover once. The
// bool tells whether the id was found; if not, the status holds just its defaults.
std::pair<HarnessStatus, bool> Find(const std::vector<Config>& configs, std::string_view id) {
  std::string key = base::ToLower(base::TrimSpace(id));
  if (key.empty()) return {HarnessStatus{}, false};
  for (auto& s : Discover(configs)) {
    if (s.id == key) return {std::move(s), true};
  }
  return {HarnessStatus{}, false};
}

// ---- model lists ----

namespace {

struct ProbedModels {
  std::vector<ModelOption> models;
  std::chrono::steady_clock::time_point at;
};

std::shared_mutex g_models_mu;
// Allocated once and never destroyed, so a thread still running at program exit does not meet a
// dead map. Hold g_models_mu for every access to the returned reference.
std::map<std::string, ProbedModels>& ModelCache() {
  static auto* m = new std::map<std::string, ProbedModels>();
  return *m;
}

std::vector<ModelOption> Opts(std::initializer_list<const char*> ids) {
  std::vector<ModelOption> v;
  for (const char* id : ids) v.push_back({id, id});
  return v;
}

}  // namespace

// An empty result is normal, for example for opencode or "custom": the choices then come from a
// probe or from the configured model alone.
std::vector<ModelOption> PresetModels(std::string_view driver) {
  std::string d = NormalizeDriver(driver);
  if (d == "claude") return Opts({"sonnet", "opus", "haiku"});
  if (d == "codex") return Opts({"gpt-5-codex", "gpt-5"});
  if (d == "gemini") return Opts({"gemini-2.5-pro", "gemini-2.5-flash"});
  if (d == "agy") return Opts({"gemini-3-pro"});
  if (d == "qwen") return Opts({"qwen3-coder-plus"});
  return {};
}

void StoreProbedModels(const std::string& harnessID, const std::string& resolvedPath,
                       std::vector<ModelOption> models) {
  std::unique_lock<std::shared_mutex> l(g_models_mu);
  // Replaces an earlier list and restarts its 15 minutes. The key must be built exactly as in
  // CachedOrPresetModels, or the stored list is never found.
  ModelCache()[harnessID + "|" + resolvedPath] = {std::move(models), std::chrono::steady_clock::now()};
}

std::vector<ModelOption> CachedOrPresetModels(const HarnessStatus& s) {
  std::vector<ModelOption> list;
  {
    std::shared_lock<std::shared_mutex> l(g_models_mu);
    auto it = ModelCache().find(s.id + "|" + s.resolvedPath);
    // An empty or expired entry is passed over but not erased, since a shared lock permits reading
    // only; the next StoreProbedModels for the key overwrites it. The list is copied while the
    // lock is held, so a writer cannot change it under the caller.
    if (it != ModelCache().end() && !it->second.models.empty() &&
        std::chrono::steady_clock::now() - it->second.at < std::chrono::minutes(15)) {
      list = it->second.models;
    }
  }
  if (list.empty()) list = PresetModels(s.driver);
  std::string model = Trimmed(s.model);
  if (!model.empty()) {
    // The configured model must always be selectable. For claude with the model "x" the result is
    // x, sonnet, opus, haiku; with "opus" the preset order stays as it is. The cached list is
    // untouched, because the insertion goes into the copy.
    bool present = std::any_of(list.begin(), list.end(), [&](const ModelOption& m) { return m.id == model; });
    if (!present) list.insert(list.begin(), ModelOption{model, model});
  }
  return list;
}

// ---- JSON ----

base::Json ToJson(const ModelOption& m) {
  base::Json j = base::Json::object();
  j["id"] = m.id;
  j["label"] = m.label;
  return j;
}

base::Json ToJson(const HarnessStatus& s) {
  base::Json j = base::Json::object();
  // These three helpers leave out empty strings, false flags and empty lists, so a reader of the
  // answer must take a missing member as empty or false. Members assigned directly below are
  // present in every answer, even when false or empty.
  auto str = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  auto flag = [&](const char* k, bool v) {
    if (v) j[k] = true;
  };
  auto list = [&](const char* k, const std::vector<std::string>& v) {
    if (!v.empty()) j[k] = v;
  };
  j["id"] = s.id;
  j["name"] = s.name;
  j["driver"] = s.driver;
  str("description", s.description);
  str("homepage", s.homepage);
  j["builtin"] = s.builtin;
  flag("core", s.core);
  flag("custom", s.custom);
  j["detected"] = s.detected;
  j["enabled"] = s.enabled;
  j["available"] = s.available;
  str("resolvedPath", s.resolvedPath);
  str("detectionSource", s.detectionSource);
  list("candidates", s.candidates);
  flag("configDetected", s.configDetected);
  str("configDir", s.configDir);
  str("diagnosticHint", s.diagnosticHint);
  str("command", s.command);
  str("model", s.model);
  if (!s.models.empty()) {
    base::Json arr = base::Json::array();
    for (const auto& m : s.models) arr.push_back(ToJson(m));
    j["models"] = std::move(arr);
  }
  list("extraArgs", s.extraArgs);
  str("workDir", s.workDir);
  // For entries made by Discover this is the clamped value, between 15 and 600, not the number the
  // user typed.
  j["timeoutSec"] = s.timeoutSec;
  j["defaultRef"] = s.defaultRef;
  return j;
}

}  // namespace velmora::harnesses
