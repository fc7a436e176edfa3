// Writing zip archives (work exports): the archive is written to a temporary sibling and renamed
// into place, so a failed export never leaves a half-written file under the final name.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::ziputil {

// One regular file of the archive: its name inside the archive and either a file on disk to copy
// or the bytes themselves.
struct ZipEntry {
  std::string name;
  std::string source;  // a file path, or the bytes when fromFile is false
  bool fromFile = true;
};

// Writes entries, in order, into a zip archive at path. Errors: "创建压缩包失败：…",
// "读取文件失败：" + path, "写入压缩包失败：…", "保存压缩包失败：…".
base::Status WriteZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

}  // namespace velmora::ziputil
