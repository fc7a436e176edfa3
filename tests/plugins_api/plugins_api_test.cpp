// Plugin management, host calls, plugin files, frame tokens and the host API through the router.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "platform/host.h"
#include "plugins/runtime.h"
#include "server/h_plugins.h"
#include "server/server.h"
#include "settings/settings.h"
#include "skills/manager.h"
#include "store/store.h"
#include "support/data_root.h"
#include "support/tempdir.h"
#include "../server/test_env.h"

namespace velmora::server {
namespace {

namespace fs = std::filesystem;

// Sends requests through the server's real handler and checks both the answers and what they leave
// behind. SetUp builds a server on a temporary folder and replaces the outer services with
// recorders: the host keeps the links it was asked to open, and the gallery hooks fill lists in
// the fixture. Tests write plugin folders to disk, switch them on by the settings or by a PATCH,
// and then call a route. Settings, events and the recorded lists show whether a refused request
// really changed nothing.
class RecordingHost : public platform::NopHost {
 public:
  base::Status OpenURL(const std::string& url) override {
    opened.push_back(url);
    return base::Ok();
  }
  base::Status CopyText(const std::string& t) override {
    copied.push_back(t);
    return base::Ok();
  }
  std::vector<std::string> opened, copied;
};

// One registration as it reached the gallery hook, so owner and root are the values the server
// settled on, which may differ from those in the request.
struct Registered {
  Json reg;
  std::string owner, root;
};

class PluginsAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    // Settings live in the test home, outside this fixture's folder, so flags of an earlier test
    // would still count here. The file is removed and the loaded settings are reset; the error
    // code keeps a failed removal from throwing.
    fs::remove(fs::path(testing::TestHome()) / "settings.json", ec);
    settings::ResetForTest();
    srv = std::make_unique<Server>("vtest");
    auto db = store::DB::Open((tmp / "db.sqlite").string());
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a half-built
    // server.
    ASSERT_TRUE(db);
    srv->DB = *db;
    skills::ManagerOptions o;
    o.builtinText = "---\nname: velmora-skill\n---\n# Built in\n";
    o.builtinVersion = "2.1.0";
    srv->Skills = std::make_shared<skills::Manager>(tmp.path() / "skills", o);
    ASSERT_TRUE(srv->Skills->EnsureBuiltin());
    host = std::make_shared<RecordingHost>();
    srv->setHost(host);
    srv->Plugins = std::make_shared<plugins::Runtime>((tmp / "plugins").string());
    RegisterBuiltins(*srv);
    // The hooks are set on the runtime made just above, so that has to exist first. They stand in
    // for the gallery side and keep what they receive.
    auto& env = srv->Plugins->Env;
    // Refuses the id styles the way a built-in gallery would be protected and stores anything
    // else. The route tests expect this message to reach the caller as a 400.
    env.galleryRegister = [this](const Json& reg, const std::string& owner, const std::string& root) -> base::Status {
      if (reg.value("id", "") == "styles") return base::Fail("画廊标识 \"styles\" 为系统内置画廊，不能覆盖");
      registered.push_back({reg, owner, root});
      return base::Ok();
    };
    // An empty owner matches a gallery of any owner; otherwise id and owner must both fit. It
    // returns straight after the erase, which makes the iterator invalid. False tells the caller
    // that nothing matched.
    env.galleryUnregister = [this](const std::string& id, const std::string& owner) {
      for (auto it = registered.begin(); it != registered.end(); ++it) {
        if (it->reg.value("id", "") == id && (owner.empty() || it->owner == owner)) {
          registered.erase(it);
          return true;
        }
      }
      return false;
    };
    // Notes who was cleared and leaves the registered list alone. Tests read the order of the
    // calls from it.
    env.galleryUnregisterByOwner = [this](const std::string& owner) {
      unregisteredOwners.push_back(owner);
      return 0;
    };
    // Answers with a local path on purpose, so a test can check that the route strips it before a
    // plugin sees the result.
    env.galleryMaterialize = [](const base::Context&, const std::string& kind, const std::string& id,
                                const std::string&) -> base::Result<Json> {
      return Json{{"ok", true}, {"kind", kind}, {"id", id}, {"path", "/home/u/secret.png"}};
    };
    // Subscribed before the first request, so events from the whole test can be read later.
    sub = srv->events().subscribe();
    handler = srv->Handler();
  }

  // Writes an own-format plugin with a page that the tests serve.
  void plugin(const std::string& id, const Json& permissions, bool enable) {
    // The id serves as folder name, package name and plugin id, and the settings key is community:
    // plus that id.
    tmp.Write("plugins/" + id + "/package.json",
              Json{{"name", id}, {"version", "1.0.0"},
                   {"velmora", {{"id", id}, {"name", "插件 " + id}, {"permissions", permissions}, {"page", {{"file", "ui/index.HTML"}, {"title", "页"}}}}}}
                  .dump());
    // The upper-case extension is deliberate: the file test expects this page to come back as
    // text/html all the same.
    tmp.Write("plugins/" + id + "/ui/index.HTML", "<p>page</p>");
    if (enable) setFlag("community:" + id, true);
  }
  // Writes the switch straight into the settings, past the checks of the PATCH route. That allows
  // states the route would not produce, such as a plugin that is on without a folder or without
  // confirmation.
  void setFlag(const std::string& key, bool on) {
    ASSERT_TRUE(settings::Update([&](settings::Settings& s) -> base::Status {
      s.plugins[key] = on;
      return base::Ok();
    }));
  }

  // The body stays a null JSON value when the answer is not JSON, as with file contents and
  // plain-text refusals; those are compared through raw.
  struct Answer {
    int status;
    Json body;
    std::string raw;
    http::Headers headers;
  };
  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::RecordingWriter w;
    // The main token is added just when the caller gave no headers. File tests pass an Accept
    // header for this reason, which leaves the token in the address as the sole credential. The
    // check must come before Content-Type is added, or a request with a body would go out without
    // a token.
    if (headers.empty()) headers.emplace_back("X-Velmora-Token", srv->Token);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto r = testing::MakeRequest(method, target, headers, body);
    handler(w, r);
    auto j = base::ParseJSON(w.Body());
    return {w.Code(), j ? *j : Json(), w.Body(), w.headers()};
  }
  Answer act(const std::string& id, const Json& body) { return call("POST", "/api/plugins/" + id + "/call", body.dump()); }

  // Takes what is queued without waiting and drops events of other types. Reading empties the
  // queue, so a second call returns just what was sent since the first.
  std::vector<Json> pluginEvents() {
    std::vector<Json> out;
    while (auto ev = sub->Next(base::Context::Background(), std::chrono::milliseconds(0))) {
      auto j = base::ParseJSON(*ev);
      if (j && (*j)["type"] == "plugins") out.push_back((*j)["data"]);
    }
    return out;
  }

  // Declared first and therefore destroyed last: the server and its open database are gone before
  // the folder is deleted.
  testing::TempDir tmp;
  std::unique_ptr<Server> srv;
  std::shared_ptr<RecordingHost> host;
  std::vector<Registered> registered;
  std::vector<std::string> unregisteredOwners;
  std::shared_ptr<Hub::Subscriber> sub;
  http::HandlerFunc handler;
};

TEST_F(PluginsAPI, ModulesSwitchAndStayOnWhileInUse) {
  Answer a = call("GET", "/api/plugins");
  ASSERT_EQ(a.status, 200) << a.raw;
  ASSERT_EQ(a.body["builtin"].size(), 2u);
  EXPECT_EQ(a.body["builtin"][0]["id"], "canvas");
  EXPECT_EQ(a.body["builtin"][0]["state"], "active");
  EXPECT_EQ(a.body["builtin"][1]["id"], "article");
  // An exact count, so adding or removing a known permission means changing this number too.
  EXPECT_EQ(a.body["knownPermissions"].size(), 14u);
  EXPECT_EQ(a.body["community"], Json::array());
  EXPECT_FALSE(a.body.contains("updates"));

  // One stored document of kind canvas is enough to make the module count as in use; the refusal
  // below names that single item.
  store::Doc doc;
  doc.Kind = "canvas";
  doc.ID = "c1";
  doc.Name = "画布";
  doc.Data = "{}";
  ASSERT_TRUE(srv->DB->PutDoc(doc));
  a = call("PATCH", "/api/plugins/canvas", R"({"enabled": false})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["code"], "conflict");
  EXPECT_EQ(a.body["error"], "参数与自由画布 正在使用中（1 项数据），不能关闭");
  // A refused switch leaves no entry in the settings and sends no event, so other open pages see
  // no change.
  EXPECT_FALSE(settings::Get().plugins.count("canvas"));
  EXPECT_TRUE(pluginEvents().empty());

  // With the document really gone the count is zero, and the same switch goes through.
  ASSERT_TRUE(srv->DB->DeleteDocHard("canvas", "c1"));
  // Switch and config travel in one request. The key stray is not kept: what is stored is an empty
  // object, not the object sent.
  a = call("PATCH", "/api/plugins/canvas", R"({"enabled": false, "config": {"stray": 1}})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["builtin"][0]["state"], "off");
  EXPECT_EQ(a.body["builtin"][0]["enabled"], false);
  EXPECT_EQ(settings::Get().plugins.at("canvas"), false);
  EXPECT_EQ(settings::Get().pluginConfig.at("canvas"), Json::object());
  auto evs = pluginEvents();
  // Both changes together give one event, and its data is the list of modules, with canvas first.
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0][0]["state"], "off");

  a = call("PATCH", "/api/plugins/ghost", R"({"config": {}})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "没有插件 ghost");
  // A body that is not valid JSON is refused, even though the module exists.
  a = call("PATCH", "/api/plugins/canvas", "{");
  EXPECT_EQ(a.status, 400);
}

TEST_F(PluginsAPI, CommunityEnableDisableRemove) {
  plugin("demo", {"works:read"}, false);
  tmp.Write("plugins/dshx/package.json", R"({"name":"dshx","dsh":{}})");  // no entries: unsupported
  Answer a = call("PATCH", "/api/plugins/community:dshx", R"({"enabled": true})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "该 DSH 插件暂不支持在Velmora中直接运行：未发现可加载的 host 或 client 入口文件");

  // Code that runs with full access is switched on only once the user confirmed it.
  tmp.Write("plugins/dshok/package.json", R"({"name":"dshok","main":"h.js","dsh":{}})");
  tmp.Write("plugins/dshok/h.js", "export default {}");
  // The conflict carries its own code, by which a client can tell that a confirmation is wanted,
  // and the switch is not stored until that comes.
  a = call("PATCH", "/api/plugins/community:dshok", R"({"enabled": true})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["code"], "needs_confirmation");
  EXPECT_FALSE(settings::Get().plugins.count("community:dshok"));
  EXPECT_EQ(call("PATCH", "/api/plugins/community:dshok", R"({"enabled": true, "confirmed": true})").status, 200);
  EXPECT_EQ(call("PATCH", "/api/plugins/community:dshok", R"({"enabled": false})").status, 200);
  EXPECT_EQ(call("PATCH", "/api/plugins/community:dshok", R"({"enabled": true})").status, 200);  // answer kept
  EXPECT_EQ(settings::Get().plugins.at("community:dshok"), true);
  // The answer was for that code: changed code is listed off and asks again.
  tmp.Write("plugins/dshok/h.js", "export default { other: true }");
  // Three plugins are installed, and by id dshok comes second after demo and before dshx. The
  // assertion on the id stops the test if that order changes.
  Json row = call("GET", "/api/plugins").body["community"][1];
  ASSERT_EQ(row["id"], "dshok");
  EXPECT_EQ(row["enabled"], false);
  EXPECT_EQ(row["needsConfirmation"], true);
  // The switch in the settings is still on, yet asking for on again without a new confirmation is
  // refused, because the check looks at the present code.
  EXPECT_EQ(call("PATCH", "/api/plugins/community:dshok", R"({"enabled": true})").body["code"], "needs_confirmation");
  // A trust record from before it was bound to the code counts for nothing.
  tmp.Write("plugins/dshok/.trust", "2024-01-01T00:00:00Z");
  EXPECT_EQ(call("PATCH", "/api/plugins/community:dshok", R"({"enabled": true})").body["code"], "needs_confirmation");
  EXPECT_EQ(call("PATCH", "/api/plugins/community:dshok", R"({"enabled": true, "confirmed": true})").status, 200);
  EXPECT_EQ(call("GET", "/api/plugins").body["community"][1]["enabled"], true);

  a = call("PATCH", "/api/plugins/community:demo", R"({"config": {"x": 1}})");
  ASSERT_EQ(a.status, 200);
  // The request is accepted, but the plugin declares no config, so nothing is stored, and a
  // request without a switch creates no entry for one.
  EXPECT_FALSE(settings::Get().pluginConfig.count("community:demo"));
  EXPECT_FALSE(settings::Get().plugins.count("community:demo"));

  a = call("PATCH", "/api/plugins/community:demo", R"({"enabled": true})");
  ASSERT_EQ(a.status, 200);
  Json demo;
  // Looked up by id, so this does not depend on how many plugins are listed. If demo were missing,
  // the value would stay null and the next checks would fail.
  for (const auto& c : a.body["community"]) {
    if (c["id"] == "demo") demo = c;
  }
  EXPECT_EQ(demo["enabled"], true);
  EXPECT_TRUE(demo["frameToken"].is_string());
  // The row sent to the front end does not give away where the plugin lies on disk.
  EXPECT_FALSE(demo.contains("dir"));

  a = call("PATCH", "/api/plugins/community:demo", R"({"enabled": false})");
  ASSERT_EQ(a.status, 200);
  // One entry per switch-off, in order: dshok earlier and demo now. Switching on and the refused
  // requests added none.
  EXPECT_EQ(unregisteredOwners, (std::vector<std::string>{"dshok", "demo"}));
  // Drains the events of the switches so far, so the single event counted below belongs to the
  // removal.
  pluginEvents();

  // Removal takes the bare id, while the PATCH route takes it with the community: prefix. It
  // clears the folder and the switch in the settings.
  a = call("DELETE", "/api/plugins/demo");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(tmp / "plugins" / "demo"));
  EXPECT_FALSE(settings::Get().plugins.count("community:demo"));
  EXPECT_EQ(pluginEvents().size(), 1u);
  // Removing what is not there succeeds, so a repeated removal does no harm. An id of the wrong
  // form is an error instead, as the next request shows.
  EXPECT_EQ(call("DELETE", "/api/plugins/not-installed").status, 200);
  a = call("DELETE", "/api/plugins/Bad_Id");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "插件 id 无效");
}

TEST_F(PluginsAPI, HostCallsCheckEnabledAndPermissions) {
  // Chosen to sit at the edges: resources:read without galleries:read, and models:text without the
  // vision or image permissions.
  plugin("reader", {"resources:read", "open:url", "models:text", "galleries:register"}, true);
  plugin("off", {"open:url"}, false);
  // On in the settings but with no folder behind it, so the call gets past the switch and fails on
  // the missing package file.
  setFlag("community:gone", true);

  // An empty error or code means that the row does not check that field.
  struct Case {
    std::string id;
    Json body;
    int status;
    std::string error, code;
  };
  // The rows also pin the order of the checks. A switched-off plugin gets 403 even for an action
  // that does not exist, so the switch comes before the action. The capability " Vision " is
  // trimmed and lower-cased before it is matched to models:vision. With text the permission is
  // there, and the 503 comes from the chat service that this fixture does not provide.
  std::vector<Case> cases = {
      {"off", Json{{"action", "nonsense"}}, 403, "插件未启用", "plugin_disabled"},
      {"gone", Json{{"action", "open.url"}}, 404, "缺少 package.json", ""},
      {"reader", Json::object(), 400, "未知插件动作：", ""},
      {"reader", Json{{"action", "works.list"}}, 403, "插件未声明权限：works:read", "permission_denied"},
      {"reader", Json{{"action", "models.quote"}}, 403, "插件未声明权限：models:image / generate", "permission_denied"},
      {"reader", Json{{"action", "galleries.materialize"}, {"args", {{"kind", "k"}, {"id", "i"}}}}, 200, "", ""},
      {"reader", Json{{"action", "open.url"}, {"args", {{"url", "HTTPS://x.example"}}}}, 400, "只允许打开 http/https 链接", ""},
      {"reader", Json{{"action", "open.url"}, {"args", {{"url", "mailto:a@b"}}}}, 400, "只允许打开 http/https 链接", ""},
      {"reader", Json{{"action", "models.chat"}, {"args", {{"capability", " Vision "}}}}, 403, "插件未声明权限：models:vision", "permission_denied"},
      {"reader", Json{{"action", "models.chat"}, {"args", {{"capability", "text"}}}}, 503, "宿主 AI 对话 暂不可用", "not_available"},
      {"reader", Json{{"action", "galleries.unregister"}, {"args", Json::object()}}, 400, "缺少画廊标识", ""},
      {"reader", Json{{"action", "galleries.register"}, {"args", {{"id", "styles"}}}}, 400, "画廊标识 \"styles\" 为系统内置画廊，不能覆盖", ""},
  };
  for (const auto& c : cases) {
    Answer a = act(c.id, c.body);
    EXPECT_EQ(a.status, c.status) << c.id << " " << c.body.dump() << " " << a.raw;
    if (!c.error.empty()) {
      EXPECT_EQ(a.body["error"], c.error) << c.body.dump();
    }
    if (!c.code.empty()) {
      EXPECT_EQ(a.body["code"], c.code) << c.body.dump();
    }
  }

  Answer a = act("reader", Json{{"action", "open.url"}, {"args", {{"url", "https://x.example/a"}}}});
  EXPECT_EQ(a.status, 200);
  // Exactly one link was opened, which also shows that the refused links in the table never
  // reached the host.
  EXPECT_EQ(host->opened, (std::vector<std::string>{"https://x.example/a"}));
  // galleries:read is covered by resources:read; the local path never reaches the page.
  a = act("reader", Json{{"action", "galleries.materialize"}, {"args", {{"kind", "k"}, {"id", "i"}}}});
  // Compares the whole object, so a path or another extra field in the answer would fail here.
  EXPECT_EQ(a.body, (Json{{"ok", true}, {"kind", "k"}, {"id", "i"}}));

  // A registration's owner and image root are the caller's, whatever the arguments say.
  a = act("reader", Json{{"action", "galleries.register"},
                         {"args", {{"id", "poses"}, {"owner", "someone-else"}, {"imageRoot", "/etc"}, {"items", Json::array()}}}});
  ASSERT_EQ(a.status, 200) << a.raw;
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].owner, "reader");
  // The root is the plugin's own folder and not the imageRoot sent along, so a plugin cannot point
  // its gallery at other places on the disk.
  EXPECT_EQ(registered[0].root, (tmp / "plugins" / "reader").string());
  // Another plugin's gallery is not the caller's to remove.
  registered.push_back({Json{{"id", "theirs"}}, "other", ""});
  // The id may also come under kind, and it is trimmed: " theirs " is looked up as theirs. The
  // hook gets the caller as owner, finds no match, and the route answers 404.
  a = act("reader", Json{{"action", "galleries.unregister"}, {"args", {{"kind", " theirs "}}}});
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body["error"], "未找到当前插件注册的画廊 theirs");
  // Still two: the caller's own poses and the other plugin's theirs.
  EXPECT_EQ(registered.size(), 2u);
  a = act("reader", Json{{"action", "galleries.unregister"}, {"args", {{"id", "poses"}}}});
  EXPECT_EQ(a.status, 200);

  plugin("gen", {"generate"}, true);
  // The permission is there, so the request gets as far as its arguments, and an array in place of
  // an object is refused.
  a = act("gen", Json{{"action", "models.generate"}, {"args", Json::array()}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "生图参数无效");
}

TEST_F(PluginsAPI, PluginFilesAndFrameTokens) {
  plugin("demo", {"open:url"}, true);
  plugin("other", {"open:url"}, true);
  plugin("sleepy", {}, false);
  tmp.Write("outside.txt", "secret");
  // The link has a name inside the plugin but leads out of it; the loop below expects the same 404
  // as for a missing file.
  fs::create_symlink(tmp / "outside.txt", tmp / "plugins" / "demo" / "ui" / "leak.txt");
  const std::string t = "?t=" + srv->Token;

  // The explicit Accept header keeps the helper from adding the token header, so the token in the
  // query is what opens the file.
  Answer a = call("GET", "/files/plugin/demo/ui/index.HTML" + t, "", {{"Accept", "*/*"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.raw, "<p>page</p>");
  EXPECT_EQ(a.headers.Get("Content-Type"), "text/html; charset=utf-8");
  // The sandbox without allow-same-origin gives the page an opaque origin, and connect-src 'none'
  // stops its scripts from making requests of their own.
  EXPECT_EQ(a.headers.Get("Content-Security-Policy"),
            "default-src 'self' 'unsafe-inline' data: blob:; connect-src 'none'; frame-ancestors 'self'; sandbox allow-scripts");
  a = call("GET", "/files/plugin/sleepy/ui/index.HTML" + t, "", {{"Accept", "*/*"}});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.raw, "plugin disabled\n");
  // A folder, a link leading out and a missing file all get the same answer, so a page cannot tell
  // which of them it hit.
  for (const char* bad : {"/files/plugin/demo/ui" , "/files/plugin/demo/ui/leak.txt", "/files/plugin/demo/ui/none.html"}) {
    a = call("GET", std::string(bad) + t, "", {{"Accept", "*/*"}});
    EXPECT_EQ(a.status, 404) << bad;
    EXPECT_EQ(a.raw, "404 page not found\n") << bad;
  }

  // The frame token opens its own plugin's files and call route, and nothing else.
  std::string ft = srv->Plugins->Frames.For("demo");
  EXPECT_EQ(call("GET", "/files/plugin/demo/ui/index.HTML?t=" + ft, "", {{"Accept", "*/*"}}).status, 200);
  // The plugin other is switched on, so this 403 comes from the token and not from the switch.
  EXPECT_EQ(call("GET", "/files/plugin/other/ui/index.HTML?t=" + ft, "", {{"Accept", "*/*"}}).status, 403);
  EXPECT_EQ(call("GET", "/api/plugins?t=" + ft, "", {{"Accept", "*/*"}}).status, 403);
  EXPECT_EQ(call("GET", "/api/boot?t=" + ft, "", {{"Accept", "*/*"}}).status, 403);
  // A sandboxed page sends Origin as null, so that value has to be accepted on the call route when
  // the plugin's own token comes with it.
  a = call("POST", "/api/plugins/demo/call", R"({"action":"open.url","args":{"url":"https://x.example"}})", {{"X-Velmora-Token", ft}, {"Origin", "null"}});
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(call("POST", "/api/plugins/other/call", R"({"action":"open.url","args":{"url":"https://x.example"}})", {{"X-Velmora-Token", ft}, {"Origin", "null"}}).status, 403);
  // The token is limited by route as well as by plugin: it cannot change the switch even of the
  // plugin it belongs to.
  EXPECT_EQ(call("PATCH", "/api/plugins/community:demo", R"({"enabled":false})", {{"X-Velmora-Token", ft}}).status, 403);
  // An opaque-origin page holding the main token still changes nothing.
  EXPECT_EQ(call("PATCH", "/api/plugins/canvas", R"({"enabled":false})", {{"X-Velmora-Token", srv->Token}, {"Origin", "null"}}).status, 403);
  // The right token is not enough when a request names a foreign web origin.
  EXPECT_EQ(call("POST", "/api/plugins/demo/call", R"({"action":"open.url","args":{"url":"https://x.example"}})",
                 {{"X-Velmora-Token", ft}, {"Origin", "https://evil.example"}}).status, 403);
}

// A page of several files as published plugins ship them: the page loads its script, style and
// image by relative address, so they must reach it through the path that carries the frame token.
TEST_F(PluginsAPI, FramePagesLoadTheirRelativeFiles) {
  // Package name and plugin id differ here. The switch, the routes and the token go by atlas-kit.
  tmp.Write("plugins/atlas-kit/package.json", Json{{"name", "@kit/atlas_kit"}, {"version", "0.3.1"},
      {"velmora", {{"id", "atlas-kit"}, {"name", "画册工具"}, {"permissions", {"resources:read"}},
                   {"page", {{"file", "ui/index.html"}, {"title", "画册"}}},
                   {"panels", {{{"slot", "work-detail"}, {"file", "ui/panel.html"}, {"title", "详情"}}}}}}}.dump());
  tmp.Write("plugins/atlas-kit/ui/index.html",
            "<!doctype html><link rel=\"stylesheet\" href=\"style.css\"><img src=\"img/icon.png\"><script type=\"module\" src=\"app.js\"></script>");
  tmp.Write("plugins/atlas-kit/ui/panel.html", "<p>panel</p>");
  // A module that loads another one: the import is resolved against the address of app.js, so it
  // too has to keep the token.
  tmp.Write("plugins/atlas-kit/ui/app.js", "import './lib.js';\n");
  tmp.Write("plugins/atlas-kit/ui/lib.js", "export const x = 1;\n");
  tmp.Write("plugins/atlas-kit/ui/style.css", "body{margin:0}");
  tmp.Write("plugins/atlas-kit/ui/img/icon.png", std::string("\x89PNG\r\n\x1a\n", 8));
  setFlag("community:atlas-kit", true);
  plugin("other", {}, true);
  plugin("sleepy", {}, false);
  const std::string ft = srv->Plugins->Frames.For("atlas-kit");
  const std::string ot = srv->Plugins->Frames.For("other");
  // A switched-off plugin still gets a token, so the refusal tested below must come from the
  // switch.
  const std::string st = srv->Plugins->Frames.For("sleepy");
  // The token is a part of the path because a browser drops the query when it resolves relative
  // addresses. From base + ui/index.html, img/icon.png becomes base + ui/img/icon.png and still
  // carries the token.
  const std::string base = "/files/plugin/atlas-kit/~t/" + ft + "/";
  // The plugin list hands the frame token to the front end.
  Json listed;
  Answer list = call("GET", "/api/plugins");
  for (const auto& c : list.body["community"]) {
    if (c["id"] == "atlas-kit") listed = c;
  }
  EXPECT_EQ(listed.value("frameToken", ""), ft);

  // An empty origin means that no Origin header is sent; null is what module scripts of a
  // sandboxed frame send.
  struct Load {
    std::string rel, type, origin;
  };
  for (const Load& l : std::vector<Load>{{"ui/index.html", "text/html; charset=utf-8", ""},
                                         {"ui/app.js", "text/javascript; charset=utf-8", "null"},
                                         {"ui/lib.js", "text/javascript; charset=utf-8", "null"},
                                         {"ui/style.css", "text/css; charset=utf-8", ""},
                                         {"ui/img/icon.png", "image/png", ""},
                                         {"ui/panel.html", "text/html; charset=utf-8", ""}}) {
    std::vector<std::pair<std::string, std::string>> hd{{"Accept", "*/*"}};
    if (!l.origin.empty()) hd.emplace_back("Origin", l.origin);
    Answer a = call("GET", base + l.rel, "", hd);
    EXPECT_EQ(a.status, 200) << l.rel << " " << a.raw;
    EXPECT_EQ(a.headers.Get("Content-Type"), l.type) << l.rel;
    EXPECT_EQ(a.headers.Get("Content-Security-Policy"),
              "default-src 'self' 'unsafe-inline' data: blob:; connect-src 'none'; frame-ancestors 'self'; sandbox allow-scripts")
        << l.rel;
    // Module scripts of an opaque-origin frame are cross-origin requests.
    EXPECT_EQ(a.headers.Get("Access-Control-Allow-Origin"), "*") << l.rel;
  }

  // The body is compared too, since the same 403 can mean a bad token or a plugin that is switched
  // off.
  struct Refused {
    std::string target;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Stands for a request without the main token: the list is not empty, so the helper adds no
  // token header.
  const std::vector<std::pair<std::string, std::string>> none{{"Accept", "*/*"}};
  // A token that does not fit the plugin in the path gives 403, while a good token with an odd or
  // unknown path gives 404. The path ui/../package.json would lead to a file that exists, and it
  // is refused in plain and in percent-encoded form, also with the main token.
  const std::vector<Refused> refused = {
      {"/files/plugin/atlas-kit/ui/app.js", 403, "forbidden\n", none},
      {"/files/plugin/atlas-kit/~t/" + ot + "/ui/app.js", 403, "forbidden\n", none},
      {"/files/plugin/other/~t/" + ft + "/ui/index.HTML", 403, "forbidden\n", none},
      {"/files/plugin/atlas-kit/~t/pf_" + std::string(48, '0') + "/ui/app.js", 403, "forbidden\n", none},
      {"/files/plugin/atlas-kit/~t//ui/app.js", 404, "404 page not found\n", none},
      // The main token does not make another plugin's token good for this plugin's path.
      {"/files/plugin/atlas-kit/~t/" + ot + "/ui/app.js", 403, "forbidden\n", {{"X-Velmora-Token", srv->Token}}},
      // A token stays with its plugin after it is switched off, its files do not.
      {"/files/plugin/sleepy/~t/" + st + "/ui/index.HTML", 403, "plugin disabled\n", none},
      {base + "ui/none.js", 404, "404 page not found\n", none},
      {"/api/plugins/atlas-kit/~t/" + ft + "/", 403, "forbidden\n", none},
      // Paths that step around are no file, not a redirect to another one.
      {base + "ui/../package.json", 404, "404 page not found\n", none},
      {base + "ui/%2e%2e/package.json", 404, "404 page not found\n", none},
      {base + "ui/..%2fpackage.json", 404, "404 page not found\n", none},
      {base + "./package.json", 404, "404 page not found\n", none},
      {base + "ui//app.js", 404, "404 page not found\n", none},
      {base + "../../other/ui/index.HTML", 404, "404 page not found\n", none},
      {base + "../../../../api/plugins", 404, "404 page not found\n", none},
      {"/files/plugin/atlas-kit/ui/../package.json?t=" + srv->Token, 404, "404 page not found\n", none},
  };
  for (const auto& c : refused) {
    Answer a = call("GET", c.target, "", c.headers);
    EXPECT_EQ(a.status, c.status) << c.target << " " << a.raw;
    EXPECT_EQ(a.raw, c.body) << c.target;
    // A redirect would send the browser on to the tidied path, so there must be no Location
    // header.
    EXPECT_EQ(a.headers.Get("Location"), "") << c.target;
  }
}

TEST_F(PluginsAPI, HostAPIRoutes) {
  Answer a = call("GET", "/api/host/skills");
  ASSERT_EQ(a.status, 200) << a.raw;
  // Just the built-in skill that SetUp put in place.
  ASSERT_EQ(a.body["items"].size(), 1u);
  EXPECT_EQ(a.body["items"][0]["id"], "velmora-skill");
  EXPECT_EQ(call("GET", "/api/host/skills/velmora-skill").body["skill"]["id"], "velmora-skill");
  // The id is decoded and trimmed before the lookup, so the message ends in nope without the
  // spaces.
  a = call("GET", "/api/host/skills/%20nope%20");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body["error"], "未找到已启用的 Skill：nope");
  // The recording host does not override the picker, and the default it inherits reports that
  // there is none.
  a = call("POST", "/api/host/pick-directory");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body["error"], "当前运行环境不支持系统目录选择器");
  // A host with a picker answers through the same interface as its other services.
  struct Picker : platform::NopHost {
    base::Result<std::string> PickDirectory() override { return std::string("/home/ann/Pictures"); }
  };
  srv->setHost(std::make_shared<Picker>());
  a = call("POST", "/api/host/pick-directory");
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["path"], "/home/ann/Pictures");
  srv->setHost(std::make_shared<platform::NopHost>());

  // Installed but not switched on: the folder is still found as image root for an owner of that
  // name.
  plugin("owner-p", {}, false);
  struct Case {
    std::string body;
    int status;
    std::string error, owner, root;
  };
  std::string ownerDir = (tmp / "plugins" / "owner-p").string();
  // The body is either the gallery itself with the owner among its fields, or an object with
  // gallery and owner side by side. The owner is trimmed, so " someone " becomes someone. That
  // name belongs to no installed plugin, so its root stays empty, while owner-p gets its own
  // folder even when imageRoot names another.
  std::vector<Case> cases = {
      {"", 400, "画廊注册参数无效", "", ""},
      {"[1]", 400, "画廊注册参数无效", "", ""},
      {"{", 400, "", "", ""},
      {R"({"gallery": {"name": "x"}})", 400, "缺少 gallery.id", "", ""},
      {R"({"id": "hair", "name": "发型", "items": [], "owner": " someone "})", 200, "", "someone", ""},
      {R"({"owner": "owner-p", "gallery": {"id": "poses"}})", 200, "", "owner-p", ownerDir},
      {R"({"owner": "owner-p", "imageRoot": "/etc", "gallery": {"id": "poses2"}})", 200, "", "owner-p", ownerDir},
  };
  for (const auto& c : cases) {
    // Cleared per row, so the count of one below means that this very request registered
    // something.
    registered.clear();
    a = call("POST", "/api/host/galleries/register", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.raw;
    if (!c.error.empty()) {
      EXPECT_EQ(a.body["error"], c.error) << c.body;
    }
    if (c.status == 200) {
      ASSERT_EQ(registered.size(), 1u) << c.body;
      EXPECT_EQ(registered[0].owner, c.owner) << c.body;
      EXPECT_EQ(registered[0].root, c.root) << c.body;
    }
  }
  registered = {{Json{{"id", "hair"}}, "someone", ""}};
  // The answer is ok even when the owner does not match, so the list has to show that nothing was
  // removed. The plugin call for the same task answers 404 instead.
  EXPECT_EQ(call("DELETE", "/api/host/galleries/hair?owner=other").body, (Json{{"ok", true}}));
  EXPECT_EQ(registered.size(), 1u);
  EXPECT_EQ(call("DELETE", "/api/host/galleries/hair?owner=someone").status, 200);
  EXPECT_TRUE(registered.empty());

  a = call("GET", "/api/plugins/dsh/status");
  EXPECT_EQ(a.body, Json::parse(R"({"running":false,"plugins":[],"exactRoutes":[],"prefixRoutes":[]})"));

  // DSH client entries run with the workbench's token: served only for a plugin switched on
  // whose code the user confirmed; anything else is the same 404.
  tmp.Write("plugins/dc/package.json", R"({"name":"dc","exports":{"./client":"c.js"},"dsh":{}})");
  tmp.Write("plugins/dc/c.js", "export default 1");
  // Sends a new request on each call, since the same address is asked again after each change of
  // switch, confirmation or code.
  auto script = [&] { return call("GET", "/files/dsh-client/dc?t=" + srv->Token, "", {{"Accept", "*/*"}}); };
  EXPECT_EQ(script().status, 403);  // installed, never switched on
  setFlag("community:dc", true);    // on in the settings, but never confirmed
  EXPECT_EQ(script().status, 403);
  ASSERT_EQ(call("PATCH", "/api/plugins/community:dc", R"({"enabled": true, "confirmed": true})").status, 200);
  a = script();
  ASSERT_EQ(a.status, 200) << a.raw;
  tmp.Write("plugins/dc/c.js", "export default 2");  // other code than was confirmed
  // The switch is still on; the changed file alone turns the script off until it is confirmed
  // again.
  EXPECT_EQ(script().status, 403);
  ASSERT_EQ(call("PATCH", "/api/plugins/community:dc", R"({"enabled": true, "confirmed": true})").status, 200);
  EXPECT_EQ(call("PATCH", "/api/plugins/community:dc", R"({"enabled": false})").status, 200);
  EXPECT_EQ(script().status, 403);  // switched off
  // The code did not change while the plugin was off, so the earlier confirmation still counts and
  // none is sent.
  ASSERT_EQ(call("PATCH", "/api/plugins/community:dc", R"({"enabled": true})").status, 200);
  a = script();
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/javascript; charset=utf-8");
  // Keeps the browser from reusing a stored copy, so each load goes through the checks again.
  EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");
  // A plugin without a client entry, an id that is not installed and an id of the wrong form give
  // 404, while dc, which has an entry but was off or unconfirmed, gave 403.
  for (const char* id : {"owner-p", "nope", "Bad_Id"}) {
    a = call("GET", std::string("/files/dsh-client/") + id + "?t=" + srv->Token, "", {{"Accept", "*/*"}});
    EXPECT_EQ(a.status, 404) << id;
  }
}

TEST_F(PluginsAPI, ProvidersOfEnabledPluginsReachTheModelList) {
  tmp.Write("plugins/sd/package.json",
            Json{{"name", "sd"}, {"velmora", {{"permissions", {"provider"}}, {"providers", {{{"id", "sd"}, {"name", "SD"}, {"endpoint", "http://127.0.0.1:7860"}}}}}}}
                .dump());
  // Installed but not switched on, the plugin adds no provider, and the result is an empty array,
  // not null.
  EXPECT_EQ(communityProviders(*srv), Json::array());
  setFlag("community:sd", true);
  Json p = communityProviders(*srv);
  ASSERT_EQ(p.size(), 1u);
  // The id is built from a prefix, the plugin's id and the provider's id, both sd here, which
  // keeps providers of different plugins apart in one list.
  EXPECT_EQ(p[0]["id"], "plugin_sd_sd");
}

}  // namespace
}  // namespace velmora::server
