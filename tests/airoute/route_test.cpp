// The route resolver: model references, scene bindings, defaults and the six refusals; the
// text-provider lookup; one harness turn through callHarnessText.
#include <gtest/gtest.h>

#include "airoute/route.h"
#include "support/fake_tools.h"
#include "support/tempdir.h"

namespace velmora::airoute {
namespace {

using base::Json;

settings::Model model(std::string id, std::string kind = "", bool vision = false) {
  settings::Model m;
  m.id = std::move(id);
  m.kind = std::move(kind);
  m.canVision = vision;
  return m;
}

settings::Provider provider(std::string id, bool enabled, std::vector<settings::Model> models,
                            std::string purpose = "all") {
  settings::Provider p;
  p.id = std::move(id);
  p.name = p.id;
  p.kind = "openai";
  p.purpose = std::move(purpose);
  p.baseUrl = "http://127.0.0.1:9/v1";
  p.enabled = enabled;
  p.models = std::move(models);
  return p;
}

class Resolver : public ::testing::Test {
 protected:
  void SetUp() override {
    tool = testing::WriteFakeTool(dir.path(), "fake-agent", "cat >/dev/null\necho \"answer from tool\"\n").string();
    settings::HarnessConfig on;
    on.id = "mytool";
    on.name = "我的工具";
    on.command = tool;
    on.model = "cfg-model";
    settings::HarnessConfig off = on;
    off.id = "offtool";
    off.name = "停用工具";
    off.enabled = false;
    settings::HarnessConfig missing;
    missing.id = "ghost";
    missing.name = "幽灵";
    missing.command = (dir.path() / "no-such-binary").string();
    s.harnesses = {on, off, missing};
    s.providers = std::vector<settings::Provider>{
        provider("img", true, {model("dall", "image")}, "image"),
        provider("off", false, {model("t1", "text")}),
        provider("p1", true, {model("pic", "image"), model("chat-1", "text"), model("gpt-4o-mini", "text")}),
        provider("empty", true, {}),
    };
    s.sceneModels = {{"chat", "  p1:chat-1 "}, {"canvas", "harness:mytool:fast"}};
    s.defaultTextModel = "site:gpt-5";
    s.defaultVisionModel = "p1:gpt-4o-mini";
  }
  testing::TempDir dir;
  std::string tool;
  settings::Settings s;
};

TEST_F(Resolver, ReferenceGrammar) {
  struct Case {
    std::string ref;
    ModelRef::Kind kind;
    std::string id, model;
  } cases[] = {
      {"", ModelRef::Kind::kEmpty, "", ""},
      {"  ", ModelRef::Kind::kEmpty, "", ""},
      {"site:", ModelRef::Kind::kAuto, "", ""},
      {"site:auto", ModelRef::Kind::kAuto, "", ""},
      {" SITE:AUTO ", ModelRef::Kind::kAuto, "", ""},
      {"site:gpt-image-2.6", ModelRef::Kind::kSite, "", "gpt-image-2.6"},
      {"prov1:my-model:v2", ModelRef::Kind::kProvider, "prov1", "my-model:v2"},
      {"prov1:", ModelRef::Kind::kProvider, "prov1", ""},
      {"harness:Claude: opus ", ModelRef::Kind::kHarness, "claude", "opus"},
      {"harness:codex", ModelRef::Kind::kHarness, "codex", ""},
      {"harness:", ModelRef::Kind::kInvalid, "", ""},
      {"no-colon", ModelRef::Kind::kInvalid, "", ""},
      {":model", ModelRef::Kind::kInvalid, "", ""},
  };
  for (const auto& c : cases) {
    ModelRef r = ParseModelRef(c.ref);
    EXPECT_EQ(r.kind, c.kind) << c.ref;
    EXPECT_EQ(r.id, c.id) << c.ref;
    EXPECT_EQ(r.model, c.model) << c.ref;
  }
}

TEST_F(Resolver, ScenesDefaultsAndKinds) {
  struct Case {
    std::string capability, scene, ref;
    std::string kind, provider, model, harness, harnessModel;
  } cases[] = {
      // Scene binding (trimmed), not for vision.
      {"text", "chat", "", "provider", "p1", "chat-1", "", ""},
      {"text", "canvas", "", "harness", "", "fast", "mytool", "fast"},
      // No binding: the default text model; vision takes the default vision model.
      {"text", "studioPlan", "", "site", "", "gpt-5", "", ""},
      {"vision", "chat", "", "provider", "p1", "gpt-4o-mini", "", ""},
      // An explicit reference wins over the scene.
      {"text", "chat", "site:auto", "auto", "", "", "", ""},
      {"text", "chat", "site:", "auto", "", "", "", ""},
      // Provider without a model part: its first text model.
      {"text", "", "p1:", "provider", "p1", "chat-1", "", ""},
      // Provider with only image models: falls back to its first model.
      {"text", "", "img:", "provider", "img", "dall", "", ""},
      // Harness without a model: the configured model, and no harness model.
      {"text", "", "harness:MyTool", "harness", "", "cfg-model", "mytool", ""},
  };
  for (const auto& c : cases) {
    auto r = resolveAIRouteForScene(s, c.capability, c.scene, c.ref);
    ASSERT_TRUE(r) << c.ref << ": " << r.error().what();
    EXPECT_EQ(r->Kind, c.kind) << c.scene << " " << c.ref;
    EXPECT_EQ(r->Provider.id, c.provider) << c.ref;
    EXPECT_EQ(r->Model, c.model) << c.ref;
    EXPECT_EQ(r->Harness.id, c.harness) << c.ref;
    EXPECT_EQ(r->HarnessModel, c.harnessModel) << c.ref;
  }
  // Nothing bound and no defaults: automatic.
  settings::Settings bare;
  auto r = resolveAIRouteForScene(bare, "text", "chat", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Kind, "auto");
  Json info = routeInfo(*resolveAIRouteForScene(s, "text", "canvas", ""));
  EXPECT_EQ(base::Marshal(info), R"({"kind":"harness","model":"fast","harness":"mytool","harnessName":"我的工具"})");
}

TEST_F(Resolver, TheSixRefusals) {
  struct Case {
    std::string ref;
    std::string want;
  } cases[] = {
      {"harness:nobody", "未找到所选本地 Harness：nobody，请在「设置 → 本地 Harness」中检查配置"},
      {"harness:offtool", "停用工具 已停用，请在「设置 → 本地 Harness」中开启"},
      {"harness:ghost", "本机未检测到 幽灵，请先安装或在「设置 → 本地 Harness」中指定可执行路径"},
      {"justtext", "模型标识格式无效：justtext"},
      {":m", "模型标识格式无效：:m"},
      {"empty:", "所选自定义接口尚未配置可用模型"},
      {"off:t1", "所选自定义接口不可用或已停用，请在「设置」中重新选择"},
      {"unknown:m", "所选自定义接口不可用或已停用，请在「设置」中重新选择"},
  };
  for (const auto& c : cases) {
    auto r = resolveAIRouteForScene(s, "text", "", c.ref);
    ASSERT_FALSE(r) << c.ref;
    EXPECT_EQ(r.error().what(), c.want);
    // The request wrapper answers this kind with 400.
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kInvalidArgument) << c.ref;
  }
  // A provider reference with a model part works even when the provider lists none.
  auto ok = resolveAIRouteForScene(s, "text", "", "empty:some-model");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Model, "some-model");
}

TEST_F(Resolver, TextProviderLookup) {
  auto t = findTextProviderFor(s, "text");
  ASSERT_TRUE(t);
  // The image-only provider and the disabled one are passed over.
  EXPECT_EQ(t->provider.id, "p1");
  EXPECT_EQ(t->model, "chat-1");
  auto v = findTextProviderFor(s, "vision");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->model, "gpt-4o-mini");  // named like a vision model

  // A model marked canVision in a later provider beats the first provider's plain text model.
  s.providers = std::vector<settings::Provider>{provider("a", true, {model("plain", "text")}),
                                                provider("b", true, {model("eyes", "text", true)})};
  v = findTextProviderFor(s, "vision");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->provider.id, "b");
  EXPECT_EQ(v->model, "eyes");
  // No vision-capable model anywhere: the first text model.
  s.providers = std::vector<settings::Provider>{provider("a", true, {model("plain", "text")})};
  v = findTextProviderFor(s, "vision");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->model, "plain");
  s.providers = std::vector<settings::Provider>{provider("i", true, {model("x", "image")}, "image")};
  EXPECT_FALSE(findTextProviderFor(s, "text"));
  s.providers.reset();
  EXPECT_FALSE(findTextProviderFor(s, "text"));
}

TEST_F(Resolver, CallHarnessTextRunsOneTurn) {
  auto route = resolveAIRouteForScene(s, "text", "", "harness:mytool");
  ASSERT_TRUE(route) << route.error().what();
  providers::ChatMessage part;
  part.role = "user";
  part.content = Json::array({providers::TextPart("你好"), providers::ImageURLPart("data:x")});
  part.name = "dropped";
  auto res = callHarnessText(base::Context::Background(), {providers::ChatMessage::Text("system", "规则"), part},
                             true, *route, "  sess-1 ");
  ASSERT_TRUE(res) << res.error().what();
  EXPECT_EQ(res->Text, "answer from tool");
  EXPECT_EQ(res->HarnessID, "mytool");
  EXPECT_FALSE(res->WarmSession);
}

}  // namespace
}  // namespace velmora::airoute
