// GET and PATCH /api/settings through the real middleware and route table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "secrets/secrets.h"
#include "server/server.h"
#include "settings/settings.h"
#include "test_env.h"

namespace velmora::server {
namespace {

namespace fs = std::filesystem;
using testing::MakeRequest;

// Sends GET and PATCH /api/settings straight to a Server's handler, with no socket, and compares
// the answer with the traces a change leaves: the settings in memory, the bytes of the file, calls
// recorded by a fake host, events and telemetry. The settings module and the test home outlive a
// single test, so the fixture removes the file and its backup, resets the module and builds a new
// Server before each one. Within a test the requests build on each other, and events must be
// drained before the step whose events are counted.
class RecordingHost : public platform::NopHost {
 public:
  // The value is recorded before the failure check, so a refused call is in the list too. An empty
  // list therefore proves the host was never asked, not that it said no.
  base::Status SetAutoStart(bool on) override {
    autostart.push_back(on);
    if (failAutostart) return base::Fail("开机自启设置失败：测试");
    return {};
  }
  // Keeps empty keys as well: the tests expect one when quick shot is switched off.
  base::Status SetHotkey(const std::string& k) override {
    hotkeys.push_back(k);
    return {};
  }
  std::vector<bool> autostart;
  std::vector<std::string> hotkeys;
  bool failAutostart = false;
};

// Reads in binary so that comparisons are byte for byte. A missing file gives an empty string, so
// tests patch once before they take a "before" copy.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class SettingsAPI : public ::testing::Test {
 protected:
  // The files go first and the module is reset after that, so settings loaded later cannot come
  // from the previous test. The host and the telemetry hooks are in place before the handler is
  // taken and any request runs.
  void SetUp() override {
    std::error_code ec;
    fs::remove(file(), ec);
    fs::remove(file().string() + ".bak", ec);
    settings::ResetForTest();
    srv = std::make_unique<Server>("vtest");
    host = std::make_shared<RecordingHost>();
    srv->setHost(host);
    tel = std::make_shared<testing::FakeTelemetry>();
    tel->Install(srv->hooks);
    // Subscribed before the first request, so events of a test's own preparing patches are queued
    // too. Tests throw those away with settingsEvents().
    sub = srv->events().subscribe();
    handler = srv->Handler();
  }
  static fs::path file() { return fs::path(testing::TestHome()) / "settings.json"; }

  // Carries the server's own token so that the request gets past the middleware. An answer that is
  // not JSON comes back as a null Json beside its status code.
  std::pair<int, Json> patch(const std::string& body) {
    http::RecordingWriter w;
    auto r = MakeRequest("PATCH", "/api/settings", {{"X-Velmora-Token", srv->Token}}, body);
    handler(w, r);
    auto j = base::ParseJSON(w.Body());
    return {w.Code(), j ? *j : Json()};
  }
  std::pair<int, Json> get() {
    http::RecordingWriter w;
    auto r = MakeRequest("GET", "/api/settings", {{"X-Velmora-Token", srv->Token}});
    handler(w, r);
    auto j = base::ParseJSON(w.Body());
    return {w.Code(), j ? *j : Json()};
  }
  // Counts by emptying the queue: it stops at the first Next that yields nothing, with no waiting,
  // and drops events of other types. Calling it and ignoring the result sets the count back to
  // zero. An event must already be queued when the handler returns to be counted.
  int settingsEvents() {
    int n = 0;
    while (auto ev = sub->Next(base::Context::Background(), std::chrono::milliseconds(0))) {
      if (ev->find("\"type\":\"settings\"") != std::string::npos) ++n;
    }
    return n;
  }
  // Reads the module's settings in memory, not the file; tests that care about the disk use
  // readFile(file()).
  Json stored() { return settings::ToJson(settings::Get()); }

  // Members are destroyed in reverse order, so the handler and the subscriber go before the server
  // they came from.
  std::unique_ptr<Server> srv;
  // Shared with the server, so a test can flip failAutostart or read the recorded calls after the
  // host has been handed over.
  std::shared_ptr<RecordingHost> host;
  std::shared_ptr<testing::FakeTelemetry> tel;
  std::shared_ptr<Hub::Subscriber> sub;
  http::HandlerFunc handler;
};

TEST_F(SettingsAPI, GetAnswersTheWholeObject) {
  const std::string clip = settings::EnsureClipToken();  // start-up makes it
  auto [code, body] = get();
  ASSERT_EQ(code, 200);
  for (const char* k : {"settings", "providers", "dataDir", "clipToken", "clipEndpoint", "clipExtensionDir",
                        "clipExtensionExists"}) {
    EXPECT_TRUE(body.contains(k)) << k;
  }
  // With no provider configured the answer must hold an empty array, not null.
  EXPECT_EQ(body["providers"], Json::array());
  EXPECT_EQ(body["dataDir"], testing::TestHome());
  // rfind with position 0 only looks at the start, so this is a prefix test.
  EXPECT_EQ(body["clipToken"].get<std::string>().rfind("vmc_", 0), 0u);
  EXPECT_EQ(body["clipToken"], clip);
  EXPECT_EQ(body["settings"]["clipToken"], body["clipToken"]);
  EXPECT_EQ(body["clipEndpoint"], "");  // not listening in this test
}

TEST_F(SettingsAPI, ReadFollowsEveryChangeOfTheSettings) {
  // The read answer keeps its text for the settings it was made from; changes made by any code
  // (here directly through the settings module, twice in a row) must show at once, and so must
  // settings loaded again from the file.
  get();
  // Each theme differs from the one before, so an answer kept from the previous round would show
  // the wrong name.
  for (const char* theme : {"dark", "light", "sepia"}) {
    ASSERT_TRUE(settings::Update([theme](settings::Settings& c) -> base::Status {
      c.theme = theme;
      return {};
    }));
    EXPECT_EQ(get().second["settings"]["theme"], theme);
  }
  // The last update left "sepia" in memory, so a "dark" answer below can only have come from the
  // file.
  settings::Settings edited = settings::Get();
  edited.theme = "dark";
  {
    // The block closes the stream, which puts the text on disk before the reset makes the module
    // load it again.
    std::ofstream out(file(), std::ios::binary | std::ios::trunc);
    out << settings::EncodeFile(edited);
  }
  settings::ResetForTest();
  EXPECT_EQ(get().second["settings"]["theme"], "dark");
}

TEST_F(SettingsAPI, ProviderViewsTellWhetherAKeyIsStored) {
  ASSERT_TRUE(settings::Update([](settings::Settings& c) -> base::Status {
    settings::Provider a, b;
    a.id = "p1";
    a.name = "A";
    b.id = "p2";
    b.name = "B";
    c.providers = std::vector<settings::Provider>{a, b};
    return {};
  }));
  // The secret's name is "provider:" plus the provider id. Only p1 gets one, so p1 must show
  // hasKey true and p2 false. SetUp does not clear secrets, hence the delete at the end.
  ASSERT_TRUE(secrets::Set("provider:p1", "sk-secret-value"));
  auto [code, body] = get();
  ASSERT_EQ(code, 200);
  ASSERT_EQ(body["providers"].size(), 2u);
  EXPECT_EQ(body["providers"][0]["id"], "p1");
  EXPECT_EQ(body["providers"][0]["hasKey"], true);
  EXPECT_EQ(body["providers"][1]["hasKey"], false);
  // Searches the whole serialised answer, so the key would be found in whichever field it turned
  // up.
  std::string all = base::Marshal(body);
  EXPECT_EQ(all.find("sk-secret-value"), std::string::npos);
  (void)secrets::Delete("provider:p1");
}

TEST_F(SettingsAPI, EmptyPatchRewritesAndSendsOneEvent) {
  // SetUp removed the file and its backup. This patch writes a file for the next one to back up,
  // and the drain after it leaves only the second patch's event to count.
  patch("{}");
  settingsEvents();
  auto [code, body] = patch("{}");
  EXPECT_EQ(code, 200);
  EXPECT_TRUE(body.contains("settings"));
  EXPECT_TRUE(fs::exists(file().string() + ".bak"));
  EXPECT_EQ(settingsEvents(), 1);
  auto [code2, body2] = patch("");  // an empty body is accepted too
  EXPECT_EQ(code2, 200);
}

// Steps run in order on one server, and several depend on what the step before left. "bitbucket"
// is ignored, so "github" stays. Sending autoCheckUpdate true keeps "notify", but after false has
// set "off" the same body gives "auto". A sceneModels patch replaces the whole map: keys and
// values are trimmed, and the unknown "other", the empty "canvas" and the wrongly cased "Chat" are
// dropped, leaving only chat.
TEST_F(SettingsAPI, KeyRules) {
  struct Step {
    const char* body;
    std::function<void(const Json&)> check;
  } steps[] = {
      {R"({"costLimitCents": 0})", [](const Json& s) { EXPECT_EQ(s["costLimitCents"], 0); }},
      {R"({"costLimitCents": -5})", [](const Json& s) { EXPECT_EQ(s["costLimitCents"], 0); }},
      {R"({"preferredMarketMirror": " GITHUB "})", [](const Json& s) { EXPECT_EQ(s["preferredMarketMirror"], "github"); }},
      {R"({"preferredMarketMirror": "bitbucket"})", [](const Json& s) { EXPECT_EQ(s["preferredMarketMirror"], "github"); }},
      {R"({"autoUpdateMode": "weird"})",
       [](const Json& s) {
         // An unknown mode is not refused; it becomes "auto", and autoCheckUpdate follows the
         // mode.
         EXPECT_EQ(s["autoUpdateMode"], "auto");
         EXPECT_EQ(s["autoCheckUpdate"], true);
       }},
      {R"({"autoUpdateMode": "off", "autoCheckUpdate": true})",
       [](const Json& s) {
         // When both keys are sent the mode wins: "off" forces autoCheckUpdate to false although
         // the body says true.
         EXPECT_EQ(s["autoUpdateMode"], "off");
         EXPECT_EQ(s["autoCheckUpdate"], false);
       }},
      {R"({"autoUpdateMode": "notify"})", [](const Json& s) { EXPECT_EQ(s["autoUpdateMode"], "notify"); }},
      {R"({"autoCheckUpdate": true})", [](const Json& s) { EXPECT_EQ(s["autoUpdateMode"], "notify"); }},
      {R"({"autoCheckUpdate": false})", [](const Json& s) { EXPECT_EQ(s["autoUpdateMode"], "off"); }},
      {R"({"autoCheckUpdate": true})", [](const Json& s) { EXPECT_EQ(s["autoUpdateMode"], "auto"); }},
      {R"({"telemetryDisabled": true, "telemetryEnabled": true})",
       [](const Json& s) { EXPECT_EQ(s["telemetryDisabled"], false); }},
      {R"({"siteBase": "  https://x.example///  "})", [](const Json& s) { EXPECT_EQ(s["siteBase"], "https://x.example"); }},
      {R"({"sceneModels": {"chat": "site:a", "canvas": "p:m"}})", [](const Json&) {}},
      {R"({"sceneModels": {" chat ": "  site:gpt  ", "other": "x", "canvas": "", "Chat": "no"}})",
       [](const Json& s) { EXPECT_EQ(s["sceneModels"], (Json{{"chat", "site:gpt"}})); }},
      {R"({"defaultTextModel": "  t  ", "theme": " dark ", "lastRecipeId": null})",
       [](const Json& s) {
         // The model name is trimmed while the theme is kept with its spaces. The null
         // lastRecipeId in the same body is accepted.
         EXPECT_EQ(s["defaultTextModel"], "t");
         EXPECT_EQ(s["theme"], " dark ");
       }},
  };
  for (auto& st : steps) {
    auto [code, body] = patch(st.body);
    ASSERT_EQ(code, 200) << st.body << " " << body.dump();
    // The same check runs on the stored settings and on the answer, so the two cannot drift apart.
    st.check(stored());
    st.check(body["settings"]);
  }
}

TEST_F(SettingsAPI, PrivacyConsent) {
  patch(R"({"acceptPrivacyConsent": false})");
  // value() with a default reads a missing key as empty, so the check holds whether the field is
  // left out or blank.
  EXPECT_EQ(stored().value("privacyConsentVersion", ""), "");
  patch(R"({"acceptPrivacyConsent": true})");
  Json s = stored();
  EXPECT_EQ(s["privacyConsentVersion"], "2026-11");
  std::string at = s["privacyConsentAt"];
  // A UTC time in whole seconds, YYYY-MM-DDTHH:MM:SSZ, has 10 + 1 + 8 + 1 = 20 characters;
  // fractions or a numeric offset would change the length.
  EXPECT_EQ(at.size(), 20u);
  EXPECT_EQ(at.back(), 'Z');
}

TEST_F(SettingsAPI, HotkeyRegistration) {
  patch(R"({"quickShotHotkey": "Alt+Space"})");  // same as stored: nothing
  EXPECT_TRUE(host->hotkeys.empty());
  patch(R"({"quickShotEnabled": false})");
  // Disabling reaches the host as a call with an empty key.
  EXPECT_EQ(host->hotkeys, (std::vector<std::string>{""}));
  patch(R"({"quickShotHotkey": "Ctrl+Q"})");  // stored, registers nothing while disabled
  // The changed key still causes a host call, but with an empty key because quick shot is off.
  // "Ctrl+Q" only arrives once it is enabled, taken from the stored settings.
  EXPECT_EQ(host->hotkeys, (std::vector<std::string>{"", ""}));
  patch(R"({"quickShotEnabled": true})");
  EXPECT_EQ(host->hotkeys.back(), "Ctrl+Q");
}

TEST_F(SettingsAPI, RejectedChangeLeavesFileAndSystemAlone) {
  patch(R"({"theme": "light"})");
  std::string before = readFile(file());
  settingsEvents();
  fs::path newWorks = fs::path(testing::TestHome()) / "works-never-created";
  // Three acceptable changes travel with one bad price: 4 is not among 1, 2, 3, 5, 10 and 20. The
  // patch is all or nothing, so none of the three may take effect.
  auto [code, body] = patch(R"({"theme": "dark", "launchAtLogin": true, "worksDir": ")" + newWorks.string() +
                            R"(", "autoShare": {"works": {"defaultPrice": 4}}})");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(body["error"], "作品默认积分须为 1 / 2 / 3 / 5 / 10 / 20 之一");
  EXPECT_EQ(body["code"], "");
  EXPECT_EQ(readFile(file()), before);
  EXPECT_EQ(stored()["theme"], "light");
  // The host was not even asked, so the price is checked before start at login is touched.
  EXPECT_TRUE(host->autostart.empty());
  EXPECT_FALSE(fs::exists(newWorks));
  EXPECT_EQ(settingsEvents(), 0);

  // Each price lies one step outside its range: 21 for 1 to 20, then 0 and 501 for 1 to 500.
  for (auto [json, msg] : std::vector<std::pair<std::string, std::string>>{
           {R"({"autoShare": {"inspirations": {"defaultPrice": 21}}})", "灵感库默认积分须在 1~20 之间"},
           {R"({"autoShare": {"styles": {"defaultPrice": 0}}})", "我的画风默认积分须在 1~500 之间"},
           {R"({"autoShare": {"layouts": {"defaultPrice": 501}}})", "我的图型默认积分须在 1~500 之间"}}) {
    auto [c, b] = patch(json);
    EXPECT_EQ(c, 400);
    EXPECT_EQ(b["error"], msg);
  }
  // A wrong type is a request-format error and changes nothing either.
  auto [c2, b2] = patch(R"({"theme": "x", "costLimitCents": "many"})");
  EXPECT_EQ(c2, 400);
  // Only the prefix is compared; the rest describes the particular format error.
  EXPECT_EQ(b2["error"].get<std::string>().rfind("请求格式错误：", 0), 0u);
  EXPECT_EQ(readFile(file()), before);
}

TEST_F(SettingsAPI, NumbersThatDoNotFitAndDeepBodiesAreRefused) {
  patch(R"({"costLimitCents": 300})");
  std::string before = readFile(file());
  settingsEvents();
  std::string deep;
  // Builds 60000 nested objects with a matching brace for each. The text is well-formed JSON, so
  // the refusal must come from its depth and not from its syntax.
  for (int i = 0; i < 60000; ++i) deep += R"({"autoShare":)";
  deep += "1" + std::string(60000, '}');
  struct Bad {
    const char* body;
    const char* error;
    const char* detail;
  } bad[] = {
      {R"({"costLimitCents": 1e300})", "字段 costLimitCents 应为整数，收到的是超出范围的数字",
       R"("costLimitCents" should be a whole number, got a number out of range)"},
      {R"({"costLimitCents": -1e300})", "字段 costLimitCents 应为整数，收到的是超出范围的数字",
       R"("costLimitCents" should be a whole number, got a number out of range)"},
      {R"({"costLimitCents": 9223372036854775808})", "字段 costLimitCents 应为整数，收到的是超出范围的数字",
       R"("costLimitCents" should be a whole number, got a number out of range)"},
      {R"({"costLimitCents": 18446744073709551615})", "字段 costLimitCents 应为整数，收到的是超出范围的数字",
       R"("costLimitCents" should be a whole number, got a number out of range)"},
      {R"({"costLimitCents": 12.5})", "字段 costLimitCents 应为整数，收到的是数字",
       R"("costLimitCents" should be a whole number, got a number)"},
      {R"({"autoShare": {"works": {"defaultPrice": 1e300}}})", "字段 autoShare.works.defaultPrice 应为整数，收到的是超出范围的数字",
       R"("autoShare.works.defaultPrice" should be a whole number, got a number out of range)"},
      {R"({"autoShare": {"styles": {"defaultPrice": 9223372036854775808}}})",
       "字段 autoShare.styles.defaultPrice 应为整数，收到的是超出范围的数字",
       R"("autoShare.styles.defaultPrice" should be a whole number, got a number out of range)"},
  };
  // 9223372036854775808 is INT64_MAX + 1, and 18446744073709551615 fits only an unsigned 64-bit
  // number; both count as out of range, like 1e300. 12.5 is in range but not whole, so its message
  // says just "a number". Nested fields are named by their full dotted path.
  for (const auto& b : bad) {
    auto [code, body] = patch(b.body);
    EXPECT_EQ(code, 400) << b.body;
    EXPECT_EQ(body.value("error", ""), std::string("请求格式错误：") + b.error) << body.dump();
    EXPECT_EQ(body.value("detail", ""), b.detail) << body.dump();
  }
  auto [code, body] = patch(deep);
  EXPECT_EQ(code, 400);
  EXPECT_EQ(body["error"].get<std::string>().rfind("请求格式错误：", 0), 0u);
  EXPECT_NE(body["error"].get<std::string>().find("嵌套"), std::string::npos) << body.dump();
  EXPECT_NE(body.value("detail", "").find("depth"), std::string::npos) << body.dump();
  EXPECT_EQ(readFile(file()), before);
  EXPECT_EQ(stored()["costLimitCents"], 300);
  // Covers all eight refused bodies above, since the queue was last emptied before them.
  EXPECT_EQ(settingsEvents(), 0);
  // The largest number that fits, and a whole number written as a float, are taken.
  EXPECT_EQ(patch(R"({"costLimitCents": 9223372036854775807})").first, 200);
  // Must match to the last digit. A detour through double would round this value up to 2^63, which
  // no longer fits.
  EXPECT_EQ(stored()["costLimitCents"], INT64_MAX);
  EXPECT_EQ(patch(R"({"costLimitCents": 250.0, "autoShare": {"works": {"defaultPrice": 5.0}}})").first, 200);
  EXPECT_EQ(stored()["costLimitCents"], 250);
  EXPECT_EQ(stored()["autoShare"]["works"]["defaultPrice"], 5);
}

TEST_F(SettingsAPI, StartAtLoginFailureIsReportedAndAborts) {
  host->failAutostart = true;
  fs::path newWorks = fs::path(testing::TestHome()) / "works-for-failed-autostart";
  // The folder is valid, so the refusal comes from the host alone, and the abort has to undo the
  // folder as well as the setting.
  auto [code, body] = patch(R"({"launchAtLogin": true, "worksDir": ")" + newWorks.string() + R"("})");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(body["error"], "开机自启设置失败：测试");
  EXPECT_EQ(stored()["launchAtLogin"], false);
  EXPECT_FALSE(fs::exists(newWorks));  // the folder made for the check is gone again
  auto reps = tel->Reports();
  ASSERT_EQ(reps.size(), 1u);
  EXPECT_EQ(reps[0].Category, "autostart_fail");
  EXPECT_EQ(reps[0].Route, "PATCH /api/settings");
  host->failAutostart = false;
  patch(R"({"launchAtLogin": true})");
  // The refused call was recorded too, so the test looks at the last entry and not at the length
  // of the list.
  EXPECT_EQ(host->autostart.back(), true);
  EXPECT_EQ(stored()["launchAtLogin"], true);
}

TEST_F(SettingsAPI, WorksFolderChanges) {
  fs::path a = fs::path(testing::TestHome()) / "works-a";
  fs::path b = fs::path(testing::TestHome()) / "works-b";
  // The folder does not exist yet. The patch creates it, which the test needs later when it writes
  // run.json into it.
  auto [c0, _0] = patch(R"({"worksDir": ")" + a.string() + R"("})");
  ASSERT_EQ(c0, 200);
  EXPECT_EQ(stored()["worksDir"], a.string());
  // Blank is ignored.
  patch(R"({"worksDir": "   "})");
  EXPECT_EQ(stored()["worksDir"], a.string());
  // Leaving a folder with content lists it once; coming back removes it again.
  std::ofstream(a / "run.json") << "{}";
  patch(R"({"worksDir": ")" + b.string() + R"("})");
  // The same folder with a trailing slash: the stored path must come out without it, and the list
  // of former folders must still hold only the first one.
  patch(R"({"worksDir": ")" + b.string() + R"(/"})");
  EXPECT_EQ(stored()["worksDir"], b.string());
  // The braces make a one-element array, not a plain string.
  EXPECT_EQ(stored()["legacyWorksDirs"], (Json{a.string()}));
  patch(R"({"worksDir": ")" + a.string() + R"("})");
  EXPECT_TRUE(stored().value("legacyWorksDirs", Json::array()).empty());
  // A file in the way.
  fs::path f = fs::path(testing::TestHome()) / "a-file";
  std::ofstream(f) << "x";
  auto [code, body] = patch(R"({"worksDir": ")" + f.string() + R"("})");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(body["error"], "作品目录不可写：路径已存在且不是文件夹：" + f.string());
}

// 10 is on the list of allowed work prices and 500 is the upper end for styles, so both must pass.
TEST_F(SettingsAPI, AutoSharePricesAndSwitches) {
  auto [code, body] = patch(R"({"autoShare": {"works": {"enabled": true, "defaultPrice": 10}, "styles": {"defaultPrice": 500}}})");
  ASSERT_EQ(code, 200);
  Json as = stored()["autoShare"];
  EXPECT_EQ(as["works"]["enabled"], true);
  EXPECT_EQ(as["works"]["defaultPrice"], 10);
  EXPECT_EQ(as["styles"]["defaultPrice"], 500);
  EXPECT_EQ(as["enabled"], true);  // the or of the categories
  // Not part of the patch: keys that are left out keep their value.
  EXPECT_EQ(as["delaySeconds"], 30);
}

}  // namespace
}  // namespace velmora::server
