// Install records read from a plugin folder, the version and commit rules, and the address rules
// that decide what may be fetched or handed to git.
#include <gtest/gtest.h>

#include "plugins/install_records.h"
#include "plugins/install_sources.h"
#include "plugins/submissions.h"
#include "support/tempdir.h"

namespace velmora::plugins {
namespace {

// Each row asks whether a is strictly newer than b, so equal versions answer false. A leading v
// does not count (v1.2.0 equals 1.2.0), and neither does build metadata, which is why +b5 is not
// newer than +b4.
TEST(Versions, NewerVersionTable) {
  struct Case {
    const char *a, *b;
    bool newer;
  };
  const Case cases[] = {
      {"1.2.0", "1.1.9", true},           {"v1.2.0", "1.2.0", false},
      {"1.2.0", "1.2.0-beta", true},      {"1.2.0-beta", "1.2.0", false},
      {"1.2.0-beta.2", "1.2.0-beta.10", false}, {"1.2.0-rc", "1.2.0-beta", true},
      {"1.2.0-alpha.1", "1.2.0-alpha", true},   {"1.2.0-alpha", "1.2.0-1", true},
      {"1.3", "1.2.0", false},            {"1.2.0+b5", "1.2.0+b4", false},
      {"10.0.0", "9.9.9", true},          {"1.2.3.4", "1.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NewerVersion(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(Versions, SameCommitIgnoresCaseAndMatchesAbbreviations) {
  // The shorter hash has to be a prefix of the longer one, whichever side it is on, after trimming
  // and folding case. An empty hash is a prefix of everything, so it needs the explicit refusal
  // below; otherwise a record without a commit would match any commit.
  EXPECT_TRUE(SameCommit("ABCDEF1", "abcdef1234567890"));
  EXPECT_TRUE(SameCommit(" abcdef1234 ", "ABCDEF1"));
  EXPECT_FALSE(SameCommit("", "abc"));
  EXPECT_FALSE(SameCommit("abcdef2", "abcdef1234"));
  // Trimming comes before the cut to seven characters; the other way round, the two leading blanks
  // would use up two of the seven.
  EXPECT_EQ(ShortCommit("  0123456789abcdef "), "0123456");
}

TEST(Records, DerivedFromSourceText) {
  struct Case {
    std::string source, type, package, marketUrl, repoUrl;
  };
  // For npm the @ that opens a scope belongs to the name, so only a later one splits off the tag:
  // @scope/pkg@next gives @scope/pkg. A bare owner/repo is expanded to a GitHub clone address,
  // while a GitHub address that goes deeper, such as an archive zip, is a plain download of type
  // url.
  const Case cases[] = {
      {"market:demo@1.2.0 (https://m.example/index.json)", "market", "demo", "https://m.example/index.json", ""},
      {"market:demo", "market", "demo", "", ""},
      {"npm:@scope/pkg@next", "npm", "@scope/pkg", "", ""},
      {"npm:@scope/pkg", "npm", "@scope/pkg", "", ""},
      {"owner/repo", "git", "", "", "https://github.com/owner/repo.git"},
      {"https://github.com/owner/repo.git/", "git", "", "", "https://github.com/owner/repo.git"},
      {"https://gitee.com/o/r", "git", "", "", "https://gitee.com/o/r"},
      {"https://github.com/o/r/archive/main.zip", "url", "", "", ""},
      {"https://cdn.example/p.tgz", "url", "", "", ""},
      {"/home/me/plugin", "local", "", "", ""},
  };
  for (const auto& c : cases) {
    auto m = DeriveInstallMeta(c.source);
    ASSERT_TRUE(m) << c.source;
    EXPECT_EQ(m->type, c.type) << c.source;
    EXPECT_EQ(m->package, c.package) << c.source;
    EXPECT_EQ(m->marketUrl, c.marketUrl) << c.source;
    EXPECT_EQ(m->repoUrl, c.repoUrl) << c.source;
    // The source text is kept exactly as given, even where repoUrl is tidied: the row ending in
    // .git/ loses its slash only in repoUrl.
    EXPECT_EQ(m->source, c.source);
  }
}

TEST(Records, StoredRecordWinsLinkedReadsLocalEmptyObjectIgnored) {
  testing::TempDir tmp;
  tmp.Write("a/.source", "npm:demo");
  tmp.Write("a/.install.json", "{}");
  auto a = ReadInstallMeta((tmp / "a").string());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, "npm");  // "{}" has no type: derived from .source

  // The .source text alone would derive type git; the .link file beside it overrides that and
  // makes the plugin local.
  tmp.Write("b/.source", "owner/repo");
  tmp.Write("b/.link", "/somewhere");
  auto b = ReadInstallMeta((tmp / "b").string());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->type, "local");

  EXPECT_FALSE(ReadInstallMeta((tmp / "none").string()));

  tmp.Write("c/package.json", "{}");
  InstallMeta m;
  m.type = "git";
  m.source = "owner/repo";
  m.commit = "abc1234";
  ASSERT_TRUE(WriteInstallMeta((tmp / "c").string(), m));
  std::string raw = testing::ReadAll(tmp / "c" / ".install.json");
  // The stored JSON is indented by two spaces and has no final newline. installedAt is present
  // although m never set it, so the write fills it in, and it writes .source from the same record
  // so that both files agree.
  EXPECT_NE(raw.back(), '\n');
  EXPECT_NE(raw.find("\n  \"source\": \"owner/repo\""), std::string::npos);
  EXPECT_NE(raw.find("installedAt"), std::string::npos);
  EXPECT_EQ(testing::ReadAll(tmp / "c" / ".source"), "owner/repo");
  auto c = ReadInstallMeta((tmp / "c").string());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->commit, "abc1234");

  // Neither name has a folder under the root, so both saves report failure.
  EXPECT_FALSE(SaveInstallMeta(tmp.path().string(), "Bad_ID", m));
  EXPECT_FALSE(SaveInstallMeta(tmp.path().string(), "missing", m));
}

TEST(Addresses, CodeComesOverHttpsOrExactLoopback) {
  EXPECT_TRUE(LinkAllowed("https://registry.example/pkg"));
  EXPECT_TRUE(LinkAllowed("http://127.0.0.1:4873/pkg"));
  EXPECT_TRUE(LinkAllowed("http://localhost/pkg"));
  EXPECT_FALSE(LinkAllowed("http://127.0.0.1.evil.example/pkg"));
  EXPECT_FALSE(LinkAllowed("http://localhost.evil.example/x"));
  EXPECT_FALSE(LinkAllowed("http://127.0.0.1@evil.example/x"));
  EXPECT_FALSE(LinkAllowed("http://10.0.0.1/x"));
  EXPECT_FALSE(LinkAllowed("ftp://example.com/x"));
}

TEST(Addresses, GitNeverSeesAnOptionFromOutside) {
  InstallSources src;
  // Git reads an argument that starts with a dash as an option, so such values are refused
  // whatever follows the dash. The ext transport further down is refused because git runs its
  // address as a command.
  EXPECT_FALSE(CheckGitValue("--upload-pack=touch /tmp/x", "ref"));
  EXPECT_FALSE(CheckGitValue("-oProxyCommand=x", "ref"));
  EXPECT_TRUE(CheckGitValue("main", "ref"));
  EXPECT_FALSE(CheckGitAddress(src, "--upload-pack=x"));
  EXPECT_FALSE(CheckGitAddress(src, "ext::sh -c touch% /tmp/x"));
  EXPECT_FALSE(CheckGitAddress(src, "file:///tmp/repo.git"));  // file only when allowed
  EXPECT_FALSE(CheckGitAddress(src, "http://example.com/r.git"));
  EXPECT_TRUE(CheckGitAddress(src, "https://example.com/r.git"));
  // The allowed protocols are data in the sources object: the file address refused above passes
  // once file is in the list.
  src.gitProtocols.push_back("file");
  EXPECT_TRUE(CheckGitAddress(src, "file:///tmp/repo.git"));
}

TEST(Addresses, GitHubRepositoryForms) {
  // The last argument decides whether a bare owner/repo counts. With true this one matches and
  // loses its .git ending; with false the bare o/r below is refused and a full address is needed.
  auto m = MatchGitHubRepo("owner/repo.git", "github.com", true);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->second, "repo");
  EXPECT_TRUE(MatchGitHubRepo("https://github.com/o/r/", "github.com", false));
  EXPECT_FALSE(MatchGitHubRepo("owner/repo/extra", "github.com", true));
  EXPECT_FALSE(MatchGitHubRepo("o/r", "github.com", false));
  EXPECT_FALSE(MatchGitHubRepo("https://gitee.com/o/r", "github.com", false));
}

// Sources, versions and repository addresses come from users and market indexes: a text of a
// mebibyte in any of them is answered, never a stack overflow.
TEST(Addresses, LongTextsAreParsed) {
  const std::string mib(1 << 20, 'a');
  const std::string digits(1 << 20, '7');
  const std::string texts[] = {
      mib,
      "https://github.com/" + mib + "/b",
      "https://github.com/a/" + mib + ".git",
      mib + "/" + mib,
      "market:" + mib,
      "market:pkg@" + mib + " (" + mib + ")",
      "npm:" + mib,
      "v" + digits + "." + digits + "." + digits,
      "1.2.3-" + mib,
      "1.2.3+" + mib,
  };
  for (const auto& t : texts) {
    // Only the first 24 characters go into failure messages, which would otherwise print a
    // mebibyte each.
    std::string label = t.substr(0, 24);
    auto meta = DeriveInstallMeta(t);
    ASSERT_TRUE(meta) << label;
    // The calls after this check drop their results because only their return matters.
    // NewerVersion runs with the long text on either side, so both of its arguments are covered.
    EXPECT_FALSE(meta->type.empty()) << label;
    (void)MatchGitHubRepo(t, "github.com", true);
    (void)NormalizeSubmissionRepoURL(t);
    (void)NewerVersion(t, "1.0.0");
    (void)NewerVersion("1.0.0", t);
  }
  EXPECT_EQ(DeriveInstallMeta("market:" + mib)->package, mib);
  // Only the four characters of .git come off; the name itself is not shortened, however long it
  // is.
  EXPECT_EQ(MatchGitHubRepo(mib + "/" + mib + ".git", "github.com", true)->second, mib);
  // Numbers too large for a version part make no version.
  EXPECT_FALSE(ParseSemver(digits + ".1.1").ok);
  EXPECT_EQ(ParseSemver("1.2.3-" + mib).prerelease, mib);
}

}  // namespace
}  // namespace velmora::plugins
