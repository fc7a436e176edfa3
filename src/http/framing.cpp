#include "http/framing.h"

#include <strings.h>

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

std::string ParseRequestHead(std::string_view head, RequestHead* out) {
  *out = RequestHead{};
  std::vector<std::string_view> te;
  bool first = true;
  size_t pos = 0;
  while (pos < head.size()) {
    size_t eol = head.find('\n', pos);
    if (eol == std::string_view::npos) return "unterminated head";
    std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (char c : line) {
      if (c == '\r' || c == '\0') return "control character in head";
    }
    if (first) {
      first = false;
      size_t a = line.find(' ');
      size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
      if (b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos) return "bad request line";
      std::string_view method = line.substr(0, a), target = line.substr(a + 1, b - a - 1), version = line.substr(b + 1);
      if (!isToken(method) || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
        return "bad request line";
      }
      for (unsigned char c : target) {
        if (c < 0x21 || c == 0x7f) return "bad request line";
      }
      out->method = method;
      out->target = target;
      out->forwarded.append(line).append("\r\n");
      continue;
    }
    if (line.empty()) break;  // the blank line that ends the head
    if (line.front() == ' ' || line.front() == '\t') return "folded header line";
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return "bad header line";
    std::string_view name = line.substr(0, colon), value = trimOWS(line.substr(colon + 1));
    if (equalFold(name, "Content-Length")) {
      if (value.empty()) return "bad Content-Length";
      uint64_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return "bad Content-Length";
        uint64_t d = static_cast<uint64_t>(c - '0');
        n = n > (UINT64_MAX - d) / 10 ? UINT64_MAX : n * 10 + d;
      }
      if (out->has_length && out->length != n) return "conflicting Content-Length";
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
    out->fields.emplace_back(std::string(name), std::string(value));
    out->forwarded.append(line).append("\r\n");
  }
  if (first) return "empty head";
  if (!te.empty()) {
    // Only chunked framing is understood, and only alone: anything else could not be delimited.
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
    if (codings.size() != 1 || !equalFold(codings[0], "chunked")) return "unsupported Transfer-Encoding";
    if (out->has_length) return "both Content-Length and Transfer-Encoding";
    out->chunked = true;
  }
  out->forwarded.append("\r\n");
  return {};
}

}  // namespace velmora::http
