/*
 * Translates between C++ values and the JSON or multipart text of an OpenAI-style API, without
 * touching the network. The builders turn a call into a request body; the parsers turn a received
 * body into a typed answer or an Error. The chat and image parsers test the HTTP status first,
 * then a non-null error value in the body, and look for the payload last, so the provider's own
 * message wins over a generic parse failure. Nothing is kept between calls except constant field
 * tables, so the functions need no particular order.
 */
#include "providers/openai.h"

#include <cmath>
#include <cstdlib>
#include <set>

#include "base/ids.h"
#include "base/json_codec.h"
#include "base/strings.h"
#include "media/media.h"

namespace velmora::providers {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// Answer parts read as the providers send them; a key of another type counts as absent.
struct ChoiceHead {
  std::string finish_reason;
};
// The unnamed pointer serves to select the overload for this struct and is not read. The table is
// a function-local static, built on first use, so the returned reference stays valid afterwards.
const base::FieldTable<ChoiceHead>& JsonTable(const ChoiceHead*) {
  static const base::FieldTable<ChoiceHead> t("providers.choice", {
      base::Field("finish_reason", &ChoiceHead::finish_reason).Lenient(),
  });
  return t;
}

struct ModelEntry {
  std::string id, name, label, display_name, displayName;
};
const base::FieldTable<ModelEntry>& JsonTable(const ModelEntry*) {
  static const base::FieldTable<ModelEntry> t("providers.model", {
      base::Field("id", &ModelEntry::id).Lenient(),
      base::Field("name", &ModelEntry::name).Lenient(),
      base::Field("label", &ModelEntry::label).Lenient(),
      base::Field("display_name", &ModelEntry::display_name).Lenient(),
      base::Field("displayName", &ModelEntry::displayName).Lenient(),
  });
  return t;
}

// Either string may still be empty after decoding; ParseImageAnswer decides whether the entry is
// usable.
struct ImageDatum {
  std::string b64_json, url;
};
const base::FieldTable<ImageDatum>& JsonTable(const ImageDatum*) {
  static const base::FieldTable<ImageDatum> t("providers.imageData", {
      base::Field("b64_json", &ImageDatum::b64_json).Lenient(),
      base::Field("url", &ImageDatum::url).Lenient(),
  });
  return t;
}

// Fallback wording for an error body that carries no usable message. A status outside the list
// still yields text, for example 418 gives "HTTP 418", so an error message never ends up blank.
std::string statusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "HTTP " + std::to_string(status);
  }
}

// The human part of an error value: {"message":…} or a plain string; else the JSON itself.
std::string errorValueText(const Json& e) {
  if (e.is_string()) return std::string(base::TrimSpace(e.get<std::string>()));
  if (e.is_object()) {
    // The keys are tried in this order and blank strings are passed over: {"message":"
    // ","detail":"quota"} gives "quota".
    for (const char* k : {"message", "msg", "detail", "error"}) {
      auto it = e.find(k);
      if (it != e.end() && it->is_string() && !base::TrimSpace(it->get<std::string>()).empty())
        return std::string(base::TrimSpace(it->get<std::string>()));
    }
  }
  // Reached for other JSON types and for objects without a usable text, so a structured error such
  // as {"code":7} is still shown as its JSON.
  return base::Marshal(e);
}

// error.message (or a string error, or a top-level message) of an error body; empty when none.
std::string bodyErrorMessage(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  // A body that is not a JSON object, such as a proxy's HTML page, gives an empty string, and the
  // callers then fall back to statusText.
  if (!parsed || !parsed->is_object()) return {};
  const Json& j = *parsed;
  if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
    std::string t = errorValueText(*it);
    // An empty object marshals to "{}", which tells the reader nothing, so it is treated like a
    // blank string and the top-level keys below get their turn.
    if (!t.empty() && t != "{}") return t;
  }
  for (const char* k : {"message", "detail"}) {
    auto it = j.find(k);
    if (it != j.end() && it->is_string() && !base::TrimSpace(it->get<std::string>()).empty())
      return std::string(base::TrimSpace(it->get<std::string>()));
  }
  return {};
}

}  // namespace

std::string BuildChatBody(const ChatCall& call) {
  Json b = Json::object();
  b["model"] = call.model;
  b["messages"] = ToJson(call.messages);
  // Presence is tested, not the value, so an explicit temperature of 0 is still sent.
  if (call.temperature) b["temperature"] = *call.temperature;
  if (call.json_mode) b["response_format"] = Json::object({{"type", "json_object"}});
  // tool_choice goes out together with tools and is left out with them, because it has no meaning
  // in a request that offers no tools.
  if (!call.tools.empty()) {
    b["tools"] = ToJson(call.tools);
    b["tool_choice"] = "auto";
  }
  if (!call.prompt_cache_key.empty()) b["prompt_cache_key"] = call.prompt_cache_key;
  return base::Marshal(b);
}

Error ProviderAPIError(int status, std::string_view body) {
  APIError e;
  e.status = status;
  e.message = bodyErrorMessage(body);
  if (e.message.empty()) e.message = statusText(status);
  e.raw = std::string(body);
  // The text must be built before the next statement moves e into the payload. The payload keeps
  // the status and the raw body, so a caller can tell a 400 from a 422 without reading the
  // message.
  std::string text = fmt::format("接口返回 {}：{}", status, e.message);
  return Error(std::move(text), base::ErrorKind::kGeneric).WithPayload(std::move(e));
}

Result<ChatAnswer> ParseChatAnswer(int status, std::string_view body) {
  if (status >= 400) return Fail(ProviderAPIError(status, body));
  auto parsed = base::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return Fail(Error("文字模型返回无法解析"));
  const Json& j = *parsed;
  // An error can arrive with a success status, so this check comes before the choices are
  // examined. A null error counts as no error.
  if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
    return Fail(Error("接口返回错误：" + errorValueText(*it)));
  }
  auto ch = j.find("choices");
  if (ch == j.end() || !ch->is_array() || ch->empty() || !(*ch)[0].is_object()) {
    return Fail(Error("文字模型返回无法解析"));
  }
  // Further choices are ignored. This reference points into parsed, which has to stay alive until
  // the answer has been filled.
  const Json& first = (*ch)[0];
  ChatAnswer a;
  ChoiceHead head;
  (void)base::DecodeJSON(first, head);  // every field is lenient
  a.finish_reason = std::move(head.finish_reason);
  // A missing message is not a failure: the answer then has empty text and no tool calls, and the
  // caller can still look at finish_reason.
  if (auto m = first.find("message"); m != first.end() && m->is_object()) {
    if (auto c = m->find("content"); c != m->end()) a.text = ContentText(*c);
    if (auto tc = m->find("tool_calls"); tc != m->end()) {
      auto calls = ToolCallsFromJson(*tc);
      // Unlike the lenient finish_reason, a malformed call fails the whole answer, so a caller
      // never gets a partial list of calls. A null tool_calls reads as an empty list.
      if (!calls) return Fail(Error("文字模型返回无法解析"));
      a.tool_calls = std::move(*calls);
    }
  }
  if (auto u = j.find("usage"); u != j.end()) a.usage = ExtractTokenUsage(*u);
  return a;
}

Result<std::vector<ModelInfo>> ParseModelList(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return Fail(Error("模型列表无法解析"));
  const Json* list = nullptr;
  if (parsed->is_array()) {
    list = &*parsed;
  } else if (parsed->is_object()) {
    // The first key that holds an array wins; if data is present with another type, models is
    // still tried. An empty array is a valid list and gives an empty result.
    for (const char* k : {"data", "models"}) {
      auto it = parsed->find(k);
      if (it != parsed->end() && it->is_array()) {
        list = &*it;
        break;
      }
    }
  }
  if (!list) return Fail(Error("模型列表无法解析"));
  std::vector<ModelInfo> out;
  std::set<std::string> seen;
  for (const auto& e : *list) {
    ModelInfo m;
    if (e.is_string()) {
      m.id = e.get<std::string>();
    } else if (e.is_object()) {
      ModelEntry me;
      (void)base::DecodeJSON(e, me);  // every field is lenient
      // name can stand in for both values: {"name":"m1"} becomes id "m1" with label "m1", while
      // {"id":"m1","name":"One"} gets the label "One".
      m.id = base::FirstNonBlank({me.id, me.name});
      m.label = base::FirstNonBlankTrimmed({me.label, me.display_name, me.displayName, me.name});
    }
    m.id = std::string(base::TrimSpace(m.id));
    // Ids are compared after trimming, so "a" and " a " are duplicates and the first entry, with
    // its label, is kept. Entries that are neither strings nor objects leave the id empty and drop
    // out here too.
    if (m.id.empty() || !seen.insert(m.id).second) continue;
    if (m.label.empty()) m.label = m.id;
    out.push_back(std::move(m));
  }
  return out;
}

std::string BuildImageGenerationBody(std::string_view model, std::string_view prompt, std::string_view size) {
  Json b = Json::object();
  b["model"] = std::string(model);
  b["prompt"] = std::string(prompt);
  b["n"] = 1;
  // Without a size the field is left out instead of being sent blank, which leaves the choice to
  // the provider.
  if (!size.empty()) b["size"] = std::string(size);
  b["response_format"] = "b64_json";
  return base::Marshal(b);
}

namespace {

// Header values inside a part must not break out of their line or quotes.
std::string quoteSafe(std::string_view s) {
  // Replaces byte for byte, so a"b.png becomes a_b.png. UTF-8 names pass through intact, since the
  // bytes of a multi-byte character never equal these ASCII characters.
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\r' || c == '\n' || c == '\\') out += '_';
    else out += c;
  }
  return out;
}

void addField(std::string& out, const std::string& boundary, std::string_view name, std::string_view value) {
  out += "--" + boundary + "\r\n";
  // The double line break ends the part's headers; the value follows as is and needs its own
  // closing line break before the next delimiter.
  out += "Content-Disposition: form-data; name=\"" + quoteSafe(name) + "\"\r\n\r\n";
  out += value;
  out += "\r\n";
}

void addFile(std::string& out, const std::string& boundary, std::string_view name, const ImageFile& f) {
  out += "--" + boundary + "\r\n";
  out += "Content-Disposition: form-data; name=\"" + quoteSafe(name) + "\"; filename=\"" +
         quoteSafe(f.filename.empty() ? "image.png" : f.filename) + "\"\r\n";
  out += "Content-Type: " + quoteSafe(f.content_type.empty() ? "application/octet-stream" : f.content_type) +
         "\r\n\r\n";
  out += f.data;
  out += "\r\n";
}

}  // namespace

MultipartBody BuildImageEditBody(std::string_view model, std::string_view prompt, std::string_view size,
                                 const std::vector<ImageFile>& images, const ImageFile* mask) {
  // The header carries the bare boundary, while in the body each delimiter adds two leading dashes
  // and the last one two trailing dashes as well. The random part makes it unlikely that image
  // data contains the delimiter.
  const std::string boundary = "----velmora" + base::RandomHex(12);
  MultipartBody mb;
  mb.content_type = "multipart/form-data; boundary=" + boundary;
  std::string& out = mb.body;
  for (const auto& img : images) addFile(out, boundary, "image[]", img);
  // A null mask means no mask part. The pointer is read during this call and not kept.
  if (mask) addFile(out, boundary, "mask", *mask);
  addField(out, boundary, "prompt", prompt);
  addField(out, boundary, "model", model);
  if (!size.empty()) addField(out, boundary, "size", size);
  addField(out, boundary, "n", "1");
  addField(out, boundary, "response_format", "b64_json");
  out += "--" + boundary + "--\r\n";
  return mb;
}

Result<ImageAnswer> ParseImageAnswer(int status, std::string_view body) {
  if (status >= 400) {
    std::string msg = bodyErrorMessage(body);
    // Same message lookup and payload as ProviderAPIError, but the text names the image interface.
    if (msg.empty()) msg = statusText(status);
    APIError e{status, msg, std::string(body)};
    return Fail(Error(fmt::format("生图接口返回 {}：{}", status, msg)).WithPayload(std::move(e)));
  }
  auto parsed = base::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return Fail(Error("生图接口未返回图片"));
  const Json& j = *parsed;
  if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
    return Fail(Error("接口返回错误：" + errorValueText(*it)));
  }
  auto data = j.find("data");
  if (data != j.end() && data->is_array()) {
    for (const auto& d : *data) {
      if (!d.is_object()) continue;
      ImageAnswer a;
      ImageDatum datum;
      (void)base::DecodeJSON(d, datum);  // every field is lenient
      a.b64_json = std::move(datum.b64_json);
      a.url = std::string(base::TrimSpace(datum.url));
      // The first entry with image data or an address is returned and later ones are ignored. An
      // entry may have both set, and then both are passed on.
      if (!a.b64_json.empty() || !a.url.empty()) return a;
    }
  }
  return Fail(Error("生图接口未返回图片"));
}

namespace {

// "3:4", "3x4", "1024x1536", "16/9" → width / height; 0 when unreadable.
double ratioOf(std::string_view s) {
  s = base::TrimSpace(s);
  size_t sep = s.find_first_of(":xX*/×");
  if (sep == std::string_view::npos) return 0;
  // Copies are made because strtod needs a terminated string, which a string_view does not
  // promise.
  std::string a(base::TrimSpace(s.substr(0, sep)));
  std::string_view rest = s.substr(sep + 1);
  // "×" is two bytes in UTF-8.
  if (s.substr(sep).rfind("×", 0) == 0) rest = s.substr(sep + std::string_view("×").size());
  std::string b(base::TrimSpace(rest));
  char* end = nullptr;
  double w = std::strtod(a.c_str(), &end);
  // Both sides must be numbers through to the end: "3:4:5" leaves ":5" after the height and counts
  // as unreadable.
  if (end == a.c_str() || *end) return 0;
  double h = std::strtod(b.c_str(), &end);
  if (end == b.c_str() || *end) return 0;
  if (w <= 0 || h <= 0) return 0;
  return w / h;
}

}  // namespace

std::string PickImageSize(const std::vector<std::string>& sizes, std::string_view ratio) {
  double want = ratioOf(ratio);
  // An unreadable ratio gives 0, whose logarithm would be unusable below, hence the default comes
  // first.
  if (want <= 0) want = 3.0 / 4.0;
  std::string best;
  double bestDist = 0;
  for (const auto& s : sizes) {
    double r = ratioOf(s);
    if (r <= 0) continue;
    // Compare ratios on a log scale so 1:2 and 2:1 are equally far from 1:1.
    double d = std::fabs(std::log(r) - std::log(want));
    // The small margin keeps the first size on a tie even when rounding makes a later one look
    // slightly nearer. For "16:9", 1024x1024 is about 0.58 away and 1536x1024 about 0.17, so the
    // latter wins.
    if (best.empty() || d < bestDist - 1e-9) {
      best = std::string(base::TrimSpace(s));
      bestDist = d;
    }
  }
  if (!best.empty()) return best;
  // Reached when no listed size could be read. "3:4" is 0.75, outside the band around 1, and so
  // gives the portrait size.
  if (std::fabs(want - 1.0) < 0.05) return "1024x1024";
  return want < 1.0 ? "1024x1536" : "1536x1024";
}

// Judges by the bytes alone; a content type declared by a server plays no part.
std::string SniffImageType(std::string_view b) { return media::MimeOfDecodable(media::SniffDecodable(b)); }

}  // namespace velmora::providers
