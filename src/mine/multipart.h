// The one file part of a multipart/form-data body.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::mine {

// The content of the part whose form name is field. A body that cannot be read as a form is a
// 400 "解析上传文件失败：..."; a form without the field is 400 "缺少文件字段 file".
base::Result<std::string> MultipartFile(std::string_view contentType, std::string_view body,
                                        std::string_view field);

}  // namespace velmora::mine
