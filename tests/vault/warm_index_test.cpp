// The warm link index against changes made behind the workbench's back (another editor, a sync
// tool, git): after each change every answer that reads the index is compared with the answer of
// a fresh build. Each change is made on a warm index, so the test sees the update path, not a
// rebuild.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/json.h"
#include "base/strings.h"
#include "vault/assets.h"
#include "support/tempdir.h"
#include "vault/files.h"
#include "vault/frontmatter.h"
#include "vault/links.h"
#include "vault/warm_index.h"
#include "vault_fixture.h"
#include "vault_gen.h"

namespace velmora::vault {
namespace {

namespace fs = std::filesystem;
using testing::VaultFixture;

const std::vector<std::string> kActives = {"", "Idea.md", "projects/Plan.md", "Missing Note", "n/n03.md", "日记/计划书.md"};

// Every answer that reads the index, in one text.
std::string answers(VaultFixture& v) {
  std::string out;
  for (const auto& a : kActives) {
    auto r = LinksView(v.env(), a);
    out += r ? *r : "error\n";
  }
  auto t = Table(v.env(), "", true);
  out += t ? base::Marshal(*t) : "error";
  auto asset = FindAsset(v.env(), "new.png", "n/n01.md");
  out += asset ? "\n" + asset->string() : "\nnone";
  return out;
}

// A behind-the-back write that leaves the modification time where it was: only the change time
// (or nothing, within one clock tick) tells the index.
void writeKeepingMtime(const fs::path& p, const std::string& text) {
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  struct timespec ts[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

struct Change {
  const char* name;
  std::function<void(const fs::path& root)> apply;
};

const std::vector<Change>& changes() {
  static const std::vector<Change> all = {
      {"same size, same time", [](const fs::path& r) {
         // [[Plan]] becomes [[Q1x1]]: a link to another name, same byte count, time put back.
         std::string t = testing::ReadAll(r / "Idea.md");
         t.replace(t.find("[[Plan]]"), 8, "[[Q1x1]]");
         writeKeepingMtime(r / "Idea.md", t);
       }},
      {"append a link", [](const fs::path& r) {
         std::ofstream(r / "n/n05.md", std::ios::app) << "\nNow [[Idea]] and [[n03]].\n";
       }},
      {"new note resolves links", [](const fs::path& r) { put(r / "Missing Note.md", "# Found\n[[Idea]]\n"); }},
      {"aliases changed", [](const fs::path& r) {
         put(r / "n/n09.md", "---\naliases: [Master Plan, Road Map]\n---\n# Nine\n[[Idea]]\n");
       }},
      {"note deleted", [](const fs::path& r) { fs::remove(r / "n/n03.md"); }},
      {"note moved by a sync tool", [](const fs::path& r) {
         fs::create_directories(r / "moved");
         fs::rename(r / "n/n07.md", r / "moved/n07.md");
       }},
      {"renamed earlier in the order while others are edited", [](const fs::path& r) {
         fs::rename(r / "n/n04.md", r / "n/A04.md");
         std::ofstream(r / "n/n06.md", std::ios::app) << "\nAlso [[A04]], not [[n04]].\n";
         put(r / "n/n10.md", "---\naliases: [Ten]\n---\n# Ten\n[[A04]]\n");
       }},
      {"renamed later in the order", [](const fs::path& r) {
         fs::create_directories(r / "z");
         fs::rename(r / "n/n02.md", r / "z/n02.md");
       }},
      {"moved and edited at once", [](const fs::path& r) {
         put(r / "n/n13.md", "# Thirteen\n[[Idea]]\n");
         fs::rename(r / "n/n13.md", r / "m13.md");
       }},
      {"renamed to differ from another only in case", [](const fs::path& r) {
         fs::rename(r / "n/n08.md", r / "n/N10.md");
       }},
      {"replaced by rename over it", [](const fs::path& r) {
         put(r / "n/.n01.md.tmp", "# One again\n[[Plan]] [[Missing Note]] ![[new.png]]\n");
         fs::rename(r / "n/.n01.md.tmp", r / "n/n01.md");
       }},
      {"attachment added and removed", [](const fs::path& r) {
         put(r / "assets/new.png", "png");
         fs::remove(r / "assets/chart.webp");
       }},
      {"folder added and removed", [](const fs::path& r) {
         put(r / "extra/a.md", "[[b]] idea here");
         put(r / "extra/b.md", "[[a]] master plan");
         fs::remove_all(r / "projects/2024");
       }},
      {"note becomes a link", [](const fs::path& r) {
         fs::remove(r / "n/n11.md");
         fs::create_symlink(r / "Idea.md", r / "n/n11.md");
       }},
      {"line endings changed", [](const fs::path& r) {
         put(r / "crlf.md", "# Windows\n[[Idea]]\nmaster plan in LF\n[x](projects/Plan.md)\n");
       }},
      {"checkout: many notes rewritten", [](const fs::path& r) {
         for (int i = 12; i < 30; ++i) put(r / fmt::format("n/n{:02d}.md", i), fmt::format("# {}\n[[n{:02d}]] idea\n", i, i + 1));
       }},
  };
  return all;
}

class WarmIndexTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { WarmIndex::SetRacyWindow(GetParam() ? std::chrono::seconds(3) : std::chrono::seconds(0)); }
  void TearDown() override {
    WarmIndex::SetRacyWindow(std::chrono::seconds(3));
    WarmIndex::DropAll();
  }
};

// With the racy window off, only the stamp tells a change: the case that restores the time is
// then left to the window and skipped.
TEST_P(WarmIndexTest, EveryAnswerMatchesAFreshBuildAfterOutsideChanges) {
  VaultFixture v;
  testing::GenerateVault(v.root());
  answers(v);  // warm
  for (const auto& c : changes()) {
    if (!GetParam() && std::string(c.name) == "same size, same time") continue;
    c.apply(v.root());
    std::string warm = answers(v);
    WarmIndex::DropAll();
    std::string fresh = answers(v);
    EXPECT_EQ(warm, fresh) << "after: " << c.name;
  }
}

// Rename through the workbench on a warm index that missed nothing: the same answer, the same
// notes on disk and the same links afterwards as on a copy of the vault seen for the first time.
TEST_P(WarmIndexTest, RenameOnAWarmIndexMatchesAFreshOne) {
  VaultFixture warmV, coldV;
  testing::GenerateVault(warmV.root());
  answers(warmV);
  for (const auto& c : changes()) {
    if (std::string(c.name) == "same size, same time") continue;
    c.apply(warmV.root());
    answers(warmV);
  }
  fs::remove_all(coldV.root());
  fs::copy(warmV.root(), coldV.root(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  auto notes = [](const VaultFixture& v) {
    std::map<std::string, std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(v.root()))
      if (!e.is_symlink() && e.is_regular_file()) all[fs::relative(e.path(), v.root()).string()] = testing::ReadAll(e.path());
    return all;
  };
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"projects/Plan.md", "archive/Plan.md"}, {"extra", "gone/extra"}, {"Missing Note.md", "Found.md"}}) {
    auto w = Rename(warmV.env(), from, to);
    auto c = Rename(coldV.env(), from, to);
    ASSERT_TRUE(w && c) << from;
    EXPECT_EQ(base::Marshal(*w), base::Marshal(*c)) << from;
    EXPECT_EQ(notes(warmV), notes(coldV)) << from;
    auto wl = LinksView(warmV.env(), to), cl = LinksView(coldV.env(), to);
    ASSERT_TRUE(wl && cl);
    EXPECT_EQ(base::ReplaceAll(*wl, warmV.tmp.path().string(), "$T"), base::ReplaceAll(*cl, coldV.tmp.path().string(), "$T"))
        << from;
  }
}

INSTANTIATE_TEST_SUITE_P(RacyWindow, WarmIndexTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("On") : std::string("Off"); });

}  // namespace
}  // namespace velmora::vault
