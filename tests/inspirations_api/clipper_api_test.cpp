// The clipper's install and pairing routes over the real server: preparing the folder, rotating
// the pairing token, and what the extension's own routes accept afterwards.
#include <filesystem>

#include "appdir/appdir.h"
#include "base/files.h"
#include "platform/host.h"
#include "resources_api/live.h"
#include "server/h_clipper.h"
#include "settings/settings.h"

namespace velmora::server {
namespace {

namespace fs = std::filesystem;
using base::Json;

// One file lies in a subfolder, so preparing the extension has to create directories as well as
// copy files.
const base::EmbeddedFile kTree[] = {
    {"manifest.json", R"({"manifest_version":3,"name":"test clipper"})"},
    {"popup/popup.html", "<!doctype html>"},
};

// Stands in for the desktop and notes which paths it was asked to open. The path is noted before
// the result is chosen, so a refused request is recorded too.
class RecordingHost : public platform::NopHost {
 public:
  explicit RecordingHost(bool ok) : ok_(ok) {}
  base::Status OpenPath(const std::string& path) override {
    opened.push_back(path);
    if (!ok_) return base::Fail("no file manager");
    return {};
  }
  std::vector<std::string> opened;

 private:
  bool ok_;
};

class ClipperAPI : public testing::LiveServer {
 protected:
  // The 2 is the number of entries in kTree and must change along with it.
  void Configure() override { wireClipper(*srv, base::EmbeddedFS(kTree, 2), ""); }
  // Without headers the request carries the workbench token. Passing any headers replaces that set
  // completely, so requests made as the extension go out without the token. A reply that is not
  // JSON leaves the body at its default, and the status can still be checked.
  Answer send(const std::string& method, const std::string& target, const std::string& body,
              std::map<std::string, std::string> headers = {}) {
    if (headers.empty()) headers = {{"X-Velmora-Token", srv->Token}};
    auto r = testing::Request(port, method, target, headers, body);
    Answer a;
    a.status = r.status;
    if (auto p = base::ParseJSON(r.body)) a.body = *p;
    return a;
  }
  int ping(const std::string& token) {
    return send("GET", "/api/inspirations/clip/ping", "",
                {{"Origin", "chrome-extension://abcdefghijklmnop"}, {"X-Velmora-Clip-Token", token}}).status;
  }
  // A missing file or text that does not parse gives a null value, so the comparisons fail
  // normally instead of the helper breaking off.
  static Json defaults(const std::string& dir) {
    return base::ParseJSON(base::ReadFile(fs::path(dir) / "defaults.json").value_or("")).value_or(nullptr);
  }
  // Made absolute because the routes answer with an absolute path and the tests compare the
  // strings.
  fs::path folder() const { return fs::absolute(fs::path(appdir::Root()) / "extensions" / "velmora-clipper"); }
};

TEST_F(ClipperAPI, PrepareWritesThePrePairedFolderAndOpensItOnRequest) {
  auto host = std::make_shared<RecordingHost>(true);
  srv->setHost(host);
  auto r = send("POST", "/api/settings/clipper/prepare", R"({"openFolder":true})");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["clipExtensionDir"], folder().string());
  EXPECT_EQ(r.body["clipExtensionExists"], true);
  EXPECT_EQ(r.body["prePaired"], true);
  EXPECT_EQ(r.body["opened"], true);
  EXPECT_EQ(r.body["clipEndpoint"], "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(r.body["clipToken"], settings::EnsureClipToken());
  EXPECT_EQ(host->opened, std::vector<std::string>{folder().string()});
  EXPECT_TRUE(fs::is_regular_file(folder() / "popup" / "popup.html"));
  Json d = defaults(folder().string());
  // The written defaults hold the same address and token as the answer, which is what makes the
  // folder paired before its first use.
  EXPECT_EQ(d["clientUrl"], r.body["clipEndpoint"]);
  EXPECT_EQ(d["clipToken"], r.body["clipToken"]);

  // No body, a body that does not decode, a host that cannot open: the folder is still ready.
  for (const char* body : {"", "{broken", R"({"openFolder":"yes"})"}) {
    // The string "yes" is not a true boolean, so it counts as no request to open, just like the
    // empty and the broken body.
    auto plain = send("POST", "/api/settings/clipper/prepare", body);
    EXPECT_EQ(plain.status, 200) << body;
    EXPECT_EQ(plain.body["opened"], false) << body;
  }
  // Still one call, from the first request: the three since then never reached the host.
  EXPECT_EQ(host->opened.size(), 1u);
  srv->setHost(std::make_shared<RecordingHost>(false));
  // A host that fails is reported through "opened" alone.
  EXPECT_EQ(send("POST", "/api/settings/clipper/prepare", R"({"openFolder":true})").body["opened"], false);
  // The settings read reports the same folder as usable.
  auto st = send("GET", "/api/settings", "");
  EXPECT_EQ(st.body["clipExtensionDir"], folder().string());
  EXPECT_EQ(st.body["clipExtensionExists"], true);
}

TEST_F(ClipperAPI, RotationReplacesTheTokenEverywhereAtOnce) {
  std::string old = settings::EnsureClipToken();
  // The folder has to exist before the rotation, so that there is a defaults.json to bring up to
  // date with the new token.
  ASSERT_EQ(send("POST", "/api/settings/clipper/prepare", "").status, 200);
  ASSERT_EQ(ping(old), 200);

  auto r = send("POST", "/api/settings/clip-token/rotate", "");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  std::string fresh = r.body["clipToken"];
  EXPECT_NE(fresh, old);
  // Four characters of prefix and 32 hex digits make 36. The digit check below starts at position
  // 4 because the prefix has letters outside the hex range.
  EXPECT_EQ(fresh.size(), 36u);
  EXPECT_EQ(fresh.rfind("vmc_", 0), 0u);
  EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef", 4), std::string::npos) << fresh;
  EXPECT_EQ(r.body["clipExtensionDir"], folder().string());
  EXPECT_EQ(r.body["clipExtensionExists"], true);
  // The same running server refuses the old token right after the change and takes the new one, so
  // no restart is needed.
  EXPECT_EQ(ping(old), 403);
  EXPECT_EQ(ping(fresh), 200);
  Json d = defaults(folder().string());
  EXPECT_EQ(d["clipToken"], fresh);
  EXPECT_EQ(settings::Get().clipToken, fresh);
  // Only the workbench's own pages may rotate: the pairing token does not open this route.
  auto fromExtension = send("POST", "/api/settings/clip-token/rotate", "",
                            {{"Origin", "chrome-extension://abcdefghijklmnop"}, {"X-Velmora-Clip-Token", fresh}});
  // The same origin and token were just accepted by the ping route, so the refusal comes from this
  // route's own rule. The token must also be unchanged afterwards.
  EXPECT_EQ(fromExtension.status, 403);
  EXPECT_EQ(settings::Get().clipToken, fresh);
}

}  // namespace
}  // namespace velmora::server
