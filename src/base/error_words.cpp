/*
 * Rewords decoder and system errors for users and keeps the original text as the detail.
 * LibraryWords finds the error in the chain that carries the typed payload, makes words from it
 * and puts them in place of the library's text in the outer message, so that prefixes added by
 * wrapping survive. MismatchIn builds an error that already has such words as its message and the
 * decoder's text as its cause, a form LibraryWords also recognises.
 */
#include "base/error_words.h"

#include <cerrno>
#include <cstring>

namespace velmora::base {

namespace {

std::string kindWords(JsonKind k) {
  switch (k) {
    case JsonKind::kNull: return "空值";
    case JsonKind::kText: return "文字";
    case JsonKind::kNumber: return "数字";
    case JsonKind::kWholeNumber: return "整数";
    case JsonKind::kBool: return "true 或 false";
    case JsonKind::kList: return "列表";
    case JsonKind::kObject: return "对象";
    case JsonKind::kOutOfRange: return "超出范围的数字";
  }
  return "值";
}

// "应为" + words, spaced before a Latin word ("应为 true 或 false").
std::string after(std::string_view lead, JsonKind k) {
  std::string w = kindWords(k);
  // A first byte below 0x80 is ASCII; the cast matters because char may be signed. kindWords never
  // returns an empty string, so w[0] exists.
  return std::string(lead) + (static_cast<unsigned char>(w[0]) < 0x80 ? " " : "") + w;
}

// The message of the error in the chain that carries the payload T and whose cause does not:
// the library's own text.
template <class T>
const Error* carrier(const Error& err) {
  const Error* found = nullptr;
  for (const Error* e = &err; e; e = e->cause()) {
    // As searches the rest of the chain too, so it succeeds on every wrapper down to the carrier
    // and fails just past it. The last success is therefore the innermost carrier.
    if (!e->As<T>()) break;
    found = e;
  }
  return found;
}

std::optional<UserWords> replaceIn(const Error& err, const Error& lib, const std::string& words) {
  const std::string& whole = err.message();
  const std::string& text = lib.message();
  // An empty text would be found at the end of any message, and the words would be appended there.
  if (text.empty()) return std::nullopt;
  // Prefix puts the cause's text last, so the last match is the one to replace: in "load: open x:
  // ..." the part "load: " stays.
  size_t at = whole.rfind(text);
  if (at == std::string::npos) return std::nullopt;
  UserWords out;
  out.message = whole.substr(0, at) + words + whole.substr(at + text.size());
  out.detail = text;
  return out;
}

}  // namespace

std::string MismatchWords(const DecodeMismatch& m) {
  if (!m.file.empty()) {
    if (m.field.empty()) return m.file + " 应为 JSON " + kindWords(m.want);
    return m.file + " 中 " + m.field + " " + after("应为", m.want);
  }
  std::string got = after("，收到的是", m.got);
  if (m.field.empty()) return "应为 JSON " + kindWords(m.want) + got;
  return "字段 " + m.field + " " + after("应为", m.want) + got;
}

std::optional<Error> MismatchIn(std::string_view file, const Error& err, std::string_view under) {
  const DecodeMismatch* found = err.As<DecodeMismatch>();
  if (!found) return std::nullopt;
  // A copy, because the payload belongs to err and is constant.
  DecodeMismatch m = *found;
  m.file = file;
  m.field = JoinFieldPath(under, m.field);
  std::string text = MismatchText(m);
  std::string words = MismatchWords(m);
  // Both texts are made before m is moved into the payload. The payload goes on the inner error so
  // that carrier finds the decoder's text, not our words.
  return Error::Wrap(std::move(words), Error(std::move(text), ErrorKind::kInvalidArgument).WithPayload(std::move(m)));
}

std::string ErrnoWords(const ErrnoDetail& d) {
  switch (d.err) {
    case ENOENT: return "找不到文件或文件夹：" + d.path;
    case EEXIST: return "文件或文件夹已存在：" + d.path;
    case EACCES:
    case EPERM: return "没有权限访问：" + d.path;
    case ENAMETOOLONG: return "路径或文件名过长";
    case ENOTDIR: return "路径中有一段不是文件夹：" + d.path;
    case EISDIR: return "这是文件夹，不是文件：" + d.path;
    case ENOTEMPTY: return "文件夹不是空的：" + d.path;
    case ENOSPC: return "磁盘空间不足";
    case EROFS: return "文件系统是只读的：" + d.path;
    case ELOOP: return "符号链接层数过多：" + d.path;
    case EINVAL: return "路径无效：" + d.path;
    case EXDEV: return "不能跨磁盘移动：" + d.path;
    case EMFILE:
    case ENFILE: return "打开的文件过多，请稍后重试";
    case EIO: return "读写磁盘出错：" + d.path;
    default: return "文件操作失败：" + d.path + "（" + std::strerror(d.err) + "）";
  }
}

std::optional<UserWords> LibraryWords(const Error& err) {
  if (const Error* lib = carrier<DecodeMismatch>(err)) {
    std::string words = MismatchWords(*lib->As<DecodeMismatch>());
    if (auto w = replaceIn(err, *lib, words)) return w;
    // The case of MismatchIn: the message lacks the decoder's text but already holds our words, so
    // it is kept whole.
    if (err.message().find(words) != std::string::npos) return UserWords{err.message(), lib->message()};
  }
  if (const Error* lib = carrier<ErrnoDetail>(err)) {
    if (auto w = replaceIn(err, *lib, ErrnoWords(*lib->As<ErrnoDetail>()))) return w;
  }
  return std::nullopt;
}

}  // namespace velmora::base
