// Extension submissions: address normalisation, the prefilled form from a fake code host's API
// and raw files, the AI refinement and its fallbacks, and the body sent to the service.
#include <gtest/gtest.h>

#include "plugins/submissions.h"
#include "support/fake_code_host.h"
#include "support/fake_http.h"

namespace velmora::plugins {
namespace {

using testing::FakeReply;

TEST(Submissions, AddressNormalisation) {
  struct Case {
    std::string in, url, kind, owner, repo, ref, sub, err;
  };
  // Two bare segments are read as a GitHub owner and repository, even when the first looks like a
  // host, as in example.com/page. After tree or blob the next segment is the ref and the rest is
  // the sub path: tree/dev/docs/plugin gives dev and docs/plugin. Any other http(s) address is
  // kept unchanged as kind direct, with owner and repo empty.
  const Case cases[] = {
      {"owner/repo", "https://github.com/owner/repo", "github", "owner", "repo", "", "", ""},
      {"owner/repo.git", "https://github.com/owner/repo", "github", "owner", "repo", "", "", ""},
      {"example.com/page", "https://github.com/example.com/page", "github", "example.com", "page", "", "", ""},
      {"github.com/O/R/tree/dev/docs/plugin", "https://github.com/O/R", "github", "O", "R", "dev", "docs/plugin", ""},
      {"https://www.github.com/o/r/blob/dev/README.md", "https://github.com/o/r", "github", "o", "r", "dev", "README.md", ""},
      {"gitee.com/a/b", "https://gitee.com/a/b", "gitee", "a", "b", "", "", ""},
      {"https://Example.org/x/index.json", "https://Example.org/x/index.json", "direct", "", "", "", "", ""},
      {"  ", "", "", "", "", "", "", "请输入仓库地址或资源链接"},
      {"www.github.com/o/r", "", "", "", "", "", "", "请输入有效的 http(s) 仓库地址或 GitHub 的 owner/repo"},
      {"https://", "", "", "", "", "", "", "仓库地址格式不正确"},
  };
  for (const auto& c : cases) {
    auto r = NormalizeSubmissionRepoURL(c.in);
    // An error row ends here, because r holds no value to compare in the checks below.
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->url, c.url) << c.in;
    EXPECT_EQ(r->kind, c.kind) << c.in;
    EXPECT_EQ(r->owner, c.owner) << c.in;
    EXPECT_EQ(r->repo, c.repo) << c.in;
    EXPECT_EQ(r->ref, c.ref) << c.in;
    EXPECT_EQ(r->subPath, c.sub) << c.in;
  }
}

TEST(Submissions, SmallReaders) {
  // The text has Windows line ends and both kinds of quotes, and none of them may remain in the
  // values. Without the opening --- line, as in the next call, a name line is not read at all.
  auto [n, d] = ParseSkillFrontmatterBasic("---\r\nname: \"Demo Skill\"\r\ndescription: 'Does things'\r\n---\r\nbody");
  EXPECT_EQ(n, "Demo Skill");
  EXPECT_EQ(d, "Does things");
  EXPECT_EQ(ParseSkillFrontmatterBasic("name: x\n").first, "");
  // Title, badge, HTML tag and the very short line are passed over before the first real sentence
  // is taken. A longer text is cut to 120 characters plus an ellipsis, as the 130 letters below
  // show.
  EXPECT_EQ(FirstNonEmptyReadmeSummary("# Title\n![badge](x)\n<p>\nshort\nA real first sentence here.\n"), "A real first sentence here.");
  EXPECT_EQ(FirstNonEmptyReadmeSummary(std::string(130, 'a')), std::string(120, 'a') + "…");
  // The value is trimmed and lowercased before it is matched. When neither the value nor the
  // fallback is a known channel, the answer is plugin.
  EXPECT_EQ(NormalizeValidChannel(" Skill ", "gallery"), "skill");
  EXPECT_EQ(NormalizeValidChannel("x", "nope"), "plugin");
  // Tags are trimmed, then empty ones, repeats in another case and the one of 21 characters are
  // dropped. The list stops at five, so f is lost although it is valid.
  EXPECT_EQ(FilterTags({"a", "A", " b ", "", std::string(21, 'x'), "c", "d", "e", "f"}),
            (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  SubmissionRequest req;
  req.name = "  N ";
  base::Json body = SubmissionBody(req);
  // The body has the same 13 keys even when only the name is filled in; missing tags are sent as
  // null and not as an empty list.
  EXPECT_EQ(body.size(), 13u);
  EXPECT_EQ(body["name"], "N");
  EXPECT_TRUE(body["tags"].is_null());
  EXPECT_EQ(body["sourceClient"], "desktop");
}

// The fake server answers for both the raw files and the API under different path prefixes. Each
// test gets a new fixture, so replies registered by one test are unknown to the next.
struct Host : ::testing::Test {
  testing::FakeHttpServer http;
  SubmissionHosts hosts() {
    SubmissionHosts h;
    h.githubRaw = http.URL() + "/raw";
    h.githubAPI = http.URL() + "/api";
    h.http = testing::GuardedLoopbackClient(std::chrono::seconds(8), 1 << 20);
    return h;
  }
};

TEST_F(Host, CodeHostFilesPrefillTheForm) {
  http.Reply("GET", "/api/repos/acme/writer",
             FakeReply::Json(R"({"name":"Writer","description":"Repo desc","homepage":"https://writer.example","default_branch":"dev",
                                 "topics":["markdown","Markdown","notes"],"owner":{"login":"acme-org"}})"));
  // The address names no ref, so dev in this path can only come from default_branch in the API
  // reply above.
  http.Reply("GET", "/raw/acme/writer/dev/SKILL.md", FakeReply::Bytes("---\nname: Skill Name\ndescription: From skill\n---\n", "text/plain"));
  http.Reply("GET", "/raw/acme/writer/dev/manifest.json",
             FakeReply::Json(R"({"id":"writer","name":"Writer Plugin","version":"0.9.0","minAppVersion":"1.0.0","author":"Acme"})"));
  // An author object where a text is expected: the whole record contributes nothing.
  http.Reply("GET", "/raw/acme/writer/dev/plugin.json", FakeReply::Json(R"({"name":"Wrong","keywords":"x"})"));
  // No AI function is passed, so the form comes from the files alone. The tab skill is only a
  // hint: the files turn the channel into obsidian.
  auto r = InspectSubmission(base::Context::Background(), hosts(), "acme/writer", "skill", nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->parsedBy, "manifest");
  EXPECT_EQ(r->info.channel, "obsidian");
  // The manifest's name wins over those of the repository and the skill file. It has no
  // description, so the one from SKILL.md stays and in turn beats the repository's. The homepage
  // exists only in the repository data.
  EXPECT_EQ(r->info.name, "Writer Plugin");
  EXPECT_EQ(r->info.slug, "writer");
  EXPECT_EQ(r->info.description, "From skill");
  EXPECT_EQ(r->info.authorName, "Acme");
  EXPECT_EQ(r->info.version, "0.9.0");
  EXPECT_EQ(r->info.homepageUrl, "https://writer.example");
  EXPECT_EQ(r->info.tags, (std::vector<std::string>{"markdown", "notes"}));
  EXPECT_EQ(r->detectedFiles.front(), "repo-meta");
  EXPECT_EQ(r->detectedFiles.size(), 4u);

  // The AI answer replaces the texts; one with only tags is ignored.
  std::string seenUser;
  // The stub runs inside InspectSubmission, so the user prompt is captured by reference and
  // examined after the call returns.
  AskAI ask = [&](const base::Context&, const std::string& system, const std::string& user) -> base::Result<std::string> {
    EXPECT_NE(system.find("扩展市场收录审核助手"), std::string::npos);
    seenUser = user;
    // The answer puts words before the JSON, so the object has to be found inside the text. Its
    // channel is then lowercased and its name trimmed.
    return std::string("好的：{\"channel\":\"Plugin\",\"name\":\" 写作助手 \",\"description\":\"帮你写作\",\"tags\":[\"写作\"]}");
  };
  r = InspectSubmission(base::Context::Background(), hosts(), "acme/writer", "", ask);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->parsedBy, "ai");
  EXPECT_EQ(r->info.channel, "plugin");
  EXPECT_EQ(r->info.name, "写作助手");
  EXPECT_EQ(r->info.tags, std::vector<std::string>{"写作"});
  EXPECT_NE(seenUser.find("【仓库简介】\nRepo desc"), std::string::npos);
  EXPECT_NE(seenUser.find("【文件: manifest.json】"), std::string::npos);
  AskAI tagsOnly = [](const base::Context&, const std::string&, const std::string&) -> base::Result<std::string> {
    return std::string(R"({"tags":["x"]})");
  };
  r = InspectSubmission(base::Context::Background(), hosts(), "acme/writer", "", tagsOnly);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->parsedBy, "manifest");
}

TEST_F(Host, SubfolderRefsAndFallbacks) {
  // This is the only reply registered, so the plugin is found only if the ref dev and the
  // subfolder both go into the raw path.
  http.Reply("GET", "/raw/o/r/dev/docs/plugin/package.json", FakeReply::Json(R"({"name":"pkg-name","author":{"name":"Ann"},"keywords":["k"]})"));
  bool asked = false;
  AskAI ask = [&](const base::Context&, const std::string&, const std::string&) -> base::Result<std::string> {
    asked = true;
    // A failing AI call must not fail the inspection: the form built from the files is returned
    // and parsedBy stays manifest.
    return base::Fail(base::Error("no AI"));
  };
  auto r = InspectSubmission(base::Context::Background(), hosts(), "https://github.com/o/r/tree/dev/docs/plugin", "gallery", ask);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(asked);
  EXPECT_EQ(r->parsedBy, "manifest");
  EXPECT_EQ(r->info.channel, "plugin");  // the files decide over the user's tab
  EXPECT_EQ(r->info.name, "pkg-name");
  EXPECT_EQ(r->info.authorName, "o");     // the owner was already set
  EXPECT_EQ(r->detectedFiles, std::vector<std::string>{"package.json"});

  // Nothing found anywhere: no AI call, fallbacks from the address.
  asked = false;
  r = InspectSubmission(base::Context::Background(), hosts(), "o/empty", "", ask);
  ASSERT_TRUE(r);
  EXPECT_FALSE(asked);
  EXPECT_EQ(r->info.name, "empty");
  EXPECT_EQ(r->info.description, "来自 https://github.com/o/empty 的扩展资源");
  // Without a ref or an API reply the default branch is unknown, so main and master are both
  // tried, each exactly once.
  EXPECT_EQ(http.Count("/raw/o/empty/main/README.md"), 1u);
  EXPECT_EQ(http.Count("/raw/o/empty/master/README.md"), 1u);

  // A direct link that cannot be read is an error, unlike the empty repository above, which still
  // gets a name and description from its address.
  auto direct = InspectSubmission(base::Context::Background(), hosts(), http.URL() + "/gone.json", "", nullptr);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "无法读取该链接内容，请检查地址是否公开可访问，或选择手动填写基础信息");
  http.Reply("GET", "/x/package.json", FakeReply::Json(R"({"title":"Pack","items":[1]})"));
  direct = InspectSubmission(base::Context::Background(), hosts(), http.URL() + "/x/package.json", "", nullptr);
  ASSERT_TRUE(direct);
  // The link ends in package.json, yet the content is reported as index.json and put in the
  // gallery: what the reply holds decides, not its file name.
  EXPECT_EQ(direct->detectedFiles, std::vector<std::string>{"index.json"});
  EXPECT_EQ(direct->info.channel, "gallery");
  EXPECT_EQ(direct->info.name, "Pack");
}

}  // namespace
}  // namespace velmora::plugins
