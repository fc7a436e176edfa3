// Archive unpacking into the plugins folder and the folder swap: wrappers and subfolders taken
// off, unsafe names skipped, caps, bookkeeping files from the archive dropped, the previous copy
// replaced whole.
#include <gtest/gtest.h>

#include <filesystem>

#include "plugins/community.h"
#include "plugins/unpack.h"
#include "support/fake_npm_registry.h"
#include "support/tempdir.h"
#include "support/zip_writer.h"

namespace velmora::plugins {
namespace {

namespace fs = std::filesystem;
using testing::PluginPackageJSON;

// Returns the path as a string, the form in which the tests hand archives to the unpack calls.
std::string writeFile(const testing::TempDir& tmp, const std::string& name, const std::string& bytes) {
  return tmp.Write(name, bytes).string();
}

TEST(Unpack, SubdirAndPrefixRules) {
  // Backslashes separate folders, and .. takes back the folder before it: a, then .., then b
  // leaves b. A .. with nothing before it is dropped, so the result never points above the
  // archive's root.
  EXPECT_EQ(CleanRelSubdir("\\a\\..\\b\\"), "b");
  EXPECT_EQ(CleanRelSubdir("../../x"), "x");
  EXPECT_EQ(CleanRelSubdir(" . "), "");
  // The prefix is returned with its slash, and only when every name lies under the same folder.
  // The entry for the folder itself does not spoil the match.
  EXPECT_EQ(DetectZipSingleTopPrefix({"p/", "p/package.json"}), "p/");
  EXPECT_EQ(DetectZipSingleTopPrefix({"p/package.json", "q/x"}), "");
  EXPECT_EQ(DetectZipSingleTopPrefix({"package.json"}), "");
  EXPECT_EQ(DetectZipSingleTopPrefix({}), "");
}

TEST(Unpack, ZipWrapperAndSubfolder) {
  testing::TempDir tmp;
  std::string plugins = (tmp / "plugins").string();
  // The plugin's folder is named after the id in package.json, here zdemo, and not after the zip
  // or its wrapper p.
  auto zip = writeFile(tmp, "a.zip", testing::MakeZip({{"p/", ""}, {"p/package.json", PluginPackageJSON("zdemo", "1.0.0")},
                                                       {"p/index.html", "<p>hi</p>"}}));
  auto c = UnpackZipFile(plugins, zip, "", "https://x.example/a.zip");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->id, "zdemo");
  EXPECT_TRUE(fs::is_regular_file(tmp / "plugins/zdemo/index.html"));
  EXPECT_EQ(testing::ReadAll(tmp / "plugins/zdemo/.source"), "https://x.example/a.zip");

  // Two top folders: nothing is stripped, so package.json is not at the top.
  auto two = writeFile(tmp, "b.zip", testing::MakeZip({{"p/package.json", PluginPackageJSON("two", "1.0.0")}, {"q/x", "x"}}));
  auto bad = UnpackZipFile(plugins, two, "", "s");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("package.json"), std::string::npos);

  // Two layers come off: the wrapper repo-main/ is found by itself, and the subfolder is given
  // relative to it. README.md lies outside that subfolder and is not installed.
  auto sub = writeFile(tmp, "c.zip", testing::MakeZip({{"repo-main/README.md", "r"},
                                                       {"repo-main/plugin/package.json", PluginPackageJSON("subby", "2.0.0")},
                                                       {"repo-main/plugin/index.html", "x"}}));
  auto s = UnpackZipFile(plugins, sub, "plugin", "s");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(fs::is_regular_file(tmp / "plugins/subby/package.json"));
  EXPECT_FALSE(fs::exists(tmp / "plugins/subby/README.md"));

  // No working folder is left behind, whatever happened.
  for (const auto& e : fs::directory_iterator(plugins)) EXPECT_NE(e.path().filename().string().rfind(".install-", 0), 0u);
}

TEST(Unpack, TarGzStripsFirstTopFolderAndSkipsUnsafeNames) {
  testing::TempDir tmp;
  std::string plugins = (tmp / "plugins").string();
  // The first entry decides what a tar loses: package/ is stripped where it occurs, and
  // extra/readme keeps its folder. A zip with two top folders loses nothing, so the two formats
  // must not share this rule. An unsafe name is skipped without failing the install.
  auto tgz = writeFile(tmp, "a.tgz", testing::MakeTarGz({{"package/package.json", PluginPackageJSON("tdemo", "1.0.0")},
                                                         {"extra/readme", "kept under its name"},
                                                         {"package/../../escape", "no"},
                                                         {"package/index.html", "x"}}));
  auto c = UnpackTarGzFile(plugins, tgz, "", "npm:tdemo");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(fs::is_regular_file(tmp / "plugins/tdemo/package.json"));
  EXPECT_TRUE(fs::is_regular_file(tmp / "plugins/tdemo/extra/readme"));
  // Both places where the unsafe name could land are checked. Counted from plugins/tdemo,
  // ../../escape with package/ stripped reaches the test folder, and package/../../escape
  // unstripped reaches plugins.
  EXPECT_FALSE(fs::exists(tmp / "escape"));
  EXPECT_FALSE(fs::exists(tmp / "plugins/escape"));

  // The first entry has no folder: every later entry keeps its folder.
  auto flat = writeFile(tmp, "b.tgz", testing::MakeTarGz({{"package.json", PluginPackageJSON("flat", "1.0.0")},
                                                          {"package/index.html", "x"}}));
  ASSERT_TRUE(UnpackTarGzFile(plugins, flat, "", "s"));
  EXPECT_TRUE(fs::is_regular_file(tmp / "plugins/flat/package/index.html"));

  // A server's error page saved under an archive name gets its own message about the format,
  // before anything is unpacked.
  auto notGz = writeFile(tmp, "c.tgz", "<html>error page</html>");
  auto e = UnpackTarGzFile(plugins, notGz, "", "s");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "插件包不是有效的 .tar.gz / .tgz 格式");
}

TEST(Unpack, TarGzOverTotalCapInstallsNothing) {
  testing::TempDir tmp;
  std::string plugins = (tmp / "plugins").string();
  // Headers declare 3 x 1 GiB; the data is never read that far.
  std::vector<testing::TarEntry> entries = {{"package/package.json", PluginPackageJSON("huge", "1.0.0")}};
  for (int i = 0; i < 3; i++) entries.push_back({"package/blob" + std::to_string(i), std::string(1024, 'x'), false, false, int64_t(1) << 30});
  auto tgz = writeFile(tmp, "big.tgz", testing::MakeTarGz(entries));
  auto e = UnpackTarGzFile(plugins, tgz, "", "s");
  ASSERT_FALSE(e);
  // package.json comes first and is valid, yet no plugin folder appears: nothing is moved to its
  // final name until the whole archive has passed.
  EXPECT_FALSE(fs::exists(tmp / "plugins/huge"));
}

TEST(Unpack, ShippedBookkeepingFilesAreDroppedAndSwapReplacesWhole) {
  testing::TempDir tmp;
  std::string plugins = (tmp / "plugins").string();
  // The archive brings its own versions of the files in which the app keeps its records. If they
  // were kept, a package could state its own origin, or pass itself off as linked or confirmed.
  auto v1 = writeFile(tmp, "v1.zip", testing::MakeZip({{"package.json", PluginPackageJSON("swap", "1.0.0")},
                                                       {"old-only.txt", "x"},
                                                       {".link", "/etc"},
                                                       {".install.json", R"({"type":"git","repoUrl":"https://evil.example/r.git"})"},
                                                       {".source", "https://evil.example/r.git"},
                                                       {".trust", "yes"},
                                                       {".trust.bak", "export default 'hidden code'"}}));
  auto c = UnpackZipFile(plugins, v1, "", "market:swap@1.0.0");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE(fs::exists(tmp / "plugins/swap/.link"));
  EXPECT_FALSE(fs::exists(tmp / "plugins/swap/.install.json"));
  EXPECT_FALSE(fs::exists(tmp / "plugins/swap/.trust"));
  EXPECT_FALSE(fs::exists(tmp / "plugins/swap/.trust.bak"));  // the digest leaves it out, so no code may hide there
  // The origin is the text passed by the caller, not the .source packed in the archive.
  EXPECT_EQ(testing::ReadAll(tmp / "plugins/swap/.source"), "market:swap@1.0.0");
  // The returned directory is the final one, not the temporary folder used while unpacking.
  EXPECT_EQ(c->dir, (fs::path(plugins) / "swap").string());

  // The trust record stays with the folder (it holds only for the same origin and files, trust.h);
  // files of the old copy do not.
  tmp.Write("plugins/swap/.trust", "now");
  // The second version lacks old-only.txt, which shows whether the swap replaces the folder or
  // merges into it. A merge would leave stale files among the new ones.
  auto v2 = writeFile(tmp, "v2.zip", testing::MakeZip({{"package.json", PluginPackageJSON("swap", "2.0.0")}}));
  auto c2 = UnpackZipFile(plugins, v2, "", "market:swap@2.0.0");
  ASSERT_TRUE(c2);
  EXPECT_EQ(c2->version, "2.0.0");
  EXPECT_FALSE(fs::exists(tmp / "plugins/swap/old-only.txt"));
  EXPECT_TRUE(fs::exists(tmp / "plugins/swap/.trust"));
  auto listed = Registry(plugins).List({});
  ASSERT_EQ(listed.size(), 1u);  // no backup lists as a second plugin
  EXPECT_EQ(listed[0].id, "swap");
}

TEST(Unpack, FailedValidationKeepsThePreviousCopy) {
  testing::TempDir tmp;
  std::string plugins = (tmp / "plugins").string();
  auto v1 = writeFile(tmp, "v1.zip", testing::MakeZip({{"package.json", PluginPackageJSON("keep", "1.0.0")}}));
  ASSERT_TRUE(UnpackZipFile(plugins, v1, "", "s"));
  // A lone brace is not valid JSON, so this package is rejected before the swap. If the old folder
  // were removed first, a failed update would leave no plugin at all.
  auto broken = writeFile(tmp, "v2.zip", testing::MakeZip({{"package.json", "{"}}));
  EXPECT_FALSE(UnpackZipFile(plugins, broken, "", "s"));
  auto again = Registry(plugins).Get("keep");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->version, "1.0.0");
}

}  // namespace
}  // namespace velmora::plugins
