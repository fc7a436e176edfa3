// The signed checksum list: what a valid signature yields, and each way a list is refused.
#include <gtest/gtest.h>

#include "base/ids.h"
#include "support/fake_release_feed.h"
#include "support/tempdir.h"
#include "updater/signing.h"

namespace velmora::updater {
namespace {

// The list is signed for 1.4.0 but checked as v1.4.0, so a leading v makes no difference to the
// signature.
TEST(VerifySums, AcceptsTheSignedListAndParsesIt) {
  testing::TestSigner key;
  std::string sums =
      "ABCDEF01  *velmora-linux-amd64\n"
      "1111 two words here\n"
      "2222  other.bin\n"
      "3333  other.bin\n"
      "\n";
  auto m = VerifySums("v1.4.0", sums, key.SignSums("1.4.0", sums), key.PublicKey());
  ASSERT_TRUE(m) << m.error().message();
  // Hashes come out in lower case and the * before a name is dropped. The line with more than two
  // fields and the blank one are skipped, and of the two lines for other.bin the later wins.
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"velmora-linux-amd64", "abcdef01"}, {"other.bin", "3333"}}));
}

// Each row spoils one input of an otherwise valid set. The 1.4.1 row keeps the list, signature and
// key, so it shows that the signature covers the version as well as the list.
TEST(VerifySums, RefusesWhatWasNotSigned) {
  testing::TestSigner key, other;
  const std::string sums = "abcd  velmora-linux-amd64\n";
  const std::string sig = key.SignSums("1.4.0", sums);
  struct Case {
    std::string version, sums, sig, key, message;
  } cases[] = {
      {"1.4.0", sums, sig, "", "此版本未内置更新公钥，不能自动更新"},
      {"1.4.0", sums, sig, "not base64!", "更新公钥无效"},
      {"1.4.0", sums, sig, base::Base64Encode("short"), "更新公钥无效"},
      {"1.4.0", sums, "%%%", key.PublicKey(), "签名格式无效"},
      {"1.4.0", "abce  velmora-linux-amd64\n", sig, key.PublicKey(), "签名校验失败，已拒绝此更新"},
      {"1.4.1", sums, sig, key.PublicKey(), "签名校验失败，已拒绝此更新"},
      {"1.4.0", sums, sig, other.PublicKey(), "签名校验失败，已拒绝此更新"},
  };
  for (const auto& c : cases) {
    auto m = VerifySums(c.version, c.sums, c.sig, c.key);
    ASSERT_FALSE(m) << c.message;
    EXPECT_EQ(m.error().message(), c.message);
  }
}

// Blanks around the expected hash and its letter case are ignored, yet a blank hash matches
// nothing. A missing file and a folder give false.
TEST(FileSHA256, MatchesIgnoringCaseAndBlanks) {
  testing::TempDir dir;
  auto p = dir.Write("f", "hello").string();
  std::string hex = base::Sha256Hex("hello");
  std::string upper = hex;
  // toupper is undefined for negative values, which a plain char may hold, hence the cast.
  for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(fileSHA256Matches(p, " " + upper + "\n"));
  EXPECT_FALSE(fileSHA256Matches(p, "  "));
  EXPECT_FALSE(fileSHA256Matches((dir / "missing").string(), hex));
  EXPECT_FALSE(fileSHA256Matches(dir.path().string(), hex));
}

}  // namespace
}  // namespace velmora::updater
