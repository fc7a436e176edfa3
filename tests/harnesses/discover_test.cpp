/*
 * Checks how command-line tools and their configuration folders are found on a machine. Search
 * folders are collected from PATH, the login PATH, installer locations and extra folders; names
 * are then looked up in them in order, look-alike programs are filtered out, and answers are
 * cached. HarnessEnv gives each test that needs one a private home and PATH, and injected readers
 * stand in for system data. Those readers and the cache are shared by the whole process, so
 * HarnessEnv resets them at both ends of a test.
 */
#include "harnesses/discover.h"

#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "harness_env.h"

namespace velmora::harnesses {
namespace {

namespace fs = std::filesystem;
using test::HarnessEnv;

TEST(SearchList, PathEntriesAreCleanedDedupedAndRelativeOnesDropped) {
  HarnessEnv env(/*isolate=*/false);
  std::string a = env.Dir("p/a"), c = env.Dir("p/c");
  // The three spellings of a clean to one entry, and c + "/./" becomes c. The dot, the blanks and
  // the relative folder are dropped, which leaves a, then c.
  env.SetPath({a + "/", a, ".", " ", "rel/dir", "", c + "/./", a + "//"});
  // The login list repeats a and adds one new folder with blanks around it, to show both merging
  // and trimming.
  SetLoginPathReader([&] { return std::vector<std::string>{a, " " + env.Dir("login/d") + " ", ""}; });
  auto dirs = collectAllSearchDirs({});
  // System folders may follow, so only the first three positions are fixed.
  ASSERT_GE(dirs.size(), 3u);
  EXPECT_EQ(dirs[0], (searchDir{a, "PATH"}));
  EXPECT_EQ(dirs[1], (searchDir{c, "PATH"}));
  // The folder listed in both keeps "PATH"; the login-only one gets its own label.
  EXPECT_EQ(dirs[2], (searchDir{env.Dir("login/d"), "系统注册表 PATH"}));
  for (const auto& d : dirs) EXPECT_EQ(d.dir[0], '/') << d.dir;
}

TEST(SearchList, IsolationLeavesOutStoredAndSystemLocations) {
  HarnessEnv env(/*isolate=*/true);
  // The flag proves that the reader is not even called under isolation, which checking the result
  // alone would not show.
  bool read = false;
  SetLoginPathReader([&] {
    read = true;
    return std::vector<std::string>{"/login"};
  });
  auto dirs = collectAllSearchDirs({"/extra/one", "", "relative"});
  EXPECT_FALSE(read);
  for (const auto& d : dirs) {
    EXPECT_NE(d.dir, "/login");
    EXPECT_NE(d.dir, "/usr/local/bin");
  }
  ASSERT_FALSE(dirs.empty());
  // Of the three extra folders only the absolute one is kept, and it comes last so that everything
  // else wins over it.
  EXPECT_EQ(dirs.back(), (searchDir{"/extra/one", "官方默认目录"}));
}

TEST(SearchList, LoginPathIsCachedAndRescanForgetsIt) {
  HarnessEnv env(false);
  int reads = 0;
  SetLoginPathReader([&] {
    ++reads;
    return std::vector<std::string>{"/x"};
  });
  loginPathDirs();
  loginPathDirs();
  EXPECT_EQ(reads, 1);
  // The first two calls share one read. Rescan drops the stored list, so the next call brings the
  // count to 2.
  Rescan();
  loginPathDirs();
  EXPECT_EQ(reads, 2);
  // An empty answer is never served from the cache.
  SetLoginPathReader([&] {
    ++reads;
    return std::vector<std::string>{};
  });
  Rescan();
  loginPathDirs();
  loginPathDirs();
  // From 2 the count goes to 4, because both calls after Rescan read again when the answer is
  // empty.
  EXPECT_EQ(reads, 4);
}

TEST(SearchList, InstallerFoldersInOrderWithLabels) {
  HarnessEnv env(true);
  const std::string h = env.home();
  // The creation order differs from the expected one, so the order below comes from the search
  // itself, including node v20 before v18.
  for (const char* d : {".local/bin", ".bun/bin", ".volta/bin", ".local/share/pnpm", ".local/share/mise/shims",
                        ".nvm/versions/node/v18.1.0/bin", ".nvm/versions/node/v20.1.0/bin", ".cargo/bin", "go/bin",
                        ".fnm/node-versions/v22.0.0/installation/bin", "npm-global/bin"}) {
    fs::create_directories(fs::path(h) / d);
  }
  testing::TempDir tmp;
  // The comment and the upper-case key are skipped, the quotes are removed, and "~" becomes the
  // home folder, giving home/npm-global.
  std::ofstream(fs::path(h) / ".npmrc") << "; comment\nPREFIX=/nope\nprefix = \"~/npm-global\"\n";
  auto dirs = platformToolDirs();
  std::vector<searchDir> want = {
      {h + "/npm-global/bin", "npm 全局目录"},
      {h + "/.local/bin", "用户本地目录"},
      {h + "/.bun/bin", "Bun 全局目录"},
      {h + "/.volta/bin", "Volta"},
      {h + "/.local/share/pnpm", "pnpm"},
      {h + "/.local/share/mise/shims", "mise"},
      {h + "/.fnm/node-versions/v22.0.0/installation/bin", "fnm"},
      {h + "/.nvm/versions/node/v20.1.0/bin", "nvm"},
      {h + "/.nvm/versions/node/v18.1.0/bin", "nvm"},
      {h + "/.cargo/bin", "Cargo"},
      {h + "/go/bin", "Go"},
  };
  EXPECT_EQ(dirs, want);
}

TEST(SearchList, NpmPrefix) {
  HarnessEnv env;
  auto rc = fs::path(env.home()) / ".npmrc";
  // Keys are case-sensitive and only an absolute result counts. A relative prefix does not end the
  // search: with "relative" and then "/second", the second line is used.
  struct Case {
    std::string content, want;
  } cases[] = {
      {"prefix = \"~/npm-global\"\n", env.home() + "/npm-global"},
      {"prefix=relative/dir\n", ""},
      {"PREFIX=/abs\n", ""},
      {"# prefix=/commented\nprefix='/opt/npm'\n", "/opt/npm"},
      {"prefix=relative\nprefix=/second\n", "/second"},
      {"noequals\n", ""},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // npmPrefixDir reads it.
    std::ofstream(rc, std::ios::trunc) << c.content;
    EXPECT_EQ(npmPrefixDir(env.home()), c.want) << c.content;
  }
  fs::remove(rc);
  EXPECT_EQ(npmPrefixDir(env.home()), "");
  EXPECT_EQ(npmPrefixDir(""), "");
}

TEST(SearchList, NodeVersionFoldersNewestFirst) {
  testing::TempDir t;
  // Versions compare as numbers, so v9.0.0 comes after v18.19.0 although it sorts higher as text.
  // A name that is no version goes last, and the plain file v21.0.0 is left out because it is not
  // a folder.
  for (const char* d : {"v18.19.0", "v20.11.0", "v9.0.0", "temp", "20.1.0", "v20.1.0"}) fs::create_directories(t / d);
  t.Write("v21.0.0", "file");
  auto got = nodeVersionDirs(t.path().string(), "");
  std::vector<std::string> names;
  for (const auto& g : got) names.push_back(fs::path(g).filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"v20.11.0", "20.1.0", "v20.1.0", "v18.19.0", "v9.0.0", "temp"}));

  auto v = parseNodeVersion("v18");
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.major, 18);
  // A version has one to three numeric parts after an optional lower-case v. Empty parts, a fourth
  // part, signs and other letters make it fail.
  for (const char* bad : {"", "v", "1.2.3.4", "x1", "1..2", "-1", "V1"}) EXPECT_FALSE(parseNodeVersion(bad).ok) << bad;
}

TEST(SearchList, FnmRootsAreDeduplicated) {
  HarnessEnv env;
  std::string data = env.Dir("data");
  fs::create_directories(data + "/fnm/aliases/default/bin");
  // The third argument names the fnm folder inside the second. One root comes back, so its
  // programs are not listed twice.
  auto roots = fnmRoots(env.home(), data, data + "/fnm");
  EXPECT_EQ(roots, (std::vector<std::string>{data + "/fnm"}));
  EXPECT_EQ(fnmBins(roots[0]), (std::vector<std::string>{data + "/fnm/aliases/default/bin"}));
}

TEST(SearchList, DshFoldersAndInstallRootsFromTheInjectedReader) {
  HarnessEnv env(false);
  // The first entry fails on its name. The second is trimmed. The third has no location, so the
  // icon path serves: quotes and ",0" go, and its folder /opt/dsh-b remains. The last has only a
  // relative icon path and is dropped.
  SetUninstallReader([] {
    return std::vector<UninstallEntry>{
        {"Other App", "/opt/other", ""},
        {" DeepSeek Harness 1.2 ", " /opt/dsh-a ", ""},
        {"dsh-desktop", "", "\"/opt/dsh-b/DSH.exe\",0"},
        {"DeepSeek Harness", "", "relative/icon.exe"},
    };
  });
  EXPECT_EQ(dshRegistryInstallRoots(), (std::vector<std::string>{"/opt/dsh-a", "/opt/dsh-b"}));
  env.Set("DSH_HOME", " /srv/dsh ");
  auto dirs = dshDesktopCliDirs();
  // DSH_HOME comes first, then the home folder, the fixed system locations, and last the roots
  // read from the uninstall entries.
  std::vector<std::string> want = {"/srv/dsh/bin",
                                   "/srv/dsh/cli/bin",
                                   env.home() + "/.dsh/bin",
                                   env.home() + "/.dsh/cli/bin",
                                   "/opt/DeepSeek Harness/resources/runtime/cli/bin",
                                   "/opt/dsh-desktop/resources/runtime/cli/bin",
                                   "/opt/dsh-a/resources/runtime/cli/bin",
                                   "/opt/dsh-b/resources/runtime/cli/bin"};
  EXPECT_EQ(dirs, want);
  env.Set("VELMORA_HARNESS_TEST_ISOLATE", "1");
  // Isolation removes the four /opt entries; two from DSH_HOME and two from the home folder
  // remain.
  EXPECT_EQ(dshDesktopCliDirs().size(), 4u);
}

TEST(Resolve, ConfiguredCommandsAndSpecNames) {
  HarnessEnv env;
  std::string bin1 = env.Dir("bin1"), bin2 = env.Dir("bin2");
  env.SetPath({bin1, bin2});
  std::string t1 = env.Tool("bin1", "mytool"), t2 = env.Tool("bin2", "mytool");

  // A bare configured name is searched like a spec name.
  auto bare = resolveBinaryRich(" mytool ", {}, {}, nullptr);
  EXPECT_EQ(bare.Path, t1);
  EXPECT_EQ(bare.Source, "手动配置 (PATH)");
  EXPECT_EQ(bare.Candidates, (std::vector<std::string>{t1, t2}));

  // A path: taken as it is, one candidate.
  auto direct = resolveBinaryRich(t2, {"other"}, {}, nullptr);
  EXPECT_EQ(direct.Path, t2);
  EXPECT_EQ(direct.Source, "手动配置");
  EXPECT_EQ(direct.Candidates, (std::vector<std::string>{t2}));

  // Folders and files without the execute bit are not programs.
  EXPECT_TRUE(resolveBinaryRich(bin1, {}, {}, nullptr).Path.empty());
  auto plain = env.tmp().Write("bin1/notexec", "#!/bin/sh\n");
  EXPECT_TRUE(resolveBinaryRich(plain.string(), {}, {}, nullptr).Path.empty());
  EXPECT_TRUE(toolInDir(bin1, "notexec").empty());

  // Spec names: two installs give two candidates, the earlier search folder wins.
  auto two = resolveBinaryRich("", {"mytool"}, {}, nullptr);
  EXPECT_EQ(two.Path, t1);
  EXPECT_EQ(two.Source, "PATH");
  EXPECT_EQ(two.Candidates.size(), 2u);
  // One install reports no candidates; the second name is used when the first is missing.
  auto one = resolveBinaryRich("", {"missing", "mytool"}, {}, [&](const std::string& p) { return p == t1; });
  EXPECT_EQ(one.Path, t2);
  EXPECT_TRUE(one.Candidates.empty());

  // A folder reached twice (through a link) counts once.
  fs::create_directory_symlink(bin1, env.tmp().path() / "link1");
  env.SetPath({bin1, (env.tmp().path() / "link1").string()});
  auto linked = resolveBinaryRich("", {"mytool"}, {}, nullptr);
  EXPECT_EQ(linked.Path, t1);
  EXPECT_TRUE(linked.Candidates.empty());

  // The tool's own install folder is searched last, with its label.
  std::string own = env.Dir("own");
  std::string t3 = env.Tool("own", "owntool");
  // The folder is not on PATH; it is reached only through the third argument.
  auto official = resolveBinaryRich("", {"owntool"}, {own}, nullptr);
  EXPECT_EQ(official.Path, t3);
  EXPECT_EQ(official.Source, "官方默认目录");
}

TEST(Resolve, LinkedNpmBinRunsDirectly) {
  HarnessEnv env;
  std::string bin = env.Dir("npm/bin");
  auto script = testing::WriteFakeTool(env.Dir("npm/lib/node_modules/x/dist"), "cli.js", "echo hi\n");
  fs::create_symlink(script, fs::path(bin) / "xtool");
  env.SetPath({bin});
  auto r = resolveBinaryRich("", {"xtool"}, {}, nullptr);
  // The link itself stays the path to run, while realPathKey follows it to the script. That keeps
  // the command's name and still gives one identity to compare.
  EXPECT_EQ(r.Path, bin + "/xtool");
  EXPECT_EQ(realPathKey(r.Path), fs::canonical(script).string());
}

TEST(Filters, LookAlikes) {
  HarnessEnv env;
  // A package folder or a system folder marks another program called grok. The .grok folder and
  // the name grok-build mark the right one, and the latter wins even inside Cellar.
  EXPECT_TRUE(isNonGrokBuildBinary("/opt/homebrew/Cellar/grok/1.0/bin/grok"));
  EXPECT_TRUE(isNonGrokBuildBinary("/usr/bin/grok"));
  EXPECT_FALSE(isNonGrokBuildBinary("/home/u/.grok/bin/grok"));
  EXPECT_FALSE(isNonGrokBuildBinary("/opt/Cellar/grok/grok-build/grok"));
  EXPECT_FALSE(isNonGrokBuildBinary("/home/u/bin/grok"));

  // "cursor-agent" is clear by name. Plain "agent" is too common and needs a Cursor folder in its
  // path.
  EXPECT_FALSE(isNonCursorAgentBinary("/x/bin/cursor-agent"));
  EXPECT_FALSE(isNonCursorAgentBinary("/x/Cursor/bin/agent"));
  EXPECT_TRUE(isNonCursorAgentBinary("/x/bin/agent"));

  EXPECT_TRUE(isEditorCopilotShim("/x/copilot-shim/copilot"));
  // A link whose target lies in the editor's folder is refused through its resolved path.
  auto shim = testing::WriteFakeTool(env.Dir("apps/Microsoft VS Code/bin"), "copilot", "exit 0\n");
  // Nothing in the link's own path mentions the editor, so only following the link can refuse it.
  fs::create_symlink(shim, fs::path(env.Dir("bin")) / "copilot");
  EXPECT_TRUE(isEditorCopilotShim(env.Dir("bin") + "/copilot"));
  EXPECT_FALSE(isEditorCopilotShim(env.Tool("other", "copilot")));
  // Slashes and letter case are unified first, so one rule fits both Windows and Unix paths.
  EXPECT_EQ(normPathLower("C:\\A/B"), "c:/a/b");
}

// A file carrying the toolchain's build-information block at `at`.
std::string GoFile(const testing::TempDir& t, const std::string& name, size_t at, bool valid) {
  // Layout: padding up to at, a 32-byte header with the 14-byte marker first, then two strings
  // with a one-byte length each: 8 for "go1.22.1" and 18 for the module text.
  std::string data(at, 'x');
  std::string hdr = std::string("\xff Go buildinf:", 14);
  hdr.push_back(8);    // pointer size
  hdr.push_back(2);    // inline strings
  hdr.resize(32, '\0');
  data += hdr;
  if (valid) {
    std::string ver = "go1.22.1", mod = "path\tpressly/goose";
    data.push_back(static_cast<char>(ver.size()));
    data += ver;
    data.push_back(static_cast<char>(mod.size()));
    data += mod;
  } else {
    data.push_back(100);  // claims 100 bytes that are not there
  }
  auto p = t.Write(name, data);
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

TEST(Filters, GoExecutables) {
  testing::TempDir t;
  EXPECT_TRUE(isGoBinary(GoFile(t, "goose", 1000, true)));
  // The marker straddling two read blocks is still found.
  auto straddle = GoFile(t, "goose2", 262144 - 5, true);
  EXPECT_TRUE(hasGoMagic(straddle));
  EXPECT_TRUE(isGoBinary(straddle));
  // A marker whose block cannot be read whole is not enough.
  auto broken = GoFile(t, "goose3", 10, false);
  // The marker search and the full check differ here: the claimed 100 bytes run past the end of
  // the file, so the second one fails.
  EXPECT_TRUE(hasGoMagic(broken));
  EXPECT_FALSE(isGoBinary(broken));
  // The words alone do not count; without the marker a script named goose is not a Go program.
  auto script = t.Write("goose4", "#!/bin/sh\necho goose agent\n");
  EXPECT_FALSE(isGoBinary(script.string()));
  EXPECT_FALSE(isGoBinary((t / "missing").string()));
}

TEST(ConfigDir, GenuineTakenAndOrder) {
  HarnessEnv env;
  const fs::path h = env.home();
  // Empty skills and logs folders and a desktop.ini are no proof that the agent was set up. Adding
  // config.toml below is what turns the answer to true.
  fs::create_directories(h / ".kimi/skills");
  fs::create_directories(h / ".kimi/logs");
  std::ofstream(h / ".kimi/desktop.ini") << "x";
  EXPECT_FALSE(isGenuineAgentConfigDir((h / ".kimi").string()));
  EXPECT_FALSE(detectConfigDir({".kimi"}, {}).ok);
  std::ofstream(h / ".kimi/config.toml") << "x";
  auto r = detectConfigDir({".missing", ".kimi"}, {});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.dir, (h / ".kimi").string());

  // A file, or a path below a file, is taken.
  std::ofstream(h / ".codex") << "not a folder";
  EXPECT_TRUE(takenPath((h / ".codex").string()));
  // Nothing can be created below a regular file, so this path counts as taken although it does not
  // exist.
  EXPECT_TRUE(takenPath((h / ".codex/config").string()));
  EXPECT_FALSE(takenPath((h / "nothing/here").string()));
  EXPECT_FALSE(isGenuineAgentConfigDir((h / ".codex/config").string()));

  // An environment variable comes before the home folder's entries; nested paths use "/".
  std::string custom = env.Dir("cfg");
  std::ofstream(fs::path(custom) / "settings.json") << "{}";
  // The blanks around the value check that it is trimmed before use.
  env.Set("VELMORA_TEST_CFG", " " + custom + " ");
  EXPECT_EQ(detectConfigDir({".kimi"}, {"VELMORA_TEST_CFG"}).dir, custom);
  fs::create_directories(h / ".config/opencode");
  std::ofstream(h / ".config/opencode/opencode.json") << "{}";
  EXPECT_EQ(detectConfigDir({".config/opencode"}, {}).dir, (h / ".config/opencode").string());
}

TEST(LookupCache, AnswersFromMemoryUntilSomethingChanges) {
  HarnessEnv env(/*isolate=*/false);
  std::string bin = env.Dir("cbin");
  env.SetPath({bin});
  std::string t = env.Tool("cbin", "cachedtool");
  // Let the folder settle so the stamp is stable.
  struct timespec ts[2] = {{1000000, 0}, {1000000, 0}};
  ::utimensat(AT_FDCWD, bin.c_str(), ts, 0);

  // The counter belongs to the whole process and earlier tests may have raised it, so only
  // differences are compared.
  auto before = uncachedSearchCount();
  EXPECT_EQ(findToolCached("cachedtool", {}, nullptr).Path, t);
  EXPECT_EQ(findToolCached("cachedtool", {}, nullptr).Path, t);
  // The first call searches and stores its answer; the second is answered from memory, so the
  // count rises by one.
  EXPECT_EQ(uncachedSearchCount(), before + 1);

  // A filter bypasses the cache.
  findToolCached("cachedtool", {}, [](const std::string&) { return false; });
  EXPECT_EQ(uncachedSearchCount(), before + 2);

  // A changed PATH refreshes at once.
  std::string bin2 = env.Dir("cbin2");
  ::utimensat(AT_FDCWD, bin2.c_str(), ts, 0);
  env.SetPath({bin2, bin});
  EXPECT_EQ(findToolCached("cachedtool", {}, nullptr).Path, t);
  EXPECT_EQ(uncachedSearchCount(), before + 3);

  // Rescan forgets everything.
  Rescan();
  findToolCached("cachedtool", {}, nullptr);
  // The first call after Rescan searches and stores again, so the second adds nothing.
  EXPECT_EQ(uncachedSearchCount(), before + 4);
  findToolCached("cachedtool", {}, nullptr);
  EXPECT_EQ(uncachedSearchCount(), before + 4);
}

TEST(LookupCache, RecentlyModifiedFolderMakesTheStampUnstable) {
  HarnessEnv env(false);
  std::string bin = env.Dir("sbin");
  env.SetPath({bin});
  struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
  ::utimensat(AT_FDCWD, bin.c_str(), old, 0);
  auto s1 = buildLookStamp({});
  EXPECT_TRUE(s1.stable);
  // A change 50 ms ago is too fresh: another one might follow without a visible difference in the
  // folder's time.
  auto now = std::chrono::system_clock::now() - std::chrono::milliseconds(50);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // timespec wants whole seconds and the remaining nanoseconds, hence the division and the
  // remainder.
  struct timespec recent[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ::utimensat(AT_FDCWD, bin.c_str(), recent, 0);
  auto s2 = buildLookStamp({});
  EXPECT_FALSE(s2.stable);
  EXPECT_NE(s1.text, s2.text);

  // While unstable nothing is stored.
  auto before = uncachedSearchCount();
  findToolCached("x", {}, nullptr);
  findToolCached("x", {}, nullptr);
  // Both calls search, giving + 2, because an answer found under an unstable stamp is not kept.
  EXPECT_EQ(uncachedSearchCount(), before + 2);
}

}  // namespace
}  // namespace velmora::harnesses
