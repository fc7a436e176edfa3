// Small helpers many subsystems share: in-process handler calls, JSON cut out of AI text, data
// addresses, file-name cleaning and tag lists; route names and domains for error reports.
#include <algorithm>

#include "base/ids.h"
#include "base/strings.h"
#include "server/server.h"

namespace velmora::server {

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
  return fn(s, w, r);
}

std::string extractJSON(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  size_t brace = t.find('{');
  size_t bracket = t.find('[');
  if (bracket != std::string_view::npos && (brace == std::string_view::npos || bracket < brace)) {
    size_t last = t.rfind(']');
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
    return base::Fail(base::Errorf("illegal base64 data at input byte {}", payload.size() - payload.size() % 4));
  }
  for (size_t i = 0; i < payload.size(); ++i) {
    char c = payload[i];
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' ||
              (c == '=' && i + 2 >= payload.size());
    if (!ok) return base::Fail(base::Errorf("illegal base64 data at input byte {}", i));
  }
  std::string out;
  if (!base::Base64Decode(payload, &out)) return base::Fail("illegal base64 data at input byte 0");
  return out;
}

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

std::vector<std::string> dedupeShortTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (const auto& raw : tags) {
    std::string t(base::TrimSpace(raw));
    if (t.empty() || base::RuneCount(t) > 20) continue;
    std::string low = base::ToLower(t);
    if (std::find(seen.begin(), seen.end(), low) != seen.end()) continue;
    seen.push_back(low);
    out.push_back(t);
    if (out.size() == 5) break;
  }
  return out;
}

namespace {

// An id-like path segment: long enough and mixing digits into it, or a UUID / hex / prefixed id.
bool looksLikeID(std::string_view seg) {
  if (seg.empty()) return false;
  bool digits = true;
  int nDigits = 0;
  for (char c : seg) {
    if (c >= '0' && c <= '9') {
      ++nDigits;
    } else {
      digits = false;
    }
  }
  if (digits) return true;
  return seg.size() >= 8 && nDigits >= 3;
}

}  // namespace

std::string NormalizeRoute(std::string_view method, std::string_view path) {
  std::string p(path.substr(0, path.find('?')));
  std::string out = base::ToUpper(method) + " ";
  auto segs = base::Split(p, "/");
  for (size_t i = 0; i < segs.size(); ++i) {
    if (i) out.push_back('/');
    out += looksLikeID(segs[i]) ? std::string(":id") : segs[i];
  }
  return out;
}

std::string SanitizeDomain(std::string_view addr) {
  std::string a(base::TrimSpace(addr));
  if (a.empty()) return {};
  size_t sep = a.find("://");
  std::string rest = sep == std::string::npos ? a : a.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  std::string host;
  if (!rest.empty() && rest[0] == '[') {
    size_t rb = rest.find(']');
    host = rest.substr(1, rb == std::string::npos ? std::string::npos : rb - 1);
  } else {
    host = rest.substr(0, rest.rfind(':') == std::string::npos || rest.find(':') != rest.rfind(':')
                              ? rest.size()
                              : rest.rfind(':'));
  }
  host = base::AsciiLower(host);
  if (host == "127.0.0.1" || host == "::1" || host == "localhost") return "localhost";
  return base::TruncateRunes(host, 80);
}

}  // namespace velmora::server
