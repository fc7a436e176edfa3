/*
 * Turns a form body held in memory into a list of parts, and picks an uploaded file out of that
 * list. The parser walks the body with one offset, from delimiter to delimiter, copying headers
 * and data into each part, so the results do not depend on the body's lifetime. A small helper
 * reads parameters both for the boundary and for each part's names.
 */
#include "http/multipart.h"

#include "base/strings.h"

namespace velmora::http {

namespace {

// The value of param in a header value such as `form-data; name="file"; filename="a.md"`.
std::string headerParam(std::string_view value, std::string_view param) {
  for (auto& raw : base::Split(value, ";")) {
    std::string_view p = base::TrimSpace(raw);
    size_t eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    // The whole text left of "=" is compared, so asking for "name" does not match "filename".
    if (!base::EqualFold(base::TrimSpace(p.substr(0, eq)), param)) continue;
    std::string_view v = base::TrimSpace(p.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return base::ReplaceAll(v, "\\\"", "\"");
  }
  return {};
}

}  // namespace

base::Result<std::vector<FormPart>> ParseMultipart(std::string_view contentType, std::string_view body) {
  std::string boundary = headerParam(contentType, "boundary");
  if (boundary.empty()) return base::Fail(base::InvalidArgument(std::string(kNoBoundary)));
  std::string delim = "--" + boundary;
  std::vector<FormPart> parts;
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return base::Fail(base::InvalidArgument(std::string(kNotMultipart)));
  pos += delim.size();
  for (;;) {
    // Here pos is just past a delimiter. The closing "--" is the only successful way out; on an
    // error the parts read so far are dropped.
    if (body.substr(pos, 2) == "--") return parts;
    if (body.substr(pos, 2) != "\r\n") return base::Fail(base::InvalidArgument(std::string(kBadDelimiter)));
    pos += 2;
    size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string_view::npos) return base::Fail(base::InvalidArgument(std::string(kCutShort)));
    FormPart part;
    for (auto& line : base::Split(body.substr(pos, headEnd - pos), "\r\n")) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = base::AsciiLower(base::TrimSpace(std::string_view(line).substr(0, colon)));
      std::string_view val = base::TrimSpace(std::string_view(line).substr(colon + 1));
      if (key == "content-disposition") {
        part.name = headerParam(val, "name");
        part.filename = headerParam(val, "filename");
      } else if (key == "content-type") {
        part.contentType = std::string(val);
      }
    }
    size_t dataStart = headEnd + 4;
    // The CRLF before a delimiter belongs to the delimiter: "abc\r\n\r\n--X" gives the data
    // "abc\r\n".
    size_t next = body.find("\r\n" + delim, dataStart);
    if (next == std::string_view::npos) return base::Fail(base::InvalidArgument(std::string(kCutShort)));
    part.data = std::string(body.substr(dataStart, next - dataStart));
    parts.push_back(std::move(part));
    // With boundary "X" this moves 2 + 3 bytes, past "\r\n--X".
    pos = next + 2 + delim.size();
  }
}

std::optional<FormPart> FormFile(const std::vector<FormPart>& parts, std::string_view field) {
  // With duplicates the first match wins; an empty filename counts as no file.
  for (const auto& p : parts)
    if (p.name == field && !p.filename.empty()) return p;
  return std::nullopt;
}

}  // namespace velmora::http
