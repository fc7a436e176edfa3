// The plugins' raw vault writes: never outside the vault, whatever links it holds, and never a
// file cut short by a failed write.
#include "obsidian/vault_adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/file_size_limit.h"
#include "support/tempdir.h"

namespace velmora::obsidian {
namespace {

namespace fs = std::filesystem;
using velmora::testing::ReadAll;
using velmora::testing::TempDir;

// Iteration order is unspecified, so the names are sorted to let a test compare the whole list
// with ==. Folders are listed as well as files.
std::vector<std::string> entriesOf(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(VaultAdapter, RawWritesFollowLinksOnlyInsideTheVault) {
  TempDir t;
  const fs::path vault = t / "vault", out = t / "outside";
  fs::create_directories(vault / "notes");
  fs::create_directories(out);
  t.Write("vault/notes/real.md", "real");
  // new.md does not exist, so this link dangles and an existence check through it answers false.
  // Opening it for writing would still create the file outside the vault, which is why a missing
  // target cannot be taken for a plain new file.
  fs::create_symlink(out / "new.md", vault / "dangling.md");
  fs::create_symlink(out / "new.md", vault / "notes" / "dangling.md");
  fs::create_directory_symlink(out, vault / "linked");
  fs::create_symlink(out / "missing", vault / "gone");
  fs::create_symlink("notes/real.md", vault / "alias.md");
  fs::create_symlink("notes/later.md", vault / "ahead.md");  // dangling, but inside
  struct Case {
    const char* path;
    bool mkdir;
    bool ok;
    const char* lands;  // vault file that holds the text afterwards
  } cases[] = {
      {"dangling.md", false, false, nullptr},
      {"notes/dangling.md", false, false, nullptr},
      {"linked/x.md", false, false, nullptr},
      {"linked/sub/x.md", false, false, nullptr},
      {"gone/x.md", false, false, nullptr},
      {"gone/sub", true, false, nullptr},
      {"linked/made", true, false, nullptr},
      {"alias.md", false, true, "notes/real.md"},
      {"ahead.md", false, true, "notes/later.md"},
      {"notes/new/deep.md", false, true, "notes/new/deep.md"},
  };
  // The cases share one vault and run in order. Missing parents are made even with mkdir false, as
  // notes/new/deep.md shows, so linked/sub/x.md would leave a folder outside if parents were made
  // before the links were resolved.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    VaultWriteRequest req;
    req.path = c.path;
    req.text = std::string("text of ") + c.path;
    req.mkdir = c.mkdir;
    auto r = VaultWrite(vault.string(), req);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? std::string() : r.error().message());
    if (c.lands) {
      EXPECT_EQ(ReadAll(vault / c.lands), req.text);
    }
  }
  EXPECT_TRUE(fs::is_empty(out)) << "nothing is made outside the vault";
  EXPECT_TRUE(fs::is_symlink(vault / "alias.md"));  // a link inside stays a link
}

TEST(VaultAdapter, AnInterruptedOverwriteKeepsTheEarlierFile) {
  TempDir t;
  const fs::path vault = t / "vault";
  // The sizes bracket the limit: 200 KiB fits under 1 MiB, while the new text of 2 MiB does not.
  // Different letters make a partly replaced file differ from the earlier one.
  const std::string earlier(200 * 1024, 'e');
  t.Write("vault/big.md", earlier);
  VaultWriteRequest req;
  req.path = "big.md";
  req.text = std::string(2 << 20, 'n');
  {
    testing::FileSizeLimit limit(1 << 20);  // the write stops half way
    EXPECT_FALSE(VaultWrite(vault.string(), req));
  }
  EXPECT_EQ(ReadAll(vault / "big.md"), earlier);
  EXPECT_EQ(entriesOf(vault), std::vector<std::string>{"big.md"});  // no temporary left
  // The same request succeeds once the limit's scope has ended, so the refusal above came from the
  // size limit and not from the path or the text.
  ASSERT_TRUE(VaultWrite(vault.string(), req));
  EXPECT_EQ(ReadAll(vault / "big.md").size(), req.text.size());
  EXPECT_EQ(entriesOf(vault), std::vector<std::string>{"big.md"});
}

}  // namespace
}  // namespace velmora::obsidian
