// The generation library on its own: the typed request as decoded from a body, the model choice,
// and a request turned into a run through an env of plain functions (no server).
// Records are written with aggregate initializers that name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "env.h"
#include "generate/generate.h"
#include "generate/models.h"
#include "generate/refs.h"
#include "generate/request.h"
#include "support/fake_provider.h"
#include "support/tempdir.h"

namespace velmora::generate {
namespace {

namespace fs = std::filesystem;
using base::Json;

// The four bodies below get different messages but share one kind and one code, so a caller can
// branch on invalid_request without reading the text.
TEST(DecodeRequest, RefusalsAreInvalidRequests) {
  // An empty items list beside an input that is not an object counts as nothing to generate, while
  // one entry of the wrong type refuses the whole list, even when the entry before it is good.
  struct Case {
    const char* body;
    const char* msg;
  } cases[] = {
      {R"([1])", "请求格式错误：需要 JSON 对象"},
      {R"({})", "请至少提供一个生成条目"},
      {R"({"items":[], "input": 3})", "请至少提供一个生成条目"},
      {R"({"items":[{"theme":"a"}, "b"]})", "请求格式错误：items 的条目必须是对象"},
  };
  for (const auto& c : cases) {
    auto r = DecodeRequest(*base::ParseJSON(c.body));
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.msg) << c.body;
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kInvalidArgument) << c.body;
    EXPECT_EQ(r.error().code(), "invalid_request") << c.body;
  }
  // As many items as the largest plan makes pass; one more is refused whole.
  Json items = Json::array();
  for (size_t i = 0; i < kMaxItems; i++) items.push_back(Json{{"theme", "猫"}});
  // The limit is inclusive: a list of exactly kMaxItems decodes, and the next push makes 201. The
  // expected refusal spells the number out, so a new kMaxItems needs a new message here as well.
  EXPECT_EQ(DecodeRequest(Json{{"items", items}})->items.size(), kMaxItems);
  items.push_back(Json{{"theme", "狗"}});
  auto over = DecodeRequest(Json{{"items", items}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "一次最多生成 200 张图片，请分批提交");
  EXPECT_EQ(over.error().code(), "invalid_request");
  // An input whose fields have the wrong type is refused with the input's own message.
  auto bad = DecodeRequest(Json{{"input", {{"theme", 5}}}});
  ASSERT_FALSE(bad);
  // rfind with start 0 can match only at position 0, which makes this a prefix test; the rest of
  // the message is left open.
  EXPECT_EQ(bad.error().message().rfind("请求格式错误：", 0), 0u) << bad.error().message();
}

// Loose values are repaired rather than refused: text is trimmed, a blank mode falls back to its
// default, counts are pulled into range and unusable refs are dropped.
TEST(DecodeRequest, DefaultsCountsAndReferences) {
  // Of the six refs three survive, in their order: a plain string, an object with localPath and an
  // object with path. The blank string, the object that has only url and the number 7 vanish
  // without an error.
  auto r = DecodeRequest(Json{{"input", {{"theme", "猫"}}}, {"count", 50}, {"modelRef", "  site:m  "},
                              {"mode", " "}, {"resolution", " 2k "}, {"mask", " /m.png "},
                              {"refs", Json::array({"/a.png", " ", Json{{"localPath", "/b.png"}},
                                                    Json{{"path", "/c.png"}}, Json{{"url", "x"}}, 7})},
                              {"recipe", "not an object"}, {"autoSharePrice", 30}});
  ASSERT_TRUE(r) << r.error().message();
  // One input with a count becomes that many items, and 50 is cut down to kMaxCount.
  EXPECT_EQ(r->items.size(), size_t(kMaxCount));
  EXPECT_EQ(r->items[0].in.Theme, "猫");
  EXPECT_EQ(r->modelRef, "site:m");
  EXPECT_EQ(r->mode, "single");
  EXPECT_EQ(r->resolution, "2k");
  EXPECT_EQ(r->quality, "standard");
  EXPECT_EQ(r->mask, "/m.png");
  EXPECT_EQ(r->refs, (std::vector<std::string>{"/a.png", "/b.png", "/c.png"}));
  EXPECT_FALSE(r->recipe);
  EXPECT_EQ(r->autoSharePrice, 30);
  // A count of 0 is raised to 1, and an empty input object still counts as an entry.
  EXPECT_EQ(DecodeRequest(Json{{"input", Json::object()}, {"count", 0}})->items.size(), 1u);

  // A quote needs only the number of references, so refs made of bare numbers still count by their
  // length, here 2, and 500 is capped at 100. An explicit refCount wins over that length, and a
  // body that is not an object falls back to a count of 1.
  QuoteRequest q = DecodeQuoteRequest(Json{{"count", 500}, {"refs", {1, 2}}});
  EXPECT_EQ(q.count, 100);
  EXPECT_EQ(q.refCount, 2);
  EXPECT_EQ(DecodeQuoteRequest(Json{{"refCount", 1}, {"refs", {1, 2}}}).refCount, 1);
  EXPECT_EQ(DecodeQuoteRequest(Json("x")).count, 1);
}

TEST(ChooseModel, Table) {
  settings::Settings cur;
  settings::Provider off{"off", "Off", "openai", "image", "", {{"m"}}, false};
  // The empty name makes the label fall back to the id, giving "on / 画图". The provider itself says
  // text, yet img is accepted and txt refused: the kind of the model decides.
  settings::Provider on{"on", "", "openai", "text", "", {{"img", "画图", "image"}, {"txt", "", "text"}}, true};
  cur.providers = std::vector<settings::Provider>{off, on};
  // Handed over as a plugin provider, not through the settings. It ends in the same false as off
  // and still resolves, and since its model list is empty, a name it never listed is taken.
  settings::Provider plug{"plug", "Plug", "openai", "image", "", {}, false};
  struct Case {
    std::string ref;
    std::string want;  // "ref|label|source" or "!code"
  } cases[] = {
      {" site: m1 ", "site:m1|m1|site"},
      {"SITE:", "!invalid_model"},
      {"harness:codex", "!invalid_model"},
      {"nocolon", "!invalid_model"},
      {"off:m", "!provider_unavailable"},
      {"on:img", "on:img|on / 画图|provider"},
      {"on:txt", "!invalid_model"},
      {"on:missing", "!invalid_model"},
      {"plug:anything", "plug:anything|Plug / anything|provider"},
  };
  for (const auto& c : cases) {
    auto got = chooseModel(c.ref, cur, {plug});
    // A leading ! marks a row that must fail, and substr(1) leaves the expected error code.
    if (c.want[0] == '!') {
      ASSERT_FALSE(got) << c.ref;
      EXPECT_EQ(got.error().code(), c.want.substr(1)) << c.ref;
      EXPECT_EQ(got.error().kind(), base::ErrorKind::kInvalidArgument) << c.ref;
    } else {
      ASSERT_TRUE(got) << c.ref << ": " << got.error().message();
      EXPECT_EQ(got->ref + "|" + got->label + "|" + got->source, c.want) << c.ref;
    }
  }
}

// An env over a private store that records what was queued; references may come from root only.
struct Fixture {
  // Declared first so that it is destroyed last, after env and db have both let go of the database
  // file inside it.
  testing::TempDir dir;
  std::shared_ptr<store::DB> db;
  std::vector<std::string> queued;
  Env env;

  Fixture() {
    testing::TestHome();
    db = std::shared_ptr<store::DB>(std::move(*store::DB::Open((dir / "db.sqlite").string())));
    env.db = db;
    // Nothing in these tests calls EnsurePack; the runs they make use directPrompt and name no
    // style.
    env.pack = [] { return resources::Current(); };
    env.defaultModel = [] { return std::string("plug:m"); };
    env.pluginProviders = [] {
      return std::vector<settings::Provider>{{"plug", "Plug", "openai", "image", "", {}, true}};
    };
    // The root is resolved because accepted references are recorded as resolved paths too. This
    // closure and the next capture this, so a Fixture must stay where it was built.
    env.refRoots = [this] { return std::vector<std::string>{base::Resolve(dir / "refs").string()}; };
    // Only the ids are noted and no job manager runs, so the images stay as Generate left them.
    env.enqueue = [this](const std::string& id) { queued.push_back(id); };
  }
};

TEST(GenerateDomain, DirectPromptsBecomeOneRunWithQueuedImages) {
  Fixture f;
  fs::path png = f.dir.Write("refs/a.png", testing::FakeProvider::PNG());
  auto req = DecodeRequest(Json{{"directPrompt", true},
                                {"items", {{{"prompt", " 一只猫 "}}, {{"prompt", "一只狗"}, {"ratio", "1:1"}}}},
                                {"refs", {png.string()}},
                                {"groupId", " g1 "}});
  ASSERT_TRUE(req);
  auto out = Generate(f.env, base::Context::Background(), *req);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->run);
  const store::Run& run = *out->run;
  // The title comes from the first prompt, trimmed; the request names no model, so
  // env.defaultModel supplies plug:m.
  EXPECT_EQ(run.Title, "一只猫");
  EXPECT_EQ(run.Model, "plug:m");
  EXPECT_EQ(run.ModelLabel, "Plug / m");
  EXPECT_EQ(run.GroupID, "g1");
  EXPECT_TRUE(fs::is_directory(run.Dir));
  ASSERT_EQ(out->images.size(), 2u);
  // Images are queued in the order in which they are returned.
  EXPECT_EQ(f.queued, (std::vector<std::string>{out->images[0].ID, out->images[1].ID}));
  auto stored = f.db->GetRun(run.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Images.size(), 2u);
  // Meta is JSON kept as text, so it is parsed before the look inside. The ratio belongs to the
  // second item alone, while the request's reference shows up in the image's meta as a resolved
  // path.
  auto meta = base::ParseJSON(out->images[1].Meta);
  EXPECT_EQ((*meta)["ratio"], "1:1");
  EXPECT_EQ((*meta)["refs"][0], base::Resolve(png).string());
  EXPECT_TRUE(out->ToJson().contains("run"));
}

// A provider model recorded as taking no reference pictures gets none, so the run records none;
// one that takes them (or one not described) keeps them.
TEST(GenerateDomain, RefsOnlyForModelsThatTakeThem) {
  struct Case {
    bool canRef, canEdit;
    // The number of references expected in the meta: either flag alone is enough to keep the one
    // that was sent.
    size_t refs;
  } cases[] = {{false, false, 0}, {true, false, 1}, {false, true, 1}};
  for (const auto& c : cases) {
    Fixture f;
    fs::path png = f.dir.Write("refs/a.png", testing::FakeProvider::PNG());
    settings::Model m{"m", "", "image"};
    m.canRefImage = c.canRef;
    m.canEdit = c.canEdit;
    // The model is listed here with its flags, unlike the fixture's empty list, which leaves the
    // model undescribed and its references kept.
    f.env.pluginProviders = [m] {
      return std::vector<settings::Provider>{{"plug", "Plug", "openai", "image", "", {m}, true}};
    };
    auto req = DecodeRequest(Json{{"directPrompt", true}, {"items", {{{"prompt", "一只猫"}}}}, {"refs", {png.string()}}});
    ASSERT_TRUE(req);
    auto out = Generate(f.env, base::Context::Background(), *req);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(out->run);
    auto meta = base::ParseJSON(out->run->Meta);
    EXPECT_EQ((*meta)["refs"].size(), c.refs) << c.canRef << c.canEdit;
    auto imageMeta = base::ParseJSON(out->images[0].Meta);
    EXPECT_EQ((*imageMeta)["refs"].size(), c.refs) << c.canRef << c.canEdit;
  }
}

TEST(GenerateDomain, RefusalsWriteNothing) {
  Fixture f;
  // A real picture in a folder that is not a reference root, so only its place can cause the
  // refusal. The next file is the reverse: inside the root and named .png, but its content is no
  // picture.
  testing::TempDir outside;
  fs::path png = outside.Write("a.png", testing::FakeProvider::PNG());
  fs::path text = f.dir.Write("refs/notes.png", "not a picture");
  struct Case {
    Json body;
    std::string code;
    base::ErrorKind kind;
  } cases[] = {
      {Json{{"directPrompt", true}, {"items", {{{"prompt", "x"}}}}, {"refs", {png.string()}}}, "ref_forbidden",
       base::ErrorKind::kPermission},
      {Json{{"directPrompt", true}, {"items", {{{"prompt", "x"}}}}, {"refs", {text.string()}}}, "invalid_ref",
       base::ErrorKind::kInvalidArgument},
      {Json{{"directPrompt", true}, {"items", {{{"prompt", "x"}}}}, {"mask", "data:image/png;base64,@@@@"}},
       "invalid_ref", base::ErrorKind::kInvalidArgument},
      {Json{{"directPrompt", true}, {"items", {{{"prompt", "  "}}}}}, "invalid_request",
       base::ErrorKind::kInvalidArgument},
      {Json{{"modelRef", "gone:m"}, {"items", {{{"prompt", "x"}}}}}, "provider_unavailable",
       base::ErrorKind::kInvalidArgument},
  };
  for (const auto& c : cases) {
    auto out = Generate(f.env, base::Context::Background(), *DecodeRequest(c.body));
    ASSERT_FALSE(out) << c.body.dump();
    EXPECT_EQ(out.error().code(), c.code) << c.body.dump();
    EXPECT_EQ(out.error().kind(), c.kind) << c.body.dump();
  }
  // Checked once after the loop, so a single refused request that queued or stored something would
  // show up here.
  EXPECT_TRUE(f.queued.empty());
  auto page = f.db->ListRuns(store::RunQuery{});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Total, 0);

  // The copy shares the fixture's closures and differs only in having no store, which gives a
  // kUnavailable error in place of a crash.
  Env noDB = f.env;
  noDB.db = nullptr;
  auto down = Generate(noDB, base::Context::Background(), *DecodeRequest(Json{{"items", {{{"prompt", "x"}}}}}));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code(), "db_unavailable");
  EXPECT_EQ(down.error().kind(), base::ErrorKind::kUnavailable);
}

}  // namespace
}  // namespace velmora::generate
