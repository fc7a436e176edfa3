/*
 * Checks how the text answer or the error is drawn from what a command-line agent prints. The
 * output may be one JSON object, a stream of JSON lines in several shapes, or plain text with
 * terminal escapes. The table runs whole outputs through ParseOutput, and the last test covers the
 * helpers for single objects, field choice and escape removal. When no known shape yields an
 * answer, the output itself is returned as text.
 */
#include <gtest/gtest.h>

#include "harnesses/harnesses.h"

namespace velmora::harnesses {
namespace {

// text and err are both compared for each case, so an error must come with empty text and an
// answer without an error.
struct Case {
  const char* name;
  std::string out;
  std::string text;
  std::optional<std::string> err;
};

TEST(ParseOutput, Table) {
  // A colour code followed by a window title; both must vanish without leaving "title" behind.
  const std::string esc = "\x1b[31m\x1b]0;title\x07";
  // A final result replaces text collected before it, and an error line discards even an earlier
  // result. Blank handling differs by shape: agy deltas "a\n", "  " and "b" join to "a\n  b",
  // while a blank text part is skipped.
  Case cases[] = {
      {"empty", "", "", std::nullopt},
      {"only escapes", esc + "  \n\x1b[0m", "", std::nullopt},
      {"single result", R"({"result":"答案"})", "答案", std::nullopt},
      {"single is_error", R"({"is_error":true})", "", "CLI 返回错误"},
      {"single error object", R"({"error":{"message":"quota"}})", "", "quota"},
      {"single error string", R"({"error":"  nope  "})", "", "nope"},
      {"blank text falls through", R"({"result":"  "})", R"({"result":"  "})", std::nullopt},
      {"text parts joined", "{\"type\":\"text\",\"part\":{\"text\":\"hel\"}}\n{\"type\":\"text\",\"text\":\"lo\"}",
       "hello", std::nullopt},
      {"result line wins over parts",
       "{\"type\":\"text\",\"part\":{\"text\":\"hel\"}}\n{\"type\":\"result\",\"result\":\"final\"}", "final",
       std::nullopt},
      {"agy stream",
       "{\"event\":\"step_update\",\"step_update\":{\"step_type\":\"AGENT_RESPONSE\",\"text_delta\":\"a\"}}\n"
       "{\"event\":\"result\",\"result\":{\"status\":\"ok\",\"response\":\"full\"}}",
       "full", std::nullopt},
      {"agy stream deltas only",
       "{\"event\":\"step_update\",\"step_update\":{\"step_type\":\"agent_response\",\"text_delta\":\"a\\n\"}}\n"
       "{\"event\":\"step_update\",\"step_update\":{\"step_type\":\"agent_response\",\"text_delta\":\"  \"}}\n"
       "{\"event\":\"step_update\",\"step_update\":{\"step_type\":\"agent_response\",\"text_delta\":\"b\"}}",
       "a\n  b", std::nullopt},
      {"agy error", "{\"event\":\"result\",\"result\":{\"status\":\"ERROR\",\"error\":\"denied\"}}", "", "denied"},
      {"item.completed", "{\"type\":\"thread.started\"}\n{\"type\":\"item.completed\",\"item\":{\"text\":\"done\"}}",
       "done", std::nullopt},
      {"is_error line stops the scan", "{\"type\":\"result\",\"result\":\"early\"}\n{\"is_error\":true,\"error\":\"x\"}",
       "", "x"},
      {"assistant message", "{\"type\":\"assistant\",\"message\":{\"content\":[{\"text\":\"p1\"},{\"text\":\"p2\"}]}}",
       "p1\np2", std::nullopt},
      {"plain text", "\x1b[1mline one\x1b[0m\nline two\n", "line one\nline two", std::nullopt},
      {"unknown json lines", "{\"a\":1}\n{\"b\":2}", "{\"a\":1}\n{\"b\":2}", std::nullopt},
      {"candidate with error", "noise\n{\"error\":{\"error\":\"late\"}}\n{bad json", "", "late"},
      {"blank text part skipped", "{\"type\":\"text\",\"text\":\"  \"}\n{\"type\":\"text\",\"text\":\"x\"}", "x",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The same name is passed each time, so these formats are recognised from the output alone.
    auto r = ParseOutput("any", c.out);
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.error, c.err) << c.name;
  }
}

TEST(ParseOutput, SingleObjectAndFields) {
  auto so = parseSingleJSONObj(R"({"is_error":true,"message":"m"})");
  EXPECT_TRUE(so.usable && so.isError);
  EXPECT_EQ(so.errMsg, "m");
  // "null" is valid JSON but not an object, and a blank error with no other field gives nothing to
  // report.
  EXPECT_FALSE(parseSingleJSONObj("null").usable);
  EXPECT_FALSE(parseSingleJSONObj("{").usable);
  EXPECT_FALSE(parseSingleJSONObj(R"({"error":"  "})").usable);
  // An empty error object does not count as an error, so the output field is still read.
  EXPECT_EQ(parseSingleJSONObj(R"({"error":{},"output":"o"})").text, "o");
  EXPECT_EQ(parseSingleJSONObj(R"({"message":{"text":"t"}})").text, "t");
  auto obj = base::Json::parse(R"({"a":" ","b":3,"c":" keep "})");
  // The blank "a" and the number "b" are passed over. The blank test does not trim the answer: "
  // keep " comes back with its spaces.
  EXPECT_EQ(extractStringField(obj, {"a", "b", "c"}), " keep ");
  // The second sequence ends with escape and backslash instead of a bell; its content "8;;x" must
  // go as well.
  EXPECT_EQ(StripEscapes("a\x1b[2;3Hb\x1b]8;;x\x1b\\c"), "abc");
}

}  // namespace
}  // namespace velmora::harnesses
