// The compatibility verdict read from a plugin's main.js.
#include <gtest/gtest.h>

#include "obsidian/compat.h"
#include "support/tempdir.h"

namespace velmora::obsidian {
namespace {

// The level follows the worst finding: a native module gives "unsupported" whatever else is there.
// Modules come back sorted, with the "node:" prefix kept, and relative or absolute paths are left
// out. Findings of one kind share a reason, so fs and node:fs are two modules but one reason.
TEST(Compat, Verdicts) {
  const std::string desktopNeed = "需要桌面本地权限：";
  // The trailing underscore is needed because requires is a keyword since C++20.
  struct Case {
    std::string name, code;
    bool desktopOnly;
    std::string level;
    std::vector<std::string> requires_;
    std::vector<std::string> reasonPrefixes;
    bool needsDesktop, cm6;
  } cases[] = {
      {"obsidian only", R"(const o = require("obsidian");)", false, "full", {"obsidian"}, {}, false, false},
      {"paths are not modules", R"(require("./x"); require("/abs"); require( 'fs' ))", false, "partial", {"fs"},
       {desktopNeed}, true, false},
      {"fs twice, one reason", R"(require("fs"); require("node:fs"))", false, "partial", {"fs", "node:fs"}, {desktopNeed},
       true, false},
      {"fs and child_process", R"(require("fs"); require("child_process"))", false, "partial",
       {"child_process", "fs"}, {"需要桌面本地权限：本地文件系统 (fs)、本地命令行工具 (child_process)"}, true, false},
      {"network keeps the prefix", R"(require("node:https"))", false, "partial", {"node:https"},
       {"直接引用 Node 网络模块 (node:https)"}, false, false},
      {"native beats all", R"(require("./a.node"); require("b.node"); require("fs"))", false, "unsupported",
       {"b.node", "fs"}, {"依赖原生二进制扩展", desktopNeed}, true, false},
      {"desktop only, nothing found", "x()", true, "full", {}, {"声明为桌面端插件"}, false, false},
      {"desktop only with network", R"(require("http"))", true, "partial", {"http"}, {"直接引用 Node 网络模块 (http)"},
       false, false},
      {"editor extension marker", "this.registerEditorExtension(x)", false, "full", {}, {}, false, true},
      {"codemirror module", R"(require("@codemirror/view"))", false, "full", {"@codemirror/view"}, {}, false, true},
      {"electron", R"(require('electron'))", false, "partial", {"electron"}, {"引用 Electron API"}, false, false},
      {"internal plugins", "app.internalPlugins.get('x')", false, "partial", {}, {"访问 Obsidian 内部私有插件表"}, false,
       false},
      {"unknown package", R"(require("left-pad"))", false, "full", {"left-pad"}, {}, false, false},
  };
  for (const auto& c : cases) {
    Manifest m;
    // The manifest flag adds its own reason only when the code gave none: with http required, just
    // the network reason remains. It leaves the level and needsDesktop as they were.
    m.isDesktopOnly = c.desktopOnly;
    auto r = AnalyzeCompatText(c.code, m);
    EXPECT_EQ(r.level, c.level) << c.name;
    EXPECT_EQ(r.requires_, c.requires_) << c.name;
    EXPECT_EQ(r.needsDesktop, c.needsDesktop) << c.name;
    EXPECT_EQ(r.hasCM6, c.cm6) << c.name;
    // The loop below indexes both lists, so a differing count has to stop the test here.
    ASSERT_EQ(r.reasons.size(), c.reasonPrefixes.size()) << c.name;
    // Only the start of each reason is compared, but the position counts: the native reason must
    // come before the desktop one.
    for (size_t i = 0; i < r.reasons.size(); ++i) EXPECT_EQ(r.reasons[i].rfind(c.reasonPrefixes[i], 0), 0u) << c.name << ": " << r.reasons[i];
  }
}

// A missing main.js is a verdict with a reason, not an error. Its JSON holds only level and
// reasons; the empty module list and the false flags are left out.
TEST(Compat, MissingMainAndTheReadCap) {
  testing::TempDir t;
  auto none = AnalyzeCompat(t.path(), Manifest{});
  EXPECT_EQ(none.level, "unsupported");
  EXPECT_EQ(none.reasons, (std::vector<std::string>{"找不到入口文件 main.js"}));
  EXPECT_EQ(base::Marshal(ToJson(none)), R"({"level":"unsupported","reasons":["找不到入口文件 main.js"]})");

  // The blanks fill the read limit exactly, so the require starts at the first byte past it. The
  // verdict "full" shows that it was not read; within the limit, fs would make it "partial".
  t.Write("main.js", std::string(kCompatReadBytes, ' ') + R"(require("fs"))");
  EXPECT_EQ(AnalyzeCompat(t.path(), Manifest{}).level, "full");
}

}  // namespace
}  // namespace velmora::obsidian
