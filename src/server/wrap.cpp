// The request wrappers and JSON helpers shared by every handler.
#include <sstream>

#include "base/error_extra.h"
#include "base/error_words.h"
#include "base/log.h"
#include "base/strings.h"
#include "netutil/http.h"
#include "platform/crash.h"
#include "server/error_status.h"
#include "server/heap_trim.h"
#include "server/server.h"
#include "store/store.h"

namespace velmora::server {

namespace {

// substr clamps the length, so an s shorter than p compares unequal instead of throwing: "/a"
// against "/api" is false.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string trimRightSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The one structured log line for a failing handler.
void logPanic(std::string_view msg, std::string_view key, std::string_view value, std::string_view err) {
  std::string line = fmt::format("level=ERROR msg=\"{}\" {}={} err=", msg, key, value);
  base::AppendJSONString(line, err, false);
  base::LogLine(line);
}

// Remembers the status of the answer while passing everything through.
class statusCaptureWriter : public http::ResponseWriter {
 public:
  explicit statusCaptureWriter(http::ResponseWriter& w) : w_(w) {}
  http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int s) override {
    if (!status) status = s;
    w_.WriteHeader(s);
  }
  void Write(std::string_view data) override {
    if (!status) status = 200;
    w_.Write(data);
  }
  int Status() const override { return w_.Status(); }
  bool CanStream() const override { return w_.CanStream(); }
  void Stream(http::StreamFn fn, int64_t length) override {
    if (!status) status = 200;
    w_.Stream(std::move(fn), length);
  }
  // The first status sent, with data or a stream before any status counting as 200. Zero means
  // nothing has been answered through this wrapper; observeMedia relies on that to decide whether
  // an error answer can still be sent.
  int status = 0;

 private:
  http::ResponseWriter& w_;
};

}  // namespace

// msg and code are copied into the error first and moved into the payload afterwards, so both
// carry the same text. h merges extra into the answer's JSON body when it is an object.
base::Error apiError(int status, std::string msg, std::string code, Json extra) {
  base::Error e(msg, base::ErrorKind::kGeneric, code);
  return std::move(e).WithPayload(APIError{status, std::move(msg), std::move(code), std::move(extra)});
}

Json okResult() { return Json{{"ok", true}}; }

// The checks run from most to least specific. A site error whose status is below 400, such as 0,
// is answered as 502, because a failure must not go out as a success.
int errorStatus(const base::Error& err) {
  if (const APIError* ae = err.As<APIError>()) return ae->Status;
  if (const site::APIError* se = err.As<site::APIError>()) return se->Status >= 400 ? se->Status : 502;
  if (store::IsNotFound(err)) return 404;
  return StatusForKind(err.kind());
}

void writeJSONText(http::ResponseWriter& w, int status, std::string_view encoded) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(encoded);
  NoteAnswer(encoded.size());
}

void writeJSONShared(http::ResponseWriter& w, int status, std::shared_ptr<const std::string> encoded) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  // The size is read before encoded is moved away below.
  size_t n = encoded->size();
  w.WriteShared(std::move(encoded));
  NoteAnswer(n);
}

void writeJSON(http::ResponseWriter& w, int status, const Json& v) {
  // Text that is already encoded goes out as it is, without the trailing newline added below.
  if (base::IsRawJSON(v)) return writeJSONText(w, status, base::RawJSONText(v));
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  std::string body;
  try {
    body = base::Marshal(v);
  } catch (...) {
    return;  // the status is out; an encoding failure is not reported
  }
  body.push_back('\n');
  w.Write(body);
  NoteAnswer(body.size());
}

namespace {

base::Error formatError(std::string words, std::string detail) {
  return apiError(400, "请求格式错误：" + words, "", Json{{"detail", std::move(detail)}});
}

// The number after `label` in the parser's text ("… at line 3, column 14: …"), 0 when none.
int64_t numberAfter(std::string_view text, std::string_view label) {
  size_t at = text.find(label);
  if (at == std::string_view::npos) return 0;
  int64_t n = 0;
  for (size_t i = at + label.size(); i < text.size() && text[i] >= '0' && text[i] <= '9' && n < 1000000000; ++i) {
    n = n * 10 + (text[i] - '0');
  }
  return n;
}

}  // namespace

base::Status decode(const http::Request& r, Json& out) {
  // Refused rather than cut: a JSON text cut at the cap could still parse as something else.
  // The decoder reads through the cap, so this is its read error.
  if (r.body_over_limit || r.body.size() > http::kMaxBodyBytes) {
    return base::Fail(formatError("请求内容超过 64MB 上限", "http: request body too large"));
  }
  // No body at all is accepted and leaves out as the caller set it, unlike a blank body, which is
  // an error.
  if (r.body.empty()) return {};
  // An all-blank body is the decoder's end of input.
  if (base::TrimSpace(r.body).empty()) return base::Fail(formatError("请求内容是空白的，应为 JSON", "EOF"));
  auto v = base::ParseFirstJSON(r.body);
  if (!v) {
    const std::string& lib = v.error().message();
    if (lib.rfind("exceeded max depth", 0) == 0) {
      return base::Fail(formatError(fmt::format("JSON 嵌套超过 {} 层", base::kMaxJSONDepth), lib));
    }
    std::string words = "请求内容不是有效的 JSON";
    if (int64_t line = numberAfter(lib, "line "), col = numberAfter(lib, "column "); line > 0 && col > 0) {
      words += fmt::format("（第 {} 行第 {} 列）", line, col);
    }
    return base::Fail(formatError(std::move(words), lib));
  }
  out = std::move(*v);
  return {};
}

// An APIError passes through unchanged, so what decode returned is not prefixed a second time. A
// type mismatch gets readable words with the original text as detail; anything else keeps its own
// message behind the prefix.
base::Error requestFormatError(const base::Error& e) {
  if (e.As<APIError>()) return e;
  if (const auto* m = e.As<base::DecodeMismatch>()) return formatError(base::MismatchWords(*m), e.message());
  return apiError(400, "请求格式错误：" + e.message());
}

base::Error apiError(int status, std::string_view prefix, const base::Error& cause, std::string code) {
  base::Error e = base::Error::Prefix(prefix, cause);
  std::string msg = e.message();
  return std::move(e).WithPayload(APIError{status, std::move(msg), std::move(code), nullptr});
}

// For a network failure the new error carries only the user-facing text, and cause itself is not
// attached; other causes are wrapped with an empty prefix.
base::Error userError(int status, const base::Error& cause, std::string code) {
  if (netutil::DescribeNetFailure(cause)) return apiError(status, netutil::UserErrorText(cause), std::move(code));
  return apiError(status, "", cause, std::move(code));
}

// A missing, empty, malformed or out-of-range value gives def, and only the first value of a
// repeated name is read.
int64_t qint(const http::Request& r, std::string_view name, int64_t def) {
  auto vals = r.QueryValues(name);
  if (vals.empty() || vals[0].empty()) return def;
  const std::string& s = vals[0];
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return def;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return def;
    int d = s[i] - '0';
    // Tested before multiplying, so v cannot overflow. With v at 922337203685477580, digit 7
    // passes and reaches INT64_MAX, while digit 8 lowers the bound to 922337203685477579 and gives
    // def. INT64_MIN is out of range too, since the sign is applied last.
    if (v > (INT64_MAX - d) / 10) return def;  // out of range
    v = v * 10 + d;
  }
  return neg ? -v : v;
}

HandlerResult notImplemented(Server&, http::ResponseWriter&, http::Request&) {
  return base::Fail(apiError(501, "该功能尚未实现", "not_implemented"));
}

// The returned function keeps a reference to s, so the server must outlive it. A handler returns
// JSON for a 200 answer, returns an empty value after writing its own answer, or fails; failures
// and exceptions become JSON errors here.
http::HandlerFunc h(Server& s, Handler fn) {
  return [&s, fn = std::move(fn)](http::ResponseWriter& w, http::Request& r) {
    HandlerResult res;
    std::string panicMsg;
    bool panicked = false;
    try {
      res = fn(s, w, r);
    } catch (const std::exception& e) {
      panicked = true;
      panicMsg = e.what();
    } catch (...) {
      panicked = true;
      panicMsg = "unknown exception";
    }
    if (panicked) {
      logPanic("panic", "path", r.path, panicMsg);
      s.hooks.ReportError(ErrorReport{"http_panic", "critical", "backend", NormalizeRoute(r.method, r.path), "", "",
                                      500, panicMsg, platform::CurrentStack()});
      // The text stays in the log and the error report: internal details never reach a client.
      writeJSON(w, 500, Json{{"error", "内部错误"}, {"code", "internal_error"}});
      return;
    }
    if (res) {
      if (*res) writeJSON(w, 200, **res);
      return;
    }
    const base::Error& err = res.error();
    int status = errorStatus(err);
    std::string code;
    const APIError* ae = err.As<APIError>();
    const site::APIError* se = ae ? nullptr : err.As<site::APIError>();
    if (ae) {
      code = ae->Code;
    } else if (se) {
      code = se->Code;
    } else if (status != 500) {
      // Only a failure with a more specific status than 500 passes on its code; otherwise code
      // stays empty.
      code = err.AnyCode();
    }
    Json body = Json::object();
    body["error"] = err.message();
    body["code"] = code;
    // Transport failures are told in words a user can act on (what failed, what to do); the
    // transport's own text, with the address it tried, stays as the detail.
    const bool toSite = hasPrefix(r.path, "/api/account") || hasPrefix(r.path, "/api/site/");
    // The three rewordings are tried in order and at most one applies; without a match the error's
    // own message stays.
    if (auto words = netutil::DescribeNetFailure(err, toSite ? "官网" : "服务器")) {
      body["error"] = words->message;
      body["detail"] = words->detail;
      // The other side could not be reached: a gateway's failure, not this server's.
      if (status == 500) status = 502;
    } else if (auto plain = base::LibraryWords(err)) {
      // A library's or the system's own text is only ever the detail.
      body["error"] = plain->message;
      body["detail"] = plain->detail;
    } else if (store::IsNotFound(err) && err.message().ends_with(store::ErrNotFound.message())) {
      const std::string& m = err.message();
      body["error"] = m.substr(0, m.size() - store::ErrNotFound.message().size()) + "找不到该记录";
    }
    const base::ErrorExtra* extra = ae ? nullptr : err.As<base::ErrorExtra>();
    const Json* extraKeys = ae ? &ae->Extra : extra ? &extra->keys : nullptr;
    if (extraKeys && extraKeys->is_object()) {
      // Merged after the rewording above, so an extra key replaces a field of the same name,
      // including error, code and detail.
      for (auto it = extraKeys->begin(); it != extraKeys->end(); ++it) body[it.key()] = it.value();
    }
    // The site's raw answer is parsed for conflictTarget alone; text that does not parse, or has
    // no object there, adds nothing.
    if (se && !se->Raw.empty()) {
      auto parsed = base::ParseJSON(se->Raw);
      if (parsed && parsed->is_object() && parsed->contains("conflictTarget") &&
          (*parsed)["conflictTarget"].is_object()) {
        Json target = (*parsed)["conflictTarget"];
        if (target.contains("url") && target["url"].is_string()) {
          std::string url = target["url"].get<std::string>();
          // A relative address gets the site's base in front: a base ending in a slash plus "/w/1"
          // yields one slash between them. Other addresses get no fullUrl.
          if (hasPrefix(url, "/") && s.Site) target["fullUrl"] = trimRightSlash(s.Site->Base()) + url;
        }
        body["conflictTarget"] = target;
      }
    }
    // status may have become 502 above, so unreachable peers are reported as well. Telemetry
    // routes are left out, so a failing one does not cause another report.
    if (status >= 500 && !hasPrefix(r.path, "/api/telemetry")) {
      s.hooks.ReportError(ErrorReport{"http_5xx", "error", "backend", NormalizeRoute(r.method, r.path), "", "",
                                           status, err.message(), ""});
    }
    writeJSON(w, status, body);
  };
}

// Unlike h, this wraps the writer to learn which status went out, so chosen failures are reported
// even when the handler wrote them itself. label takes the place of the path in logs and reports.
http::HandlerFunc observeMedia(Server& s, std::string label, Handler fn) {
  return [&s, label = std::move(label), fn = std::move(fn)](http::ResponseWriter& w, http::Request& r) {
    statusCaptureWriter cw(w);
    try {
      HandlerResult res = fn(s, cw, r);
      // A media handler normally answers itself; a returned value or error is still answered.
      if (!res) {
        const APIError* ae = res.error().As<APIError>();
        Json body{{"error", res.error().message()}, {"code", ae ? ae->Code : res.error().code()}};
        writeJSON(cw, ae ? ae->Status : StatusForKind(res.error().kind()), body);
      } else if (*res) {
        writeJSON(cw, 200, **res);
      }
    } catch (const std::exception& e) {
      std::string msg = e.what();
      logPanic("media panic", "route", label, msg);
      s.hooks.ReportError(
          ErrorReport{"http_panic", "critical", "backend", label, "", "", 500, msg, platform::CurrentStack()});
      // Once a status has gone out a second answer cannot replace it, so the error is written only
      // when there was none.
      if (!cw.status) http::Error(cw, "internal error", 500);
      return;
    } catch (...) {
      logPanic("media panic", "route", label, "unknown exception");
      if (!cw.status) http::Error(cw, "internal error", 500);
      return;
    }
    int status = cw.status ? cw.status : 200;
    // Any 5xx and 429 are reported, and 403 only for remote files; a 404, for example, ends here.
    if (!(status >= 500 || status == 429 || (label == "GET /files/remote" && status == 403))) return;
    std::string domain;
    if (label == "GET /files/remote") {
      std::string u(base::TrimSpace(r.Query("url")));
      // A path on the site has no host of its own, so the site's base is used to find the domain.
      if (hasPrefix(u, "/") && s.Site) u = s.Site->Base();
      domain = SanitizeDomain(u);
    } else if (label == "GET /files/pack") {
      domain = "pack";
    } else if (label == "GET /files/local") {
      domain = "local";
    }
    std::string msg = fmt::format("{} returned HTTP {}", label, status);
    // The upstream's status can differ from the one sent, giving for example "GET /files/pack
    // returned HTTP 502 (upstream 404)".
    std::string up(base::TrimSpace(w.Header().Get("X-Velmora-Upstream-Status")));
    if (!up.empty()) msg += " (upstream " + up + ")";
    s.hooks.ReportError(
        ErrorReport{"media_proxy_err", status >= 500 ? "error" : "warn", "backend", label, "", domain, status, msg, ""});
  };
}

}  // namespace velmora::server
