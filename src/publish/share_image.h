// One picture made ready for the community: a small WebP (handed in ready or found on disk) goes
// as it is, anything else becomes a JPEG of at most 1024 pixels on its longer side, flattened
// over white. Only a file that the caller's guard admits is read.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::publish {

struct SharedImage {
  std::string dataUrl;  // "data:image/webp;base64,…" or "data:image/jpeg;base64,…"
  std::string name;     // the file's stem + ".webp" or ".jpg"
};

// Whether a local file may be read for publishing (the allowed picture folders).
using PathGuard = std::function<bool(const std::string& path)>;

// At least 12 bytes of RIFF….WEBP, at most 12 MiB, a readable header, at most 1024 × 1024.
bool IsSmallWebP(std::string_view bytes);
// The bytes a base64 data URL carries (after its first comma, which may not be the first
// character); false when there is no such comma or the text does not decode.
bool DataURLBytes(std::string_view dataUrl, std::string* out);

// Prepares the picture at path; ready, when it is a small WebP data URL, is used instead of the
// file. A file outside the guard counts as unreadable. Errors: "读取图片失败：…" and
// "无法解码图片 <name>：…".
base::Result<SharedImage> shareImage(std::string_view ready, const std::string& path, const PathGuard& allowed);

}  // namespace velmora::publish
