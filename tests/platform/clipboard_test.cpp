/*
 * Runs the clipboard, folder picker and file manager calls against small shell scripts placed on a
 * redirected PATH. The scripts record what they were given or exit with a chosen code, and the
 * tests then read those records or the returned error. No real desktop is needed, and the user's
 * clipboard is left alone.
 */
#include "platform/clipboard.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace velmora::platform {
namespace {

using testing::ReadAll;
using testing::ScopedEnv;
using testing::TempDir;

// A folder of stand-in helper programs that record their arguments and standard input.
struct FakeTools {
  TempDir dir;
  void add(const std::string& name, const std::string& body) {
    auto p = dir.Write("bin/" + name, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
  }
  std::string bin() const { return (dir / "bin").string(); }
  // Writes one argument per line, so an argument with blanks in it can be told from two arguments.
  std::string recorder() const {
    return "printf '%s\\n' \"$@\" > " + (dir / "args").string() + "; cat > " + (dir / "stdin").string();
  }
};

TEST(Clipboard, TextReachesTheToolOnItsStandardInputUnchanged) {
  FakeTools t;
  t.add("xclip", t.recorder());
  t.add("wl-copy", t.recorder());
  ScopedEnv path("PATH", t.bin() + ":/usr/bin:/bin");
  // Quotes, $HOME and backticks would be changed if the text passed through a shell command line;
  // they have to arrive byte for byte.
  const std::string text = "a \"quoted\" $HOME `x`\nsecond line";
  {
    ScopedEnv wl("WAYLAND_DISPLAY", std::nullopt);
    ScopedEnv x("DISPLAY", ":99");
    EXPECT_EQ(ClipboardTool(), "xclip");
    ASSERT_TRUE(CopyTextOS(text));
    EXPECT_EQ(ReadAll(t.dir / "stdin"), text);
    EXPECT_EQ(ReadAll(t.dir / "args"), "-selection\nclipboard\n-in\n");
  }
  {
    // Both tools are installed, so the choice rests on the environment: a Wayland display selects
    // wl-copy. The file holds no real JPEG data, so image/jpeg comes from its name.
    ScopedEnv wl("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_EQ(ClipboardTool(), "wl-copy");
    auto img = t.dir.Write("shot one.jpg", "JPEGDATA");
    ASSERT_TRUE(CopyImageFile(img.string()));
    EXPECT_EQ(ReadAll(t.dir / "stdin"), "JPEGDATA");
    EXPECT_EQ(ReadAll(t.dir / "args"), "--type\nimage/jpeg\n");
  }
}

TEST(Clipboard, FailuresSayWhy) {
  FakeTools t;
  t.add("xclip", "cat >/dev/null; echo 'cannot open display' >&2; exit 1");
  ScopedEnv path("PATH", t.bin());
  ScopedEnv wl("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv x("DISPLAY", ":99");
  auto img = t.dir.Write("a.png", "PNG");
  auto st = CopyImageFile(img.string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("复制图片失败：", 0), 0u) << st.error().message();
  EXPECT_FALSE(CopyTextOS("x"));
  // A missing image starts nothing.
  EXPECT_FALSE(CopyImageFile((t.dir / "missing.png").string()));
  // This folder doesn't exist, so no tool can be found and copying has to fail.
  ScopedEnv none("PATH", (t.dir / "empty").string());
  EXPECT_EQ(ClipboardTool(), "");
  EXPECT_FALSE(CopyTextOS("x"));
}

TEST(PickDirectoryOS, ReadsTheChoiceAndTreatsCancelAsEmpty) {
  FakeTools t;
  ScopedEnv path("PATH", t.bin() + ":/usr/bin:/bin");
  // add() overwrites the earlier script of the same name. Blanks around the printed path are
  // trimmed, those inside it are kept.
  t.add("zenity", "echo '  /home/ann/My Pictures  '");
  EXPECT_EQ(*PickDirectoryOS(), "/home/ann/My Pictures");
  // Exit code 1 means the user cancelled, a success with an empty path; 5 is a real failure.
  t.add("zenity", "exit 1");
  EXPECT_EQ(*PickDirectoryOS(), "");
  t.add("zenity", "exit 5");
  auto r = PickDirectoryOS();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("打开目录选择器失败：", 0), 0u);
}

TEST(OpenFolder, AMissingPathFailsAndStartsNothing) {
  FakeTools t;
  // Both openers would leave the same file, so its absence shows that neither was started.
  t.add("dbus-send", "touch " + (t.dir / "ran").string());
  t.add("xdg-open", "touch " + (t.dir / "ran").string());
  ScopedEnv path("PATH", t.bin() + ":/usr/bin:/bin");
  EXPECT_FALSE(OpenFolder((t.dir / "nope").string()));
  EXPECT_FALSE(OpenFolder(""));
  EXPECT_FALSE(std::filesystem::exists(t.dir / "ran"));
}

}  // namespace
}  // namespace velmora::platform

namespace velmora::platform {
namespace {

TEST(OpenFolder, ShowsAFileSelectedAndAFolderOpenThroughTheFileManager) {
  FakeTools t;
  // Recording the arguments lets the test tell the two calls apart: ShowItems for a file,
  // ShowFolders for a folder.
  t.add("dbus-send", "printf '%s\\n' \"$@\" > " + (t.dir / "args").string());
  ScopedEnv path("PATH", t.bin() + ":/usr/bin:/bin");
  auto file = t.dir.Write("my works/a,b.png", "x");
  ASSERT_TRUE(OpenFolder(file.string()));
  std::string args = ReadAll(t.dir / "args");
  EXPECT_NE(args.find("org.freedesktop.FileManager1.ShowItems\n"), std::string::npos) << args;
  // Blanks and commas are escaped, so that the path stays one item of the array argument.
  EXPECT_NE(args.find("/my%20works/a%2Cb.png\n"), std::string::npos) << args;
  ASSERT_TRUE(OpenFolder((t.dir / "my works").string()));
  EXPECT_NE(ReadAll(t.dir / "args").find("org.freedesktop.FileManager1.ShowFolders\n"), std::string::npos);
}

}  // namespace
}  // namespace velmora::platform
