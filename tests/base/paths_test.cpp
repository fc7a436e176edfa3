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

// Every shape a link can take on the way to a file that is to be read or written under a root.
TEST(Paths, ResolveWithinFollowsEveryLinkShape) {
  testing::TempDir dir;
  const fs::path base = Resolve(dir.path());
  const fs::path root = base / "root", out = base / "outside";
  fs::create_directories(root / "sub");
  fs::create_directories(out);
  dir.Write("root/sub/a.md", "x");
  dir.Write("outside/secret.md", "x");
  fs::create_symlink(out / "new.md", root / "dangling.md");             // dangling, out of the root
  fs::create_symlink(root / "sub" / "later.md", root / "dangling-in.md");  // dangling, inside
  fs::create_symlink("sub/a.md", root / "rel.md");                      // relative, inside
  fs::create_symlink("../outside/secret.md", root / "rel-out.md");      // relative, out
  fs::create_directory_symlink(out, root / "assets");                   // a folder on the way
  fs::create_symlink(out / "missing-dir", root / "gone");               // dangling folder
  fs::create_symlink("sub", root / "hop1");
  fs::create_symlink("hop1", root / "hop2");                            // a chain
  fs::create_symlink("loop-b", root / "loop-a");
  fs::create_symlink("loop-a", root / "loop-b");
  fs::create_symlink("../..", root / "sub" / "up");                     // ".." after a link
  fs::create_symlink(root / "dangling.md", root / "sub" / "via.md");    // a link to a dangling link
  fs::create_directory_symlink(root, base / "alias");

  struct Case {
    fs::path path;
    bool inside;
    fs::path resolved;  // when inside
  } cases[] = {
      {"sub/a.md", true, root / "sub/a.md"},
      {"sub/new/deeper/x.md", true, root / "sub/new/deeper/x.md"},  // missing folders on the way
      {"missing/../sub/a.md", true, root / "sub/a.md"},
      {"dangling.md", false, {}},
      {"dangling-in.md", true, root / "sub/later.md"},
      {"rel.md", true, root / "sub/a.md"},
      {"rel-out.md", false, {}},
      {"assets/p.png", false, {}},
      {"assets/new/p.png", false, {}},
      {"gone/x.md", false, {}},
      {"hop2/a.md", true, root / "sub/a.md"},
      {"loop-a", false, {}},
      {"loop-a/x.md", false, {}},
      {"sub/up/outside/secret.md", false, {}},
      {"sub/up/root/sub/a.md", true, root / "sub/a.md"},
      {"sub/via.md", false, {}},
      {"..", false, {}},
      {"", true, root},
      {root / "sub/a.md", true, root / "sub/a.md"},
      {base / "alias/sub/a.md", true, root / "sub/a.md"},  // an absolute path through a link into it
      {out / "secret.md", false, {}},
  };
  for (const auto& c : cases) {
    auto r = ResolveWithin(root, c.path);
    EXPECT_EQ(r.has_value(), c.inside) << c.path;
    if (r && c.inside) {
      EXPECT_EQ(*r, c.resolved) << c.path;
    }
  }
  // A root resolved once answers as ResolveWithin does, however the root is written (through a
  // link, with a trailing "/", not clean: that one takes ResolveWithin itself).
  for (const fs::path& r : {root, base / "alias", fs::path(root.string() + "/"), base / "sub/../root"}) {
    ResolvedRoot once(r);
    for (const auto& c : cases) {
      auto want = ResolveWithin(r, c.path);
      bool link = false;
      auto got = once.Within(c.path, &link);
      EXPECT_EQ(got.has_value(), want.has_value()) << r << " " << c.path;
      if (got && want) {
        EXPECT_EQ(*got, *want) << r << " " << c.path;
        EXPECT_EQ(link, fs::is_symlink(fs::symlink_status(c.path.is_absolute() ? c.path : r / c.path)))
            << r << " " << c.path;
      }
    }
  }
  // The root itself may be reached through a link.
  EXPECT_TRUE(ResolveWithin(base / "alias", "sub/a.md"));
  EXPECT_FALSE(ResolveWithin(base / "alias", "dangling.md"));
  // Resolve follows a dangling last link to where it points.
  EXPECT_EQ(Resolve(root / "dangling.md"), out / "new.md");
  EXPECT_EQ(Resolve(root / "assets" / "a" / ".." / "b"), out / "b");
  EXPECT_FALSE(fs::exists(out / "new.md"));  // looking never creates anything
}

}  // namespace
}  // namespace velmora::base
