// The plugin store: the id rule, the listing, the enable/trust/port state with trust bound to
// the install source and main.js, saved data, bundles, removal and secrets.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "obsidian/store.h"
#include "support/tempdir.h"

namespace velmora::obsidian {
namespace {

using testing::TempDir;

// Checks how the plugin store reads its folder and guards its state: which folders count as
// plugins, when a plugin may run, and what is kept for it. Tests write plugin folders straight to
// disk, then open a Manager on that store and call it, sometimes changing files in between to see
// whether it notices. Enabling needs trust, and trust holds only for the main.js and install
// source it was given for. The last test covers secrets, where the key names may be on disk but
// the values must not.
void writePlugin(const TempDir& t, const std::string& folder, const std::string& id, const std::string& name,
                 const std::string& main = "module.exports = class {}") {
  // id and name are pasted into the JSON as they are, so they must not contain quotes or
  // backslashes. The folder is separate from the id, which lets a test make the two differ.
  t.Write("store/" + folder + "/manifest.json", R"({"id":")" + id + R"(","name":")" + name + R"(","version":"1.0.0"})");
  // An empty main leaves the file out altogether, and the store then does not count the folder as
  // a plugin.
  if (!main.empty()) t.Write("store/" + folder + "/main.js", main);
}

TEST(PluginID, Rule) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"my-plugin", true}, {"  spaced  ", true}, {"A.b_c-9", true}, {std::string(80, 'a'), true},
      {std::string(81, 'a'), false}, {"a..b", false}, {"-lead", false}, {".hidden", false}, {"", false},
      {"a/b", false}, {"中文", false},
  };
  // The length limit lies between 80 characters, accepted, and 81, refused. Blanks around an id
  // are tolerated, while two dots in a row are not.
  for (const auto& c : cases) EXPECT_EQ(ValidatePluginID(c.id).has_value(), c.ok) << c.id;
  auto e = ValidatePluginID("a..b");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "无效的 Obsidian 插件 ID：\"a..b\"");
}

TEST(Store, ListsValidFoldersEnabledFirstThenByName) {
  TempDir t;
  writePlugin(t, "zeta", "zeta", "zeta");
  writePlugin(t, "alpha", "alpha", "Alpha");
  writePlugin(t, "beta", "beta", "");  // listed under its id
  writePlugin(t, "nomain", "nomain", "No main", "");
  // The folder name is fine, but the id in the manifest breaks the rule, and that is enough to
  // leave the plugin out.
  writePlugin(t, "badid", "bad..id", "Bad");
  // The manifest and code are valid here, so the folder can only be skipped for its temporary
  // name.
  writePlugin(t, ".tmp-obs-x", "tmpx", "Temp");
  Manager m(t / "store");
  // zeta would come last by name, so its first place below shows that enabled plugins lead the
  // list.
  ASSERT_TRUE(m.SetPluginState("zeta", true, true, std::nullopt));
  auto list = m.List();
  // Six folders were written; the ones without main.js, with the bad id and with the temporary
  // name drop out.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "zeta");
  EXPECT_TRUE(list[0].enabled);
  EXPECT_EQ(list[1].id, "alpha");
  EXPECT_EQ(list[2].manifest.name, "beta");
  // Get follows the same rule as the listing: a folder without main.js is reported as not
  // installed.
  auto missing = m.Get("nomain");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "未找到已安装的 Obsidian 插件：nomain");
  EXPECT_EQ(list[1].compat.level, "full");
}

TEST(Store, EnablingNeedsTrustAndRevokingTrustDisables) {
  TempDir t;
  writePlugin(t, "p", "p", "P");
  Manager m(t / "store");
  // nullopt leaves a setting as it is, so this asks to enable a plugin that has never been
  // trusted.
  auto e = m.SetPluginState("p", true, std::nullopt, std::nullopt);
  ASSERT_FALSE(e);
  EXPECT_TRUE(IsNeedsFullAccess(e.error()));
  // A refused change writes nothing, not even an empty state file.
  EXPECT_FALSE(std::filesystem::exists(t / "store/state.json"));

  // 0 and 70000 are not valid ports and the second 8080 is a repeat, so 8080 and 36677 remain, in
  // the order given.
  auto ok = m.SetPluginState("p", true, true, std::vector<int64_t>{8080, 0, 70000, 8080, 36677});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->enabled);
  EXPECT_EQ(ok->localPorts, (std::vector<int>{8080, 36677}));
  EXPECT_TRUE(m.IsTrustedDesktop("p"));
  EXPECT_EQ(m.AllowedLocalPorts("p"), (std::vector<int>{8080, 36677}));

  // Only trust is withdrawn, yet the plugin is also disabled, since it may not stay enabled
  // without trust. The empty list clears the ports, where nullopt would have kept them.
  auto off = m.SetPluginState("p", std::nullopt, false, std::vector<int64_t>{});
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(off->trustedDesktop);
  EXPECT_TRUE(off->localPorts.empty());
  EXPECT_FALSE(m.IsTrustedDesktop("p"));
  EXPECT_TRUE(m.AllowedLocalPorts("p").empty());

  // Trusted but not enabled: no ports and not runnable.
  ASSERT_TRUE(m.SetPluginState("p", std::nullopt, true, std::vector<int64_t>{9000}));
  // Port 9000 was given, but ports count only while the plugin is both trusted and enabled.
  EXPECT_TRUE(m.AllowedLocalPorts("p").empty());
  EXPECT_FALSE(m.IsTrustedDesktop("p"));
  auto st = base::ReadFile(t / "store/state.json");
  ASSERT_TRUE(st);
  EXPECT_NE(st->back(), '\n');
}

TEST(Store, ChangedMainJsOrSourceAsksForTrustAgain) {
  TempDir t;
  writePlugin(t, "p", "p", "P", "console.log(1)");
  Manager m(t / "store");
  ASSERT_TRUE(m.SetPluginState("p", true, true, std::nullopt));
  ASSERT_TRUE(m.IsTrustedDesktop("p"));

  // Written behind the Manager's back, as an edit on disk would be. The next Get has to notice it
  // without a reinstall.
  t.Write("store/p/main.js", "console.log('changed')");
  auto p = m.Get("p");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->trustedDesktop);
  EXPECT_FALSE(p->enabled);
  EXPECT_TRUE(p->needsConsent);
  EXPECT_FALSE(m.IsTrustedDesktop("p"));
  // The earlier trust was for the old code, so enabling alone is refused until trust is given
  // again.
  EXPECT_TRUE(IsNeedsFullAccess(m.SetPluginState("p", true, std::nullopt, std::nullopt).error()));

  ASSERT_TRUE(m.SetPluginState("p", true, true, std::nullopt));
  EXPECT_TRUE(m.IsTrustedDesktop("p"));
  // Same code, another install source.
  t.Write("store/p/.velmora-install.json", R"({"sourceType":"zip","source":"other.zip"})");
  // main.js is unchanged since the last approval, so the new install record alone ends the trust.
  EXPECT_FALSE(m.IsTrustedDesktop("p"));
}

TEST(Store, HandEditedEnabledWithoutTrustNeedsConsent) {
  TempDir t;
  writePlugin(t, "p", "p", "P");
  // The file is in place before the Manager opens the store, and it says enabled without any trust
  // beside it.
  t.Write("store/state.json", R"({"enabled":{"p":true},"trustedDesktop":{},"localPorts":{}})");
  Manager m(t / "store");
  auto p = m.Get("p");
  ASSERT_TRUE(p);
  // The saved flag is not taken at its word: the plugin shows as disabled and waiting for consent.
  EXPECT_FALSE(p->enabled);
  EXPECT_TRUE(p->needsConsent);
  EXPECT_FALSE(m.IsTrustedDesktop("p"));
}

TEST(Store, DataBundleAndUninstall) {
  TempDir t;
  writePlugin(t, "p", "p", "P", "main()");
  t.Write("store/p/styles.css", ".x{}");
  Manager m(t / "store");
  // Without a data.json the answer is the JSON text null, not an error.
  EXPECT_EQ(*m.ReadData("p"), "null");
  // What a write in place cut short leaves: reported, never read as no data, and left on disk.
  const std::string cut = "{\n  \"draft\": \"held-back \"\n}}";
  t.Write("store/p/data.json", cut);
  auto broken = m.ReadData("p");
  ASSERT_FALSE(broken);
  // Damaged data has its own code, so a caller can tell it from a plugin that has not saved
  // anything yet.
  EXPECT_EQ(broken.error().code(), "plugin_data_unreadable");
  EXPECT_NE(broken.error().message().find("data.json"), std::string::npos);
  EXPECT_EQ(*base::ReadFile(t / "store/p/data.json"), cut);
  EXPECT_FALSE(m.WriteData("p", "{nope"));
  ASSERT_TRUE(m.WriteData("p", R"({"b":1,"a":[true]})"));
  // The text is stored in a fixed form: keys sorted, two blanks of indent and no line break at the
  // end. The write also replaces the damaged file.
  EXPECT_EQ(*base::ReadFile(t / "store/p/data.json"), "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}");
  ASSERT_TRUE(m.WriteData("p", ""));
  // Writing an empty text clears the data, so reading is back to null.
  EXPECT_EQ(*m.ReadData("p"), "null");
  EXPECT_FALSE(m.WriteData("ghost", "{}"));

  auto b = m.LoadBundle("p");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->mainJs, "main()");
  EXPECT_EQ(b->stylesCss, ".x{}");
  // The bundle can be loaded without trust; it carries the flag, so the caller has to look at it
  // before running the code.
  EXPECT_FALSE(b->trustedDesktop);

  // Trust and a port are set just before the removal, so the checks after the reinstall can show
  // that neither survives it.
  ASSERT_TRUE(m.SetPluginState("p", true, true, std::vector<int64_t>{1234}));
  ASSERT_TRUE(m.Uninstall("p"));
  EXPECT_FALSE(std::filesystem::exists(t / "store/p"));
  ASSERT_TRUE(m.Uninstall("p"));  // already gone
  writePlugin(t, "p", "p", "P");
  EXPECT_FALSE(m.Get("p")->trustedDesktop);
  EXPECT_TRUE(m.Get("p")->localPorts.empty());
}

TEST(Store, SecretsKeepOnlyKeyNamesOnDisk) {
  TempDir t;
  t.Write("store/secrets.json", R"({"old":"v0","empty":""})");
  Manager m(t / "store");
  EXPECT_EQ(m.GetSecret("old"), "v0");  // taken over from the clear-text file
  // The clear-text file must go once its values are taken over. Its empty entry is dropped on the
  // way, as the key list below shows.
  EXPECT_FALSE(std::filesystem::exists(t / "store/secrets.json"));
  // Blanks are trimmed from the key but kept in the value, where they may matter.
  ASSERT_TRUE(m.SetSecret(" b ", " with blanks "));
  ASSERT_TRUE(m.SetSecret("a", "1"));
  EXPECT_EQ(m.GetSecret("b"), " with blanks ");
  EXPECT_EQ(m.ListSecretKeys(), (std::vector<std::string>{"a", "b", "old"}));
  auto onDisk = base::ReadFile(t / "store/secret-keys.json");
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->find("with blanks"), std::string::npos);
  // Setting an empty value removes the key. A removed key and one that was never set both read as
  // an empty text.
  ASSERT_TRUE(m.SetSecret("a", ""));
  EXPECT_EQ(m.GetSecret("a"), "");
  EXPECT_EQ(m.ListSecretKeys(), (std::vector<std::string>{"b", "old"}));
  EXPECT_EQ(m.SetSecret("  ", "x").error().message(), "secret key 不能为空");
  EXPECT_EQ(m.GetSecret("never"), "");
}

}  // namespace
}  // namespace velmora::obsidian
