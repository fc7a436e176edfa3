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

void writePackage(const testing::TempDir& tmp, const std::string& root) {
  tmp.Write(root + "/package.json", R"({"name":"kit","main":"host.mjs","dsh":{}})");
  tmp.Write(root + "/host.mjs", "export function apply() { return 'A'; }\n");
  tmp.Write(root + "/lib/util.mjs", "export const x = 1;\n");
  tmp.Write(root + "/.source", "market:kit@1.0.0");
}

TEST(Trust, TheFingerprintFollowsTheCodeAndTheOrigin) {
  struct Case {
    const char* name;
    std::function<void(const testing::TempDir&, const fs::path&)> change;
    bool holds;
  };
  const Case cases[] = {
      {"nothing changed", [](auto&, auto&) {}, true},
      {"mtime touched only", [](auto&, const fs::path& d) { fs::last_write_time(d / "host.mjs", fs::file_time_type::clock::now()); }, true},
      {"install record completed, as a market install does",
       [](auto&, const fs::path& d) {
         auto m = ReadInstallMeta(d.string());
         ASSERT_TRUE(m);
         m->marketSource = "fake";
         m->updatedAt = 5;
         ASSERT_TRUE(WriteInstallMeta(d.string(), *m));
       },
       true},
      {"same size, same mtime, other bytes",
       [](auto& t, const fs::path& d) {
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
    EXPECT_FALSE(TrustHolds(dir.string())) << c.name;
    ASSERT_TRUE(RecordTrust(dir.string())) << c.name;
    ASSERT_TRUE(TrustHolds(dir.string())) << c.name;
    c.change(tmp, dir);
    EXPECT_EQ(TrustHolds(dir.string()), c.holds) << c.name;
  }
}

TEST(Trust, ALinkedInstallIsJudgedByTheLinkedFolder) {
  testing::TempDir tmp;
  writePackage(tmp, "work/kit");
  Registry reg((tmp / "plugins").string());
  auto c = reg.InstallLocal((tmp / "work/kit").string());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE(reg.Trusted(c->id));
  ASSERT_TRUE(reg.RecordTrust(c->id));
  EXPECT_TRUE(reg.Trusted(c->id));
  auto listed = reg.List({{"community:kit", true}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].enabled);
  EXPECT_TRUE(listed[0].confirmed);
  tmp.Write("work/kit/host.mjs", "export function apply() { return 'changed'; }\n");
  EXPECT_FALSE(reg.Trusted(c->id));
  listed = reg.List({{"community:kit", true}});
  EXPECT_FALSE(listed[0].enabled);
  EXPECT_TRUE(listed[0].needsConfirmation);
  // Switched off, it asks for nothing.
  EXPECT_FALSE(reg.List({})[0].needsConfirmation);
}

}  // namespace
}  // namespace velmora::plugins
