/*
 * Cuts one named part out of a multipart/form-data body held in memory. The boundary comes from
 * the content type; the body is then walked from delimiter to delimiter until a part's form name
 * matches. Parts are views into the body, and just the matching content is copied out.
 */
#include "mine/multipart.h"

#include "base/strings.h"

namespace velmora::mine {

namespace {

base::Error bad(std::string msg) { return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument); }

std::string boundaryOf(std::string_view ct) {
  size_t at = ct.find("boundary=");
  if (at == std::string_view::npos) return {};
  std::string_view b = ct.substr(at + 9);
  if (size_t semi = b.find(';'); semi != std::string_view::npos) b = b.substr(0, semi);
  b = base::TrimSpace(b);
  // A quoted boundary loses its quotes: boundary="ab" gives ab, and the delimiter becomes --ab.
  if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
  return std::string(b);
}

// The name="..." of a Content-Disposition header line.
std::string formName(std::string_view headers) {
  size_t at = headers.find("name=\"");
  while (at != std::string_view::npos && at > 0 && headers[at - 1] != ' ' && headers[at - 1] != ';') {
    at = headers.find("name=\"", at + 1);  // skip filename="..."
  }
  if (at == std::string_view::npos) return {};
  size_t end = headers.find('"', at + 6);
  if (end == std::string_view::npos) return {};
  return std::string(headers.substr(at + 6, end - at - 6));
}

}  // namespace

base::Result<std::string> MultipartFile(std::string_view contentType, std::string_view body,
                                        std::string_view field) {
  std::string boundary = boundaryOf(contentType);
  if (boundary.empty()) return base::Fail(bad("解析上传文件失败：上传请求缺少表单分隔符（boundary）"));
  std::string delim = "--" + boundary;
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return base::Fail(bad("解析上传文件失败：上传内容为空或不是表单格式"));
  bool closed = false;
  while (true) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") { closed = true; break; }
    if (body.substr(pos, 2) != "\r\n") break;
    pos += 2;
    size_t hdrEnd = body.find("\r\n\r\n", pos);
    if (hdrEnd == std::string_view::npos) break;
    std::string_view headers = body.substr(pos, hdrEnd - pos);
    size_t dataStart = hdrEnd + 4;
    // The line break before a delimiter belongs to the delimiter, so it is searched for here and
    // left out of the content.
    size_t next = body.find("\r\n" + delim, dataStart);
    if (next == std::string_view::npos) break;
    if (formName(headers) == field) return std::string(body.substr(dataStart, next - dataStart));
    // Steps over the line break to the dashes, where the top of the loop expects pos.
    pos = next + 2;
  }
  // closed tells a complete form without the field from one cut off midway.
  if (!closed) return base::Fail(bad("解析上传文件失败：上传内容不完整，上传在中途被截断，请重新上传"));
  return base::Fail(bad("缺少文件字段 file"));
}

}  // namespace velmora::mine
