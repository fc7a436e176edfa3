// The gallery market: install records, mirror order, index reads with their cache, and the
// listing of market and installed packs, against a loopback market host.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "fixture.h"
#include "galleries/install_records.h"
#include "galleries/market_index.h"
#include "galleries/market_list.h"
#include "support/fake_http.h"

namespace velmora::galleries {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::FakeHttpServer;
using testing::FakeReply;

// The four damaged texts are an empty file, text that does not parse, and valid JSON that is not
// an object. The last of them is still on disk when the saves begin, so the test also shows that a
// damaged file does not block new records.
TEST(InstallRecords, DamagedFilesReadEmptyAndSavesReplaceWhole) {
  testing::TempDir dir;
  for (const char* bad : {"", "null", "{nope", "[1,2]"}) {
    dir.Write(kInstallRecordsFile, bad);
    EXPECT_TRUE(readAllInstallMeta(dir.path().string()).empty()) << bad;
  }
  saveInstallMeta(dir.path().string(), {"poses", "1.0.0", "json", "https://a.test/p.json", "m1", "市场", "gitee", "2026-01-01T00:00:00Z"});
  saveInstallMeta(dir.path().string(), {"poses", "", "zip", "", "", "", "", "2026-02-02T00:00:00Z"});
  // The last field is left blank here, yet installedAt is expected to be filled below, so saving
  // supplies a value when the caller gives none.
  saveInstallMeta(dir.path().string(), {"alpha", "", "", "", "", "", "", ""});
  auto all = readAllInstallMeta(dir.path().string());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all["poses"].sourceType, "zip");
  EXPECT_TRUE(all["poses"].version.empty());  // replaced whole, not merged
  EXPECT_FALSE(all["alpha"].installedAt.empty());
  std::string text = testing::ReadAll(dir / kInstallRecordsFile);
  // Offset 4 is what follows the opening brace, one line break and two spaces. It also puts alpha
  // first, although poses was saved before it.
  EXPECT_EQ(text.find("\"alpha\""), 4u);  // keys in byte order, two-space indent
  EXPECT_NE(text.back(), '\n');
  // A rewrite with equal contents would not show in the text, so the write time is compared to
  // prove that deleting an unknown id leaves the file alone.
  auto before = fs::last_write_time(dir / kInstallRecordsFile);
  deleteInstallMeta(dir.path().string(), "missing");
  EXPECT_EQ(fs::last_write_time(dir / kInstallRecordsFile), before);
  deleteInstallMeta(dir.path().string(), "alpha");
  EXPECT_EQ(readAllInstallMeta(dir.path().string()).size(), 1u);
}

TEST(MarketMirrors, CandidateOrder) {
  settings::MarketSource src;
  src.url = "https://c.test/index.json";
  // Of the five addresses only three survive: the ftp one has the wrong scheme, and zz repeats the
  // gitee address once its spaces are trimmed.
  src.mirrors = {{"gitee", "https://a.test/i.json"}, {"github", "https://b.test/i.json"}, {"ftp", "ftp://x/i.json"},
                 {"zz", " https://a.test/i.json "}};
  // Name and address are joined so that one comparison checks both the order and the label. The
  // source's own url has no mirror name, which is why its entry starts with "=".
  auto urls = [&](std::string_view mirror) {
    std::vector<std::string> out;
    for (const auto& c : marketSourceCandidates(src, mirror)) out.push_back(c.mirror + "=" + c.url);
    return out;
  };
  std::vector<std::string> github{"github=https://b.test/i.json", "gitee=https://a.test/i.json", "=https://c.test/index.json"};
  std::vector<std::string> gitee{"gitee=https://a.test/i.json", "github=https://b.test/i.json", "=https://c.test/index.json"};
  EXPECT_EQ(urls("github"), github);
  EXPECT_EQ(urls(" GitHub "), github);
  EXPECT_EQ(urls(""), gitee);
  EXPECT_EQ(urls("abc"), gitee);
  settings::MarketSource none;
  none.url = "ftp://nope";
  EXPECT_TRUE(marketSourceCandidates(none, "").empty());
  // With no usable candidate the reader reports the missing address in its own words instead of a
  // network error.
  MarketIndexReader reader(testing::LoopbackClient());
  EXPECT_EQ(reader.FetchMarketIndexForSource(base::Context::Background(), "", false, none).error().message(),
            "图库市场源未配置有效地址");
}

// The extra keys are copied in last, so a caller can add to the basic index or replace one of its
// keys.
Json index(std::vector<Json> galleries, Json extra = Json::object()) {
  Json j{{"format", 1}, {"title", Json{{"zh", "测试市场"}}}, {"galleries", galleries}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j;
}

TEST(MarketIndexRead, CacheRefreshAndRefusals) {
  FakeHttpServer host;
  host.Reply("GET", "/i.json", FakeReply::Json(base::Marshal(index({Json{{"id", "a"}, {"name", "A"}}}))));
  host.Reply("GET", "/empty.json", FakeReply::Json(base::Marshal(index({}))));
  host.Reply("GET", "/bad.json", FakeReply::Json("{nope"));
  host.Reply("GET", "/down.json", FakeReply::Json("{}", 503));
  host.Reply("GET", "/big.json", FakeReply::Json(std::string(static_cast<size_t>(kMaxMarketIndexBytes) + 10, ' ')));
  MarketIndexReader reader(testing::LoopbackClient());
  auto ctx = base::Context::Background();
  // The scheme is compared as written, so capital letters are refused with the address message.
  EXPECT_EQ(reader.FetchMarketIndex(ctx, "HTTP://x.test/i.json", false).error().message(),
            "图库市场地址必须以 http:// 或 https:// 开头");
  // The padded and the plain address share one cache entry: after both reads the host has seen a
  // single request.
  ASSERT_TRUE(reader.FetchMarketIndex(ctx, "  " + host.URL() + "/i.json ", false));
  ASSERT_TRUE(reader.FetchMarketIndex(ctx, host.URL() + "/i.json", false));
  EXPECT_EQ(host.Count("/i.json"), 1u);
  // The last argument forces a request even though an entry is cached, which takes the count from
  // 1 to 2.
  ASSERT_TRUE(reader.FetchMarketIndex(ctx, host.URL() + "/i.json", true));
  EXPECT_EQ(host.Count("/i.json"), 2u);
  // A failed refresh keeps the older entry.
  host.Reply("GET", "/i.json", FakeReply::Json(base::Marshal(index({}))));
  // The host now answers with an empty gallery list, which is refused like /empty.json, so this
  // refresh fails although the transfer itself succeeds.
  EXPECT_FALSE(reader.FetchMarketIndex(ctx, host.URL() + "/i.json", true));
  EXPECT_EQ(reader.FetchMarketIndex(ctx, host.URL() + "/i.json", false)->galleries.size(), 1u);

  EXPECT_EQ(reader.FetchMarketIndex(ctx, host.URL() + "/empty.json", false).error().message(),
            "图库市场索引中不包含任何 galleries 条目");
  EXPECT_FALSE(reader.FetchMarketIndex(ctx, host.URL() + "/empty.json", false));
  EXPECT_EQ(host.Count("/empty.json"), 2u);  // failures are not cached
  // A zero result from rfind at position 0 means "starts with". The parser's own text after the
  // prefix is left open.
  EXPECT_EQ(reader.FetchMarketIndex(ctx, host.URL() + "/bad.json", false).error().message().rfind("图库市场索引 JSON 无法解析：", 0), 0u);
  // The 503 reply carries a well-formed JSON body, so the message shows that the status is judged
  // before the contents.
  EXPECT_EQ(reader.FetchMarketIndex(ctx, host.URL() + "/down.json", false).error().message(), "HTTP 503");
  EXPECT_FALSE(reader.FetchMarketIndex(ctx, host.URL() + "/big.json", false));
}

// The name is blank on purpose: the listing has to find another one, which is the index title for
// "one" and the text "official" for the last source.
settings::MarketSource source(std::string id, std::string url, bool official, bool enabled = true) {
  settings::MarketSource s;
  s.id = std::move(id);
  s.name = "  ";
  s.url = std::move(url);
  s.official = official;
  s.enabled = enabled;
  return s;
}

TEST(MarketListing, SourcesPacksInstalledAndCategories) {
  FakeHttpServer host;
  host.Reply("GET", "/one.json",
             FakeReply::Json(base::Marshal(index(
                 {Json{{"id", " Poses "}, {"name", "姿态"}, {"version", "1.2.0"}, {"categories", {"pose"}}},
                  Json{{"id", "zipped"}, {"categories", {"pose", "scene"}}, {"source", Json{{"url", "https://x.test/P.ZIP"}}}},
                  Json{{"id", "styles"}}, Json{{"id", "bad id"}}},
                 Json{{"metadata", Json{{"categories", Json{{"scene", Json{{"title", Json{{"zh", "场景"}}}}}}}}}}))));
  // This index offers poses again. The pack from the earlier source is kept, so the order of the
  // sources decides the marketId.
  host.Reply("GET", "/two.json", FakeReply::Json(base::Marshal(index({Json{{"id", "poses"}}, Json{{"id", "other"}}}))));
  testing::TempDir dir;
  std::string d = dir.path().string();
  testing::WriteGallery(dir, "poses.json", Json{{"items", Json::array({Json{{"id", "a"}}, Json{{"id", "b"}}})}});
  // The installed 1.10.0 meets an offered 1.2.0. By number the installed one is newer, yet
  // hasUpdate is expected because the texts are unequal.
  saveInstallMeta(d, {"poses", "1.10.0", "json", "https://x.test/p.json", "one", "测试市场", "github", ""});
  testing::WriteGallery(dir, "my-pack.json", Json{{"name", " 我的 "}, {"items", Json::array({Json{{"id", "x"}}})}});
  // A styles file in the folder must not bring that id into the list, neither through the market
  // entry nor as a local pack.
  testing::WriteGallery(dir, "styles.json", Json{{"items", Json::array()}});
  // zipped has no gallery file and no record, so its one cached file can only be found by looking
  // into the cache folder.
  dir.Write("cache/zipped/old.png", testing::Png());  // left from an earlier install

  MarketIndexReader reader(testing::LoopbackClient());
  std::vector<settings::MarketSource> sources = {
      source("one", host.URL() + "/one.json", false), source("two", host.URL() + "/two.json", false),
      source("off", host.URL() + "/never.json", false, false), source("dead", host.URL() + "/missing.json", false),
      source("official", host.URL() + "/missing.json", true)};
  auto list = ListMarketPacks(base::Context::Background(), reader, d, sources, "github", false);
  EXPECT_EQ(list.defaultMirror, "gitee");
  ASSERT_EQ(list.sources.size(), 5u);
  EXPECT_EQ(list.sources[0].name, "测试市场");  // a non-official source takes the index title
  // The count is the number of entries in the index. It includes styles and "bad id", though
  // neither of them becomes a pack.
  EXPECT_EQ(list.sources[0].count, 4);
  EXPECT_EQ(list.sources[1].count, 2);
  EXPECT_FALSE(list.sources[2].enabled);
  EXPECT_EQ(list.sources[2].count, 0);
  EXPECT_EQ(host.Count("/never.json"), 0u);
  EXPECT_EQ(list.sources[3].error, "HTTP 404");
  EXPECT_EQ(list.sources[3].count, 0);
  // The official source gets the same 404 as "dead", but it answers with three packs of its own
  // instead of an empty result.
  EXPECT_TRUE(list.sources[4].fallback);
  EXPECT_EQ(list.sources[4].count, 3);
  EXPECT_EQ(list.sources[4].name, "official");

  std::vector<std::string> ids;
  for (const auto& p : list.packs) ids.push_back(p.id);
  // Packs follow the order of the sources and of the entries within each index. Packs found only
  // in the folder come last.
  EXPECT_EQ(ids, (std::vector<std::string>{"poses", "zipped", "other", "tamsel-poses", "tamsel-costumes", "tamsel-faces", "my-pack"}));
  const auto& poses = list.packs[0];
  EXPECT_EQ(poses.marketId, "one");
  EXPECT_TRUE(poses.installed);
  EXPECT_EQ(poses.itemCount, 2);
  EXPECT_EQ(poses.installedVersion, "1.10.0");
  EXPECT_TRUE(poses.hasUpdate);  // texts differ, no version ordering
  EXPECT_EQ(poses.mirror, "github");
  EXPECT_EQ(poses.sourceType, "json");
  EXPECT_EQ(list.packs[1].sourceType, "zip");
  EXPECT_FALSE(list.packs[1].installed);
  EXPECT_EQ(list.packs[1].cachedFiles, 1);
  EXPECT_GT(list.packs[1].cachedBytes, 0);
  const auto& mine = list.packs.back();
  // my-pack has neither a market entry nor an install record, so the listing fills in the local
  // category, market name and default mirror itself.
  EXPECT_TRUE(mine.customInstall);
  EXPECT_EQ(mine.name, "我的");
  EXPECT_EQ(mine.badge, "1 条素材");
  EXPECT_EQ(mine.categories, (std::vector<std::string>{"custom"}));
  EXPECT_EQ(mine.marketName, "本地/链接安装");
  EXPECT_EQ(mine.mirror, "gitee");
  EXPECT_FALSE(mine.hasUpdate);

  std::vector<std::pair<std::string, int64_t>> cats;
  for (const auto& c : list.categories) cats.emplace_back(c.ID + ":" + c.Name, c.Count);
  // A pack counts once in each of its categories: zipped adds one to pose and one to scene. The
  // scene title comes from the metadata of the first index.
  EXPECT_EQ(cats, (std::vector<std::pair<std::string, int64_t>>{
                      {"pose:人体姿态", 3}, {"scene:场景", 1}, {"costume:服装穿搭", 1}, {"portrait:人像与造型", 1}, {"custom:本地安装", 1}}));
  Json packJson = base::EncodeJSON(list.packs[2]);
  // packs[2] is "other", whose entry names no source. It is still encoded as an object with an
  // empty type, so a reader of the JSON finds the same shape for it.
  EXPECT_TRUE(packJson["source"].is_object());
  EXPECT_EQ(packJson["source"]["type"], "");
  EXPECT_EQ(packJson["localOnly"], true);
}

}  // namespace
}  // namespace velmora::galleries
