// The writing-plugin routes through the real router and guard, with the store in the test data
// root and the article vault in a temporary folder.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "appdir/appdir.h"
#include "base/files.h"
#include "base/ids.h"
#include "netutil/http.h"
#include "obsidian/store.h"
#include "server/server.h"
#include "server/test_env.h"
#include "settings/settings.h"
#include "support/fake_http.h"
#include "support/tempdir.h"
#include "support/zip_writer.h"

namespace velmora::server {
namespace {

namespace fs = std::filesystem;
using testing::MakeRequest;

// Runs requests in process by calling the server's handler, with no socket for the API itself.
// SetUp gives each test an empty plugin store, fresh settings and an empty vault. The helpers
// build on each other: call turns a JSON value into a body, upload builds a form, and both go
// through send, which adds the token and reads the answer.
class ObsidianAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    // Settings and plugins live in the test home, outside tmp, so an earlier test's files would
    // still be there. The error_code overloads keep a failed removal from throwing out of SetUp.
    fs::remove(fs::path(testing::TestHome()) / "settings.json", ec);
    fs::remove_all(appdir::ObsidianPlugins(), ec);
    settings::ResetForTest();
    fs::create_directories(tmp / "vault");
    // The vault folder has to be in the settings before a test calls a vault route. The lambda
    // returns an empty Status for success, and a refused update stops the test here.
    ASSERT_TRUE(settings::Update([&](settings::Settings& s) -> base::Status {
      s.articleVaultDir = (tmp / "vault").string();
      return {};
    }));
    srv = std::make_unique<Server>("otest");
    handler = srv->Handler();
  }

  // The body is the parsed JSON, or the raw text as one JSON string when it does not parse, so a
  // failed assertion can still print what came back.
  struct Answer {
    int status = 0;
    Json body;
  };
  // Each request carries the server's own token, so the statuses the tests see are the routes'
  // answers and not a refusal for a missing token. The content type is a parameter because uploads
  // need a multipart one with its boundary.
  Answer send(const std::string& method, const std::string& target, const std::string& body = {},
              const std::string& type = "application/json") {
    http::RecordingWriter w;
    auto r = MakeRequest(method, target, {{"X-Velmora-Token", srv->Token}, {"Content-Type", type}}, body);
    handler(w, r);
    auto j = base::ParseJSON(w.Body());
    return {w.Code(), j ? *j : Json(w.Body())};
  }
  // A null body, the default, is sent as no bytes at all, while Json::object() is sent as {}.
  // Tests use the second to reach a route's own checks on missing fields.
  Answer call(const std::string& method, const std::string& target, const Json& body = nullptr) {
    return send(method, target, body.is_null() ? std::string() : base::Marshal(body));
  }
  // The form is written by hand, so the boundary b0 in the text must match the one in the content
  // type, and the CRLF pairs are part of the format. The archive is joined as a std::string, which
  // keeps its zero bytes. The enable field travels as the text true or false.
  Answer upload(const std::string& zip, bool enable) {
    std::string form = "--b0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.zip\"\r\n\r\n" + zip +
                       "\r\n--b0\r\nContent-Disposition: form-data; name=\"enable\"\r\n\r\n" + (enable ? "true" : "false") +
                       "\r\n--b0--\r\n";
    return send("POST", "/api/article/obsidian/install", form, "multipart/form-data; boundary=b0");
  }
  // Only main.js varies. The id and version stay the same, so a second upload with other code
  // counts as a change of the same plugin by its content alone.
  std::string pluginZip(const std::string& main = "module.exports = class {}") {
    return testing::MakeZip({{"manifest.json", R"({"id":"fx","name":"Fixture","version":"1.0.0"})"}, {"main.js", main}});
  }

  // Members are destroyed in reverse order: first the handler, then the server it came from, and
  // last the folder holding the vault. Moving tmp below srv would delete the vault while the
  // server still exists.
  testing::TempDir tmp;
  std::unique_ptr<Server> srv;
  http::HandlerFunc handler;
};

// Takes one plugin through its states in order, each step relying on the one before: installed,
// trusted, enabled, reinstalled unchanged, reinstalled with other code, deleted. Trust and the
// enabled switch are separate, and the bundle is served only when both are on.
TEST_F(ObsidianAPI, InstallTrustEnableBundleAndData) {
  auto up = upload(pluginZip(), true);
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.body["plugin"]["enabled"], false);  // asked to enable, but trust is missing

  auto list = call("GET", "/api/article/obsidian/plugins");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["plugins"].size(), 1u);
  EXPECT_EQ(list.body["env"]["platform"], "linux");
  EXPECT_TRUE(list.body["secretKeys"].is_array());

  // The same code comes with two statuses: 409 when the switch is refused for lack of trust, and
  // 403 when the bundle is asked for.
  auto needs = call("PATCH", "/api/article/obsidian/plugins/fx", Json{{"enabled", true}});
  EXPECT_EQ(needs.status, 409);
  EXPECT_EQ(needs.body["code"], "needs_full_access");
  EXPECT_EQ(call("GET", "/api/article/obsidian/plugins/fx/bundle").status, 403);

  auto trusted = call("PATCH", "/api/article/obsidian/plugins/fx", Json{{"trustedDesktop", true}});
  ASSERT_EQ(trusted.status, 200);
  auto disabled = call("GET", "/api/article/obsidian/plugins/fx/bundle");
  EXPECT_EQ(disabled.status, 403);  // trusted but not enabled
  EXPECT_EQ(disabled.body["code"], "needs_full_access");
  ASSERT_EQ(call("PATCH", "/api/article/obsidian/plugins/fx", Json{{"enabled", true}}).status, 200);
  auto bundle = call("GET", "/api/article/obsidian/plugins/fx/bundle");
  ASSERT_EQ(bundle.status, 200);
  EXPECT_EQ(bundle.body["mainJs"], "module.exports = class {}");
  // Before the first PUT the data is null, not an empty object, so a plugin can tell that nothing
  // was saved yet.
  EXPECT_TRUE(bundle.body["data"].is_null());

  ASSERT_EQ(call("PUT", "/api/article/obsidian/plugins/fx/data", Json{{"data", {{"k", 1}}}}).status, 200);
  EXPECT_EQ(call("GET", "/api/article/obsidian/plugins/fx/data").body["data"]["k"], 1);

  // The same upload again keeps it enabled; a changed main.js asks for trust again.
  EXPECT_EQ(upload(pluginZip(), true).body["plugin"]["enabled"], true);
  auto changed = upload(pluginZip("module.exports = class { evil() {} }"), true);
  EXPECT_EQ(changed.body["plugin"]["enabled"], false);
  EXPECT_EQ(changed.body["plugin"]["needsConsent"], true);
  // New code must not run on the trust given to the old code, so the bundle closes again along
  // with the switch.
  EXPECT_EQ(call("GET", "/api/article/obsidian/plugins/fx/bundle").status, 403);
  // The reinstall replaces the code but keeps the plugin's saved data. The data route answers here
  // although the bundle route has just refused, so reading data does not depend on trust.
  EXPECT_EQ(call("GET", "/api/article/obsidian/plugins/fx/data").body["data"]["k"], 1);

  auto del = call("DELETE", "/api/article/obsidian/plugins/fx");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body["id"], "fx");
}

// The files the page writes often (a plugin's data on every keystroke, the plugin switches, the
// secret names) written by many requests at once: each ends as one whole value that was sent,
// and a reader between the writes never sees a half-written file.
TEST_F(ObsidianAPI, ConcurrentWritesLeaveOneWholeValue) {
  ASSERT_EQ(upload(pluginZip(), false).status, 200);
  // Each writer sends three requests to three different files, so 72 writes run against each other
  // and against the reader.
  constexpr int kWriters = 24;
  const std::string data = "/api/article/obsidian/plugins/fx/data";
  // Settings as big as a plugin with a long text field saves them.
  auto value = [](int i) { return Json{{"writer", i}, {"draft", std::string(40000 + i * 997, char('a' + i % 26))}}; };
  // The seed gives the reader an object from its first read on. Writer 99 lies outside 0 to 23, so
  // finding it at the end would mean that no later write took effect. Its draft is 40000 + 99 *
  // 997 = 138703 letters, longer than any writer's, so a shorter value written over it without
  // truncation would leave a visible tail.
  ASSERT_EQ(call("PUT", data, Json{{"data", value(99)}}).status, 200);
  // Set by the main thread and read by the reader, hence atomic. The threads only count failures,
  // and the checks are made on the main thread after the joins.
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, badReads{0};
  std::thread reader([&] {
    while (!done) {
      auto r = call("GET", data);
      reads++;
      if (r.status != 200 || !r.body["data"].is_object()) badReads++;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int i = 0; i < kWriters; i++) {
    // i is captured by value because the loop changes it and then ends its life while the threads
    // still run. The counters and paths are captured by reference, which holds because every
    // thread is joined before the test returns.
    writers.emplace_back([&, i] {
      if (call("PUT", data, Json{{"data", value(i)}}).status != 200) failed++;
      if (call("PATCH", "/api/article/obsidian/plugins/fx", Json{{"localPorts", {20000 + i}}}).status != 200) failed++;
      if (call("PUT", "/api/article/obsidian/secrets", Json{{"key", "k" + std::to_string(i)}, {"value", "v"}}).status != 200) failed++;
    });
  }
  // The writers are joined before done is set, so the reader keeps reading for as long as writes
  // can happen. Setting done first would let it stop early and miss them.
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(badReads, 0);

  const fs::path dir = appdir::ObsidianPlugins();
  auto saved = base::ParseJSON(*base::ReadFile(dir / "fx/data.json"));
  ASSERT_TRUE(saved);
  ASSERT_TRUE((*saved)["writer"].is_number_integer()) << saved->dump().substr(0, 80);
  // Any writer may have been the last, so the test takes the number found in the file and then
  // checks that the rest of the value belongs to that same writer. Length and letter both depend
  // on it: writer 23 sends 62931 times the letter x.
  const int w = (*saved)["writer"];
  EXPECT_TRUE(w >= 0 && w < kWriters);
  // Field by field (the file's keys are sorted), and without printing forty thousand letters.
  auto same = [&](const Json& j) { return j.size() == 2 && j["writer"] == w && j["draft"] == value(w)["draft"]; };
  EXPECT_TRUE(same(*saved)) << saved->dump().substr(0, 60);
  // Disk and route are checked separately, since an answer could also be right while the file is
  // not.
  EXPECT_TRUE(same(call("GET", data).body["data"]));

  auto state = base::ParseJSON(*base::ReadFile(dir / "state.json"));
  ASSERT_TRUE(state);
  auto ports = call("GET", "/api/article/obsidian/plugins").body["plugins"][0]["localPorts"];
  // Each PATCH replaces the port list and does not add to it, so after 24 of them exactly one port
  // is left. It must also be the one in state.json.
  ASSERT_EQ(ports.size(), 1u) << ports;
  EXPECT_TRUE(ports[0] >= 20000 && ports[0] < 20000 + kWriters);
  EXPECT_EQ((*state)["localPorts"]["fx"], ports);

  auto keys = base::ParseJSON(*base::ReadFile(dir / "secret-keys.json"));
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), size_t(kWriters));  // none lost to another key's write
  // Asking with a blank key returns the names of the stored secrets.
  EXPECT_EQ(call("GET", "/api/article/obsidian/secrets?key=").body["keys"].size(), size_t(kWriters));

  // Nothing of the writes is left beside the files.
  for (auto& e : fs::recursive_directory_iterator(dir)) EXPECT_FALSE(base::IsAtomicTempName(e.path().filename().string())) << e.path();

  // A data file that does not read is reported as the store's fault, and stays as it was.
  std::ofstream(dir / "fx/data.json", std::ios::trunc) << "{\"draft\": \"held-back \"\n}}";
  // The stream above is a temporary, closed at the end of its statement, so the broken text is on
  // disk before this request reads it.
  auto unreadable = call("GET", data);
  EXPECT_EQ(unreadable.status, 500);
  EXPECT_EQ(unreadable.body["code"], "plugin_data_unreadable");
  EXPECT_EQ(*base::ReadFile(dir / "fx/data.json"), "{\"draft\": \"held-back \"\n}}");
}

// Every request here but the last one is refused in whole or in part. The exact messages are
// compared because they are what the user reads, so a change of wording has to be made here too.
TEST_F(ObsidianAPI, InstallAndBatchRefusals) {
  EXPECT_EQ(call("POST", "/api/article/obsidian/install", Json::object()).body["error"], "请提供 GitHub 仓库地址或本地插件目录");
  // This form is complete and well formed but has only a field named x, which separates a missing
  // file from a damaged upload.
  auto noFile = send("POST", "/api/article/obsidian/install", "--b0\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--b0--\r\n",
                     "multipart/form-data; boundary=b0");
  EXPECT_EQ(noFile.body["error"], "请选择要导入的 Obsidian 插件 ZIP 文件");
  // An upload whose connection closed before the form's end, and forms that are none: told as
  // the upload's failure, never as the network's.
  const std::string zip = pluginZip();
  // The four bodies fail at different points: inside the file's content, inside a part's header,
  // with a content type that names no boundary, and with a boundary that does not introduce a form
  // in the body. The first two share one message, since both are uploads that ended early.
  struct Cut {
    std::string body, type, error;
  } cuts[] = {
      {"--b0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.zip\"\r\n\r\n" + zip.substr(0, zip.size() / 2),
       "multipart/form-data; boundary=b0", "解析上传文件失败：上传内容不完整，上传在中途被截断，请重新上传"},
      {"--b0\r\nContent-Disposition: form-data; name=\"file\"; fil", "multipart/form-data; boundary=b0",
       "解析上传文件失败：上传内容不完整，上传在中途被截断，请重新上传"},
      {zip, "multipart/form-data", "解析上传文件失败：上传请求缺少表单分隔符（boundary）"},
      {zip, "multipart/form-data; boundary=b0", "解析上传文件失败：上传内容为空或不是表单格式"},
  };
  for (const auto& c : cuts) {
    auto cut = send("POST", "/api/article/obsidian/install", c.body, c.type);
    EXPECT_EQ(cut.status, 400) << c.error;
    EXPECT_EQ(cut.body["error"], c.error);
  }
  EXPECT_EQ(call("POST", "/api/article/obsidian/import-batch", Json{{"items", Json::array()}}).body["error"],
            "请至少选择一个要导入的 Obsidian 插件");
  // Both folders are missing. The batch still answers 200 and reports each failure in errors, so
  // one bad item does not hide the next. Callers have to look at ok, not at the status.
  auto batch = call("POST", "/api/article/obsidian/import-batch",
                    Json{{"items", {{{"dir", (tmp / "nope1").string()}}, {{"dir", (tmp / "nope2").string()}}}}});
  ASSERT_EQ(batch.status, 200);
  EXPECT_EQ(batch.body["ok"], false);
  // With nothing installed this is null and not an empty array, which a reader of the answer must
  // allow for.
  EXPECT_TRUE(batch.body["installed"].is_null());
  EXPECT_EQ(batch.body["errors"].size(), 2u);
  EXPECT_EQ(call("POST", "/api/article/obsidian/market/sources", Json{{"url", "ftp://x"}}).body["error"],
            "写作插件市场地址必须以 http:// 或 https:// 开头");
  // No such plugin is installed, yet the answer is 400: the id is refused for its form, because of
  // the two dots in a row.
  EXPECT_EQ(call("PATCH", "/api/article/obsidian/plugins/a..b", Json::object()).status, 400);

  // A local folder without sourceType imports with copyData on.
  testing::TempDir src;
  // The manifest has no version, and the import is accepted without one.
  src.Write("manifest.json", R"({"id":"localp","name":"Local"})");
  src.Write("main.js", "x");
  src.Write("data.json", R"({"v":2})");
  auto local = call("POST", "/api/article/obsidian/install", Json{{"dir", src.path().string()}});
  ASSERT_EQ(local.status, 200) << local.body;
  EXPECT_EQ(local.body["plugin"]["install"]["sourceType"], "local");
  // Only the source folder held a data.json, so this can be true only if the import copied it.
  EXPECT_EQ(local.body["plugin"]["hasData"], true);
}

// One vault serves the whole test, so files made by one step are visible to the next. The listing
// near the end is compared exactly, and decoys that do not belong in it have to be removed first.
TEST_F(ObsidianAPI, SecretsAndVaultAdapter) {
  ASSERT_EQ(call("PUT", "/api/article/obsidian/secrets", Json{{"key", "tok"}, {"value", "s3"}}).status, 200);
  // %20 is a space: spaces around the key are dropped before the lookup. A key of nothing but
  // spaces therefore counts as blank and lists the names.
  EXPECT_EQ(call("GET", "/api/article/obsidian/secrets?key=%20tok%20").body["value"], "s3");
  EXPECT_EQ(call("GET", "/api/article/obsidian/secrets?key=%20").body["keys"], Json::array({"tok"}));

  auto w = call("PUT", "/api/article/obsidian/vault/raw", Json{{"path", "notes/a.md"}, {"text", "one\r\ntwo"}});
  ASSERT_EQ(w.status, 200) << w.body;
  // Counted in bytes as sent: 3 for one, 2 for the CRLF and 3 for two. The text read below turns
  // CRLF into LF, while the binary read returns the stored bytes, so the file itself keeps its
  // line endings.
  EXPECT_EQ(w.body["size"], 8);
  EXPECT_EQ(call("GET", "/api/article/obsidian/vault/raw?path=notes/a.md").body["text"], "one\ntwo");
  EXPECT_EQ(call("GET", "/api/article/obsidian/vault/raw?path=notes/a.md&binary=1").body["base64"],
            base::Base64Encode("one\r\ntwo"));
  // notes exists as a folder, made by the write above, but a folder is not readable as a file and
  // answers 404. A path leading out of the vault is a 400.
  EXPECT_EQ(call("GET", "/api/article/obsidian/vault/raw?path=notes").status, 404);
  EXPECT_EQ(call("GET", "/api/article/obsidian/vault/raw?path=../x").status, 400);
  // A blank path would name the vault folder itself, so a delete without a path has to be refused.
  EXPECT_EQ(call("DELETE", "/api/article/obsidian/vault/raw?path=").status, 400);
  // Paths from the file system's root are refused, not read below the vault.
  std::ofstream(tmp / "vault/etc-passwd-decoy") << "x";
  // vault/etc/passwd really exists. If a route merely stripped the leading slash it would find
  // this file and answer 200 with its text, so the refusals below can only come from the check on
  // the path.
  fs::create_directories(tmp / "vault/etc");
  std::ofstream(tmp / "vault/etc/passwd") << "inside";
  // %5C is a backslash and %20 a space. The check has to hold after decoding, for either kind of
  // slash, and with a space before it.
  for (const char* q : {"?path=/etc/passwd", "?path=%5Cetc%5Cpasswd", "?path=%20/etc/passwd"}) {
    auto abs = call("GET", std::string("/api/article/obsidian/vault/raw") + q);
    EXPECT_EQ(abs.status, 400) << q << " " << abs.body;
    EXPECT_EQ(abs.body["error"], "路径必须是文章库内的相对路径") << q;
    EXPECT_EQ(call("DELETE", std::string("/api/article/obsidian/vault/raw") + q).status, 400) << q;
  }
  EXPECT_EQ(call("PUT", "/api/article/obsidian/vault/raw", Json{{"path", "/etc/passwd"}, {"text", "x"}}).status, 400);
  // The same file is readable by its relative path, which shows that the refusals are about the
  // leading slash and not about the name.
  EXPECT_EQ(call("GET", "/api/article/obsidian/vault/raw?path=etc/passwd").body["text"], "inside");
  fs::remove_all(tmp / "vault/etc");
  fs::remove(tmp / "vault/etc-passwd-decoy");
  // An empty folder under node_modules and a dotfile are further entries the listing must leave
  // out.
  fs::create_directories(tmp / "vault/node_modules/x");
  std::ofstream(tmp / "vault/.hidden.md") << "h";
  // What a killed write leaves is never listed.
  std::ofstream(tmp / "vault/notes/b.canvas.tmp-0a1b2c3d") << "{";
  std::ofstream(tmp / "vault/notes/.a.md.tmp-0a1b2c3d") << "half";
  auto list = call("GET", "/api/article/obsidian/vault/list");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> paths;
  for (auto& f : list.body["files"]) paths.push_back(f["path"]);
  // The folder itself is an entry and comes before its file, so the checks below use index 1.
  // node_modules, the dotfile and both temporary names are absent.
  EXPECT_EQ(paths, (std::vector<std::string>{"notes", "notes/a.md"}));
  EXPECT_EQ(list.body["files"][1]["extension"], "md");
  EXPECT_EQ(list.body["files"][1]["basename"], "a");
  auto del = call("DELETE", "/api/article/obsidian/vault/raw?path=notes/a.md");
  EXPECT_EQ(del.body["deleted"], "notes/a.md");
  EXPECT_FALSE(fs::exists(tmp / "vault/notes/a.md"));
}

// Rights are opened step by step: first no plugin, then one without trust, then a trusted and
// enabled one, and last one with a port allowed. The same request objects are sent again at each
// stage, so a changed answer comes from the plugin's state alone.
TEST_F(ObsidianAPI, RequestProxyAndDesktopBridgeNeedARunnablePlugin) {
  testing::FakeHttpServer local;
  local.Reply("GET", "/ping", testing::FakeReply::Bytes("pong", "text/plain"));
  const Json req = Json{{"pluginId", "fx"}, {"request", {{"url", local.URL() + "/ping"}}}};
  // fx is a valid id but not installed, hence 403. The malformed id below is a 400, even though
  // that request also has no url.
  EXPECT_EQ(call("POST", "/api/article/obsidian/request", req).status, 403);
  EXPECT_EQ(call("POST", "/api/article/obsidian/request", Json{{"pluginId", "../x"}}).status, 400);
  ASSERT_EQ(upload(pluginZip(), false).status, 200);
  const Json fsReq = Json{{"pluginId", "fx"}, {"req", {{"op", "exists"}, {"path", "/"}}}};
  auto fsDenied = call("POST", "/api/article/obsidian/desktop/fs", fsReq);
  EXPECT_EQ(fsDenied.status, 403);
  EXPECT_EQ(fsDenied.body["error"], "该插件需要本地文件系统权限：请在文章插件管理中为「fx」开启「信任本地桌面权限」");
  EXPECT_EQ(call("POST", "/api/article/obsidian/desktop/spawn", Json{{"pluginId", "fx"}, {"req", {{"executable", "true"}}}}).status, 403);

  // Trust and the switch may come in one PATCH. Sent without trust, enabled alone is refused with
  // 409.
  ASSERT_EQ(call("PATCH", "/api/article/obsidian/plugins/fx", Json{{"trustedDesktop", true}, {"enabled", true}}).status, 200);
  // Full trust does not open this machine's own ports: loopback stays blocked until the port is
  // listed for the plugin.
  auto refused = call("POST", "/api/article/obsidian/request", req);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body["error"].get<std::string>().find("已拦截对本机端口"), std::string::npos);
  // The fake server picks its port at run time, so it is read from the object. The request that
  // was just refused then goes through unchanged.
  ASSERT_EQ(call("PATCH", "/api/article/obsidian/plugins/fx", Json{{"localPorts", {local.port()}}}).status, 200);
  auto ok = call("POST", "/api/article/obsidian/request", req);
  ASSERT_EQ(ok.status, 200) << ok.body;
  // Two statuses are involved: ok.status is the route's own answer, and this one is what the
  // target server replied. The reply's body travels as base64 so that binary content survives
  // JSON.
  EXPECT_EQ(ok.body["status"], 200);
  EXPECT_EQ(ok.body["bodyBase64"], base::Base64Encode("pong"));
  // The allowed port concerns this machine only. An address in a private network is still refused,
  // with a message of its own.
  auto priv = call("POST", "/api/article/obsidian/request", Json{{"pluginId", "fx"}, {"request", {{"url", "http://10.0.0.1/"}}}});
  EXPECT_EQ(priv.status, 400);
  EXPECT_EQ(priv.body["error"], "安全策略已拦截对内网地址 10.0.0.1 的请求");

  EXPECT_EQ(call("POST", "/api/article/obsidian/desktop/fs", fsReq).body["exists"], true);
  // Trust has limits: the application's data folder cannot be removed even by a trusted plugin.
  // The refusal has to come before any deletion, since the store this test is using lies below
  // that folder.
  auto guard = call("POST", "/api/article/obsidian/desktop/fs",
                    Json{{"pluginId", "fx"}, {"req", {{"op", "rm"}, {"path", appdir::Root()}, {"recursive", true}}}});
  EXPECT_EQ(guard.status, 400);
  EXPECT_EQ(guard.body["error"], "安全拦截：拒绝删除根目录或系统主目录");
  auto spawn = call("POST", "/api/article/obsidian/desktop/spawn",
                    Json{{"pluginId", "fx"}, {"req", {{"executable", "sh"}, {"args", {"-c", "echo hi"}}}}});
  ASSERT_EQ(spawn.status, 200);
  // The newline is echo's own, so output is handed back untrimmed.
  EXPECT_EQ(spawn.body["stdout"], "hi\n");
  EXPECT_EQ(spawn.body["exitCode"], 0);
}

// A local server plays both the market and the download host, so nothing here needs the network.
// The steps build on each other: the totals go from 3 to 4 with an added source and back to 3 once
// it is removed.
TEST_F(ObsidianAPI, MarketListingSourcesAndMarketInstall) {
  testing::FakeHttpServer host;
  const std::string u = host.URL();
  // The raw string is closed and reopened around u, because the mirror's address holds a port
  // known only at run time.
  host.Reply("GET", "/official.json", testing::FakeReply::Json(R"({"format":1,"plugins":[
    {"id":"pub-one","name":"Publisher One","description":"draft box upload","categories":["wechat"],
     "downloadMirrors":{"gitee":")" + u + R"(/m/pub-one"}},
    {"id":"lint-two","name":"Linter Two","description":"spacing rules","categories":["writing"]},
    {"id":"img-three","name":"Image Three","description":"upload pictures","categories":["media"]}]})"));
  host.Reply("GET", "/m/pub-one/manifest.json", testing::FakeReply::Json(R"({"id":"pub-one","name":"Publisher One"})"));
  host.Reply("GET", "/m/pub-one/main.js", testing::FakeReply::Bytes("module.exports = class {}", "text/javascript"));
  host.Reply("GET", "/user.json", testing::FakeReply::Json(R"({"format":1,"plugins":[{"id":"user-four","name":"User Four"}]})"));
  obsidian::StoreEnv env;
  env.http = netutil::NewClient(std::chrono::seconds(10));  // the fakes are on loopback
  // The manager is replaced after SetUp has already taken the handler, so the routes have to look
  // it up through srv at each request for this one to be used.
  srv->Obsidian = std::make_shared<obsidian::Manager>(appdir::ObsidianPlugins(), env);
  ASSERT_TRUE(settings::Update([&](settings::Settings& s) -> base::Status {
    s.obsidianMarkets = {{"velmora-obsidian-official", "官方", u + "/official.json", {{"github", u + "/official.json"}, {"gitee", u + "/official.json"}}, true, true}};
    return {};
  }));

  // A limit that is not a number is ignored instead of being refused.
  auto all = call("GET", "/api/article/obsidian/market?limit=abc");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.body["total"], 3);
  EXPECT_EQ(all.body["warning"], "");
  EXPECT_EQ(all.body["offline"], false);
  EXPECT_EQ(call("GET", "/api/article/obsidian/market?limit=1").body["items"].size(), 1u);
  // total counts the matches before the limit cuts the list, so a page can tell that more exist.
  EXPECT_EQ(call("GET", "/api/article/obsidian/market?limit=1").body["total"], 3);
  // Both words must occur, in any order and any case. upload alone would also match img-three,
  // whose description lacks draft, so a total of 1 shows that the words are joined by and.
  auto words = call("GET", "/api/article/obsidian/market?q=upload%20DRAFT&featured=1");
  ASSERT_EQ(words.body["total"], 1);
  EXPECT_EQ(words.body["items"][0]["id"], "pub-one");
  EXPECT_EQ(call("GET", "/api/article/obsidian/market?category=MEDIA").body["items"][0]["id"], "img-three");

  auto added = call("POST", "/api/article/obsidian/market/sources", Json{{"url", u + "/user.json"}});
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.body["id"].get<std::string>().rfind("obs_mkt_", 0), 0u);
  EXPECT_EQ(added.body["total"], 4);
  // This address serves a valid listing of its own, so the refusal below cannot come from a failed
  // download. It comes from comparing addresses without regard to case or surrounding spaces.
  host.Reply("GET", "/USER.json", testing::FakeReply::Json(R"({"format":1,"plugins":[{"id":"x"}]})"));
  auto dup = call("POST", "/api/article/obsidian/market/sources", Json{{"url", "  " + u + "/USER.json "}});
  EXPECT_EQ(dup.body["error"], "已订阅过该写作插件市场源：自定义写作插件市场");
  EXPECT_EQ(call("DELETE", "/api/article/obsidian/market/sources/velmora-obsidian-official").body["error"], "官方写作插件市场源不可删除");
  EXPECT_EQ(call("DELETE", "/api/article/obsidian/market/sources/nope").body["error"], "未找到指定的写作插件市场源");
  // The id was generated by the server when the source was added, so it is taken from that answer.
  auto removed = call("DELETE", "/api/article/obsidian/market/sources/" + added.body["id"].get<std::string>());
  ASSERT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body["total"], 3);

  // Only the id: mirrors come from the listing.
  auto inst = call("POST", "/api/article/obsidian/install", Json{{"sourceType", "market"}, {"id", "PUB-ONE"}, {"enable", true}});
  // The id is sent in capitals while the listing has it in lower case, so the lookup ignores case.
  ASSERT_EQ(inst.status, 200) << inst.body;
  EXPECT_EQ(inst.body["plugin"]["install"]["sourceType"], "market");
  // enable was asked for, but a market install grants no trust either, so the plugin stays off.
  EXPECT_EQ(inst.body["plugin"]["enabled"], false);
}

}  // namespace
}  // namespace velmora::server
