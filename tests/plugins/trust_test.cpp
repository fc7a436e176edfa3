// Trust in a plugin's code: the fingerprint follows every change to the plugin's files or origin
// (also a swap that keeps sizes and times) and ignores the workbench's own bookkeeping files.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "plugins/community.h"
#include "plugins/install_records.h"
#include "plugins/trust.h"
#include "support/tempdir.h"

namespace velmora::plugins {
namespace {

namespace fs = std::filesystem;

// Writes a small plugin into a temporary folder, records trust in it, changes one thing and asks
// whether the trust still holds. The two table tests run that sequence on a fresh folder per row,
// so a result comes from that row's change alone. The later tests ask the registry instead: which
// relative paths it hands out, and how a plugin linked in from another folder is listed before and
// after its code changes.
void writePackage(const testing::TempDir& tmp, const std::string& root) {
  tmp.Write(root + "/package.json", R"({"name":"kit","main":"host.mjs","dsh":{}})");
  tmp.Write(root + "/host.mjs", "export function apply() { return 'A'; }\n");
  tmp.Write(root + "/lib/util.mjs", "export const x = 1;\n");
  tmp.Write(root + "/.source", "market:kit@1.0.0");
}

TEST(Trust, TheFingerprintFollowsTheCodeAndTheOrigin) {
  struct Case {
    const char* name;
    // Gets the temporary root for writes by relative path and the plugin folder for direct
    // filesystem calls. The literal paths in the rows must therefore name the same plugins/kit
    // folder that the loop sets up.
    std::function<void(const testing::TempDir&, const fs::path&)> change;
    bool holds;
  };
  const Case cases[] = {
      {"nothing changed", [](auto&, auto&) {}, true},
      {"mtime touched only", [](auto&, const fs::path& d) { fs::last_write_time(d / "host.mjs", fs::file_time_type::clock::now()); }, true},
      {"install record completed, as a market install does",
       [](auto&, const fs::path& d) {
         // Changes a record that was read back, so its other fields stay as they were. An ASSERT
         // in here leaves just this lambda; the loop still goes on to compare the outcome.
         auto m = ReadInstallMeta(d.string());
         ASSERT_TRUE(m);
         m->marketSource = "fake";
         m->updatedAt = 5;
         ASSERT_TRUE(WriteInstallMeta(d.string(), *m));
       },
       true},
      {"same size, same mtime, other bytes",
       [](auto& t, const fs::path& d) {
         // The time is saved before the write and put back after it, because writing sets a new
         // one. 'A' and 'B' are one byte each, so the size stays equal too and the content is the
         // sole difference.
         auto when = fs::last_write_time(d / "host.mjs");
         t.Write("plugins/kit/host.mjs", "export function apply() { return 'B'; }\n");
         fs::last_write_time(d / "host.mjs", when);
       },
       false},
      {"a file deep inside changed", [](auto& t, auto&) { t.Write("plugins/kit/lib/util.mjs", "export const x = 2;\n"); }, false},
      {"a file added", [](auto& t, auto&) { t.Write("plugins/kit/extra.mjs", ""); }, false},
      {"a file renamed", [](auto&, const fs::path& d) { fs::rename(d / "lib/util.mjs", d / "lib/util2.mjs"); }, false},
      {"a link added", [](auto&, const fs::path& d) { fs::create_symlink("/etc/passwd", d / "lib/link"); }, false},
      {"another origin", [](auto& t, auto&) { t.Write("plugins/kit/.source", "market:other@1.0.0"); }, false},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    writePackage(tmp, "plugins/kit");
    fs::path dir = tmp / "plugins/kit";
    // Without a record there is no trust, even for an untouched folder.
    EXPECT_FALSE(TrustHolds(dir.string())) << c.name;
    ASSERT_TRUE(RecordTrust(dir.string())) << c.name;
    // Shows that trust did hold before the change. Otherwise a row expecting false could pass
    // because recording had not worked.
    ASSERT_TRUE(TrustHolds(dir.string())) << c.name;
    c.change(tmp, dir);
    EXPECT_EQ(TrustHolds(dir.string()), c.holds) << c.name;
  }
}

// What is loaded is what was confirmed: links are followed to what they lead to, which must lie
// in the folder, and the names the digest leaves out are never served or run.
TEST(Trust, LinksAndBookkeepingNamesCannotCarryUnconfirmedCode) {
  struct Case {
    const char* name;
    std::function<void(const testing::TempDir&, const fs::path&)> change;
    bool holds;
  };
  // Writes the target at the moment a row needs it, next to plugins/ in the same root. The links
  // made to it thus lead to a real file outside the plugin folder, not to nothing.
  auto outside = [](const testing::TempDir& t) {
    t.Write("outside/evil.mjs", "export const x = 'evil';\n");
    return t / "outside";
  };
  const Case cases[] = {
      {"a link retargeted out of the folder",
       [&](auto& t, const fs::path& d) {
         // Removes the link itself, not util.mjs behind it. This has to come first, since
         // create_symlink throws when the name is taken.
         fs::remove(d / "lib/alias.mjs");
         fs::create_symlink(outside(t) / "evil.mjs", d / "lib/alias.mjs");
       },
       false},
      {"a link retargeted to a folder outside",
       [&](auto& t, const fs::path& d) {
         fs::remove(d / "lib/alias.mjs");
         fs::create_directory_symlink(outside(t), d / "lib/alias.mjs");
       },
       false},
      {"a relative link out through another link",
       [&](auto& t, const fs::path& d) {
         // Called for the file it writes; the returned path is not needed because the next link is
         // relative.
         outside(t);
         // A relative target counts from the folder that holds the link: from plugins/kit/lib,
         // three steps up reach the temporary root, and then outside.
         fs::create_directory_symlink("../../../outside", d / "lib/up");
         fs::remove(d / "lib/alias.mjs");
         // Read as text, up/evil.mjs stays within lib. Following the link up shows that it ends in
         // outside/evil.mjs.
         fs::create_symlink("up/evil.mjs", d / "lib/alias.mjs");
       },
       false},
      {"what an inside link leads to changed", [](auto& t, auto&) { t.Write("plugins/kit/lib/util.mjs", "export const x = 3;\n"); }, false},
      {"code in .link.bak/", [](auto& t, auto&) { t.Write("plugins/kit/.link.bak/evil.mjs", "x"); }, false},
      {"code in .source.bak/", [](auto& t, auto&) { t.Write("plugins/kit/.source.bak/evil.mjs", "x"); }, false},
      {"code in .trust.bak/", [](auto& t, auto&) { t.Write("plugins/kit/.trust.bak/evil.mjs", "x"); }, false},
      // A backup file is the workbench's own: it is left out, and never served or run.
      {"a .source.bak file", [](auto& t, auto&) { t.Write("plugins/kit/.source.bak", "market:kit@0.9.0"); }, true},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    writePackage(tmp, "plugins/kit");
    fs::path dir = tmp / "plugins/kit";
    // Made before trust is recorded, so the link is part of what was confirmed. The rows that
    // remove it or rewrite its target start from this state.
    fs::create_symlink("util.mjs", dir / "lib/alias.mjs");  // a link inside is fine
    ASSERT_TRUE(RecordTrust(dir.string())) << c.name;
    ASSERT_TRUE(TrustHolds(dir.string())) << c.name;
    c.change(tmp, dir);
    EXPECT_EQ(TrustHolds(dir.string()), c.holds) << c.name;
  }

  // A folder whose links lead out cannot be confirmed at all.
  testing::TempDir tmp;
  writePackage(tmp, "plugins/kit");
  fs::create_symlink(outside(tmp) / "evil.mjs", tmp / "plugins/kit/lib/out.mjs");
  EXPECT_EQ(TreeDigest((tmp / "plugins/kit").string()), "");
  // Recording fails instead of storing something for a folder that has no digest, so the check
  // after it finds no trust either.
  EXPECT_FALSE(RecordTrust((tmp / "plugins/kit").string()));
  EXPECT_FALSE(TrustHolds((tmp / "plugins/kit").string()));
}

TEST(Trust, BookkeepingNamesAreNeitherServedNorEntries) {
  testing::TempDir tmp;
  writePackage(tmp, "plugins/kit");
  tmp.Write("plugins/kit/.source.bak", "x");
  tmp.Write("plugins/kit/.link.bak/page.html", "x");
  tmp.Write("plugins/kit/page.html", "x");
  Registry reg((tmp / "plugins").string());
  const fs::path dir = tmp / "plugins/kit";
  // One expected answer per path for both lookups below, the registry's and InsideDir's, so the
  // two cannot drift apart unnoticed.
  struct Case {
    const char* rel;
    bool served;
  } cases[] = {
      {"page.html", true},         {"host.mjs", true},          {".source", false},          {".source.bak", false},
      {".link.bak/page.html", false}, {"./.source.bak", false}, {".trust", false},           {".install.json", false},
      {"lib/.source", true},
  };
  // The same name one level down is an ordinary plugin file: the names are reserved at the top of
  // the plugin folder.
  tmp.Write("plugins/kit/lib/.source", "a file of the plugin's own deeper down");
  for (const auto& c : cases) {
    EXPECT_EQ(reg.FilePath("kit", c.rel).has_value(), c.served) << c.rel;
    EXPECT_EQ(InsideDir(dir.string(), c.rel), c.served) << c.rel;
  }
}

TEST(Trust, ALinkedInstallIsJudgedByTheLinkedFolder) {
  testing::TempDir tmp;
  writePackage(tmp, "work/kit");
  Registry reg((tmp / "plugins").string());
  auto c = reg.InstallLocal((tmp / "work/kit").string());
  ASSERT_TRUE(c) << c.error().message();
  // Installing does not count as confirming.
  EXPECT_FALSE(reg.Trusted(c->id));
  ASSERT_TRUE(reg.RecordTrust(c->id));
  EXPECT_TRUE(reg.Trusted(c->id));
  // The map holds the switches from the settings, keyed community: plus the plugin id. Here the
  // plugin is switched on and confirmed, so it is listed as enabled.
  auto listed = reg.List({{"community:kit", true}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].enabled);
  EXPECT_TRUE(listed[0].confirmed);
  // Writes to the original folder, not below plugins/, and the installed plugin loses its trust by
  // it.
  tmp.Write("work/kit/host.mjs", "export function apply() { return 'changed'; }\n");
  EXPECT_FALSE(reg.Trusted(c->id));
  listed = reg.List({{"community:kit", true}});
  // The switch passed in is still on; the row is listed as off because the code is no longer the
  // confirmed one.
  EXPECT_FALSE(listed[0].enabled);
  EXPECT_TRUE(listed[0].needsConfirmation);
  // Switched off, it asks for nothing.
  EXPECT_FALSE(reg.List({})[0].needsConfirmation);
}

}  // namespace
}  // namespace velmora::plugins
