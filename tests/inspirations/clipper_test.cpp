// The clipper's install folder: the file tree, defaults.json and its pairing time, the atomic
// write, and the fallback search for an unpacked copy.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "inspirations/clipper.h"
#include "support/tempdir.h"

namespace velmora::inspirations {
namespace {

namespace fs = std::filesystem;

// Checks on real files in a temporary folder that an embedded tree is copied to disk with a
// pairing file beside it, that a repeat with equal values touches nothing, and that damage is
// repaired. The tests share this small tree and one site address, both read-only, and each owns
// its folder, so they run in any order. The helpers below turn a path into text, permission bits
// or JSON, and the tests compare those with what the install calls should leave behind.
const base::EmbeddedFile kTree[] = {
    {"manifest.json", R"({"manifest_version":3})"},
    {"popup/popup.js", "console.log('popup');\n"},
    {"background/service-worker.js", "export {};\n"},
    {"Defaults.JSON", R"({"clipToken":"shipped-by-mistake"})"},
};
// The entry count is worked out from the array, four here, so a new entry needs no second edit.
const base::EmbeddedFS kFS(kTree, sizeof kTree / sizeof kTree[0]);
constexpr const char* kSite = "https://service.example";

// A file that cannot be read gives this marker text, so the comparison fails with a readable
// message instead of the test crashing.
std::string read(const fs::path& p) { return base::ReadFile(p).value_or("<missing>"); }
mode_t modeOf(const fs::path& p) {
  // Zeroed first, since the result of stat is not looked at: a path that does not exist then
  // reports mode 0 and matches none of the expected values.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits, so a folder's 040755 compares as 0755.
  return st.st_mode & 0777;
}
// The marker text for an unreadable file is not JSON either, so a missing file and a broken one
// both come back as null.
base::Json defaultsIn(const fs::path& dir) { return base::ParseJSON(read(dir / "defaults.json")).value_or(nullptr); }

ClipperDefaults pairing(std::string token) {
  ClipperDefaults d;
  // The blanks and the final slash must be gone in the stored file. siteBase stays unset, which
  // makes the install fall back to the site address passed beside it.
  d.clientUrl = " http://127.0.0.1:4321/ ";
  d.clipToken = std::move(token);
  return d;
}

TEST(ClipperInstall, WritesTreeAndDefaultsOnceAndRepairsChangedFiles) {
  testing::TempDir tmp;
  fs::path dir = tmp / "ext";
  ASSERT_TRUE(EnsureClipper(dir.string(), kFS, pairing(" vmc_aaa "), kSite));
  EXPECT_EQ(read(dir / "popup" / "popup.js"), "console.log('popup');\n");
  EXPECT_EQ(modeOf(dir / "popup" / "popup.js"), 0644u);
  EXPECT_EQ(modeOf(dir / "popup"), 0755u);
  // This file holds the token, so only its owner may read it, unlike the 0644 files of the tree.
  EXPECT_EQ(modeOf(dir / "defaults.json"), 0600u);
  // The embedded defaults.json (any letter case) is never copied; only the pairing values are.
  EXPECT_FALSE(fs::exists(dir / "Defaults.JSON"));
  std::string text = read(dir / "defaults.json");
  EXPECT_EQ(text.back(), '\n');
  // The line break and two blanks in the searched text pin the indentation as well as the trimmed
  // address.
  EXPECT_NE(text.find("\n  \"clientUrl\": \"http://127.0.0.1:4321\""), std::string::npos) << text;
  base::Json d = defaultsIn(dir);
  EXPECT_EQ(d["clipToken"], "vmc_aaa");
  EXPECT_EQ(d["siteBase"], kSite);
  std::vector<std::string> keys;
  for (auto& [k, v] : d.items()) keys.push_back(k);
  // Compared as a list, so the order counts too: sorted keys would put pairedAt before siteBase
  // and fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"clientUrl", "clipToken", "siteBase", "pairedAt"}));

  // A repeat with the same values writes nothing: pairedAt and the file's time stay.
  const std::string pairedAt = d["pairedAt"];
  auto before = fs::last_write_time(dir / "defaults.json");
  auto popupBefore = fs::last_write_time(dir / "manifest.json");
  // Longer than one second, so a rewrite would show even where file times or pairedAt count whole
  // seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The first install had blanks around this token. It must count as the same pairing, so values
  // are compared after trimming.
  ASSERT_TRUE(EnsureClipper(dir.string(), kFS, pairing("vmc_aaa"), kSite));
  EXPECT_EQ(defaultsIn(dir)["pairedAt"], pairedAt);
  EXPECT_EQ(fs::last_write_time(dir / "defaults.json"), before);
  EXPECT_EQ(fs::last_write_time(dir / "manifest.json"), popupBefore);

  // A changed file gets the embedded version back; an extra file stays; a new token re-pairs.
  ASSERT_TRUE(base::WriteFile(dir / "popup" / "popup.js", "tampered"));
  ASSERT_TRUE(base::WriteFile(dir / "notes.txt", "mine"));
  // One call does both jobs here: it restores the script and writes a new pairing because the
  // token differs.
  ASSERT_TRUE(EnsureClipper(dir.string(), kFS, pairing("vmc_bbb"), kSite));
  EXPECT_EQ(read(dir / "popup" / "popup.js"), "console.log('popup');\n");
  EXPECT_EQ(read(dir / "notes.txt"), "mine");
  EXPECT_EQ(defaultsIn(dir)["clipToken"], "vmc_bbb");
  // Relies on the pause above as well: without it, a stamp in whole seconds could come out equal.
  EXPECT_NE(defaultsIn(dir)["pairedAt"], pairedAt);
  // No temporary is left behind.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST(ClipperInstall, DefaultsNormaliseAndRewriteABrokenFile) {
  testing::TempDir tmp;
  fs::path dir = tmp / "ext";
  ClipperDefaults d;
  // Only the site address is set. Both trailing slashes must go, and the value given here wins
  // over the default passed as the last argument.
  d.siteBase = "https://other.example//";
  ASSERT_TRUE(WriteClipperDefaults(dir.string(), d, kSite));
  base::Json j = defaultsIn(dir);
  EXPECT_EQ(j["clientUrl"], kDefaultClipClientURL);
  EXPECT_EQ(j["siteBase"], "https://other.example");
  EXPECT_EQ(j["clipToken"], "");

  // Text that does not parse cannot be compared with the wanted values, so the call must replace
  // it rather than fail.
  ASSERT_TRUE(base::WriteFile(dir / "defaults.json", "{not json"));
  ASSERT_TRUE(WriteClipperDefaults(dir.string(), d, kSite));
  EXPECT_EQ(defaultsIn(dir)["siteBase"], "https://other.example");

  // Blanks alone count as no folder. The two entry points word their refusal differently.
  EXPECT_EQ(WriteClipperDefaults("  ", d, kSite).error().message(), "empty clipper directory");
  EXPECT_EQ(EnsureClipper("", kFS, d, kSite).error().message(), "empty clipper destination directory");
}

TEST(ClipperInstall, ParallelInstallsEndWithCompleteFiles) {
  testing::TempDir tmp;
  fs::path dir = tmp / "ext";
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i) {
    // Capturing by reference is fine because the threads are joined before dir goes out of scope.
    // All six write the same values, so the result does not depend on who finishes last.
    ts.emplace_back([&] { EXPECT_TRUE(EnsureClipper(dir.string(), kFS, pairing("vmc_same"), kSite)); });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(read(dir / "manifest.json"), R"({"manifest_version":3})");
  EXPECT_EQ(defaultsIn(dir)["clipToken"], "vmc_same");
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST(ClipperInstall, AtomicWriteFallsBackToWritingInPlace) {
  testing::TempDir tmp;
  // A folder where the file should go makes the rename fail; writing in place fails too, and
  // the temporary is gone either way.
  fs::create_directories(tmp / "target");
  EXPECT_FALSE(writeAtomic((tmp / "target").string(), "x", 0644));
  for (const auto& e : fs::directory_iterator(tmp.path())) EXPECT_EQ(e.path().filename(), "target");
  ASSERT_TRUE(writeAtomic((tmp / "f.txt").string(), "hello", 0600));
  EXPECT_EQ(read(tmp / "f.txt"), "hello");
  EXPECT_EQ(modeOf(tmp / "f.txt"), 0600u);
}

TEST(ClipperInstall, FallbackSearchTrustsOnlyTheExecutablesFolderAndTheDataRoot) {
  testing::TempDir tmp;
  fs::path exe = tmp / "app" / "bin" / "velmora";
  fs::create_directories(exe.parent_path());
  ASSERT_TRUE(base::WriteFile(exe, ""));
  fs::path root = tmp / "data";
  fs::path besideExe = exe.parent_path() / "extensions" / kClipperFolder;
  fs::path inRoot = root / "extensions" / kClipperFolder;

  auto c = clipperCandidates(exe.string(), root.string());
  // The order is part of the contract: the executable's folder comes before the data root.
  ASSERT_EQ(c, (std::vector<std::string>{besideExe.string(), inRoot.string()}));
  // A copy under the working directory or in a bundle layout is never found.
  fs::path cwdCopy = fs::current_path() / "extensions" / kClipperFolder;
  for (const auto& p : c) EXPECT_NE(p, cwdCopy.string());
  fs::create_directories(tmp / "app" / "Resources" / "extensions" / kClipperFolder);
  ASSERT_TRUE(base::WriteFile(tmp / "app" / "Resources" / "extensions" / kClipperFolder / "manifest.json", "{}"));

  // With neither copy present, the first candidate is returned with false, so the caller still has
  // a path to name.
  EXPECT_EQ(resolveClipperExtensionDirFrom(exe.string(), root.string()), std::make_pair(besideExe.string(), false));
  fs::create_directories(inRoot);
  ASSERT_TRUE(base::WriteFile(inRoot / "manifest.json", "{}"));
  // The first place is still empty, so the search moves on to the second and reports it as found.
  EXPECT_EQ(resolveClipperExtensionDirFrom(exe.string(), root.string()), std::make_pair(inRoot.string(), true));
  // A symlinked executable is looked up where it really lives.
  fs::create_symlink(exe, tmp / "link");
  EXPECT_EQ(clipperCandidates((tmp / "link").string(), "").front(), besideExe.string());
  // With neither an executable nor a data root known, a relative path is all that is left.
  EXPECT_EQ(resolveClipperExtensionDirFrom("", "").first, "extensions/velmora-clipper");
}

TEST(ClipperInstall, EnsureExtensionInstallsIntoTheDataRootOrFallsBack) {
  testing::TempDir tmp;
  ClipperEnv env;
  env.tree = kFS;
  env.dataRoot = (tmp / "data").string();
  env.defaultSiteBase = kSite;
  env.clientUrl = [] { return "http://127.0.0.1:5555/"; };
  env.clipToken = [] { return "vmc_env"; };
  // An empty answer must lead to defaultSiteBase, which the check on siteBase below confirms.
  env.siteBase = [] { return ""; };
  auto [dir, ok] = EnsureClipperExtension(env);
  EXPECT_TRUE(ok);
  EXPECT_EQ(dir, (tmp / "data" / "extensions" / kClipperFolder).string());
  EXPECT_EQ(defaultsIn(dir)["clientUrl"], "http://127.0.0.1:5555");
  EXPECT_EQ(defaultsIn(dir)["siteBase"], kSite);

  // An unwritable data root: the install fails and the search reports the copy beside the
  // executable, which is not there.
  fs::path blocked = tmp / "blocked";
  // A plain file where the data root should be stops folders from being made below it even for
  // root, whom permission bits would not stop.
  ASSERT_TRUE(base::WriteFile(blocked, "a file, not a folder"));
  env.dataRoot = blocked.string();
  env.exePath = (tmp / "bin" / "velmora").string();
  auto [fallback, found] = EnsureClipperExtension(env);
  EXPECT_FALSE(found);
  EXPECT_EQ(fallback, (tmp / "bin" / "extensions" / kClipperFolder).string());
}

}  // namespace
}  // namespace velmora::inspirations
