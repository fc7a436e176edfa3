// The vault routes through the real router, with the vault folder set in the settings.
#include <gtest/gtest.h>

#include <filesystem>

#include "server/server.h"
#include "settings/settings.h"
#include "support/tempdir.h"
#include "server/test_env.h"

namespace velmora::server {
namespace {

namespace fs = std::filesystem;
using testing::MakeRequest;

// Sends requests straight into the server's handler, without a network connection, and checks how
// the vault routes read, write, link and guard files. SetUp removes the stored settings file,
// resets the settings, points them at a fresh vault folder and then builds the server, so each
// test begins with an empty vault. Tests go through call, which adds the token and content type
// and returns status, parsed body and recorded writer together. Some tests also write into the
// folder directly, to plant files the routes must then find or refuse.
class VaultAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    // The error_code overload reports a failed removal here instead of throwing, and the result is
    // ignored.
    std::error_code ec;
    fs::remove(fs::path(testing::TestHome()) / "settings.json", ec);
    settings::ResetForTest();
    fs::create_directories(tmp / "vault");
    // A failure here leaves SetUp before the server is built. GoogleTest then skips the test body,
    // so call does not run with a null srv.
    ASSERT_TRUE(settings::Update([&](settings::Settings& s) -> base::Status {
      s.articleVaultDir = (tmp / "vault").string();
      return {};
    }));
    srv = std::make_unique<Server>("vtest");
    handler = srv->Handler();
  }

  struct Answer {
    int status;
    Json body;
    http::RecordingWriter w;
  };
  std::unique_ptr<Answer> call(const std::string& method, const std::string& target, const std::string& body = {}) {
    auto a = std::make_unique<Answer>();
    auto r = MakeRequest(method, target, {{"X-Velmora-Token", srv->Token}, {"Content-Type", "application/json"}}, body);
    handler(a->w, r);
    a->status = a->w.Code();
    auto j = base::ParseJSON(a->w.Body());
    // A body that does not parse, such as the bytes of a PNG, is kept as one JSON string, so call
    // works for asset routes too.
    a->body = j ? *j : Json(a->w.Body());
    return a;
  }

  // Members are destroyed in reverse order: handler and srv go before tmp, whose folder they work
  // in.
  testing::TempDir tmp;
  std::unique_ptr<Server> srv;
  http::HandlerFunc handler;
};

TEST_F(VaultAPI, CreateLinkRenameRewritesAndBacklinks) {
  auto a = call("PUT", "/api/article/vault/file", R"({"path":"notes/Alpha","content":"# Alpha\n"})");
  ASSERT_EQ(a->status, 200) << a->w.Body();
  EXPECT_EQ(a->body["path"], "notes/Alpha.md");
  // The link gives only the bare note name, although the note lies in notes/. The backlink below
  // therefore depends on matching by name.
  ASSERT_EQ(call("PUT", "/api/article/vault/file", R"({"path":"Beta.md","content":"see [[Alpha]]"})")->status, 200);

  auto links = call("GET", "/api/article/vault/links?path=notes/Alpha.md");
  ASSERT_EQ(links->status, 200);
  ASSERT_EQ(links->body["backlinks"].size(), 1u);
  EXPECT_EQ(links->body["backlinks"][0]["sourcePath"], "Beta.md");

  // The target has no extension, yet the note is afterwards read as notes/Gamma.md. Beta.md is the
  // one file whose link text has to change.
  auto ren = call("POST", "/api/article/vault/rename", R"({"from":"notes/Alpha.md","to":"notes/Gamma"})");
  ASSERT_EQ(ren->status, 200) << ren->w.Body();
  EXPECT_EQ(ren->body["updatedLinkFiles"], 1);
  auto beta = call("GET", "/api/article/vault/file?path=Beta.md");
  EXPECT_EQ(beta->body["content"], "see [[Gamma]]");
  auto after = call("GET", "/api/article/vault/links?path=notes/Gamma.md");
  ASSERT_EQ(after->body["backlinks"].size(), 1u);

  auto tree = call("GET", "/api/article/vault/tree");
  ASSERT_EQ(tree->status, 200);
  EXPECT_EQ(tree->body["noteCount"], 2);
  // By name alone "notes" would come after "Beta.md", so this also checks that the folder is
  // listed first.
  EXPECT_EQ(tree->body["tree"][0]["name"], "notes");
}

TEST_F(VaultAPI, EscapesAreRefusedWithStatus400And404ForMissing) {
  fs::create_directories(tmp / "outside");
  // The file really exists behind the symlink, so a refusal cannot be mistaken for a plain missing
  // file.
  tmp.Write("outside/s.md", "secret");
  fs::create_directory_symlink(tmp / "outside", tmp / "vault/out");
  // The paths are percent-encoded, so the climb, the symlink and the NUL byte show up only after
  // decoding. The rename row expects 404 because x.md does not exist, even though its target
  // climbs out of the vault.
  struct Case {
    std::string method, target, body;
    int status;
  } cases[] = {
      {"GET", "/api/article/vault/file?path=..%2F..%2Fetc%2Fpasswd.md", "", 400},
      {"GET", "/api/article/vault/file?path=out%2Fs.md", "", 400},
      {"PUT", "/api/article/vault/file", R"({"path":"out/new.md","content":"x"})", 400},
      {"GET", "/api/article/vault/file?path=a%00b.md", "", 400},
      {"GET", "/api/article/vault/file?path=missing.md", "", 404},
      {"POST", "/api/article/vault/rename", R"({"from":"x.md","to":"../y.md"})", 404},
      {"DELETE", "/api/article/vault/dir?path=", "", 400},
      {"PUT", "/api/article/vault/canvas", R"({"path":"b.canvas","data":[1]})", 400},
  };
  for (const auto& c : cases) {
    auto a = call(c.method, c.target, c.body);
    EXPECT_EQ(a->status, c.status) << c.method << " " << c.target << ": " << a->w.Body();
  }
  // A status of 400 alone would not prove that the PUT through the symlink wrote nothing.
  EXPECT_FALSE(fs::exists(tmp / "outside/new.md"));
  // The asset route answers 404 for the same path that the file route refuses with 400.
  auto asset = call("GET", "/files/vault-asset?path=out%2Fs.md");
  EXPECT_EQ(asset->status, 404);
}

TEST_F(VaultAPI, AssetsAreFoundFromTheNoteAndActiveTypesSandboxed) {
  tmp.Write("vault/notes/img/p.png", std::string("\x89PNG\r\n\x1a\n", 8));
  tmp.Write("vault/page.html", "<script>alert(1)</script>");
  tmp.Write("vault/doc.pdf", "%PDF-1.4");
  // The path is taken relative to the folder of the "from" note: notes/ plus img/p.png.
  auto png = call("GET", "/files/vault-asset?path=img/p.png&from=notes/a.md");
  ASSERT_EQ(png->status, 200);
  EXPECT_EQ(png->w.Header().Get("Content-Security-Policy"), "");
  // Without "from" there is no vault/img/p.png, so the file must be found by the end of its path,
  // notes/img/p.png.
  auto bySuffix = call("GET", "/files/vault-asset?path=img/p.png");
  EXPECT_EQ(bySuffix->status, 200);
  auto html = call("GET", "/files/vault-asset?path=page.html");
  ASSERT_EQ(html->status, 200);
  // With a bare "sandbox" policy a browser runs no scripts in the page; the PNG above carries no
  // such header.
  EXPECT_EQ(html->w.Header().Get("Content-Security-Policy"), "sandbox");
  auto pdf = call("GET", "/files/vault-asset?path=doc.pdf");
  EXPECT_EQ(pdf->w.Header().Get("Content-Type"), "application/pdf");
  EXPECT_EQ(call("GET", "/files/vault-asset?path=nope.png")->status, 404);
}

TEST_F(VaultAPI, NoVaultRouteAnswers501) {
  const char* routes[][2] = {
      {"GET", "/api/article/vault/preview?path=x.md"}, {"DELETE", "/api/article/vault/file?path=x.md"},
      {"POST", "/api/article/vault/mkdir"},           {"POST", "/api/article/vault/duplicate"},
      {"POST", "/api/article/vault/reveal"},          {"POST", "/api/article/vault/links/linkify"},
      {"GET", "/api/article/vault/canvas?path=x"},    {"DELETE", "/api/article/vault/canvas?path=x.canvas"},
      {"POST", "/api/article/vault/root"},            {"POST", "/api/article/vault/vaults"},
      {"DELETE", "/api/article/vault/vaults"},        {"GET", "/api/article/vault/table"},
      {"PATCH", "/api/article/vault/frontmatter"},
  };
  // Only 501 fails here. A 400 or 404 still passes, since most of these requests lack fields or
  // name files that do not exist.
  for (auto& r : routes) EXPECT_NE(call(r[0], r[1], "{}")->status, 501) << r[0] << " " << r[1];
}

}  // namespace
}  // namespace velmora::server
