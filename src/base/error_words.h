// Errors whose text is the decoder's or the system's ("\"name\" should be text, got a number",
// "open x: File exists"), told in users' words. The answer wrappers use this so that such text is
// only ever a detail, never the message.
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
// holds the text of the error that carries it (or, for a DecodeMismatch, already our words for
// it, as MismatchIn gives them); nullopt otherwise.
std::optional<UserWords> LibraryWords(const Error& err);

// "字段 count 应为整数，收到的是文字"; for the value itself "应为 JSON 对象，收到的是列表"; in a
// file "package.json 中 name 应为文字" and "package.json 应为 JSON 对象".
std::string MismatchWords(const DecodeMismatch& m);
// A decode error of the file `file` ("package.json") with our words as its message, the field
// path after `under` (the key of the object that was decoded, "" for the whole file); answers
// keep the decoder's text naming the file as the detail. nullopt when err is no decode error.
std::optional<Error> MismatchIn(std::string_view file, const Error& err, std::string_view under = {});
// "文件已存在：<path>", "路径或文件名过长", … in Chinese; the system's own text for the rare rest.
std::string ErrnoWords(const ErrnoDetail& d);

}  // namespace velmora::base
