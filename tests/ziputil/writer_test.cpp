// The zip writer: what it writes reads back through the guarded extraction, and a failure
// leaves neither the archive nor its temporary file behind.
#include "ziputil/writer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "support/tempdir.h"
#include "ziputil/ziputil.h"

namespace velmora::ziputil {
namespace {

namespace fs = std::filesystem;

TEST(WriteZip, FilesAndInlineBytesReadBack) {
  testing::TempDir t;
  t.Write("src/a.png", "png-bytes");
  fs::path zip = t / "out.zip";
  ASSERT_TRUE(WriteZip(zip, {{"01.png", (t / "src/a.png").string(), true},
                             {"run.json", "{\"id\":\"run_1\"}\n", false},
                             {"empty.txt", "", false}}));
  auto res = ExtractFiles(Source::File(zip), t / "x");
  ASSERT_TRUE(res.ok()) << res.status.error().message();
  EXPECT_EQ(res.files, 3);
  EXPECT_EQ(*base::ReadFile(t / "x/01.png"), "png-bytes");
  EXPECT_EQ(*base::ReadFile(t / "x/run.json"), "{\"id\":\"run_1\"}\n");
  EXPECT_EQ(*base::ReadFile(t / "x/empty.txt"), "");
  // Written again over an existing archive: replaced whole.
  ASSERT_TRUE(WriteZip(zip, {{"only.txt", "1", false}}));
  res = ExtractFiles(Source::File(zip), t / "y");
  EXPECT_EQ(res.files, 1);
}

TEST(WriteZip, MissingSourceFailsAndLeavesNothing) {
  testing::TempDir t;
  fs::path zip = t / "out.zip";
  auto st = WriteZip(zip, {{"a.txt", "a", false}, {"b.png", (t / "missing.png").string(), true}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "读取文件失败：" + (t / "missing.png").string());
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(t.path())) left.push_back(e.path());
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace velmora::ziputil
