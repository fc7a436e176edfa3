// The zip writer: what it writes reads back through the guarded extraction, and a failure
// leaves neither the archive nor its temporary file behind.
#include "ziputil/writer.h"

#include <gtest/gtest.h>

#include <cstdint>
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

uint32_t le(const std::string& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | uint8_t(b.at(at + size_t(i)));
  return v;
}

// Every entry's name with the general-purpose flags of its central record and its local header,
// read from the bytes as an unzip tool reads them.
struct EntryFlags {
  std::string name;
  uint32_t central = 0;
  uint32_t local = 0;
};
std::vector<EntryFlags> readFlags(const std::string& b) {
  size_t eocd = b.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos) return {};
  uint32_t count = le(b, eocd + 10, 2);
  size_t at = le(b, eocd + 16, 4);
  std::vector<EntryFlags> out;
  for (uint32_t i = 0; i < count; ++i) {
    if (le(b, at, 4) != 0x02014b50) return {};
    EntryFlags f;
    f.central = le(b, at + 8, 2);
    uint32_t nameLen = le(b, at + 28, 2), extraLen = le(b, at + 30, 2), commentLen = le(b, at + 32, 2);
    size_t local = le(b, at + 42, 4);
    f.name = b.substr(at + 46, nameLen);
    if (le(b, local, 4) != 0x04034b50) return {};
    f.local = le(b, local + 6, 2);
    out.push_back(f);
    at += 46 + nameLen + extraLen + commentLen;
  }
  return out;
}

// Chinese names are marked as UTF-8 (flag bit 11) in both headers, so unzip tools do not read
// them in a local code page (ASCII names read the same either way), and our own extraction,
// which runs under the "C" locale, still finds them.
TEST(WriteZip, NamesAreMarkedUTF8) {
  testing::TempDir t;
  fs::path zip = t / "out.zip";
  ASSERT_TRUE(WriteZip(zip, {{"春天的故事.md", "# 春天\n", false}, {"images/01.png", "png", false}, {"作品/封面 1.png", "p", false}}));
  auto flags = readFlags(*base::ReadFile(zip));
  ASSERT_EQ(flags.size(), 3u);
  EXPECT_EQ(flags[0].name, "春天的故事.md");
  EXPECT_EQ(flags[2].name, "作品/封面 1.png");
  for (size_t i : {size_t(0), size_t(2)}) {
    EXPECT_TRUE(flags[i].central & 0x0800) << flags[i].name;
    EXPECT_TRUE(flags[i].local & 0x0800) << flags[i].name;
  }
  auto res = ExtractFiles(Source::File(zip), t / "x");
  ASSERT_TRUE(res.ok()) << res.status.error().message();
  EXPECT_EQ(res.files, 3);
  EXPECT_EQ(*base::ReadFile(t / "x/春天的故事.md"), "# 春天\n");
  EXPECT_EQ(*base::ReadFile(t / "x/作品/封面 1.png"), "p");
  auto listed = ListEntries(Source::File(zip));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].Name, "春天的故事.md");
  EXPECT_EQ(*ReadEntry(Source::File(zip), "作品/封面 1.png"), "p");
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
