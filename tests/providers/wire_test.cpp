// The OpenAI-style wire format without a network: request bodies, answers, usage and sizes.
#include <gtest/gtest.h>

#include "base/json.h"
#include "providers/openai.h"
#include "providers/types.h"

namespace velmora::providers {
namespace {

// Dereferences the result without checking it, so it must be given valid JSON. Tests of bad input
// call the parsers under test directly.
Json parse(const std::string& s) { return *base::ParseJSON(s); }

TEST(ChatBody, PlainJSONModeAndTools) {
  ChatCall c;
  c.model = "m1";
  c.messages = {ChatMessage::Text("system", "sys"), ChatMessage::Text("user", "hi")};
  c.temperature = 0.7;
  // The body is parsed back before it is checked, so these tests do not depend on key order or
  // spacing.
  Json b = parse(BuildChatBody(c));
  EXPECT_EQ(b["model"], "m1");
  EXPECT_EQ(b["temperature"], 0.7);
  EXPECT_EQ(b["messages"][1]["content"], "hi");
  EXPECT_FALSE(b.contains("response_format"));
  EXPECT_FALSE(b.contains("tools"));
  EXPECT_FALSE(b.contains("prompt_cache_key"));
  // Optional message fields stay out when empty.
  EXPECT_FALSE(b["messages"][0].contains("name"));
  EXPECT_FALSE(b["messages"][0].contains("tool_calls"));

  c.json_mode = true;
  ToolDef t;
  t.function.name = "generate_images";
  // Setting tools is enough to bring "tool_choice": "auto" into the body, and each tool gets the
  // type "function" without the test setting it.
  c.tools = {t};
  c.prompt_cache_key = "velmora-chat:s1";
  b = parse(BuildChatBody(c));
  EXPECT_EQ(b["response_format"]["type"], "json_object");
  EXPECT_EQ(b["tool_choice"], "auto");
  EXPECT_EQ(b["tools"][0]["type"], "function");
  EXPECT_EQ(b["tools"][0]["function"]["name"], "generate_images");
  // Empty description and parameters are left out of a tool.
  EXPECT_FALSE(b["tools"][0]["function"].contains("description"));
  EXPECT_FALSE(b["tools"][0]["function"].contains("parameters"));
  EXPECT_EQ(b["prompt_cache_key"], "velmora-chat:s1");
}

TEST(ChatMessageJSON, RoundTripWithToolCallsAndParts) {
  ChatMessage m;
  m.role = "assistant";
  // A null content is the usual form for an assistant message that only calls tools, so it has to
  // survive the round trip.
  m.content = nullptr;
  m.tool_calls = {ToolCall{"call_1", "function", {"search", R"({"q":"猫"})"}}};
  ChatMessage tool;
  tool.role = "tool";
  tool.tool_call_id = "call_1";
  tool.content = "result";
  ChatMessage pic;
  pic.role = "user";
  pic.content = Json::array({TextPart("看图"), ImageURLPart("data:image/png;base64,AAAA")});
  Json j = ToJson(std::vector<ChatMessage>{m, tool, pic});
  // Going through text and not passing j straight on also covers escaping, such as the quotes
  // inside the arguments string.
  auto back = ChatMessagesFromJson(parse(base::Marshal(j)));
  ASSERT_TRUE(back) << back.error().what();
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[0].tool_calls[0].function.arguments, R"({"q":"猫"})");
  EXPECT_EQ((*back)[1].tool_call_id, "call_1");
  EXPECT_EQ((*back)[2].content[1]["image_url"]["url"], "data:image/png;base64,AAAA");
  // ContentText collects only the text parts, so the picture leaves no trace in the result.
  EXPECT_EQ(ContentText((*back)[2].content), "看图");
  // A wrong type is an error, not a throw.
  EXPECT_FALSE(ChatMessagesFromJson(parse(R"([{"role":5}])")));
  // The top level must be an array. A single message object is refused even though its fields are
  // valid.
  EXPECT_FALSE(ChatMessagesFromJson(parse(R"({"role":"user"})")));
}

TEST(ChatAnswer, TextPartsToolCallsAndUsage) {
  auto a = ParseChatAnswer(200, R"({"choices":[{"message":{"content":"你好"},"finish_reason":"stop"}]})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text, "你好");
  EXPECT_EQ(a->finish_reason, "stop");
  EXPECT_FALSE(a->usage);

  a = ParseChatAnswer(200, R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},
      {"type":"image_url","image_url":{"url":"x"}},{"type":"text","text":"b"}]}}]})");
  ASSERT_TRUE(a);
  // The image part between the two texts is skipped, and "a" and "b" are joined without a gap.
  EXPECT_EQ(a->text, "ab");

  a = ParseChatAnswer(200, R"({"choices":[{"message":{"content":null,"tool_calls":[
      {"id":"c1","type":"function","function":{"name":"f","arguments":"{\"x\":1}"}},
      {"id":"c2","function":{"name":"g","arguments":{"y":2}}}]},"finish_reason":"tool_calls"}],
      "usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,
               "prompt_tokens_details":{"cached_tokens":4}}})");
  ASSERT_TRUE(a) << a.error().what();
  ASSERT_EQ(a->tool_calls.size(), 2u);
  EXPECT_EQ(a->tool_calls[0].function.name, "f");
  // The second call in the answer has no type and carries its arguments as an object. The parser
  // fills in "function" and turns the object back into JSON text, so callers can treat arguments
  // as a string in both cases.
  EXPECT_EQ(a->tool_calls[1].type, "function");
  EXPECT_EQ(a->tool_calls[1].function.arguments, R"({"y":2})");
  ASSERT_TRUE(a->usage);
  EXPECT_EQ(a->usage->input_tokens, 10);
  EXPECT_EQ(a->usage->output_tokens, 5);
  EXPECT_EQ(a->usage->cache_read_tokens, 4);
  EXPECT_EQ(a->usage->total_tokens, 15);
}

TEST(ChatAnswer, TheFourErrorForms) {
  // With a status other than 200, the message is taken from the error object or from a plain error
  // string, and otherwise the standard reason phrase stands in. With a 200, an error object is
  // reported before the missing choices are.
  struct Case {
    int status;
    std::string body;
    std::string want;
    int apiStatus;  // 0: not a provider API error
  } cases[] = {
      {401, R"({"error":{"message":"Incorrect API key"}})", "接口返回 401：Incorrect API key", 401},
      {500, "<html>oops</html>", "接口返回 500：Internal Server Error", 500},
      {429, R"({"error":"slow down"})", "接口返回 429：slow down", 429},
      {200, R"({"error":{"message":"model overloaded"}})", "接口返回错误：model overloaded", 0},
      {200, R"({"choices":[]})", "文字模型返回无法解析", 0},
      {200, "not json at all", "文字模型返回无法解析", 0},
      {200, R"({"choices":"x"})", "文字模型返回无法解析", 0},
      {200, R"([1,2])", "文字模型返回无法解析", 0},
  };
  for (const auto& c : cases) {
    auto a = ParseChatAnswer(c.status, c.body);
    ASSERT_FALSE(a) << c.body;
    EXPECT_EQ(a.error().what(), c.want) << c.body;
    const APIError* e = a.error().As<APIError>();
    if (c.apiStatus) {
      // The null check has to be fatal, because the next lines dereference e. The raw field keeps
      // the whole body, including the parts that are not in the message.
      ASSERT_NE(e, nullptr) << c.body;
      EXPECT_EQ(e->status, c.apiStatus);
      EXPECT_EQ(e->raw, c.body);
    } else {
      EXPECT_EQ(e, nullptr) << c.body;
    }
  }
}

TEST(TokenUsage, FieldNamesAndNone) {
  // The values of want are input, output, cache read, cache write and total. A missing total is
  // input plus output, so 3 + 4 gives 7 with the cache counts 2 and 1 left out, while a total that
  // is sent, such as 100, is kept. Counts that are all zero, or a cache count alone, give no usage
  // at all.
  struct Case {
    std::string usage;
    bool present;
    TokenUsage want;
  } cases[] = {
      {R"({"prompt_tokens":3,"completion_tokens":4})", true, {3, 4, 0, 0, 7}},
      {R"({"input_tokens":3,"output_tokens":4,"cache_read_input_tokens":2,"cache_creation_input_tokens":1})", true,
       {3, 4, 2, 1, 7}},
      {R"({"input_tokens":1,"output_tokens":1,"cache_read_tokens":9,"cache_write_tokens":8,"total_tokens":100})", true,
       {1, 1, 9, 8, 100}},
      {R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":0})", false, {}},
      // Input alone still makes a total, so it counts.
      {R"({"prompt_tokens":12})", true, {12, 0, 0, 0, 12}},
      {R"({"cache_write_tokens":5})", false, {}},
      {R"("nope")", false, {}},
  };
  for (const auto& c : cases) {
    auto u = ExtractTokenUsage(parse(c.usage));
    ASSERT_EQ(u.has_value(), c.present) << c.usage;
    // Rows without usage have no fields to compare, and dereferencing the empty optional would be
    // undefined behaviour.
    if (!u) continue;
    EXPECT_EQ(u->input_tokens, c.want.input_tokens) << c.usage;
    EXPECT_EQ(u->output_tokens, c.want.output_tokens) << c.usage;
    EXPECT_EQ(u->cache_read_tokens, c.want.cache_read_tokens) << c.usage;
    EXPECT_EQ(u->cache_write_tokens, c.want.cache_write_tokens) << c.usage;
    EXPECT_EQ(u->total_tokens, c.want.total_tokens) << c.usage;
  }
  Json j = ToJson(TokenUsage{1, 2, 3, 4, 5});
  // Comparing the text also fixes the order of the keys.
  EXPECT_EQ(base::Marshal(j),
            R"({"input_tokens":1,"output_tokens":2,"cache_read_tokens":3,"cache_write_tokens":4,"total_tokens":5})");
}

TEST(ModelList, Shapes) {
  auto m = ParseModelList(R"({"object":"list","data":[{"id":"a"},{"id":"b","name":"B 模型"},{"id":"a"},{"id":" "}]})");
  ASSERT_TRUE(m);
  // Four entries give two models: the second "a" is a duplicate and the blank id is dropped. The
  // label is the name if there is one and the id otherwise.
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0].id, "a");
  EXPECT_EQ((*m)[0].label, "a");
  EXPECT_EQ((*m)[1].label, "B 模型");
  m = ParseModelList(R"({"models":["x",{"name":"y"}]})");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 2u);
  // Under "models", an entry may be a plain string or an object, and the name serves as the id
  // when no id is given.
  EXPECT_EQ((*m)[1].id, "y");
  EXPECT_TRUE(ParseModelList(R"(["z"])"));
  EXPECT_FALSE(ParseModelList("<html>"));
  EXPECT_FALSE(ParseModelList(R"({"data":"x"})"));
}

TEST(ImageWire, GenerationAndEditBodies) {
  Json b = parse(BuildImageGenerationBody("img-1", "一只猫", "1024x1536"));
  EXPECT_EQ(base::Marshal(b), R"({"model":"img-1","prompt":"一只猫","n":1,"size":"1024x1536","response_format":"b64_json"})");

  ImageFile ref{"ref.png", "image/png", "PNGDATA"};
  ImageFile mask{"mask.png", "image/png", "MASKDATA"};
  // The mask is passed by pointer because it is optional. The same reference is given twice to
  // show that repeated files are not merged.
  MultipartBody mb = BuildImageEditBody("img-1", "改成蓝色", "1024x1024", {ref, ref}, &mask);
  ASSERT_EQ(mb.content_type.rfind("multipart/form-data; boundary=", 0), 0u);
  // The boundary is read from the header, so the test works with whatever value the builder
  // picked.
  std::string boundary = mb.content_type.substr(std::string("multipart/form-data; boundary=").size());
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches would be counted as
    // well.
    for (size_t p = mb.body.find(needle); p != std::string::npos; p = mb.body.find(needle, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("name=\"image[]\"; filename=\"ref.png\""), 2u);
  EXPECT_EQ(count("name=\"mask\"; filename=\"mask.png\""), 1u);
  EXPECT_EQ(count("name=\"prompt\"\r\n\r\n改成蓝色\r\n"), 1u);
  // The closing delimiter differs from those between parts by its two final hyphens, so it must
  // occur exactly once.
  EXPECT_EQ(count("--" + boundary + "--\r\n"), 1u);
  EXPECT_EQ(mb.body.find("PNGDATA") < mb.body.find("MASKDATA"), true);
}

TEST(ImageWire, Answers) {
  auto a = ParseImageAnswer(200, R"({"data":[{"b64_json":"iVBO"}]})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->b64_json, "iVBO");
  a = ParseImageAnswer(200, R"({"data":[{"url":" https://x/y.png "}]})");
  ASSERT_TRUE(a);
  // The link is trimmed during parsing, so the download code receives it without the blanks.
  EXPECT_EQ(a->url, "https://x/y.png");
  // An HTTP error gets the prefix for images, even with an empty body, where the reason phrase
  // fills in. An error object inside a 200 uses the same general wording as chat answers.
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {400, R"({"error":{"message":"bad size"}})", "生图接口返回 400：bad size"},
      {502, "", "生图接口返回 502：Bad Gateway"},
      {200, R"({"data":[]})", "生图接口未返回图片"},
      {200, R"({"data":[{"revised_prompt":"x"}]})", "生图接口未返回图片"},
      {200, "garbage", "生图接口未返回图片"},
      {200, R"({"error":{"message":"quota"}})", "接口返回错误：quota"},
  };
  for (const auto& c : cases) {
    auto r = ParseImageAnswer(c.status, c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().what(), c.want);
  }
}

TEST(ImageSize, NearestRatioAndDefaults) {
  std::vector<std::string> sizes = {"1024x1024", "1024x1536", "1536x1024", "1792x1024"};
  // The nearest ratio wins: 16:9 is about 1.78, closer to 1792/1024 = 1.75 than to 1.5, while 4:3
  // is about 1.33, closer to 1.5 than to 1.0. An empty or unreadable ratio gives the portrait
  // size. Without a list, there is one default each for square, portrait and landscape, and
  // entries such as "auto" that are not sizes are passed over.
  struct Case {
    std::string ratio;
    std::vector<std::string> sizes;
    std::string want;
  } cases[] = {
      {"1:1", sizes, "1024x1024"},
      {"3:4", sizes, "1024x1536"},
      {"2:3", sizes, "1024x1536"},
      {"16:9", sizes, "1792x1024"},
      {"4:3", sizes, "1536x1024"},
      {"", sizes, "1024x1536"},
      {"1:1", {}, "1024x1024"},
      {"9:16", {}, "1024x1536"},
      {"16:9", {}, "1536x1024"},
      {"bogus", {}, "1024x1536"},
      {"1:1", {"auto", "512x512"}, "512x512"},
  };
  for (const auto& c : cases) EXPECT_EQ(PickImageSize(c.sizes, c.ratio), c.want) << c.ratio;
}

TEST(ImageSniff, Signatures) {
  EXPECT_EQ(SniffImageType(std::string("\x89PNG\r\n\x1a\n....", 12)), "image/png");
  EXPECT_EQ(SniffImageType("\xff\xd8\xff\xe0rest"), "image/jpeg");
  EXPECT_EQ(SniffImageType("GIF89a..."), "image/gif");
  EXPECT_EQ(SniffImageType("RIFF\x10\0\0\0WEBPVP8 "), "");  // NUL cuts the literal: too short
  // The explicit length of 16 keeps the NUL bytes of the size field. The WEBP mark starts at byte
  // 8, so at least 12 bytes are needed to recognise this format.
  EXPECT_EQ(SniffImageType(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp");
  EXPECT_EQ(SniffImageType("<html>"), "");
  EXPECT_EQ(SniffImageType(""), "");
}

}  // namespace
}  // namespace velmora::providers
