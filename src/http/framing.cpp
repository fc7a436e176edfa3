#include "http/framing.h"

#include <strings.h>

#include <algorithm>

#include "netutil/url.h"

namespace velmora::http {

namespace {

bool tokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

size_t FindHeadEnd(std::string_view buf, size_t* scanned) {
  size_t from = *scanned > 3 ? *scanned - 3 : 0;
  for (size_t i = from; i < buf.size(); ++i) {
    if (buf[i] != '\n') continue;
    if (i >= 1 && buf[i - 1] == '\n') return i + 1;
    if (i >= 3 && buf[i - 1] == '\r' && buf[i - 2] == '\n' && buf[i - 3] == '\r') return i + 1;
    if (i >= 2 && buf[i - 1] == '\r' && buf[i - 2] == '\n') return i + 1;
  }
  *scanned = buf.size();
  return std::string_view::npos;
}

HeadRefusal ParseRequestHead(std::string_view head, RequestHead* out) {
  *out = RequestHead{};
  auto bad = [](std::string why) { return HeadRefusal{400, "请求格式错误：" + why, "bad_request"}; };
  std::vector<std::string_view> te;
  bool first = true, host = false, http10 = false;
  size_t pos = 0;
  while (pos < head.size()) {
    size_t eol = head.find('\n', pos);
    if (eol == std::string_view::npos) return bad("unterminated head");
    // Only CRLF ends a line: a reader in front that keeps a bare LF inside the line would see
    // other fields (another length) and another end of the request.
    if (eol == pos || head[eol - 1] != '\r') return bad("line ended by a bare LF");
    std::string_view line = head.substr(pos, eol - 1 - pos);
    const size_t with_crlf = eol + 1 - pos;
    pos = eol + 1;
    for (char c : line) {
      if (c == '\r' || c == '\0') return bad("control character in head");
    }
    if (first) {
      first = false;
      size_t a = line.find(' ');
      size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
      if (b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos) return bad("bad request line");
      std::string_view method = line.substr(0, a), target = line.substr(a + 1, b - a - 1), version = line.substr(b + 1);
      if (!isToken(method) || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
        return bad("bad request line");
      }
      for (unsigned char c : target) {
        if (c < 0x21 || c == 0x7f) return bad("bad request line");
      }
      out->method = method;
      out->target = target;
      http10 = version == "HTTP/1.0";
      // The query is everything after the first "?"; the parser behind takes only one.
      size_t q = target.find('?');
      out->forwarded.append(method).append(" ").append(target.substr(0, q == std::string_view::npos ? target.size() : q + 1));
      if (q != std::string_view::npos) {
        for (char c : target.substr(q + 1)) {
          if (c == '?') {
            out->forwarded.append("%3F");
          } else {
            out->forwarded.push_back(c);
          }
        }
      }
      out->forwarded.append(" ").append(version).append("\r\n");
      if (out->forwarded.size() > kMaxRequestLine) return {414, "请求地址过长", "uri_too_long"};
      continue;
    }
    if (line.empty()) break;  // the blank line that ends the head
    if (with_crlf > kMaxFieldLine) return {431, "请求头字段过长", "header_too_large"};
    if (line.front() == ' ' || line.front() == '\t') return bad("folded header line");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return bad("bad header line");
    std::string_view name = line.substr(0, colon), value = trimOWS(line.substr(colon + 1));
    if (equalFold(name, "Content-Length")) {
      if (value.empty()) return bad("bad Content-Length");
      uint64_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return bad("bad Content-Length");
        uint64_t d = static_cast<uint64_t>(c - '0');
        n = n > (UINT64_MAX - d) / 10 ? UINT64_MAX : n * 10 + d;
      }
      if (out->has_length && out->length != n) return bad("conflicting Content-Length");
      out->has_length = true;
      out->length = n;
      continue;
    }
    if (equalFold(name, "Transfer-Encoding")) {
      te.push_back(value);
      continue;
    }
    if (equalFold(name, "Expect")) {
      out->expect_continue = equalFold(value, "100-continue");
      continue;
    }
    // Two Host fields name two servers: the guard and a reader in front could each take another.
    if (equalFold(name, "Host")) {
      if (host) return bad("more than one Host");
      host = true;
    }
    out->fields.emplace_back(std::string(name), std::string(value));
    // Ranges are answered by the handlers: the parser behind would refuse one it cannot read.
    if (!equalFold(name, "Range")) out->forwarded.append(line).append("\r\n");
  }
  if (first) return bad("empty head");
  bool other_coding = false;
  if (!te.empty()) {
    // Only chunked framing is understood: a body is delimited only when chunked is its last
    // coding, applied once.
    std::vector<std::string_view> codings;
    for (std::string_view v : te) {
      size_t p = 0;
      while (p <= v.size()) {
        size_t comma = v.find(',', p);
        if (comma == std::string_view::npos) comma = v.size();
        std::string_view c = trimOWS(v.substr(p, comma - p));
        if (!c.empty()) codings.push_back(c);
        p = comma + 1;
      }
    }
    // HTTP/1.0 has no transfer codings: a reader of that version frames the body otherwise.
    if (http10) return bad("Transfer-Encoding in HTTP/1.0");
    if (codings.empty() || !equalFold(codings.back(), "chunked")) return bad("chunked is not the last Transfer-Encoding");
    for (size_t i = 0; i + 1 < codings.size(); ++i) {
      if (equalFold(codings[i], "chunked")) return bad("chunked applied twice");
    }
    if (out->has_length) return bad("both Content-Length and Transfer-Encoding");
    other_coding = codings.size() > 1;
    out->chunked = true;
  }
  if (std::find(std::begin(kServedMethods), std::end(kServedMethods), out->method) == std::end(kServedMethods)) {
    return {501, "不支持的请求方法", "not_implemented"};
  }
  // Only paths are served (no absolute or authority form, no "*"), and only those whose escapes
  // decode: the router could not split any other.
  std::string_view path = std::string_view(out->target).substr(0, out->target.find('?'));
  std::string decoded;
  if (path.empty() || path[0] != '/' || !netutil::PathUnescape(path, &decoded)) return bad("bad request target");
  if (other_coding) return {501, "不支持的传输编码", "not_implemented"};
  out->forwarded.append("\r\n");
  return {};
}

}  // namespace velmora::http
