// Export of a work into the works folder's "exports" folder: a zip archive of its finished
// pictures with run.json, or a plain folder of the pictures.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "store/store.h"

namespace velmora::works {

struct ExportRequest {
  std::string format;    // "zip" or "images" (any case; empty is "zip")
  std::string worksDir;  // the current works folder
  std::string name;      // the archive or folder name without extension (control characters become spaces)
  // Whether a picture's file may leave through an export (inside the served folders).
  std::function<bool(const std::string& path)> exportable;
};

struct ExportResult {
  std::string path;
  std::string format;
  size_t count = 0;
};

// Writes the run's finished pictures (named 01.png, 02.jpg, … by their index) whose files exist
// and are exportable. Errors (invalid argument): "不支持的导出格式：" + format,
// "作品还没有可导出的图片", "未设置作品文件夹".
base::Result<ExportResult> exportRun(const store::Run& run, const ExportRequest& req);

}  // namespace velmora::works
