/*
 * Checks how the built-in tool table and the user's configurations are merged into one ranked
 * status list, and the helpers around it for references, driver names, time limits, paths, models
 * and JSON. Most tests first prepare a HarnessEnv with fake tools or folders, then call Discover
 * or Find and look at single entries through ByID. The environment has to be ready before the
 * scan, because detection reads it.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "harness_env.h"
#include "harnesses/harnesses.h"

namespace velmora::harnesses {
namespace {

namespace fs = std::filesystem;
using test::HarnessEnv;

// The result points into the caller's vector and is valid only while that list lives unchanged,
// which is why the tests keep the list in a variable. It is nullptr for an unknown id.
const HarnessStatus* ByID(const std::vector<HarnessStatus>& list, const std::string& id) {
  for (const auto& s : list) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

Config Cfg(std::string id) {
  Config c;
  c.id = std::move(id);
  return c;
}

// The checks below use table positions, so inserting or moving an entry means updating the id
// list, the count of core tools and the indexes together.
TEST(Registry, BuiltinTable) {
  auto specs = BuiltinSpecs();
  ASSERT_EQ(specs.size(), 21u);
  std::vector<std::string> ids;
  for (const auto& s : specs) {
    ids.push_back(s.ID);
    EXPECT_EQ(s.Driver, s.ID);
    EXPECT_FALSE(s.Homepage.empty());
    EXPECT_FALSE(s.Description.empty());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"agy", "claude", "codex", "opencode", "gemini", "dsh", "kimi", "qwen",
                                           "hermes", "grok", "omp", "pi", "cursor", "codebuddy", "copilot", "goose",
                                           "cline", "droid", "crush", "qoder", "kiro"}));
  // Core tools are the first six entries, agy to dsh.
  for (size_t i = 0; i < specs.size(); ++i) EXPECT_EQ(specs[i].Core, i < 6) << specs[i].ID;
  EXPECT_EQ(specs[19].Binaries, (std::vector<std::string>{"qodercli", "qoder"}));
  // Index 14 is copilot and 12 is cursor. The folder test further down relies on this flag: a
  // configuration folder alone gives these two no hint.
  EXPECT_TRUE(specs[14].ConfigShared && specs[12].ConfigShared);
  // These are grok, cursor, copilot and goose; for them a file of the right name on PATH can still
  // be turned down.
  EXPECT_TRUE(specs[9].BinReject && specs[12].BinReject && specs[14].BinReject && specs[15].BinReject);
  EXPECT_FALSE(specs[0].BinReject);
}

TEST(Registry, NoConfigurations) {
  HarnessEnv env;
  auto list = Discover({});
  ASSERT_EQ(list.size(), 21u);
  for (const auto& s : list) {
    EXPECT_TRUE(s.builtin);
    EXPECT_FALSE(s.detected) << s.id;
    // With no configuration, a built-in tool is enabled exactly when it is detected.
    EXPECT_EQ(s.enabled, s.detected);
    EXPECT_EQ(s.timeoutSec, 180);
    EXPECT_EQ(s.defaultRef, "harness:" + s.id);
  }
  // Without anything found, core tools rank ahead (7) of the rest (9), table order otherwise.
  EXPECT_EQ(list[0].id, "agy");
  EXPECT_EQ(list[5].id, "dsh");
  EXPECT_EQ(list[6].id, "kimi");
}

TEST(Registry, MergeEnableAndRank) {
  HarnessEnv env;
  std::string bin = env.Dir("bin");
  env.SetPath({bin});
  env.Tool("bin", "claude");
  env.Tool("bin", "qwen");
  env.Tool("bin", "kimi");

  // Id, name, model and arguments are trimmed, the id is also lowercased, and blank arguments are
  // dropped. The limit of 7 seconds is raised to the minimum of 15.
  Config claude = Cfg("  CLAUDE ");
  claude.name = " My Claude ";
  claude.model = " sonnet-x ";
  claude.extraArgs = {" --a ", "", "  "};
  claude.timeoutSec = 7;
  // An explicit enabled value overrides detection in both directions: qwen is found but stays off,
  // while gemini is on without being found. Neither is available, since that needs both.
  Config qwenOff = Cfg("qwen");
  qwenOff.enabled = false;
  Config geminiOn = Cfg("gemini");
  geminiOn.enabled = true;
  // Both ids become "kimi" after lowercasing, and the later configuration wins.
  Config kimiFirst = Cfg("kimi");
  kimiFirst.name = "first";
  Config kimiLast = Cfg("KIMI");
  kimiLast.name = "last";

  auto list = Discover({claude, qwenOff, geminiOn, kimiFirst, kimiLast});
  const HarnessStatus* c = ByID(list, "claude");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->available);
  EXPECT_EQ(c->name, "My Claude");
  EXPECT_EQ(c->model, "sonnet-x");
  EXPECT_EQ(c->extraArgs, (std::vector<std::string>{"--a"}));
  EXPECT_EQ(c->timeoutSec, 15);
  EXPECT_EQ(c->resolvedPath, bin + "/claude");
  EXPECT_EQ(c->detectionSource, "PATH");
  ASSERT_FALSE(c->models.empty());
  // The configured model is put at the head of the choices, with its id as the label.
  EXPECT_EQ(c->models[0], (ModelOption{"sonnet-x", "sonnet-x"}));

  const HarnessStatus* q = ByID(list, "qwen");
  EXPECT_TRUE(q->detected);
  EXPECT_FALSE(q->enabled);
  EXPECT_FALSE(q->available);
  const HarnessStatus* g = ByID(list, "gemini");
  EXPECT_TRUE(g->enabled);
  EXPECT_FALSE(g->available);
  EXPECT_EQ(ByID(list, "kimi")->name, "last");

  // Rank: available core, available other, detected, then core, then the rest.
  EXPECT_EQ(list[0].id, "claude");
  EXPECT_EQ(list[1].id, "kimi");
  EXPECT_EQ(list[2].id, "qwen");
  // After the two available tools and the detected but disabled qwen comes agy, the first core
  // tool in table order. Enabling gemini without an executable does not move it ahead.
  EXPECT_EQ(list[3].id, "agy");
}

TEST(Registry, ExplicitCommandIsNeverRejected) {
  HarnessEnv env;
  std::string cellar = env.Dir("Cellar/grok/1.0/bin");
  env.SetPath({cellar});
  std::string grok = env.Tool("Cellar/grok/1.0/bin", "grok");
  auto plain = Discover({});
  // The scan turns down a grok in this folder, yet the same file is accepted below once it is
  // configured as the command.
  EXPECT_FALSE(ByID(plain, "grok")->detected);
  Config c = Cfg("grok");
  c.command = grok;
  auto list = Discover({c});
  const HarnessStatus* s = ByID(list, "grok");
  EXPECT_TRUE(s->detected);
  EXPECT_EQ(s->detectionSource, "手动配置");
  EXPECT_EQ(s->command, grok);
}

TEST(Registry, CustomHarnesses) {
  HarnessEnv env;
  std::string tool = env.Tool("bin", "mycli");
  Config ok = Cfg("My-Tool_1");
  ok.command = tool;
  Config caps = Cfg("caps");
  caps.driver = "Claude-Code";
  Config pi = Cfg("pi2");
  pi.driver = "OH-MY-PI";
  Config factory = Cfg("fac");
  factory.driver = "factory";
  // Five of the nine ids are accepted. Dash and underscore may stand inside an id but not at its
  // start, blanks are refused, and the length limit is 40: the id of 41 letters is dropped, the
  // one of 40 kept.
  std::vector<Config> cfgs = {ok, caps, pi, factory, Cfg("has blank"), Cfg("-dash"), Cfg("_under"),
                              Cfg(std::string(41, 'a')), Cfg(std::string(40, 'b'))};
  auto list = Discover(cfgs);
  EXPECT_EQ(list.size(), 21u + 5u);
  const HarnessStatus* m = ByID(list, "my-tool_1");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->custom);
  EXPECT_FALSE(m->builtin);
  EXPECT_TRUE(m->available);
  EXPECT_EQ(m->driver, "custom");
  EXPECT_EQ(m->description, "用户自定义本地 CLI Harness");
  // Without a configured name the normalised id serves as the name.
  EXPECT_EQ(m->name, "my-tool_1");
  EXPECT_EQ(list[0].id, "my-tool_1");  // rank 2 beats everything undetected
  EXPECT_EQ(ByID(list, "caps")->driver, "claude");
  // A custom entry is enabled by default even without a command, but it is not available until an
  // executable is found.
  EXPECT_TRUE(ByID(list, "caps")->enabled);
  EXPECT_FALSE(ByID(list, "caps")->available);
  EXPECT_EQ(ByID(list, "pi2")->driver, "omp");
  // A driver name that is not recognised falls back to "custom" and does not cause the entry to be
  // dropped.
  EXPECT_EQ(ByID(list, "fac")->driver, "custom");
  EXPECT_TRUE(ByID(list, std::string(40, 'b')));
}

TEST(Registry, ConfigurationFolderOnly) {
  // Isolation is off so that folders directly under the home directory are looked at.
  HarnessEnv env(/*isolate=*/false);
  const fs::path h = env.home();
  for (const char* d : {".cursor", ".copilot", ".kimi", ".claude"}) {
    fs::create_directories(h / d);
    std::ofstream(h / d / "settings.json") << "{}";
  }
  auto list = Discover({});
  const HarnessStatus* cursor = ByID(list, "cursor");
  // The folder is noticed, but it is no sign of the command-line tool itself for entries marked
  // ConfigShared, so hint and source stay empty.
  EXPECT_TRUE(cursor->configDetected);
  EXPECT_TRUE(cursor->diagnosticHint.empty());
  EXPECT_TRUE(cursor->detectionSource.empty());
  EXPECT_TRUE(ByID(list, "copilot")->diagnosticHint.empty());
  const HarnessStatus* kimi = ByID(list, "kimi");
  EXPECT_EQ(kimi->detectionSource, "仅检测到配置目录");
  EXPECT_EQ(kimi->diagnosticHint,
            "检测到本地配置目录（~/.kimi），但未找到可执行 CLI，请安装对应命令行工具或在「配置」中指定路径");
  // claude rank 6 first, other core tools 7, kimi 8, the rest (cursor, copilot among them) 9.
  EXPECT_EQ(list[0].id, "claude");
  // claude is followed by the five other core tools at indexes 1 to 5, which puts kimi at 6.
  EXPECT_EQ(list[6].id, "kimi");
  // ByID returns an address inside the list, so subtracting the start of its data gives the
  // position.
  auto pos = [&](const std::string& id) { return ByID(list, id) - list.data(); };
  EXPECT_GT(pos("cursor"), pos("kimi"));
  EXPECT_GT(pos("copilot"), pos("qwen"));

  // Under isolation only tools with a configuration variable look for their folder.
  env.Set("VELMORA_HARNESS_TEST_ISOLATE", "1");
  auto iso = Discover({});
  EXPECT_FALSE(ByID(iso, "kimi")->configDetected);
  EXPECT_TRUE(ByID(iso, "claude")->configDetected);
}

TEST(Registry, TwoInstallsGiveCandidatesAndAHint) {
  HarnessEnv env;
  std::string a = env.Dir("a"), b = env.Dir("b");
  env.SetPath({a, b});
  env.Tool("a", "codex");
  env.Tool("b", "codex");
  auto list = Discover({});
  const HarnessStatus* s = ByID(list, "codex");
  // Both installs are listed as candidates; the one in the earlier PATH folder, a, becomes the
  // resolved path.
  EXPECT_EQ(s->candidates.size(), 2u);
  EXPECT_EQ(s->diagnosticHint, "本机发现 2 个安装版本，当前优先使用 PATH");
  EXPECT_EQ(s->resolvedPath, a + "/codex");
}

TEST(Registry, FindAndTimeouts) {
  HarnessEnv env;
  // Find trims and lowercases the id. The second value tells whether it is known, not whether the
  // tool is installed.
  auto [s, ok] = Find({}, "  CODEX ");
  EXPECT_TRUE(ok);
  EXPECT_EQ(s.id, "codex");
  EXPECT_FALSE(Find({}, " ").second);
  EXPECT_FALSE(Find({}, "nope").second);
  // Zero and negative values mean the default of 180. Other values are clamped to 15 to 600, so 7
  // gives 15, 900 gives 600 and 42 stays.
  std::pair<int64_t, int> cases[] = {{-5, 180}, {0, 180}, {7, 15}, {15, 15}, {600, 600}, {900, 600}, {1, 15}, {42, 42}};
  for (auto [in, want] : cases) EXPECT_EQ(EffectiveTimeout(in), want) << in;
}

TEST(Registry, NormalizeDriverAndRefs) {
  std::pair<const char*, const char*> drivers[] = {
      {" Claude-Code ", "claude"}, {"antigravity", "agy"}, {"OH-MY-PI", "omp"}, {"qodercli", "qoder"},
      {"kiro-cli", "kiro"},        {"factory", "custom"},  {"", "custom"},       {"cursor-agent", "cursor"}};
  for (auto [in, want] : drivers) EXPECT_EQ(NormalizeDriver(in), want) << in;

  // After the prefix, only the first colon separates id from model. The rest belongs to the model,
  // so "gpt-5:high" keeps its own colon.
  auto r = ParseRef("  HARNESS:  Codex  :  gpt-5:high ");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.id, "codex");
  EXPECT_EQ(r.model, "gpt-5:high");
  auto bare = ParseRef("harness:kimi");
  EXPECT_TRUE(bare.ok);
  EXPECT_EQ(bare.model, "");
  for (const char* bad : {"harness:", "harness:  ", "harness: :m", "site:x", "", "harnesses:x"}) {
    auto b = ParseRef(bad);
    EXPECT_FALSE(b.ok) << bad;
    // A refused reference leaves both fields empty: "harness: :m" does not hand out the model "m"
    // without an id.
    EXPECT_TRUE(b.id.empty() && b.model.empty());
  }
}

TEST(Registry, PathHelpers) {
  HarnessEnv env;
  EXPECT_EQ(shortenHomePath(env.home()), "~");
  EXPECT_EQ(shortenHomePath(env.home() + "/.kimi"), "~/.kimi");
  // The home directory must match up to a path separator; a sibling folder whose name merely
  // begins the same is left as it is.
  EXPECT_EQ(shortenHomePath(env.home() + "x/.kimi"), env.home() + "x/.kimi");
  // Paths are case-sensitive here: another letter case is another folder.
  std::string upper = env.home();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(shortenHomePath(upper), upper);
  EXPECT_EQ(homeJoin({".a", "b"}), env.home() + "/.a/b");
  env.Set("VELMORA_T_BASE", "  /base ");
  EXPECT_EQ(envJoin("VELMORA_T_BASE", {"x", "y"}), "/base/x/y");
  env.Set("VELMORA_T_BLANK", "  ");
  // A blank variable counts as unset. The result is empty and not the relative path "x", which
  // would depend on the working folder.
  EXPECT_EQ(envJoin("VELMORA_T_BLANK", {"x"}), "");
  EXPECT_EQ(envJoin("VELMORA_T_UNSET_XYZ", {"x"}), "");
  EXPECT_EQ(cleanArgs({" a ", "", " ", "b"}), (std::vector<std::string>{"a", "b"}));
  {
    // The inner block limits the missing HOME to these two checks.
    testing::ScopedEnv noHome("HOME", std::nullopt);
    EXPECT_EQ(homeJoin({"x"}), "");
    EXPECT_EQ(shortenHomePath("/x"), "/x");
  }
}

TEST(Registry, ModelsFromProbeCacheOrPreset) {
  HarnessStatus s;
  s.id = "claude";
  s.driver = "claude";
  s.resolvedPath = "/opt/claude";
  EXPECT_EQ(CachedOrPresetModels(s), PresetModels("claude"));
  StoreProbedModels("claude", "/opt/claude", {{"m1", "M1"}});
  EXPECT_EQ(CachedOrPresetModels(s), (std::vector<ModelOption>{{"m1", "M1"}}));
  s.model = "m1";
  // A configured model that is already in the list is not added a second time.
  EXPECT_EQ(CachedOrPresetModels(s).size(), 1u);
  s.model = "m2";
  EXPECT_EQ(CachedOrPresetModels(s), (std::vector<ModelOption>{{"m2", "m2"}, {"m1", "M1"}}));
  // Another executable of the same id has its own entry.
  s.resolvedPath = "/other/claude";
  EXPECT_EQ(CachedOrPresetModels(s)[0].id, "m2");
  // This path has no probed models, so the result is the preset list plus "m2" in front.
  EXPECT_EQ(CachedOrPresetModels(s).size(), PresetModels("claude").size() + 1);
  // An empty probed list falls back to the preset.
  StoreProbedModels("claude", "/other/claude", {});
  EXPECT_EQ(CachedOrPresetModels(s).size(), PresetModels("claude").size() + 1);
}

TEST(Registry, StatusJson) {
  HarnessStatus s;
  s.id = "x";
  s.name = "X";
  s.driver = "custom";
  s.timeoutSec = 180;
  s.defaultRef = "harness:x";
  // The text is compared exactly, so field order matters. Empty strings, empty lists and a false
  // core flag are left out of the object, while the other false flags are written.
  EXPECT_EQ(base::Marshal(ToJson(s)),
            R"({"id":"x","name":"X","driver":"custom","builtin":false,"detected":false,"enabled":false,)"
            R"("available":false,"timeoutSec":180,"defaultRef":"harness:x"})");
  s.core = true;
  s.candidates = {"/a", "/b"};
  s.models = {{"m", "M"}};
  auto j = ToJson(s);
  EXPECT_EQ(j["core"], true);
  EXPECT_EQ(j["candidates"].size(), 2u);
  EXPECT_EQ(base::Marshal(j["models"]), R"([{"id":"m","label":"M"}])");
}

}  // namespace
}  // namespace velmora::harnesses
