// The vault's link answers (links view with backlinks, graph, mentions and the note list the
// editor completes from; the tree; the table; rename with its rewritten notes) on a generated
// vault, compared byte for byte with answers recorded in testdata/answers. Set
// VELMORA_RECORD_ANSWERS=1 to write the recorded answers again (only on purpose: they are the
// reference the faster code paths are held to).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/strings.h"
#include "support/tempdir.h"
#include "vault/files.h"
#include "vault/frontmatter.h"
#include "vault/links.h"
#include "vault/roots.h"
#include "vault_fixture.h"
#include "vault_gen.h"

namespace velmora::vault {
namespace {

namespace fs = std::filesystem;
using testing::VaultFixture;

fs::path answersDir() { return testing::SourceDir() / "tests/vault/testdata/answers"; }

// The answer with the temporary folder written as $TMP, so it reads the same from any clone path.
std::string portable(const VaultFixture& v, const std::string& text) {
  return base::ReplaceAll(text, v.tmp.path().string(), "$TMP");
}

void expectRecorded(const std::string& name, const std::string& got) {
  fs::path file = answersDir() / (name + ".json");
  if (const char* rec = std::getenv("VELMORA_RECORD_ANSWERS"); rec && std::string(rec) == "1") {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << got;
    return;
  }
  ASSERT_TRUE(fs::exists(file)) << file;
  std::string want = testing::ReadAll(file);
  if (want == got) return;
  size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
  size_t from = at > 80 ? at - 80 : 0;
  ADD_FAILURE() << name << " differs at byte " << at << "\n want: " << want.substr(from, 200)
                << "\n  got: " << got.substr(from, 200);
}

std::string textOf(const base::Json& j) { return base::Marshal(j) + "\n"; }
[[maybe_unused]] std::string textOf(const std::string& s) { return s; }

std::string linksText(VaultFixture& v, const std::string& active) {
  auto r = LinksView(v.env(), active);
  EXPECT_TRUE(r) << active;
  return r ? portable(v, textOf(*r)) : "";
}

// Every note of the vault with its text, in path order: what a rename left on disk.
std::string notesOnDisk(const VaultFixture& v) {
  std::map<std::string, std::string> all;
  for (const auto& e : fs::recursive_directory_iterator(v.root()))
    if (e.is_regular_file() && e.path().extension() == ".md")
      all[fs::relative(e.path(), v.root()).generic_string()] = testing::ReadAll(e.path());
  base::Json j = base::Json::object();
  for (const auto& [k, t] : all) j[k] = t;
  return base::Marshal(j);
}

TEST(VaultAnswers, LinksTreeAndTableAsRecorded) {
  VaultFixture v;
  testing::GenerateVault(v.root());
  // Active notes: none, by path, without extension, in Chinese, by alias, a missing one.
  const std::vector<std::pair<std::string, std::string>> actives = {
      {"none", ""},           {"plan", "projects/Plan.md"}, {"idea-noext", "Idea"},
      {"chinese", "日记/计划书.md"}, {"alias", "Master Plan"},   {"numbered", "n/n07.md"},
      {"missing", "missing.md"}};
  for (const auto& [name, active] : actives) expectRecorded("links-" + name, linksText(v, active));
  expectRecorded("tree", portable(v, textOf(TreePayload(v.env(), v.root().string()))));
  auto table = Table(v.env(), "", true);
  ASSERT_TRUE(table);
  expectRecorded("table", portable(v, textOf(*table)));
  auto tableDir = Table(v.env(), "projects", false);
  ASSERT_TRUE(tableDir);
  expectRecorded("table-projects", portable(v, textOf(*tableDir)));
}

// Renames of a note and of a folder: the answers, the notes they rewrote and the links view
// afterwards, which must see the moved notes at once.
TEST(VaultAnswers, RenamesAsRecorded) {
  VaultFixture v;
  testing::GenerateVault(v.root());
  // A warm start: the links view has been asked before the renames.
  expectRecorded("links-plan", linksText(v, "projects/Plan.md"));
  const std::vector<std::tuple<std::string, std::string, std::string>> renames = {
      {"rename-note", "projects/Plan.md", "archive/Plan 2.md"},
      {"rename-folder", "projects/2024", "old/2024"},
      {"rename-chinese", "日记/计划书.md", "日记/新计划.md"}};
  for (const auto& [name, from, to] : renames) {
    auto r = Rename(v.env(), from, to);
    ASSERT_TRUE(r) << from;
    expectRecorded(name, portable(v, textOf(*r)));
    expectRecorded(name + "-notes", notesOnDisk(v));
    expectRecorded(name + "-links", linksText(v, to));
  }
}

}  // namespace
}  // namespace velmora::vault
