// Errors whose text is a library's or the system's ("json: cannot unmarshal …", "open x: File
// exists"), told in users' words. The answer wrappers use this so that such text is only ever a
// detail, never the message.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json_codec.h"

namespace velmora::base {

struct UserWords {
  std::string message;  // the error's message with the library's text replaced by ours
  std::string detail;   // the library's text
};
// For an error whose chain carries a DecodeMismatch or an ErrnoDetail and whose message still
// holds the text of the error that carries it; nullopt otherwise.
std::optional<UserWords> LibraryWords(const Error& err);

// "字段 count 应为整数，收到的是文本"; for the value itself "应为 JSON 对象，收到的是列表".
std::string MismatchWords(const DecodeMismatch& m);
// "文件已存在：<path>", "路径或文件名过长", … in Chinese; the system's own text for the rare rest.
std::string ErrnoWords(const ErrnoDetail& d);

}  // namespace velmora::base
