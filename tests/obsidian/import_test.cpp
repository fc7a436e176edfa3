// Finding plugins in the user's vaults and importing a plugin folder into the store.
#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "obsidian/discover.h"
#include "support/tempdir.h"

namespace velmora::obsidian {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Writes the two files a plugin folder needs, under the temporary root. The id doubles as the name
// and goes into the JSON unescaped, so it must not contain quotes.
void plugin(const TempDir& t, const std::string& dir, const std::string& id, const std::string& version = "1.0.0") {
  t.Write(dir + "/manifest.json", R"({"id":")" + id + R"(","name":")" + id + R"(","version":")" + version + R"("})");
  t.Write(dir + "/main.js", "module.exports = class {}");
}

TEST(Discover, SourcesOrderDedupeAndShapes) {
  TempDir t;
  // Points the lookup of the desktop application's settings at the temporary folder, so that
  // vaults on the machine running the test don't appear in the result.
  ScopedEnv xdg("XDG_CONFIG_HOME", (t / "cfg").string());
  // A vault of the desktop application with two plugins, one enabled there.
  plugin(t, "vaultA/.obsidian/plugins/one", "one");
  plugin(t, "vaultA/.obsidian/plugins/two", "two");
  // Only "two" is enabled, which lets the test tell the enabled flag apart from mere presence.
  t.Write("vaultA/.obsidian/community-plugins.json", R"(["two"])");
  plugin(t, "vaultB/.obsidian/plugins/three", "three");
  // The entry "gone" has the highest ts, but its folder does not exist, so it must drop out of the
  // list.
  t.Write("cfg/obsidian/obsidian.json", R"({"vaults":{
    "a":{"path":")" + (t / "vaultA").string() + R"(","ts":1},
    "b":{"path":")" + (t / "vaultB").string() + R"(","ts":5},
    "gone":{"path":")" + (t / "missing").string() + R"(","ts":9}}})");
  fs::create_directories(t / "empty-custom");
  fs::create_directories(t / "article");  // an article vault without plugins is not listed
  Manager m(t / "store");
  // The store holds 0.9.0 while the vault offers 1.0.0, so installedVersion can only have come
  // from the store.
  plugin(t, "store/two", "two", "0.9.0");

  // vaultA is passed with a trailing slash but stands in the settings without one. Both must be
  // seen as the same folder, or it would be listed twice.
  auto vaults = DiscoverObsidianVaults(m, {(t / "article").string(), (t / "vaultA").string() + "/"},
                                       (t / "empty-custom").string());
  // The result runs custom folder, article vaults, then the application's settings. The custom
  // folder is listed even though it has no plugins, unlike an article vault.
  ASSERT_EQ(vaults.size(), 3u);
  EXPECT_EQ(vaults[0].source, "custom");
  EXPECT_TRUE(vaults[0].plugins.empty());
  EXPECT_EQ(vaults[1].source, "article-vault");  // first source of vaultA wins over the config list
  EXPECT_EQ(vaults[1].name, "vaultA");
  ASSERT_EQ(vaults[1].plugins.size(), 2u);
  EXPECT_FALSE(vaults[1].plugins[0].enabledInObsidian);
  EXPECT_TRUE(vaults[1].plugins[1].enabledInObsidian);
  EXPECT_TRUE(vaults[1].plugins[1].alreadyInstalled);
  EXPECT_EQ(vaults[1].plugins[1].installedVersion, "0.9.0");
  EXPECT_EQ(vaults[2].source, "obsidian-config");
  EXPECT_EQ(vaults[2].name, "vaultB");
}

// The custom path may be a plugin folder or the .obsidian folder itself, not just a vault.
TEST(Discover, NamingAPluginFolderOrTheConfigFolder) {
  TempDir t;
  ScopedEnv xdg("XDG_CONFIG_HOME", (t / "cfg").string());
  plugin(t, "v/.obsidian/plugins/one", "one");
  t.Write("v/.obsidian/community-plugins.json", R"(["one"])");
  Manager m(t / "store");
  auto self = DiscoverObsidianVaults(m, {}, (t / "v/.obsidian/plugins/one").string());
  ASSERT_EQ(self.size(), 1u);
  ASSERT_EQ(self[0].plugins.size(), 1u);
  // Named directly, the plugin is not reported as enabled, although the vault's own list contains
  // it; going through .obsidian, that list is used.
  EXPECT_FALSE(self[0].plugins[0].enabledInObsidian);
  auto cfg = DiscoverObsidianVaults(m, {}, (t / "v/.obsidian").string());
  ASSERT_EQ(cfg.size(), 1u);
  ASSERT_EQ(cfg[0].plugins.size(), 1u);
  EXPECT_TRUE(cfg[0].plugins[0].enabledInObsidian);
  // A folder that does not exist gives an empty list, unlike an existing folder without plugins.
  EXPECT_TRUE(DiscoverObsidianVaults(m, {}, (t / "nope").string()).empty());
}

TEST(Import, CopiesWhatBelongsAndKeepsStateAndDates) {
  TempDir t;
  plugin(t, "src", "imp");
  t.Write("src/data.json", R"({"from":"source"})");
  t.Write("src/sub/data.json", "{}");
  t.Write("src/node_modules/x/index.js", "x");
  t.Write("src/.git/HEAD", "ref");
  // An install record inside the source must not be believed: the import writes its own, and
  // sourceType is checked to be "local" below.
  t.Write("src/.velmora-install.json", R"({"sourceType":"forged"})");
  t.Write("src/assets/a.txt", "a");
  {
    // The inner scope closes the file before it is resized.
    std::ofstream big(t / "src/big.bin");
  }
  fs::resize_file(t / "src/big.bin", 40u << 20);  // over the per-file limit: left out
  Manager m(t / "store");

  // Quotes around the path are stripped, as when a path is pasted with them, and an empty source
  // type is recorded as "local".
  auto first = m.ImportLocalPlugin("\"" + (t / "src").string() + "\"", true, "");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(fs::exists(t / "store/imp/assets/a.txt"));
  EXPECT_TRUE(fs::exists(t / "store/imp/sub/data.json"));
  EXPECT_FALSE(fs::exists(t / "store/imp/node_modules"));
  EXPECT_FALSE(fs::exists(t / "store/imp/.git"));
  EXPECT_FALSE(fs::exists(t / "store/imp/big.bin"));
  ASSERT_TRUE(first->install);
  EXPECT_EQ(first->install->sourceType, "local");
  const int64_t installedAt = first->install->installedAt;

  // State and settings are changed between the two imports, so that the second one has something
  // to preserve.
  ASSERT_TRUE(m.SetPluginState("imp", true, true, std::nullopt));
  ASSERT_TRUE(m.WriteData("imp", R"({"kept":true})"));
  // Without copyData the installed settings stay and no data.json of the source comes along.
  auto again = m.ImportLocalPlugin((t / "src").string(), false, "local");
  ASSERT_TRUE(again);
  // Settings come back indented by two spaces, so the text differs from what was written while the
  // value is the same.
  EXPECT_EQ(*m.ReadData("imp"), "{\n  \"kept\": true\n}");
  // The first import did copy this file, so its absence shows that a repeated import replaces the
  // folder instead of merging into it.
  EXPECT_FALSE(fs::exists(t / "store/imp/sub/data.json"));
  EXPECT_EQ(again->install->installedAt, installedAt);
  EXPECT_TRUE(again->enabled);  // same source, same main.js: the trust holds

  // The working folders used during an import must be gone once it has finished.
  for (auto& e : fs::directory_iterator(t / "store")) EXPECT_NE(e.path().filename().string().rfind(".tmp-obs-", 0), 0u);
}

// Each refusal has its own message, and a failed import must leave nothing behind in the store.
TEST(Import, RefusalsLeaveTheStoreAlone) {
  TempDir t;
  Manager m(t / "store");
  // Once spaces and quotes are stripped, nothing is left, which counts as no path given.
  EXPECT_EQ(m.ImportLocalPlugin("  ''  ", true, "").error().message(), "请指定本地插件目录路径");
  EXPECT_EQ(m.ImportLocalPlugin((t / "missing").string(), true, "").error().message(),
            "找不到插件目录：" + (t / "missing").string());
  plugin(t, "huge", "huge");
  for (const char* n : {"a.bin", "b.bin", "c.bin"}) {
    { std::ofstream f(t / "huge" / n); }
    // Each file is small enough to be counted, not left out: two make 60 MB, and the third brings
    // the total to 90, over the limit of 64.
    fs::resize_file(t / "huge" / n, 30u << 20);
  }
  auto e = m.ImportLocalPlugin((t / "huge").string(), true, "");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "插件目录体积超过 64MB 限制");
  EXPECT_FALSE(fs::exists(t / "store/huge"));
  size_t left = 0;
  // Counts every entry except state.json, so a half-copied or temporary folder would show up here.
  for (auto& x : fs::directory_iterator(t / "store")) left += x.path().filename() != "state.json";
  EXPECT_EQ(left, 0u);
}

}  // namespace
}  // namespace velmora::obsidian
