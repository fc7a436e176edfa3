// Labels, mirror order and candidates, and the source list changes the markets share.
#include <gtest/gtest.h>

#include "market/market.h"

namespace velmora::market {
namespace {

// Checks how a market picks its label and download addresses and edits its source list.
// MirrorOrder ranks the mirror names, Candidates turns that order into a list of usable addresses
// without repeats, and AddSource and RemoveSource change a list in place or return an error.
TEST(Market, LabelsAndMirrorOrder) {
  EXPECT_EQ((Localized{"  中文 ", "en"}.Label()), "中文");
  EXPECT_EQ((Localized{" ", " en "}.Label()), "en");
  EXPECT_EQ(MirrorOrder(" GitHub "), (std::vector<std::string>{"github", "gitee"}));
  EXPECT_EQ(MirrorOrder("other"), (std::vector<std::string>{"gitee", "github"}));
}

bool http(std::string_view u) { return IsHTTPAddress(u); }

TEST(Market, CandidatesAcceptOnceInOrder) {
  // The padded address must come out trimmed, the ftp one is refused by the http check, and "cdn",
  // absent from the order, follows the ranked mirrors.
  std::map<std::string, std::string> mirrors{
      {"github", "https://gh/x"}, {"gitee", " https://ge/x "}, {"cdn", "https://cdn/x"}, {"bad", "ftp://x"}};
  auto names = [](const std::vector<Candidate>& c) {
    std::vector<std::string> out;
    for (auto& x : c) out.push_back(x.mirror + "=" + x.url);
    return out;
  };
  EXPECT_EQ(names(Candidates(mirrors, "https://main/x", MirrorOrder("gitee"), false, http)),
            (std::vector<std::string>{"gitee=https://ge/x", "github=https://gh/x", "cdn=https://cdn/x", "=https://main/x"}));
  // The main address equals the github mirror's, so it appears once, under the mirror's name.
  EXPECT_EQ(names(Candidates(mirrors, "https://gh/x", MirrorOrder("github"), true, http)),
            (std::vector<std::string>{"github=https://gh/x", "gitee=https://ge/x", "cdn=https://cdn/x"}));
}

TEST(Market, SourcesAddAndRemove) {
  std::vector<settings::MarketSource> list{settings::OfficialSkillMarket()};
  settings::MarketSource a;
  a.id = "a";
  a.name = "A";
  a.url = "https://x/index.json";
  ASSERT_TRUE(AddSource(list, a, "dup:"));
  // Differs from the stored address only in case and outer spaces, so it must count as a
  // duplicate.
  a.url = " HTTPS://X/index.json ";
  auto st = AddSource(list, a, "dup:");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "dup:A");
  EXPECT_EQ(RemoveSource(list, list[0].id, "official", "missing").error().message(), "official");
  // Neither the duplicate nor the refused removal may change the list.
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(RemoveSource(list, "zz", "official", "missing").error().message(), "missing");
  EXPECT_TRUE(RemoveSource(list, "a", "official", "missing"));
  EXPECT_EQ(list.size(), 1u);
}

}  // namespace
}  // namespace velmora::market
