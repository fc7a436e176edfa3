// Small helpers many subsystems share: in-process handler calls, JSON cut out of AI text, data
// addresses, file-name cleaning and tag lists; route names and domains for error reports.
#include <algorithm>

#include "base/ids.h"
#include "base/strings.h"
#include "server/server.h"

namespace velmora::server {

// Runs a handler in-process by giving it a POST with the encoded body and a recording writer
// instead of a connection. Only the encoding is guarded: an exception thrown by fn itself reaches
// the caller.
HandlerResult invokeLocalJSON(Server& s, const base::Context& ctx, const Handler& fn, const Json& body) {
  std::string encoded;
  try {
    encoded = base::Marshal(body);
  } catch (const std::exception& e) {
    return base::Fail(base::Error(e.what()));
  }
  http::Request r;
  r.method = "POST";
  r.SetTarget("/api/internal");
  r.body = std::move(encoded);
  r.headers.Set("Content-Type", "application/json");
  r.ctx = ctx;
  http::RecordingWriter w;
  auto res = fn(s, w, r);
  // A handler that wrote its JSON answer itself (a list kept encoded) answers the caller with
  // the same value.
  if (res && !*res && w.Code() == 200 && w.headers().Get("Content-Type").starts_with("application/json")) {
    // If the recorded body does not parse, control falls through and the caller gets the empty
    // result.
    if (auto v = base::ParseJSON(w.Body())) return std::optional<Json>(std::move(*v));
  }
  return res;
}

// Slices by position without parsing, so the caller must still validate. Whichever opener comes
// first decides the shape: in `ok [{"a":1}] end` the bracket precedes the brace, giving
// `[{"a":1}]`.
std::string extractJSON(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  size_t brace = t.find('{');
  size_t bracket = t.find('[');
  if (bracket != std::string_view::npos && (brace == std::string_view::npos || bracket < brace)) {
    size_t last = t.rfind(']');
    // With no closing bracket after the opener, the search goes on as for an object.
    if (last != std::string_view::npos && last > bracket) return std::string(t.substr(bracket, last - bracket + 1));
  }
  if (brace == std::string_view::npos) return std::string(t);
  size_t last = t.rfind('}');
  if (last == std::string_view::npos || last <= brace) return std::string(t);
  return std::string(t.substr(brace, last - brace + 1));
}

base::Result<std::string> decodeDataURL(std::string_view text) {
  if (text.substr(0, 5) != "data:") return base::Fail("不是有效的 data URL");
  size_t comma = text.find(',');
  if (comma == std::string_view::npos) return base::Fail("data URL 缺少编码内容");
  std::string_view payload = text.substr(comma + 1);
  // Standard alphabet with padding, as Go's StdEncoding.
  if (payload.size() % 4 != 0) {
    // Reports where the incomplete group of four starts: 10 characters give 10 - 2 = 8.
    return base::Fail(base::Errorf("illegal base64 data at input byte {}", payload.size() - payload.size() % 4));
  }
  for (size_t i = 0; i < payload.size(); ++i) {
    char c = payload[i];
    // Padding is accepted only in the last two positions; for 8 characters, that is index 6 or 7.
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' ||
              (c == '=' && i + 2 >= payload.size());
    if (!ok) return base::Fail(base::Errorf("illegal base64 data at input byte {}", i));
  }
  std::string out;
  if (!base::Base64Decode(payload, &out)) return base::Fail("illegal base64 data at input byte 0");
  return out;
}

// Turns `a/b:"c"` into `a-b-c`. The result is empty for blank input or a name made only of dropped
// characters.
std::string sanitizeName(std::string_view name) {
  std::string_view t = base::TrimSpace(name);
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '|': out.push_back('-'); break;
      case '"': case '<': case '>': break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Keeps input order and the first spelling: " Art ", "art", "Sky" become "Art", "Sky".
std::vector<std::string> dedupeShortTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (const auto& raw : tags) {
    std::string t(base::TrimSpace(raw));
    // Skipped tags do not count towards the five kept.
    if (t.empty() || base::RuneCount(t) > 20) continue;
    std::string low = base::ToLower(t);
    if (std::find(seen.begin(), seen.end(), low) != seen.end()) continue;
    seen.push_back(low);
    out.push_back(t);
    if (out.size() == 5) break;
  }
  return out;
}

}  // namespace velmora::server
