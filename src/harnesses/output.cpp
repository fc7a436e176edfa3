/*
 * Turns the raw standard output of an agent tool into one answer text or one error message.
 * ParseOutput strips terminal escapes, tries the whole text as a single JSON object, then reads it
 * line by line as JSON events, and in the end falls back to the cleaned text itself. A final
 * answer found on an event line outranks the pieces collected from streaming lines. The helpers
 * give null or empty for a missing or mistyped member, so a shape that does not fit falls through
 * to the next attempt instead of failing.
 */
#include <re2/re2.h>

#include "base/json.h"
#include "base/strings.h"
#include "harnesses/harnesses.h"

namespace velmora::harnesses {

namespace {

constexpr const char* kFallbackError = "CLI 返回错误";

// Compiled once and never freed. The first alternative matches control sequences such as ESC
// "[31m"; the second matches operating-system commands, which must end in BEL or ESC backslash, so
// one cut off before its end stays in the text.
const RE2& EscapePattern() {
  static const RE2* re = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);  // byte-wise, so any UTF-8 (valid or not) survives
    return new RE2(R"(\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\))", o);
  }();
  return *re;
}

// Arrays, numbers and strings are valid JSON too but give nullopt here, so callers can look up
// members without checking the kind again.
std::optional<base::Json> DecodeObject(std::string_view data) {
  auto j = base::ParseJSON(data);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// The pointer leads into obj and is valid only while obj lives unchanged.
const base::Json* Member(const base::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

std::string OrFallback(const std::string& msg) { return msg.empty() ? kFallbackError : msg; }

}  // namespace

std::string StripEscapes(std::string_view s) {
  std::string out(s);
  if (out.find('\x1b') != std::string::npos) RE2::GlobalReplace(&out, EscapePattern(), "");
  return out;
}

// Keys are tried in order of preference, and a blank or non-string value counts as missing, so the
// next key gets its chance. The value comes back untrimmed, which keeps the spacing of streamed
// pieces.
std::string extractStringField(const base::Json& obj, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    const base::Json* v = Member(obj, k);
    if (v && v->is_string()) {
      const auto& s = v->get_ref<const std::string&>();
      if (!base::TrimSpace(s).empty()) return s;
    }
  }
  return {};
}

// Takes a plain string first, else joins the parts of a content list: parts with the texts "a" and
// "b" give "a\nb", and parts without text leave no empty line behind.
std::string extractMessageContent(const base::Json& obj) {
  const base::Json* msg = Member(obj, "message");
  if (!msg || !msg->is_object()) return {};
  std::string s = extractStringField(*msg, {"content", "text"});
  if (!s.empty()) return s;
  const base::Json* content = Member(*msg, "content");
  if (!content || !content->is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& el : *content) {
    if (!el.is_object()) continue;
    std::string t = extractStringField(el, {"text", "content"});
    if (t.empty()) continue;
    if (!first) out += "\n";
    out += t;
    first = false;
  }
  return out;
}

SingleObj parseSingleJSONObj(std::string_view data) {
  SingleObj r;
  auto obj = DecodeObject(data);
  if (!obj) return r;
  // Only a boolean true counts. The object is usable even when no message is found; errMsg is then
  // empty and callers put the fallback message in its place.
  if (const base::Json* e = Member(*obj, "is_error"); e && e->is_boolean() && e->get<bool>()) {
    r.isError = true;
    r.usable = true;
    r.errMsg = extractStringField(*obj, {"result", "error", "message"});
    return r;
  }
  // A null or blank error, or an error object without a message, does not count as a failure:
  // {"error":"","result":"ok"} still yields the text "ok".
  if (const base::Json* e = Member(*obj, "error"); e && !e->is_null()) {
    if (e->is_string()) {
      std::string t(base::TrimSpace(e->get_ref<const std::string&>()));
      if (!t.empty()) {
        r.isError = r.usable = true;
        r.errMsg = t;
        return r;
      }
    } else if (e->is_object()) {
      std::string m = extractStringField(*e, {"message", "error"});
      if (!m.empty()) {
        r.isError = r.usable = true;
        r.errMsg = m;
        return r;
      }
    }
  }
  r.text = extractStringField(*obj, {"result", "response", "text", "output", "content"});
  if (r.text.empty()) r.text = extractMessageContent(*obj);
  r.usable = !r.text.empty();
  return r;
}

ParseResult ParseOutput(std::string_view /*driver*/, std::string_view out) {
  std::string cleaned(base::TrimSpace(StripEscapes(out)));
  if (cleaned.empty()) return {};

  // A pretty-printed object spans several lines and can only be decoded whole; the line loop below
  // would see mere fragments of it.
  if (cleaned[0] == '{') {
    SingleObj so = parseSingleJSONObj(cleaned);
    if (so.usable) {
      if (so.isError) return {"", OrFallback(so.errMsg)};
      if (!so.text.empty()) return {so.text, std::nullopt};
    }
  }

  // These views point into cleaned, which must stay unchanged until the last loop has read them.
  std::vector<std::string_view> candidates;
  std::optional<std::string> finalText;
  std::string pieces;
  bool havePieces = false;
  std::string_view rest(cleaned);
  while (true) {
    auto nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    if (!line.empty() && line[0] == '{') {
      candidates.push_back(line);
      if (auto obj = DecodeObject(line)) {
        const base::Json& o = *obj;
        // An error line ends the parse at once, even when an earlier line already gave a final
        // answer.
        if (const base::Json* e = Member(o, "is_error"); e && e->is_boolean() && e->get<bool>()) {
          return {"", OrFallback(extractStringField(o, {"result", "error", "message"}))};
        }
        std::string event = base::ToLower(extractStringField(o, {"event"}));
        if (event == "result") {
          if (const base::Json* res = Member(o, "result"); res && res->is_object()) {
            const base::Json* st = Member(*res, "status");
            if (st && st->is_string() && base::EqualFold(st->get_ref<const std::string&>(), "error")) {
              return {"", OrFallback(extractStringField(*res, {"error", "message"}))};
            }
            std::string t = extractStringField(*res, {"response", "result", "text", "content"});
            if (!t.empty()) finalText = t;
          }
        } else if (event == "step_update") {
          if (const base::Json* su = Member(o, "step_update"); su && su->is_object()) {
            const base::Json* stype = Member(*su, "step_type");
            const base::Json* delta = Member(*su, "text_delta");
            // The delta is tested for emptiness directly, not through extractStringField, because
            // a delta of one blank or newline still belongs to the answer.
            if (stype && stype->is_string() && base::EqualFold(stype->get_ref<const std::string&>(), "agent_response") &&
                delta && delta->is_string() && !delta->get_ref<const std::string&>().empty()) {
              pieces += delta->get_ref<const std::string&>();
              havePieces = true;
            }
          }
        }
        // Checked whatever the event was, as the two members are independent. Each branch that
        // sets finalText overwrites it, so the last final answer wins, while text pieces are
        // appended in order.
        std::string type = base::ToLower(extractStringField(o, {"type"}));
        if (type == "text") {
          std::string t;
          if (const base::Json* part = Member(o, "part"); part && part->is_object()) {
            t = extractStringField(*part, {"text", "content"});
          } else {
            t = extractStringField(o, {"text", "content"});
          }
          if (!t.empty()) {
            pieces += t;
            havePieces = true;
          }
        } else if (type == "result") {
          std::string t = extractStringField(o, {"result", "response", "text", "content"});
          if (!t.empty()) finalText = t;
        } else if (type == "message" || type == "assistant") {
          std::string t = extractMessageContent(o);
          if (!t.empty()) finalText = t;
        } else if (type == "item.completed") {
          if (const base::Json* item = Member(o, "item"); item && item->is_object()) {
            std::string t = extractStringField(*item, {"text", "content", "message"});
            if (!t.empty()) finalText = t;
          }
        } else {
          std::string t = extractStringField(o, {"result", "response"});
          if (!t.empty()) finalText = t;
        }
      }
    }
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  if (finalText) return {*finalText, std::nullopt};
  if (havePieces) return {pieces, std::nullopt};
  // Reached when no line gave an answer in the forms above. Going backwards prefers the latest
  // object, and this pass also knows forms the loop skips, such as a line {"error":{"message":"no
  // login"}} without is_error.
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    SingleObj so = parseSingleJSONObj(*it);
    if (!so.usable) continue;
    if (so.isError) return {"", OrFallback(so.errMsg)};
    return {so.text, std::nullopt};
  }
  return {cleaned, std::nullopt};
}

}  // namespace velmora::harnesses
