// The skill market routes: listing with mirrors, cache and fallback, source add/remove, installs.
#include <gtest/gtest.h>

#include "fixture.h"
#include "support/zip_writer.h"

namespace velmora::server {
namespace {

// Runs the skill market routes against indexes served by the fake code host. A test serves its
// index files, writes the market list and the preferred mirror into the settings, and then sends
// requests through the fixture's call. Results are checked in the reply, in the saved settings, in
// the events, and in the host's record of which addresses were read and how often.
class MarketAPI : public SkillsAPI {
 protected:
  // Three entries, each for one rule: "Poster Copy" needs its id cleaned, "!!!" has nothing left
  // after cleaning, and "velmora-skill" is already installed. The extra text lands inside the
  // skills array, so it must start with a comma.
  std::string index(const std::string& skillURL, const std::string& extra = "") {
    return R"({"format":1,"title":{"zh":"测试市场"},"mirrors":{"github":")" + host.URL("/gh/index.json") +
           R"("},"metadata":{"categories":{"writing":{"title":{"zh":"写作改名"}}}},"skills":[)"
           R"({"id":"Poster Copy","version":"1.1.0","name":"海报","categories":["writing"],"source":{"type":"skill-md","url":")" +
           skillURL + R"("}},{"id":"!!!"},{"id":"velmora-skill"})" + extra + "]}";
  }
  // Sets the skill market list of the settings.
  void sources(const std::vector<settings::MarketSource>& list, const std::string& mirror = "gitee") {
    ASSERT_TRUE(settings::Update([&](settings::Settings& s) {
      s.skillMarkets = list;
      s.preferredMarketMirror = mirror;
      return base::Status{};
    }));
  }
  settings::MarketSource src(const std::string& id, const std::string& url, std::map<std::string, std::string> m = {}) {
    settings::MarketSource s;
    s.id = id;
    s.name = id;
    s.url = url;
    s.mirrors = std::move(m);
    s.enabled = true;
    return s;
  }
};

TEST_F(MarketAPI, ListsMergesCachesAndFallsBack) {
  std::string skill = host.RawFile("o", "m", "main", "poster/SKILL.md", "# 海报\n");
  host.Serve("/gitee/index.json", testing::FakeReply::Json(index(skill)));
  settings::MarketSource official = settings::OfficialSkillMarket();
  // Nothing is served at this address and the mirrors are emptied below, so the official source
  // has to use its fallback entries.
  official.url = host.URL("/official-missing.json");
  official.mirrors = {};
  settings::MarketSource off = src("off", host.URL("/x.json"));
  off.enabled = false;
  // The reply keeps this order, so s[0] to s[3] below are a, official, off and b. Source a and
  // source b end up reading the same file, one through its gitee mirror and the other through its
  // plain url.
  sources({src("sk_mkt_a", host.URL("/main.json"), {{"gitee", host.URL("/gitee/index.json")}, {"github", host.URL("/404.json")}}),
           official, off, src("sk_mkt_b", host.URL("/gitee/index.json"))});

  auto [code, body] = call("GET", "/api/skills/market");
  ASSERT_EQ(code, 200) << body.dump();
  EXPECT_EQ(body["defaultMirror"], "gitee");
  auto& s = body["sources"];
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0]["name"], "测试市场");
  EXPECT_EQ(s[0]["activeMirror"], "gitee");
  // Counts the entries of the index as published, including "!!!", which the merged list leaves
  // out.
  EXPECT_EQ(s[0]["count"], 3);
  EXPECT_EQ(s[1]["fallback"], true);
  EXPECT_EQ(s[1]["count"], 6);
  // The error is still reported although fallback entries were found.
  EXPECT_EQ(s[1]["error"], "HTTP 404");
  // A disabled source stays listed, with no entries and no error.
  EXPECT_EQ(s[2]["count"], 0);
  EXPECT_FALSE(s[2].contains("error"));
  EXPECT_FALSE(s[3].contains("activeMirror"));  // its plain url served it
  EXPECT_EQ(s[3]["count"], 3);
  // Ids sanitized, empty ones dropped, the first occurrence wins; fallback entries after.
  ASSERT_EQ(body["skills"].size(), 2u + 6u);
  EXPECT_EQ(body["skills"][0]["id"], "poster-copy");
  EXPECT_EQ(body["skills"][0]["marketUrl"], host.URL("/gitee/index.json"));
  EXPECT_EQ(body["skills"][1]["id"], "velmora-skill");
  EXPECT_EQ(body["skills"][1]["installed"], true);
  EXPECT_EQ(body["skills"][2]["marketId"], "velmora-skills-official");
  EXPECT_EQ(body["categories"][0], (Json{{"id", "writing"}, {"name", "写作改名"}, {"count", 4}}));

  size_t reads = host.http.Count("/gitee/index.json");
  call("GET", "/api/skills/market");
  EXPECT_EQ(host.http.Count("/gitee/index.json"), reads);  // cached
  call("GET", "/api/skills/market?refresh=true");
  EXPECT_GT(host.http.Count("/gitee/index.json"), reads);

  // "github" preferred: the github mirror is tried first.
  host.http.ClearRequests();
  // "GitHub%20" decodes to "GitHub " and must be trimmed and lower-cased to match. The refresh
  // makes the server read again, and /404.json is the github mirror of the first source.
  call("GET", "/api/skills/market?refresh=1&mirror=GitHub%20");
  auto reqs = host.http.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].path, "/404.json");
}

TEST_F(MarketAPI, SourcesAddAndRemove) {
  sources({});
  std::string skill = host.RawFile("o", "m", "main", "poster/SKILL.md", "# 海报\n");
  std::string idx = host.Serve("/added/index.json", testing::FakeReply::Json(index(skill)));
  // The index names this address as its own github mirror, which the new source is expected to
  // take over.
  host.Serve("/gh/index.json", testing::FakeReply::Json(index(skill)));
  // Has a skills entry, so it is the format number that gets it refused.
  host.Serve("/bad.json", testing::FakeReply::Json(R"({"format":2,"skills":[{"id":"a"}]})"));

  auto [code, body] = call("POST", "/api/skills/market/sources", R"({"url":"ftp://x"})");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(body["error"], "Skill 市场地址必须以 http:// 或 https:// 开头");
  std::tie(code, body) = call("POST", "/api/skills/market/sources", Json{{"url", host.URL("/bad.json")}}.dump());
  EXPECT_EQ(body["error"], "无法读取 Skill 市场索引：Skill 市场索引必须是 Format 1 且包含 skills 条目");

  std::tie(code, body) = call("POST", "/api/skills/market/sources", Json{{"url", " " + idx + " "}}.dump());
  ASSERT_EQ(code, 200) << body.dump();
  std::string id = body["id"];
  EXPECT_EQ(id.rfind("sk_mkt_", 0), 0u);
  // The prefix "sk_mkt_" has 7 characters, which leaves 8 for the rest of the id.
  EXPECT_EQ(id.size(), 15u);
  auto saved = settings::Get().skillMarkets;
  ASSERT_EQ(saved.size(), 2u);  // the official source, then the new one
  // The request gave no name, so the title of the index is used.
  EXPECT_EQ(saved[1].name, "测试市场");
  EXPECT_EQ(saved[1].mirrors.at("github"), host.URL("/gh/index.json"));

  // A different name does not help: the address decides what is a duplicate, and the message shows
  // the name saved first.
  std::tie(code, body) = call("POST", "/api/skills/market/sources", Json{{"url", idx}, {"name", "again"}}.dump());
  EXPECT_EQ(body["error"], "已订阅过该 Skill 市场源：测试市场");

  EXPECT_EQ(call("DELETE", "/api/skills/market/sources/velmora-skills-official").second["error"], "官方 Skill 市场源不可删除");
  EXPECT_EQ(call("DELETE", "/api/skills/market/sources/nope").second["error"], "未找到指定的 Skill 市场源");
  EXPECT_EQ(call("DELETE", "/api/skills/market/sources/" + id).first, 200);
  EXPECT_EQ(settings::Get().skillMarkets.size(), 1u);
}

TEST_F(MarketAPI, InstallsFromTheMirrorsInOrder) {
  std::string gitee = host.GiteeFile("o", "m", "main", "poster/SKILL.md", "# 海报\n正文\n");
  host.Serve("/empty/SKILL.md", testing::FakeReply::Bytes("", "text/plain"));
  // The upper-case .ZIP, the query after it, the "skill-md" type and the general content type must
  // not keep this from being unpacked as an archive.
  host.Serve("/pkg/Bundle.ZIP", testing::FakeReply::Bytes(
      testing::MakeZip({{"b/SKILL.md", "---\nname: other-name\n---\nz"}}), "application/octet-stream"));
  std::string extra = R"(,{"id":"bundle","source":{"type":"skill-md","url":")" + host.URL("/pkg/Bundle.ZIP?x=1") + R"("}})";
  // The plain url is not served, the github mirror answers with an empty body, and only the gitee
  // mirror has text. An empty body must count as a miss, or the install would stop there.
  std::string idx = R"({"format":1,"skills":[{"id":"poster","name":"海报","description":"d","source":{"type":"skill-md","url":")" +
                    host.URL("/none/SKILL.md") + R"(","mirrors":{"github":")" + host.URL("/empty/SKILL.md") +
                    R"(","gitee":")" + gitee + R"("}}},{"id":"velmora-skill","source":{"url":")" + gitee + R"("}})" +
                    extra + "]}";
  host.Serve("/m.json", testing::FakeReply::Json(idx));
  sources({src("sk_mkt_m", host.URL("/m.json"))}, "github");

  // Empties the event queue, so the comparison below sees the install alone.
  skillEvents();
  auto [code, body] = call("POST", "/api/skills/market/install", R"({"id":"POSTER"})");
  ASSERT_EQ(code, 200) << body.dump();
  EXPECT_EQ(body["skill"]["id"], "poster");
  // The source records the address that really delivered the text, not the one listed first.
  EXPECT_EQ(body["skill"]["source"], "market:sk_mkt_m:" + gitee);  // github gave an empty body
  EXPECT_EQ(body["skills"][0]["installed"], true);
  EXPECT_EQ(skillEvents(), (std::vector<Json>{Json{{"updated", true}, {"id", "poster"}}}));

  std::tie(code, body) = call("POST", "/api/skills/market/install", R"({"id":"bundle"})");
  ASSERT_EQ(code, 200) << body.dump();
  // The index calls it "bundle", but the name in the archive's front matter decides the id.
  EXPECT_EQ(body["skill"]["id"], "other-name");  // an archive names itself

  // Refusals name the entry first, as every failed install does.
  EXPECT_EQ(call("POST", "/api/skills/market/install", R"({"id":"velmora-skill"})").second["error"],
            "安装「velmora-skill」失败：不能覆盖内置官方Velmora Skill");
  EXPECT_EQ(call("POST", "/api/skills/market/install", R"({"id":"zzz"})").first, 404);
  EXPECT_EQ(call("POST", "/api/skills/market/install", "{}").second["error"], "请选择要安装的 Skill");
}

}  // namespace
}  // namespace velmora::server
