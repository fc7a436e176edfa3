// What every API handler uses: the handler shape, the handler error with its HTTP status, the
// wrappers that turn results and errors into answers, and the JSON helpers.
//
// A handler is a free function
//     HandlerResult myRoute(Server& s, http::ResponseWriter& w, http::Request& r);
// that returns a JSON value (written with status 200), std::nullopt when it has answered itself,
// or an error (see apiError) that the wrapper h writes as {"error": ..., "code": ...}.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "base/strings.h"
#include "http/http.h"

namespace velmora::server {

class Server;

using base::Json;

using HandlerResult = base::Result<std::optional<Json>>;
using Handler = std::function<HandlerResult(Server&, http::ResponseWriter&, http::Request&)>;

// A handler's error with its HTTP status, user-facing message, machine code and extra keys for
// the error body (an "error" or "code" key there replaces the message or code).
struct APIError {
  int Status = 500;
  std::string Msg;
  std::string Code;
  Json Extra;  // object or null
};

// An Error carrying an APIError payload; its message is msg.
base::Error apiError(int status, std::string msg, std::string code = {}, Json extra = nullptr);
// The same with the message prefix + cause's message, wrapping cause: what the cause carries
// (a decode or file error's own details) still reaches the answer, in users' words.
base::Error apiError(int status, std::string_view prefix, const base::Error& cause, std::string code = {});
// The error a user is shown for cause: a failed download or request in words (what failed, what
// to do, the transport's own text after them), anything else as apiError(status, "", cause).
base::Error userError(int status, const base::Error& cause, std::string code = {});

// The status an error is answered with: an apiError's own, a web-service error's (502 below
// 400), the store's not-found 404, else by kind (StatusForKind in error_status.h). A domain error's code and base::ErrorExtra keys go into the body.
int errorStatus(const base::Error& err);

// The result {"ok": true}.
Json okResult();

// Wraps an API handler: JSON answers, error bodies with status, 5xx reports, throws become 500.
http::HandlerFunc h(Server& s, Handler fn);
// Wraps a media handler (one that writes its own answer): reports failed answers under the label
// and turns a throw into a plain 500 when nothing was written yet.
http::HandlerFunc observeMedia(Server& s, std::string label, Handler fn);

// Content-Type JSON, Cache-Control no-store, status, then the value (raw JSON byte for byte,
// anything else encoded with HTML escaping and a final newline).
void writeJSON(http::ResponseWriter& w, int status, const Json& v);
// The same for text already encoded (written as it is): for answers built row by row.
void writeJSONText(http::ResponseWriter& w, int status, std::string_view encoded);
// The same for encoded JSON kept and shared by the caller: sent without a copy.
void writeJSONShared(http::ResponseWriter& w, int status, std::shared_ptr<const std::string> encoded);
// Decodes the body as JSON into out; an empty body leaves out untouched. Errors are apiErrors
// with status 400 "请求格式错误：" + the reason in Chinese (a body over the 64 MiB cap, refused
// and never cut; a blank body; nesting deeper than base::kMaxJSONDepth; not JSON, with line and
// column), the parser's own text as the answer's "detail".
// Only the first JSON value is read; what follows it is not looked at.
base::Status decode(const http::Request& r, Json& out);
// As decode, then reads the value into the record out with its field table (base/json_codec.h):
//     CreateRequest req;            // defaults for missing keys
//     VTRY(decodeInto(r, req));     // a wrong type is also 400 "请求格式错误：字段 … 应为…"
// A PathText() field whose bytes were not UTF-8 is 400 too, never repaired into another name.
template <class T>
base::Status decodeInto(const http::Request& r, T& out, const base::FieldTable<T>& table);
template <class T>
base::Status decodeInto(const http::Request& r, T& out) {
  return decodeInto(r, out, JsonTable(static_cast<const T*>(nullptr)));
}
// The first value of a query parameter as a decimal integer (sign allowed), else def.
int64_t qint(const http::Request& r, std::string_view name, int64_t def);

// A handler for a route whose subsystem is not built yet: 501 with code "not_implemented".
HandlerResult notImplemented(Server& s, http::ResponseWriter& w, http::Request& r);

// Response cache shared by every subsystem (see Server::getMarketCache).
struct CachedEntry {
  std::chrono::steady_clock::time_point at;
  std::string data;
  uint64_t seq = 0;  // new with every write, unique in the process
};

// Runs another route handler in process with a JSON body and returns its result unchanged.
HandlerResult invokeLocalJSON(Server& s, const base::Context& ctx, const Handler& fn, const Json& body);
// The span of free AI text from the first "{" to the last "}" (or "[" … "]" when "[" comes
// first), else the trimmed text.
std::string extractJSON(std::string_view text);
// Decodes the base64 payload after the first comma of a "data:" text.
base::Result<std::string> decodeDataURL(std::string_view text);
// Replaces / \ : * ? | by "-" and drops " < > after trimming.
std::string sanitizeName(std::string_view name);
// At most 5 trimmed tags of 1..20 characters, case-insensitively unique, in order.
std::vector<std::string> dedupeShortTags(const std::vector<std::string>& tags);

// The request-format error for a decode error of a record: "请求格式错误：字段 x 应为文本，收到的
// 是数字", the decoder's text as "detail".
base::Error requestFormatError(const base::Error& e);

// Reads v, a value of r's body decoded already (a body also looked at as a whole), into out with
// its field table: as decodeInto, a PathText() field whose bytes were not UTF-8 is refused. The
// error is the decoder's (requestFormatError gives its answer).
template <class T>
base::Status decodeValue(const http::Request& r, const Json& v, T& out) {
  return JsonTable(static_cast<const T*>(nullptr)).Decode(v, out, !base::ValidUTF8(r.body));
}

template <class T>
base::Status decodeInto(const http::Request& r, T& out, const base::FieldTable<T>& table) {
  Json v;
  VTRY(decode(r, v));
  if (r.body.empty()) return {};
  if (auto st = table.Decode(v, out, !base::ValidUTF8(r.body)); !st) return base::Fail(requestFormatError(st.error()));
  return {};
}

}  // namespace velmora::server
