// A reader of multipart/form-data bodies (file uploads), over the request's body in memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::http {

struct FormPart {
  std::string name;      // the form field
  std::string filename;  // empty for plain fields
  std::string contentType;
  std::string data;
};

// Why a form could not be read, as users are told (routes put "解析上传文件失败：" or the like
// before it). A body that ends before the closing boundary is an upload cut short.
inline constexpr std::string_view kNoBoundary = "上传请求缺少表单分隔符（boundary）";
inline constexpr std::string_view kNotMultipart = "上传内容为空或不是表单格式";
inline constexpr std::string_view kBadDelimiter = "上传内容的表单分隔行格式错误";
inline constexpr std::string_view kCutShort = "上传内容不完整，上传在中途被截断，请重新上传";

// Parses body by the boundary of contentType. Errors (kind kInvalidArgument) carry one of the
// texts above.
base::Result<std::vector<FormPart>> ParseMultipart(std::string_view contentType, std::string_view body);

// The first part of that field holding a file (a filename was sent), or nullopt.
std::optional<FormPart> FormFile(const std::vector<FormPart>& parts, std::string_view field);

}  // namespace velmora::http
