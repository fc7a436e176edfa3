// Path containment: the one rule for "inside a root" and the allowed-roots check built on it.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "support/tempdir.h"

namespace velmora::base {
namespace {

namespace fs = std::filesystem;

TEST(Paths, ContainmentTable) {
  struct Case {
    const char* root;
    const char* path;
    bool strict;
    bool orEqual;
  } cases[] = {
      {"/a/b", "/a/b/c", true, true},
      {"/a/b", "/a/b/c/d.png", true, true},
      {"/a/b", "/a/b", false, true},        // the root itself
      {"/a/b/", "/a/b", false, true},       // trailing slash is cleaned away
      {"/a/b", "/a/b/.", false, true},
      {"/a/b", "/a/bc", false, false},      // sibling sharing the prefix
      {"/a/b", "/a/bc/d", false, false},
      {"/a/b", "/a", false, false},         // the parent
      {"/a/b", "/a/b/../c", false, false},  // ".." climbs out
      {"/a/b", "/a/b/c/../../b/x", true, true},
      {"/a/b", "/a/c/../b/x", true, true},
      {"/a/b/../b", "/a/b/x", true, true},
      {"/", "/x", true, true},
      {"/", "/", false, true},
      {"/a/b", "relative/x", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsStrictlyWithin(c.root, c.path), c.strict) << c.path << " in " << c.root;
    EXPECT_EQ(IsWithinOrEqual(c.root, c.path), c.orEqual) << c.path << " in " << c.root;
  }
}

TEST(Paths, AllowedRootsFollowLinks) {
  testing::TempDir dir;
  fs::path base = Resolve(dir.path());
  fs::create_directories(base / "root" / "sub");
  fs::create_directories(base / "rootx");
  fs::create_directories(base / "outside");
  dir.Write("root/sub/a.png", "x");
  dir.Write("outside/secret.txt", "x");
  // A link inside the root that points out of it, and a link outside pointing in.
  fs::create_directory_symlink(base / "outside", base / "root" / "escape");
  fs::create_directory_symlink(base / "root", base / "alias");

  std::vector<std::string> roots = AllowedRoots({"  ", "", (base / "alias").string() + "/", " " + (base / "rootx").string()});
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0], (base / "root").string()) << "links in a root are resolved";
  EXPECT_EQ(roots[1], (base / "rootx").string()) << "entries are trimmed";

  struct Case {
    fs::path path;
    bool allowed;
  } cases[] = {
      {base / "root" / "sub" / "a.png", true},
      {base / "alias" / "sub" / "a.png", true},  // through a link into the root
      {base / "root" / "missing.png", true},     // a file not yet there
      {base / "root", false},                    // the root itself
      {base / "alias", false},
      {base / "root" / "escape" / "secret.txt", false},
      {base / "root" / ".." / "outside" / "secret.txt", false},
      {base / "rootx" / "f", true},
      {base / "outside" / "secret.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(InAllowedRoots(roots, c.path), c.allowed) << c.path;
  EXPECT_FALSE(InAllowedRoots({}, base / "root" / "sub" / "a.png"));
}

}  // namespace
}  // namespace velmora::base
