/*
 * Finds out which models an installed tool offers and decides when to ask again. ModelsFor looks
 * up a time mark for the harness and its executable, runs ProbeModels when one is due, hands a
 * non-empty answer to StoreProbedModels and reads the list back through CachedOrPresetModels. The
 * marks are shared under g_probe_mu, which is not held while a probe runs.
 */
#include "harnesses/probe.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "harnesses/discover.h"
#include "platform/process.h"

namespace velmora::harnesses {

namespace {

// Must equal the 15 minutes in CachedOrPresetModels: a mark that outlived the list would report
// "probe" while presets are served.
constexpr auto kProbeLife = std::chrono::minutes(15);
constexpr auto kProbeTimeout = std::chrono::seconds(20);

// Written after failed probes as well, so a tool that gives no answer is not asked again on every
// call.
struct ProbeMark {
  std::chrono::steady_clock::time_point at;
  bool found = false;
};

std::mutex g_probe_mu;
std::map<std::string, ProbeMark>& probeMarks() {
  static auto* m = new std::map<std::string, ProbeMark>();
  return *m;
}

// The same "id|path" form as in the model cache; a changed executable path therefore counts as not
// yet probed.
std::string keyOf(const HarnessStatus& s) { return s.id + "|" + s.resolvedPath; }

void addUnique(std::vector<ModelOption>& out, const std::string& id) {
  for (const auto& m : out) {
    if (m.id == id) return;
  }
  out.push_back({id, id});
}

// The first config.toml that names a model decides. That model leads and the presets follow
// without repeating it: "gpt-5" gives gpt-5, gpt-5-codex. When no file names one the result is
// empty, so presets are not stored as if probed.
std::vector<ModelOption> probeCodex(const HarnessStatus& s) {
  std::vector<std::string> dirs;
  if (!s.configDir.empty()) dirs.push_back(s.configDir);
  std::string home = homeDir();
  if (!home.empty()) dirs.push_back((std::filesystem::path(home) / ".codex").string());
  for (const auto& d : dirs) {
    auto text = base::ReadFileLimited(std::filesystem::path(d) / "config.toml", 1 << 20);
    if (!text) continue;
    std::string model = configuredModelLine(*text);
    if (model.empty()) continue;
    std::vector<ModelOption> out{{model, model}};
    for (const auto& p : PresetModels(s.driver)) addUnique(out, p.id);
    return out;
  }
  return {};
}

std::vector<ModelOption> probeByCommand(const base::Context& ctx, const HarnessStatus& s, std::vector<std::string> args) {
  if (s.resolvedPath.empty()) return {};
  platform::ProcessOptions o;
  o.program = s.resolvedPath;
  o.args = std::move(args);
  o.env = {{"NO_COLOR", "1"}, {"FORCE_COLOR", "0"}, {"CLICOLOR", "0"}, {"PYTHONIOENCODING", "utf-8"}};
  o.stdout_limit = 1 << 20;
  o.stderr_limit = 64 << 10;
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout);
  o.kill_group_on_exit = true;
  auto res = platform::Run(ctx, o);
  // A failed run is dropped whole, so a partial listing never replaces the presets.
  if (!res || !res->Success()) return {};
  return parseModelLines(res->stdout_data);
}

}  // namespace

std::string configuredModelLine(std::string_view toml) {
  for (const std::string& raw : base::Split(toml, "\n")) {
    std::string_view line = base::TrimLeftSpace(raw);
    // Also lets keys like model_provider through; the check for '=' right after the name drops
    // those.
    if (line.rfind("model", 0) != 0) continue;
    line.remove_prefix(5);
    line = base::TrimLeftSpace(line);
    if (line.empty() || line[0] != '=') continue;
    line = base::TrimLeftSpace(line.substr(1));
    if (line.empty() || (line[0] != '"' && line[0] != '\'')) continue;
    line.remove_prefix(1);
    size_t end = line.find_first_of("\"'\r\n");
    if (end == std::string_view::npos || end == 0) continue;
    if (line[end] != '"' && line[end] != '\'') continue;
    return std::string(line.substr(0, end));
  }
  return {};
}

std::vector<ModelOption> parseModelLines(std::string_view out) {
  std::vector<ModelOption> models;
  std::string clean = StripEscapes(out);
  // "Available models:" is dropped for its inner blank, while "openai/gpt-5" is kept.
  for (const std::string& raw : base::Split(clean, "\n")) {
    std::string id(base::TrimSpace(raw));
    if (id.empty() || id.find_first_of(" \t") != std::string::npos) continue;
    addUnique(models, id);
  }
  return models;
}

std::vector<ModelOption> ProbeModels(const base::Context& ctx, const HarnessStatus& s) {
  std::string driver = NormalizeDriver(s.driver);
  if (driver == "codex") return probeCodex(s);
  if (driver == "opencode" && s.detected) return probeByCommand(ctx, s, {"models"});
  return {};
}

ModelList ModelsFor(const base::Context& ctx, const HarnessStatus& s, bool refresh) {
  const std::string key = keyOf(s);
  bool due = refresh;
  {
    // Held just for the lookup, so a slow command does not block other harnesses; two callers may
    // then probe the same key at once.
    std::lock_guard<std::mutex> l(g_probe_mu);
    auto it = probeMarks().find(key);
    if (it == probeMarks().end() || std::chrono::steady_clock::now() - it->second.at >= kProbeLife) due = true;
  }
  if (due) {
    auto probed = ProbeModels(ctx, s);
    bool found = !probed.empty();
    if (found) StoreProbedModels(s.id, s.resolvedPath, std::move(probed));
    std::lock_guard<std::mutex> l(g_probe_mu);
    // A new key starts with found false, so a first failure is recorded too.
    ProbeMark& m = probeMarks()[key];
    // A failed refresh keeps an earlier probe's list (still cached) in force.
    bool keepEarlier = !found && m.found && std::chrono::steady_clock::now() - m.at < kProbeLife;
    // Keeping the mark keeps its time: after a success at minute 0 and a failed refresh at minute
    // 10, the next probe is still due at minute 15.
    if (!keepEarlier) m = ProbeMark{std::chrono::steady_clock::now(), found};
  }
  ModelList out;
  out.models = CachedOrPresetModels(s);
  {
    std::lock_guard<std::mutex> l(g_probe_mu);
    auto it = probeMarks().find(key);
    bool live = it != probeMarks().end() && it->second.found &&
                std::chrono::steady_clock::now() - it->second.at < kProbeLife;
    out.source = live ? "probe" : "preset";
  }
  return out;
}

}  // namespace velmora::harnesses
