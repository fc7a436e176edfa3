/*
 * Scans the folders of known agent tools for skills and reports, per tool, what is there and
 * whether the store already has it. DiscoverHarnessSkills first indexes the installed skills by id
 * and by source folder, then walks the rows of defaultHarnessSpecs, collects each row's existing
 * skill folders and hands every skill file found to parseDiscoveredSkill. normPathKey supplies the
 * key for both removing duplicates and matching installed sources, so the two must keep using it.
 * The JsonTable functions give the results their JSON form.
 */
#include "skills/discover.h"

#include <glob.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "skills/manager.h"

namespace velmora::skills {

namespace {

std::string join(const std::string& a, const std::string& b) { return (fs::path(a) / b).string(); }

// Blank is refused first; a failed lookup counts as no folder instead of throwing. Links are
// followed, so a linked skill folder qualifies.
bool isExistingDir(const std::string& p) {
  if (base::TrimSpace(p).empty()) return false;
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::vector<std::string> globDirs(const std::string& pattern) {
  std::vector<std::string> out;
  // Zeroed so that globfree below is valid even when glob fails or matches nothing.
  glob_t g{};
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  // GLOB_NOSORT leaves the order open; sorting by bytes keeps the scan order the same between runs
  // and locales. Matches may be plain files, which the caller filters out.
  std::sort(out.begin(), out.end());
  return out;
}

// byDir maps the normalized source folder to the id of the skill installed from it; byID maps an
// id to itself and serves as the fallback.
struct Installed {
  std::map<std::string, std::string> byID, byDir;
};

}  // namespace

// The pointer is unused and only selects the overload. The table is a function-local static, built
// once on first use.
const base::FieldTable<DiscoveredSkill>& JsonTable(const DiscoveredSkill*) {
  static const base::FieldTable<DiscoveredSkill> t("skills.DiscoveredSkill", {
      base::Field("id", &DiscoveredSkill::id),
      base::Field("name", &DiscoveredSkill::name),
      base::Field("description", &DiscoveredSkill::description),
      base::Field("version", &DiscoveredSkill::version).OmitEmpty(),
      base::Field("dir", &DiscoveredSkill::dir),
      base::Field("clientId", &DiscoveredSkill::clientId),
      base::Field("clientName", &DiscoveredSkill::clientName),
      base::Field("installed", &DiscoveredSkill::installed),
      base::Field("installedId", &DiscoveredSkill::installedId).OmitEmpty(),
  });
  return t;
}
const base::FieldTable<DiscoveredClient>& JsonTable(const DiscoveredClient*) {
  static const base::FieldTable<DiscoveredClient> t("skills.DiscoveredClient", {
      base::Field("id", &DiscoveredClient::id),
      base::Field("name", &DiscoveredClient::name),
      base::Field("detected", &DiscoveredClient::detected),
      base::Field("skillsDirs", &DiscoveredClient::skillsDirs),
      base::Field("skillCount", &DiscoveredClient::skillCount),
      base::Field("skills", &DiscoveredClient::skills),
  });
  return t;
}
const base::FieldTable<DiscoveryResult>& JsonTable(const DiscoveryResult*) {
  static const base::FieldTable<DiscoveryResult> t("skills.DiscoveryResult", {
      base::Field("clients", &DiscoveryResult::clients),
      base::Field("totalClients", &DiscoveryResult::totalClients),
      base::Field("totalSkills", &DiscoveryResult::totalSkills),
  });
  return t;
}

std::string envOr(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  // getenv returns null for an unset variable, and a string must not be built from null.
  std::string t(base::TrimSpace(v ? v : ""));
  return t.empty() ? def : t;
}

std::string normPathKey(const std::string& path) {
  fs::path c = base::Clean(path);
  std::error_code ec;
  // canonical needs an existing path. On failure the cleaned text is the key, so a source folder
  // that has since been deleted still gets one.
  fs::path r = fs::canonical(c, ec);
  return ec ? c.string() : r.string();
}

std::vector<HarnessSpec> defaultHarnessSpecs(const std::string& home) {
  std::string config = envOr("XDG_CONFIG_HOME", join(home, ".config"));
  std::string claude = envOr("CLAUDE_CONFIG_DIR", join(home, ".claude"));
  std::string codex = envOr("CODEX_HOME", join(home, ".codex"));
  std::string dsh = envOr("DSH_HOME", join(home, ".dsh"));
  std::string workbuddy = envOr("WORKBUDDY_CONFIG_DIR", join(home, ".workbuddy"));
  std::string codebuddy = envOr("CODEBUDDY_CONFIG_DIR", join(home, ".codebuddy"));
  std::string copilot = envOr("COPILOT_HOME", join(home, ".copilot"));
  std::string grok = envOr("GROK_HOME", join(home, ".grok"));
  std::string hermes = envOr("HERMES_HOME", join(home, ".hermes"));
  std::string pi = envOr("PI_CODING_AGENT_DIR", join(home, ".pi/agent"));
  std::string kimiCode = envOr("KIMI_CODE_HOME", join(home, ".kimi-code"));
  // For tools with a single root: the root's existence proves the tool, and its skills lie in
  // root/skills. With root /home/u/.cursor the scanned folder is /home/u/.cursor/skills.
  auto one = [](std::string id, std::string name, const std::string& root) {
    return HarnessSpec{std::move(id), std::move(name), {root}, {join(root, "skills")}, {}};
  };
  // Shared by two rows: the Antigravity folders lie inside this one, so finding them also makes
  // Gemini CLI count as detected.
  std::string gem = join(home, ".gemini");
  return {
      {"antigravity", "Antigravity", {join(gem, "config"), join(gem, "antigravity")},
       {join(gem, "config/skills"), join(gem, "antigravity/skills")}, {join(gem, "config/plugins/*/skills")}},
      {"claude", "Claude Code", {claude}, {join(claude, "skills")}, {join(claude, "plugins/cache/*/*/*/skills")}},
      {"codex", "Codex", {codex}, {join(codex, "skills")}, {join(codex, "plugins/cache/*/*/*/skills")}},
      one("dsh", "DeepSeek Harness (DSH)", dsh),
      one("cursor", "Cursor", join(home, ".cursor")),
      one("gemini", "Gemini CLI", gem),
      one("opencode", "OpenCode", join(config, "opencode")),
      one("qwen", "Qwen Code", join(home, ".qwen")),
      one("workbuddy", "WorkBuddy", workbuddy),
      one("codebuddy", "CodeBuddy", codebuddy),
      one("cline", "Cline", join(home, ".cline")),
      one("copilot", "GitHub Copilot", copilot),
      one("grok", "Grok Build", grok),
      one("hermes", "Hermes Agent", hermes),
      one("pi", "Pi Coding Agent", pi),
      {"kimi", "Kimi Code", {kimiCode, join(home, ".kimi")}, {join(kimiCode, "skills"), join(home, ".kimi/skills")}, {}},
      {"agents-shared", "通用共享 (~/.agents)", {join(home, ".agents"), join(config, "agents")},
       {join(home, ".agents/skills"), join(config, "agents/skills")}, {}},
  };
}

namespace {

// Gives nothing, rather than an error, for a file that cannot be read or yields no id, so one bad
// skill does not stop the scan.
std::optional<DiscoveredSkill> parseDiscoveredSkill(const std::string& dir, const fs::path& file, const HarnessSpec& row,
                                                    const Installed& inst) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  auto text = base::ReadFileLimited(file, size_t(kMaxPackageFileBytes));
  if (!text) return std::nullopt;
  Frontmatter fm = ParseFrontmatterFull(*text);
  std::string base = base::Clean(dir).filename().string();
  std::string display = base::FirstNonBlankTrimmed({fm.name, base});
  std::string id = SanitizeID(display);
  // A name made only of symbols leaves no id: "!!!" in folder pdf-tools gets the id pdf-tools,
  // while the display name stays "!!!".
  if (id.empty()) id = SanitizeID(base);
  if (id.empty()) return std::nullopt;
  DiscoveredSkill d{id, display, fm.description, fm.version, base::Clean(dir).string(), row.id, row.name, false, ""};
  // The folder match goes first because the installed id can differ from the one computed here, as
  // when reserveID has added a suffix.
  if (auto it = inst.byDir.find(normPathKey(dir)); it != inst.byDir.end()) d.installedId = it->second;
  else if (auto it2 = inst.byID.find(id); it2 != inst.byID.end()) d.installedId = it2->second;
  d.installed = !d.installedId.empty();
  return d;
}

}  // namespace

DiscoveryResult DiscoverHarnessSkills(const Manager& m, const std::string& homeIn, const std::string& extraDir) {
  std::string home(base::TrimSpace(homeIn));
  if (home.empty()) home = envOr("VELMORA_SKILL_DISCOVER_HOME", base::HomeDir());
  Installed inst;
  // If the listing fails, the index stays empty and every skill is reported as not installed.
  if (auto list = m.List()) {
    for (const auto& s : *list) {
      inst.byID[s.id] = s.id;
      std::string src(base::TrimSpace(s.source));
      if (src.rfind("harness:", 0) == 0) {
        // Three parts at most: harness:codex:/home/u/x gives the folder /home/u/x as parts[2].
        auto parts = base::SplitN(src, ":", 3);
        if (parts.size() == 3) inst.byDir[normPathKey(parts[2])] = s.id;
      } else if (!src.empty() && isExistingDir(src)) {
        inst.byDir[normPathKey(src)] = s.id;
      }
    }
  }
  auto rows = defaultHarnessSpecs(home);
  std::string extra(base::TrimSpace(extraDir));
  // The extra folder is both probe and skills folder. Its place at the front decides only full
  // ties, since the clients are sorted at the end.
  if (isExistingDir(extra)) {
    rows.insert(rows.begin(), HarnessSpec{"custom", "自定义目录 (" + base::Clean(extra).filename().string() + ")",
                                          {extra}, {extra}, {}});
  }
  DiscoveryResult out;
  for (const auto& row : rows) {
    bool detected = std::any_of(row.probeDirs.begin(), row.probeDirs.end(), isExistingDir);
    std::vector<std::string> dirs;
    std::set<std::string> seen;
    auto collect = [&](const std::string& d) {
      if (!isExistingDir(d)) return;
      // Two spellings or links of one folder share a key, so it is scanned once, under the path
      // met first.
      if (!seen.insert(normPathKey(d)).second) return;
      dirs.push_back(base::Clean(d).string());
      detected = true;
    };
    for (const auto& d : row.skillsDirs) collect(d);
    for (const auto& g : row.pluginGlob)
      for (const auto& d : globDirs(g)) collect(d);
    // A detected tool without skills is still reported, with a count of 0.
    if (!detected) continue;
    DiscoveredClient c;
    c.id = row.id;
    c.name = row.name;
    c.skillsDirs = dirs;
    // Kept per client: a folder linked into two tools is listed under both and counts twice in
    // totalSkills.
    std::set<std::string> taken;
    auto add = [&](const std::string& dir, const fs::path& file) {
      if (!taken.insert(normPathKey(dir)).second) return;
      if (auto d = parseDiscoveredSkill(dir, file, row, inst)) c.skills.push_back(std::move(*d));
    };
    for (const auto& d : dirs) {
      // A skills folder that holds a skill file is itself the skill; its subfolders are then not
      // searched.
      if (auto f = findSkillMD(d); !f.empty()) {
        add(d, f);
        continue;
      }
      std::error_code ec;
      std::vector<fs::path> subs;
      // An error ends the loop and keeps the entries read so far.
      for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) subs.push_back(it->path());
      std::sort(subs.begin(), subs.end());
      for (const auto& sub : subs) {
        std::string n = sub.filename().string();
        // Only direct subfolders are looked at, and hidden ones are skipped.
        if (n.empty() || n.front() == '.' || !isExistingDir(sub.string())) continue;
        if (auto f = findSkillMD(sub); !f.empty()) add(sub.string(), f);
      }
    }
    std::stable_sort(c.skills.begin(), c.skills.end(), [](const auto& a, const auto& b) {
      // Case is ignored; equal names keep the order in which they were scanned.
      return base::ToLower(a.name) < base::ToLower(b.name);
    });
    c.skillCount = int(c.skills.size());
    out.clients.push_back(std::move(c));
  }
  // Larger counts first, then name: counts 0, 5, 3 come out as 5, 3, 0.
  std::stable_sort(out.clients.begin(), out.clients.end(), [](const auto& a, const auto& b) {
    if ((a.skillCount > 0) != (b.skillCount > 0)) return a.skillCount > 0;
    if (a.skillCount != b.skillCount) return a.skillCount > b.skillCount;
    return a.name < b.name;
  });
  out.totalClients = int(out.clients.size());
  for (const auto& c : out.clients) out.totalSkills += c.skillCount;
  return out;
}

}  // namespace velmora::skills
