// The process entry's pure pieces: command line, browser-mode flags, job-event forwarding.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "appdir/appdir.h"
#include "cmd/velmora/entry.h"
#include "platform/folder_hold.h"
#include "settings/settings.h"
#include "support/tempdir.h"
#include "test_env.h"

namespace velmora::cmd {
namespace {

using base::Json;

// The rows fix the order of decisions. --autostart is removed wherever it stands and a leading
// "gui" is dropped; then the first remaining argument alone can select web mode or be the deep
// link. What follows is passed on untouched, so {"web", "gui"} keeps "gui" as a flag, and {"-x",
// "web"} stays in gui mode with both as flags.
TEST(Args, ModesDeepLinksAndFlags) {
  struct Case {
    std::vector<std::string> argv;
    std::string mode;
    // Filled only when the link comes first; after "web" it is an ordinary flag. The scheme
    // matches in any case, but the link is kept as typed.
    std::string deepLink;
    std::vector<std::string> flags;
    bool autostart;
  } cases[] = {
      {{}, "gui", "", {}, false},
      {{"web", "--port", "0"}, "web", "", {"--port", "0"}, false},
      {{"gui", "web"}, "web", "", {}, false},
      {{"web", "gui"}, "web", "", {"gui"}, false},
      {{"web", "velmora://open/x"}, "web", "", {"velmora://open/x"}, false},
      {{"VELMORA://Open/X"}, "gui", "VELMORA://Open/X", {}, false},
      {{"velmora://a", "web"}, "gui", "velmora://a", {"web"}, false},
      {{"--autostart", "web", "--autostart", "-no-open"}, "web", "", {"-no-open"}, true},
      {{"-x", "web"}, "gui", "", {"-x", "web"}, false},
      {{"web", "version"}, "web", "", {"version"}, false},
  };
  for (const auto& c : cases) {
    Args a = ParseArgs(c.argv);
    // Several rows start with "web", so the label alone does not identify a failing row; the
    // expected values in the output do.
    std::string label = c.argv.empty() ? "(none)" : c.argv[0];
    EXPECT_EQ(a.mode, c.mode) << label;
    EXPECT_EQ(a.deepLink, c.deepLink) << label;
    EXPECT_EQ(a.flags, c.flags) << label;
    EXPECT_EQ(a.autostart, c.autostart) << label;
  }
}

// Help counts only while flags are still being read. In {"web", "--port", "0", "-h"} the 0 is the
// value of --port and reading goes on, whereas "--" ends it. A leading deep link is taken off
// first and does not end the flags.
TEST(Args, HelpAmongTheFlags) {
  struct Case {
    std::vector<std::string> argv;
    bool help;
  } cases[] = {
      {{"--help"}, true},
      {{"-h"}, true},
      {{"-help"}, true},
      {{"web", "--port", "0", "-h"}, true},
      {{"web", "0", "-h"}, false},  // "0" ends the flags before it
      {{"web", "--no-open", "--help"}, true},
      {{"--autostart", "-h"}, true},
      {{"web", "--", "-h"}, false},
      {{"velmora://x", "-h"}, true},
      {{"web"}, false},
      {{"-hh"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseArgs(c.argv).help, c.help) << ::testing::PrintToString(c.argv);
  }
  std::string u = Usage();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(u.rfind("Usage: velmora", 0), 0u);
  EXPECT_NE(u.find("\n  gui\t"), std::string::npos);  // desktop mode, the default, by its name too
  EXPECT_NE(u.find("监听端口 (default 18520)"), std::string::npos);
}

// One or two dashes mean the same and three are an error. A flag with a value takes the next
// argument even if it begins with a dash, so {"-port", "-5"} gives -5; a boolean takes a value
// only after "=". Parsing stops at the first other argument or at "--", leaving later flags at
// their defaults.
TEST(WebFlags, GoFlagSyntax) {
  struct Case {
    std::vector<std::string> args;
    int64_t port;
    bool noOpen;
    // -1 lets the program go on, 0 ends it after help was asked for, and 2 reports a command line
    // that could not be parsed.
    int exit;
  } cases[] = {
      {{}, 18520, false, -1},
      {{"--port", "0", "--no-open"}, 0, true, -1},
      {{"-port=19000"}, 19000, false, -1},
      {{"-port", "-5"}, -5, false, -1},
      {{"-no-open=false"}, 18520, false, -1},
      {{"-no-open", "true"}, 18520, true, -1},  // "true" is not a value here: parsing stops at it
      {{"version", "-port", "1"}, 18520, false, -1},
      {{"--", "-port", "1"}, 18520, false, -1},
      {{"-port"}, 18520, false, 2},
      {{"-port", "abc"}, 18520, false, 2},
      {{"-no-open=maybe"}, 18520, false, 2},
      {{"-colour"}, 18520, false, 2},
      {{"---port=1"}, 18520, false, 2},
      {{"-h"}, 18520, false, 0},
      {{"--help"}, 18520, false, 0},
  };
  for (const auto& c : cases) {
    FlagParse f = ParseWebFlags(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(f.exit, c.exit) << label;
    // Flag values are compared only when parsing succeeded; otherwise the output must carry the
    // usage text, for help as well as for errors.
    if (c.exit < 0) {
      EXPECT_EQ(f.flags.port, c.port) << label;
      EXPECT_EQ(f.flags.noOpen, c.noOpen) << label;
    } else {
      EXPECT_NE(f.output.find("Usage of web:"), std::string::npos) << label;
      EXPECT_NE(f.output.find("监听端口 (default 18520)"), std::string::npos) << label;
    }
  }
  // The reason has to come before the usage text, so it is the first thing read.
  EXPECT_EQ(ParseWebFlags({"-colour"}).output.rfind("flag provided but not defined: -colour\n", 0), 0u);
}

// Surrounding spaces and further words do not prevent a match, and a cancelled job counts as
// expected. Empty text gives false, so false alone does not prove a technical failure.
TEST(BusinessErrors, Fragments) {
  EXPECT_TRUE(isExpectedJobBusinessError("  余额不足，请充值 "));
  EXPECT_TRUE(isExpectedJobBusinessError("Content Policy violation"));
  EXPECT_TRUE(isExpectedJobBusinessError("context canceled"));
  EXPECT_FALSE(isExpectedJobBusinessError("connection reset by peer"));
  EXPECT_FALSE(isExpectedJobBusinessError(""));
}

TEST(JobEvents, ForwardingAndReports) {
  auto db = store::DB::Open((std::filesystem::path(testing::TestHome()) / "jobs-events.sqlite").string());
  ASSERT_TRUE(db);
  server::Server s("v");
  s.DB = *db;
  auto tel = std::make_shared<testing::FakeTelemetry>();
  tel->Install(s.hooks);
  auto sub = s.events().subscribe();
  // Takes whatever is queued without waiting and returns the types in order. Since it empties the
  // queue, each check sees only the events sent since the previous one.
  auto drain = [&] {
    std::vector<std::string> types;
    while (auto ev = sub->Next(base::Context::Background(), std::chrono::milliseconds(0))) {
      auto j = base::ParseJSON(*ev);
      types.push_back((*j)["type"]);
    }
    return types;
  };
  forwardJobEvent(s, Json{{"type", "image"}, {"runId", "r"}, {"imageId", "i"}, {"status", "done"}});
  EXPECT_EQ(drain(), (std::vector<std::string>{"job"}));
  // A run event goes out twice, as the general "job" and as "run"; the image event above produced
  // only "job".
  forwardJobEvent(s, Json{{"type", "run"}, {"runId", "r"}, {"status", "running"}});
  EXPECT_EQ(drain(), (std::vector<std::string>{"job", "run"}));

  // A failed run whose only image error is the user's business: tracked, not reported.
  store::Run run;
  run.ID = "run_business";
  run.Model = "site:img-1";
  run.Status = "failed";
  std::vector<store::Image> imgs(1);
  imgs[0].ID = "img_business";
  imgs[0].Status = "failed";
  imgs[0].Error = "余额不足";
  // The rows must exist first: reportGeneration receives just the run's ID and status, and takes
  // the model and the image errors from the store.
  ASSERT_TRUE((*db)->InsertRun(run, imgs));
  reportGeneration(s, run.ID, "failed");
  ASSERT_EQ(tel->tracked.size(), 1u);
  EXPECT_EQ(tel->tracked[0].first, "client_generate_done");
  EXPECT_EQ(tel->tracked[0].second, (Json{{"providerMode", "site"}, {"ok", false}, {"count", 1}}));
  EXPECT_TRUE(tel->Reports().empty());

  // A technical failure is reported once, with the first non-business error.
  store::Run run2;
  run2.ID = "run_technical";
  run2.Model = "p1:m";
  run2.Status = "failed";
  // Traced through: the blank first error is skipped, " upstream 502 " is chosen and trimmed, and
  // "timeout" is never reported. The model prefix "p1:" instead of "site:" makes the route
  // "generate:byok".
  std::vector<store::Image> imgs2(3);
  for (size_t i = 0; i < imgs2.size(); ++i) imgs2[i].ID = "img_technical_" + std::to_string(i);
  imgs2[0].Error = " ";
  imgs2[1].Error = " upstream 502 ";
  imgs2[2].Error = "timeout";
  ASSERT_TRUE((*db)->InsertRun(run2, imgs2));
  reportGeneration(s, run2.ID, "failed");
  auto reps = tel->Reports();
  ASSERT_EQ(reps.size(), 1u);
  EXPECT_EQ(reps[0].Category, "job_tech_fail");
  EXPECT_EQ(reps[0].Route, "generate:byok");
  EXPECT_EQ(reps[0].Message, "upstream 502");
}

// What killed writes and installs left: a vault that no other workbench holds loses every
// temporary however young, the plugins folder its staging folders; where another workbench holds
// the vault (here: this process, which took its hold the first time) young ones stay.
TEST(StartUp, LeftoversOfKilledWritesAndInstallsGo) {
  namespace fs = std::filesystem;
  testing::TempDir tmp;
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", (tmp / "run").string());
  const fs::path vault = tmp / "vault", plugins = appdir::Plugins();
  // removeStaleTemps takes no arguments and finds the vault through the settings, so they must
  // point here before it runs.
  ASSERT_TRUE(settings::Update([&](settings::Settings& c) -> base::Status {
    c.articleVaultDir = vault.string();
    c.worksDir = (tmp / "works").string();
    return {};
  }));
  auto touch = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  };
  // Near misses that must survive: "notours" and "short" are not the hex endings that mark a
  // temporary. The last path has the right form but lies in the data root, where a young file is
  // left alone even though the vault is free.
  const fs::path kept[] = {vault / "notes/a.md", vault / "notes/a.md.tmp-notours", plugins / "real/main.js",
                           plugins / ".install-short", fs::path(appdir::Root()) / "young.json.tmp-0a1b2c3d"};
  // Vault temporaries end in eight hex digits, with or without a leading dot; staging names in the
  // plugins folder end in sixteen and may be folders or plain files. All were created moments ago,
  // so their removal shows that age is ignored here.
  const fs::path gone[] = {vault / "notes/.a.md.tmp-0a1b2c3d", vault / "board.canvas.tmp-00ff00ff",
                           plugins / ".install-0123456789abcdef/main.js", plugins / ".git-install-fedcba9876543210/x",
                           plugins / ".download-00112233445566aa"};
  for (const auto& p : kept) touch(p);
  for (const auto& p : gone) touch(p);
  removeStaleTemps();
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  for (const auto& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
  // The staging folder itself must go, not just the file inside it.
  EXPECT_FALSE(fs::exists(plugins / ".install-0123456789abcdef"));

  // The vault is held now: a second start-up may not take a young temporary away.
  touch(vault / "notes/.b.md.tmp-0a1b2c3d");
  // This second hold stays alive to the end of the test. It is not alone because the first
  // removeStaleTemps took a hold and kept it, so the next call finds the vault shared.
  auto other = platform::FolderHold::Take(vault.string(), platform::DefaultLockDir(), [] {});
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->alone());
  removeStaleTemps();
  EXPECT_TRUE(fs::exists(vault / "notes/.b.md.tmp-0a1b2c3d"));
  // These paths lie in the process's own data root, which outlives tmp, so they are removed by
  // hand to keep them from other tests. The error code stops a failed removal from throwing.
  std::error_code ec;
  fs::remove(fs::path(appdir::Root()) / "young.json.tmp-0a1b2c3d", ec);
  fs::remove_all(plugins / "real", ec);
  fs::remove_all(plugins / ".install-short", ec);
}

}  // namespace
}  // namespace velmora::cmd
