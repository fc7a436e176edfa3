// A reader of multipart/form-data bodies (file uploads), over the request's body in memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::server::http {

struct FormPart {
  std::string name;      // the form field
  std::string filename;  // empty for plain fields
  std::string contentType;
  std::string data;
};

// Parses body by the boundary of contentType. Errors carry the reason ("multipart: …").
base::Result<std::vector<FormPart>> ParseMultipart(std::string_view contentType, std::string_view body);

// The first part of that field holding a file (a filename was sent), or nullopt.
std::optional<FormPart> FormFile(const std::vector<FormPart>& parts, std::string_view field);

}  // namespace velmora::server::http
