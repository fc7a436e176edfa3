// The provider and harness routes through the real middleware and route table, against the fake
// provider and fake command-line tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "secrets/secrets.h"
#include "server/server.h"
#include "server/test_env.h"
#include "settings/settings.h"
#include "support/fake_provider.h"
#include "support/fake_tools.h"
#include "support/tempdir.h"

namespace velmora::server {
namespace {

namespace fs = std::filesystem;
using testing::FakeProvider;
using testing::MakeRequest;

// A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Gives each test a new Server on top of state that outlives it: the settings file in the test
// home, the process-wide settings and the secret store. Tests reach the routes through call(), and
// the fixture clears what they leave in that state under the id fake1.
class AIRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    // The file is removed before the reset, so settings loaded afterwards cannot come from an
    // earlier test. The error code overload keeps a failed removal from throwing.
    fs::remove(fs::path(testing::TestHome()) / "settings.json", ec);
    settings::ResetForTest();
    srv = std::make_unique<Server>("vtest");
    handler = srv->Handler();
  }
  // Secrets are kept apart from the settings, so resetting the settings would leave the key behind
  // for the next test. The result is ignored because many tests never store one.
  void TearDown() override {
    (void)secrets::Delete("provider:fake1");
    settings::ResetForTest();
  }

  // Sends one request with the server's own token and returns the status with the parsed body. A
  // body that is not JSON comes back as a null value; the raw text stays in lastBody, for failure
  // messages and for searching the whole answer for a leaked key.
  std::pair<int, Json> call(const std::string& method, const std::string& target, const std::string& body = "") {
    http::RecordingWriter w;
    auto r = MakeRequest(method, target, {{"X-Velmora-Token", srv->Token}}, body);
    handler(w, r);
    lastBody = w.Body();
    auto j = base::ParseJSON(w.Body());
    return {w.Code(), j ? *j : Json()};
  }

  // Builds a record that is untidy on purpose: blanks around the name and the key, and a slash
  // after the address, so that storing it also exercises the clean-up. An empty key leaves apiKey
  // out altogether, which is different from sending a blank one.
  std::string providerBody(const std::string& base, const std::string& key = "sk-route-secret") {
    Json b = Json::object();
    b["id"] = "fake1";
    b["name"] = "  假接口 ";
    b["purpose"] = "all";
    b["baseUrl"] = base + "/";
    b["enabled"] = true;
    // One model of each kind, because the test route treats text and image models differently.
    b["models"] = Json::array({Json::object({{"id", "fake-text-1"}, {"kind", "text"}}),
                               Json::object({{"id", "fake-image-1"}, {"kind", "image"}})});
    if (!key.empty()) b["apiKey"] = "  " + key + "  ";
    return base::Marshal(b);
  }

  std::unique_ptr<Server> srv;
  http::HandlerFunc handler;
  // Raw body of the latest call; the next call overwrites it.
  std::string lastBody;
};

TEST_F(AIRoutes, StoreProviderKeepsTheKeyInTheSecretStoreOnly) {
  FakeProvider fake;
  auto [code, body] = call("POST", "/api/providers", providerBody(fake.BaseURL()));
  ASSERT_EQ(code, 200) << lastBody;
  // The answer is the settings object, with hasKey and never the key.
  ASSERT_TRUE(body.contains("settings"));
  ASSERT_EQ(body["providers"].size(), 1u);
  const Json& v = body["providers"][0];
  EXPECT_EQ(v["id"], "fake1");
  EXPECT_EQ(v["name"], "假接口");
  // No kind was sent, so this is the default. The address below has lost the slash that
  // providerBody added.
  EXPECT_EQ(v["kind"], "openai");
  EXPECT_EQ(v["baseUrl"], fake.BaseURL());
  EXPECT_EQ(v["hasKey"], true);
  EXPECT_EQ(lastBody.find("sk-route-secret"), std::string::npos);
  // The answer hiding the key is not enough; the file on disk must not hold it either.
  EXPECT_EQ(readFile(fs::path(testing::TestHome()) / "settings.json").find("sk-route-secret"), std::string::npos);
  auto key = secrets::Get("provider:fake1");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "sk-route-secret");  // trimmed

  // Storing again without a key replaces the record and keeps the stored key.
  std::tie(code, body) = call("POST", "/api/providers", providerBody(fake.BaseURL() + "/x", ""));
  ASSERT_EQ(code, 200) << lastBody;
  // The same id replaces the record, so the count stays at one.
  ASSERT_EQ(body["providers"].size(), 1u);
  EXPECT_EQ(body["providers"][0]["baseUrl"], fake.BaseURL() + "/x");
  EXPECT_EQ(body["providers"][0]["hasKey"], true);

  // A blank id gets a generated one.
  std::tie(code, body) =
      call("POST", "/api/providers", R"({"name":"second","baseUrl":"https://api.example.com/v1","enabled":true})");
  ASSERT_EQ(code, 200) << lastBody;
  ASSERT_EQ(body["providers"].size(), 2u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: 0
  // means that the id begins with prov_.
  EXPECT_EQ(body["providers"][1]["id"].get<std::string>().rfind("prov_", 0), 0u);
  EXPECT_EQ(body["providers"][1]["hasKey"], false);
}

TEST_F(AIRoutes, KeyWithoutAKeyringGetsAdviceAndTheChosenFileKeepsIt) {
  FakeProvider fake;
  testing::TempDir tmp;
  {
    // A headless machine: no session bus to reach a keyring through.
    testing::ScopedEnv mode("VELMORA_SECRETS", std::nullopt);
    // The address names a socket that does not exist inside a fresh temporary directory, so
    // connecting fails whatever the machine running the test offers. The inner block restores all
    // three variables before the second half begins.
    testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp.path() / "no-bus").string());
    testing::ScopedEnv display("DISPLAY", std::nullopt);
    auto [code, body] = call("POST", "/api/providers", providerBody(fake.BaseURL()));
    EXPECT_EQ(code, 503) << lastBody;
    EXPECT_EQ(body["code"], "keyring_unavailable");
    const std::string error = body.value("error", "");
    // The message must open with what failed and, further on, name the setting that gets the user
    // out of it; the technical cause goes into detail.
    EXPECT_EQ(error.rfind("保存接口密钥失败：本机没有可用的系统密钥环", 0), 0u) << error;
    EXPECT_NE(error.find("VELMORA_SECRETS=file"), std::string::npos) << error;
    EXPECT_NE(body.value("detail", "").find("secret service"), std::string::npos) << lastBody;
    EXPECT_EQ(lastBody.find("sk-route-secret"), std::string::npos);
    // When the key cannot be stored, the provider is not saved either, so no record is left that
    // lacks its key.
    EXPECT_FALSE(settings::Get().providers.has_value() && !settings::Get().providers->empty());
  }
  const fs::path file = fs::path(testing::TestHome()) / "secrets.json";
  // Holds until the end of the test, so the delete below works on the same file store as the save.
  testing::ScopedEnv mode("VELMORA_SECRETS", "file");
  auto [code, body] = call("POST", "/api/providers", providerBody(fake.BaseURL()));
  ASSERT_EQ(code, 200) << lastBody;
  EXPECT_EQ(body["providers"][0]["hasKey"], true);
  EXPECT_EQ(lastBody.find("sk-route-secret"), std::string::npos);
  EXPECT_NE(readFile(file).find("sk-route-secret"), std::string::npos);
  // The file holds the key as readable text, so its mode must be exactly read and write for the
  // owner, with nothing for group or others.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(readFile(fs::path(testing::TestHome()) / "settings.json").find("sk-route-secret"), std::string::npos);
  std::tie(code, body) = call("DELETE", "/api/providers/fake1");
  ASSERT_EQ(code, 200) << lastBody;
  EXPECT_EQ(readFile(file).find("sk-route-secret"), std::string::npos);
  // The test home is shared by the tests, so the secrets file must not stay behind.
  std::error_code ec;
  fs::remove(file, ec);
}

TEST_F(AIRoutes, StoreProviderRefusals) {
  // Each body breaks one rule: the address needs an http or https scheme, an id may hold neither a
  // colon nor a blank, "site" is refused as an id, and fields must have the right JSON type. The
  // exact texts matter because the user sees them.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"id":"a","baseUrl":"ftp://x"})", 400, "接口地址必须以 http:// 或 https:// 开头"},
      {R"({"id":"a","baseUrl":"file:///etc/passwd"})", 400, "接口地址必须以 http:// 或 https:// 开头"},
      {R"({"id":"a","baseUrl":""})", 400, "接口地址必须以 http:// 或 https:// 开头"},
      {R"({"id":"a:b","baseUrl":"http://x"})", 400, "接口标识无效：a:b"},
      {R"({"id":"site","baseUrl":"http://x"})", 400, "接口标识无效：site"},
      {R"({"id":"a b","baseUrl":"http://x"})", 400, "接口标识无效：a b"},
      {R"({"id":"a","baseUrl":"http://x","apiKey":5})", 400, "请求格式错误：apiKey 须为文本"},
      {R"([1,2])", 400, "请求格式错误：应为 JSON 对象"},
      {R"({"id":"a","baseUrl":"http://x","enabled":"yes"})", 400, "请求格式错误：字段 enabled 应为 true 或 false，收到的是文字"},
  };
  for (const auto& c : cases) {
    auto [code, body] = call("POST", "/api/providers", c.body);
    EXPECT_EQ(code, c.status) << c.body;
    EXPECT_EQ(body["error"], c.error) << c.body;
  }
  // A refused request must not leave a partly checked record behind.
  EXPECT_FALSE(settings::Get().providers.has_value() && !settings::Get().providers->empty());
  auto [code, body] = call("POST", "/api/providers", R"({"id":"a","baseUrl":5})");
  EXPECT_EQ(code, 400);
}

TEST_F(AIRoutes, ModelsAndTestAgainstTheFakeProvider) {
  FakeProvider fake;
  fake.RequireKey("sk-route-secret");
  ASSERT_EQ(call("POST", "/api/providers", providerBody(fake.BaseURL())).first, 200);

  auto [code, body] = call("POST", "/api/providers/fake1/models");
  ASSERT_EQ(code, 200) << lastBody;
  // Three models come from the provider's own list, not from the saved record, which names only
  // two.
  ASSERT_EQ(body["models"].size(), 3u);
  EXPECT_EQ(body["models"][0], Json::parse(R"({"id":"fake-text-1","label":"fake-text-1"})"));

  // With no model in the body, the saved text model is used and a real chat request is made.
  std::tie(code, body) = call("POST", "/api/providers/fake1/test", R"({})");
  ASSERT_EQ(code, 200) << lastBody;
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["text"], "pong");
  EXPECT_EQ(body["model"], "fake-text-1");
  EXPECT_TRUE(body["elapsedMs"].is_number());

  // An image model is checked through the model list only.
  std::tie(code, body) = call("POST", "/api/providers/fake1/test", R"({"model":"fake-image-1"})");
  ASSERT_EQ(code, 200) << lastBody;
  EXPECT_EQ(body["modelCount"], 3);
  // Checking an image model must not generate an image.
  EXPECT_TRUE(fake.RequestsTo("/images/generations").empty());

  // A provider that answers garbage gives the client's error, not a crash.
  fake.SetModelsReply(FakeProvider::Raw(200, "\xff\xfe garbage", "application/octet-stream"));
  fake.QueueChat(FakeProvider::Raw(200, "<html>nope</html>", "text/html"));
  std::tie(code, body) = call("POST", "/api/providers/fake1/models");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(body["error"], "获取模型列表失败：模型列表无法解析");
  std::tie(code, body) = call("POST", "/api/providers/fake1/test", R"({"model":"fake-text-1"})");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(body["error"], "文字模型返回无法解析");

  // Wrong key: the provider's own error comes back.
  fake.RequireKey("another");
  // The saved key is still the old one, so the fake now turns it down.
  std::tie(code, body) = call("POST", "/api/providers/fake1/test", R"({"model":"fake-text-1"})");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(body["error"], "接口返回 401：Incorrect API key provided");

  // An id that is not saved, with no address in the body, leaves nothing to ask.
  std::tie(code, body) = call("POST", "/api/providers/nobody/models");
  EXPECT_EQ(code, 404);
}

TEST_F(AIRoutes, UnsavedProviderCanBeTriedWithAKeyInTheBody) {
  FakeProvider fake;
  fake.RequireKey("sk-draft");
  Json b = Json::object({{"baseUrl", fake.BaseURL()}, {"apiKey", "sk-draft"}});
  // No record named draft exists, so the address and the key both come from the body.
  auto [code, body] = call("POST", "/api/providers/draft/models", base::Marshal(b));
  ASSERT_EQ(code, 200) << lastBody;
  EXPECT_EQ(body["models"].size(), 3u);
  EXPECT_FALSE(secrets::Get("provider:draft"));  // the body's key is never stored
  EXPECT_FALSE(settings::Get().providers.has_value() && !settings::Get().providers->empty());
  // An unsaved address must pass the same scheme check as one being stored.
  b["baseUrl"] = "gopher://x";
  std::tie(code, body) = call("POST", "/api/providers/draft/models", base::Marshal(b));
  EXPECT_EQ(code, 400);
}

// The two fakes stand for the saved address and a different one. The saved key may go only to the
// first, even when a request for the same provider id names another address; otherwise changing
// the address in a request would be enough to send the key elsewhere.
TEST_F(AIRoutes, StoredKeyGoesOnlyToTheStoredAddress) {
  FakeProvider stored, other;
  stored.RequireKey("sk-route-secret");
  ASSERT_EQ(call("POST", "/api/providers", providerBody(stored.BaseURL())).first, 200);
  // Returns the Authorization values the second fake has received and clears its log, so each
  // check sees only the requests made since the one before.
  auto sentKeys = [&] {
    std::vector<std::string> keys;
    for (const auto& r : other.Requests()) keys.push_back(r.authorization);
    other.ClearRequests();
    return keys;
  };

  // The stored address, written with a trailing slash, still gets the stored key.
  auto [code, body] = call("POST", "/api/providers/fake1/models",
                           base::Marshal(Json::object({{"baseUrl", stored.BaseURL() + "/"}})));
  EXPECT_EQ(code, 200) << lastBody;

  // Both routes accept an address in the body, so both have to keep the rule.
  for (const char* route : {"/api/providers/fake1/models", "/api/providers/fake1/test"}) {
    SCOPED_TRACE(route);
    // Another address without a key in the body is asked without any key.
    (void)call("POST", route, base::Marshal(Json::object({{"baseUrl", other.BaseURL()}})));
    auto keys = sentKeys();
    // Without this, the loop below would pass even if no request had arrived.
    ASSERT_FALSE(keys.empty());
    for (const auto& k : keys) EXPECT_EQ(k.find("sk-route-secret"), std::string::npos) << k;
    // With a key in the body, that key goes there.
    std::tie(code, body) = call("POST", route,
                                base::Marshal(Json::object({{"baseUrl", other.BaseURL()}, {"apiKey", "sk-other"}})));
    EXPECT_EQ(code, 200) << lastBody;
    keys = sentKeys();
    ASSERT_FALSE(keys.empty());
    for (const auto& k : keys) EXPECT_EQ(k, "Bearer sk-other");
  }
}

TEST_F(AIRoutes, DeleteProviderDropsRecordAndKey) {
  FakeProvider fake;
  ASSERT_EQ(call("POST", "/api/providers", providerBody(fake.BaseURL())).first, 200);
  auto [code, body] = call("DELETE", "/api/providers/fake1");
  ASSERT_EQ(code, 200) << lastBody;
  // The last delete leaves an empty array, not a missing field or null.
  EXPECT_EQ(body["providers"], Json::array());
  EXPECT_FALSE(secrets::Get("provider:fake1"));
  // The record is gone, so deleting it again is an error, not a silent success.
  std::tie(code, body) = call("DELETE", "/api/providers/fake1");
  EXPECT_EQ(code, 404);
}

TEST_F(AIRoutes, HarnessListSaveTestAndDelete) {
  testing::TempDir dir;
  // The script reads its whole input before answering, so the side that writes the prompt does not
  // meet a closed pipe.
  auto tool = testing::WriteFakeTool(dir.path(), "my-cli", "cat >/dev/null\necho OK\n");

  auto [code, body] = call("GET", "/api/harnesses");
  ASSERT_EQ(code, 200) << lastBody;
  // A lower bound leaves room for more built-in tools; the scenes are fixed in number and order.
  EXPECT_GE(body["harnesses"].size(), 21u);
  ASSERT_EQ(body["scenes"].size(), 5u);
  EXPECT_EQ(body["scenes"][0]["key"], "articleEdit");
  EXPECT_EQ(body["scenes"][4]["label"], "画布助手");

  Json cfg = Json::object({{"name", "我的 CLI"}, {"command", tool.string()}, {"timeoutSec", 20}});
  // The id comes from the path and is put into lower case, so My-CLI and my-cli are one entry. It
  // is not a built-in id, which makes the entry custom.
  std::tie(code, body) = call("PUT", "/api/harnesses/My-CLI", base::Marshal(cfg));
  ASSERT_EQ(code, 200) << lastBody;
  EXPECT_EQ(body["id"], "my-cli");
  EXPECT_EQ(body["custom"], true);
  EXPECT_EQ(body["detected"], true);
  EXPECT_EQ(body["available"], true);
  EXPECT_EQ(body["timeoutSec"], 20);
  ASSERT_EQ(settings::Get().harnesses.size(), 1u);
  EXPECT_TRUE(settings::Get().harnesses[0].custom);

  // Saving again replaces the entry.
  cfg["model"] = "m-1";
  std::tie(code, body) = call("PUT", "/api/harnesses/my-cli", base::Marshal(cfg));
  ASSERT_EQ(code, 200) << lastBody;
  EXPECT_EQ(body["model"], "m-1");
  EXPECT_EQ(settings::Get().harnesses.size(), 1u);

  // This really runs the script. The line break after its OK is trimmed, and the model is the one
  // saved just before.
  std::tie(code, body) = call("POST", "/api/harnesses/my-cli/test", "{}");
  ASSERT_EQ(code, 200) << lastBody;
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["text"], "OK");
  EXPECT_EQ(body["model"], "m-1");
  EXPECT_EQ(body["driver"], "custom");

  std::tie(code, body) = call("GET", "/api/harnesses/my-cli/models");
  ASSERT_EQ(code, 200) << lastBody;
  EXPECT_EQ(body["source"], "preset");
  ASSERT_EQ(body["models"].size(), 1u);  // the configured model, merged in
  EXPECT_EQ(body["models"][0]["id"], "m-1");

  // A built-in id is saved as a built-in.
  std::tie(code, body) = call("PUT", "/api/harnesses/claude", R"({"enabled":false})");
  ASSERT_EQ(code, 200) << lastBody;
  EXPECT_EQ(body["builtin"], true);
  EXPECT_EQ(body["enabled"], false);

  std::tie(code, body) = call("DELETE", "/api/harnesses/my-cli");
  ASSERT_EQ(code, 200) << lastBody;
  // Only the custom entry goes; the one saved for the built-in claude stays.
  ASSERT_EQ(settings::Get().harnesses.size(), 1u);
  EXPECT_EQ(settings::Get().harnesses[0].id, "claude");
  std::tie(code, body) = call("POST", "/api/harnesses/my-cli/test", "{}");
  EXPECT_EQ(code, 404);
  EXPECT_EQ(body["error"], "未找到所选本地 Harness：my-cli");
}

TEST_F(AIRoutes, HarnessRefusalsAndFailures) {
  testing::TempDir dir;
  // Writes its reason to standard error and exits with 2, so the test can see that this text
  // reaches the user.
  auto failing = testing::WriteFakeTool(dir.path(), "bad-cli", "cat >/dev/null\necho 'no auth' >&2\nexit 2\n");
  // An empty error means that only the status is compared. The refused ids are one that starts
  // with an underscore and one of 41 letters.
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"PUT", "/api/harnesses/_bad", "{}", 400, ""},
      {"PUT", "/api/harnesses/" + std::string(41, 'a'), "{}", 400, ""},
      {"PUT", "/api/harnesses/ok-id", R"({"timeoutSec":"x"})", 400, ""},
      {"GET", "/api/harnesses/nobody/models", "", 404, "未找到所选本地 Harness：nobody"},
  };
  for (const auto& c : cases) {
    auto [code, body] = call(c.method, c.target, c.body);
    EXPECT_EQ(code, c.status) << c.target << " " << lastBody;
    if (!c.error.empty()) {
      EXPECT_EQ(body["error"], c.error);
    }
  }
  // No name is given, so the error message below falls back to the id.
  Json cfg = Json::object({{"command", failing.string()}});
  ASSERT_EQ(call("PUT", "/api/harnesses/bad-cli", base::Marshal(cfg)).first, 200);
  auto [code, body] = call("POST", "/api/harnesses/bad-cli/test", "{}");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(body["error"], "bad-cli 执行失败：no auth");

  std::tie(code, body) = call("POST", "/api/harnesses/rescan");
  EXPECT_EQ(code, 200);
  EXPECT_TRUE(body["harnesses"].is_array());
  // Resetting a session that does not exist is a success that closes nothing, so a client need not
  // know whether one is open.
  std::tie(code, body) = call("POST", "/api/harnesses/session/reset", R"({"sessionKey":"nothing-here"})");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(body, Json::parse(R"({"ok":true,"closed":0})"));
}

}  // namespace
}  // namespace velmora::server
