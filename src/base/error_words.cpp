#include "base/error_words.h"

#include <cerrno>
#include <cstring>

namespace velmora::base {

namespace {

std::string typeWords(std::string_view goType) {
  if (goType == "string") return "文本";
  if (goType == "bool") return "布尔值（true 或 false）";
  if (goType == "int64" || goType == "int") return "整数";
  if (goType == "float64" || goType == "number") return "数字";
  if (goType == "slice" || goType == "array") return "列表";
  if (goType == "null") return "空值";
  // "map", "struct", "object" and record types ("settings.Provider").
  return "对象";
}

// The message of the error in the chain that carries the payload T and whose cause does not:
// the library's own text.
template <class T>
const Error* carrier(const Error& err) {
  const Error* found = nullptr;
  for (const Error* e = &err; e; e = e->cause()) {
    if (!e->As<T>()) break;
    found = e;
  }
  return found;
}

std::optional<UserWords> replaceIn(const Error& err, const Error& lib, const std::string& words) {
  const std::string& whole = err.message();
  const std::string& text = lib.message();
  if (text.empty()) return std::nullopt;
  size_t at = whole.rfind(text);
  if (at == std::string::npos) return std::nullopt;
  UserWords out;
  out.message = whole.substr(0, at) + words + whole.substr(at + text.size());
  out.detail = text;
  return out;
}

}  // namespace

std::string MismatchWords(const DecodeMismatch& m) {
  if (m.field.empty()) return "应为 JSON " + typeWords(m.want) + "，收到的是" + typeWords(m.got);
  return "字段 " + m.field + " 应为" + typeWords(m.want) + "，收到的是" + typeWords(m.got);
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
    if (auto w = replaceIn(err, *lib, MismatchWords(*lib->As<DecodeMismatch>()))) return w;
  }
  if (const Error* lib = carrier<ErrnoDetail>(err)) {
    if (auto w = replaceIn(err, *lib, ErrnoWords(*lib->As<ErrnoDetail>()))) return w;
  }
  return std::nullopt;
}

}  // namespace velmora::base
