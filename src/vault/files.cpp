/*
 * Deletes, creates, renames, copies and reveals entries of the active vault, answering each
 * success with a small JSON object. Every operation resolves the root and the path first and
 * returns at the first failure. Metadata documents are keyed from a note's absolute path, so a
 * rename moves them and a deletion drops them, in both cases after the disk change has succeeded.
 * The notes below a folder are therefore listed before the folder is moved or removed. New folders
 * are held by a NewFolders object, and Keep is called on it only once the later steps have passed.
 */
#include "vault/files.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "base/error_words.h"
#include "base/files.h"
#include "base/strings.h"
#include "vault/links.h"
#include "vault/paths.h"
#include "vault/write.h"

namespace velmora::vault {

namespace fs = std::filesystem;

namespace {

std::string lastName(const std::string& rel) {
  size_t s = rel.rfind('/');
  return s == std::string::npos ? rel : rel.substr(s + 1);
}

// lstat sees the entry itself, so a dangling link still counts as a name in use.
bool lexists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Note paths below a folder, relative to it; symbolic links are not followed.
std::vector<std::string> notesBelow(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The walk and the checks on single entries use separate error codes: a failed check skips that
  // entry, while a failed step of the walk ends it with the notes found so far.
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!it->is_symlink(sec) && it->is_regular_file(sec) && IsMarkdownExt(it->path().filename().string()))
      out.push_back(fs::relative(it->path(), dir, sec).generic_string());
  }
  return out;
}

void migrateMeta(const VaultEnv& env, const fs::path& from, const fs::path& to, const std::string& newRel) {
  if (!env.getMeta || !env.putMeta || !env.deleteMeta) return;
  std::string oldId = MetaKey(from), newId = MetaKey(to);
  // With equal keys the delete below would erase the document just written.
  if (oldId == newId) return;
  auto data = env.getMeta(oldId);
  if (!data || data->empty()) return;
  // Written under the new key before the old one goes, so an interruption between the two leaves a
  // double and not a loss.
  env.putMeta(newId, newRel, *data);
  env.deleteMeta(oldId);
}

std::string errText(const std::error_code& ec) { return ec.message(); }

}  // namespace

base::Result<base::Json> DeleteFile(const VaultEnv& env, const std::string& path) {
  std::string root = VTRY(ActiveVaultDir(env));
  Resolved r = VTRY(ResolveEntry(root, path, false));
  FileKind k = ClassifyFileKind(r.rel);
  if (k.kind.empty()) return base::Fail(BadRequest("仅支持删除受支持格式的文档或素材文件"));
  std::error_code ec;
  // Folders are refused here and left to DeleteDir. A link to a folder is not itself a folder and
  // goes on to the removal.
  if (!lexists(r.abs) || fs::is_directory(fs::symlink_status(r.abs, ec)))
    return base::Fail(NotFound("找不到文件：" + r.rel));
  // remove() takes a link itself away, never what it points to.
  if (!fs::remove(r.abs, ec)) return base::Fail(BadRequest("删除文件失败：" + errText(ec)));
  // Comes after the removal, so a file that could not be deleted keeps its metadata.
  if (k.kind == "file" && env.deleteMeta) env.deleteMeta(MetaKey(r.abs));
  return base::Json{{"ok", true}, {"deleted", r.rel}};
}

base::Result<base::Json> MakeDir(const VaultEnv& env, const std::string& path) {
  std::string root = VTRY(ActiveVaultDir(env));
  Resolved r = VTRY(ResolveEntry(root, path, false));
  std::error_code ec;
  if (lexists(r.abs)) {
    if (fs::is_directory(r.abs, ec)) return base::Fail(BadRequest("该文件夹已存在：" + r.rel));
    return base::Fail(BadRequest("同名文件已存在：" + r.rel));
  }
  NewFolders folders;
  if (!MakeFolders(r.abs, &folders)) return base::Fail(BadRequest("创建文件夹失败：" + base::ErrnoWords({r.rel, errno})));
  // The path is checked again now that its folders exist; when this fails, Keep is not reached.
  VTRY(RecheckInside(root, r.abs));
  folders.Keep();
  return base::Json{{"ok", true}, {"path", r.rel}, {"name", lastName(r.rel)}};
}

base::Result<base::Json> Rename(const VaultEnv& env, const std::string& fromIn, const std::string& toIn) {
  std::string root = VTRY(ActiveVaultDir(env));
  Resolved from = VTRY(ResolveEntry(root, fromIn, false));
  struct stat st;
  if (::lstat(from.abs.c_str(), &st) != 0) return base::Fail(NotFound("找不到原路径：" + from.rel));
  // lstat does not follow links, so a link to a folder is renamed like a file.
  bool isDir = S_ISDIR(st.st_mode);
  std::string target(base::TrimSpace(toIn));
  // Extension rules apply to files only; a folder's new name is taken as typed, apart from the
  // trimming.
  if (!isDir && !target.empty()) {
    if (!IsMarkdownExt(from.rel)) {
      if (LowerExt(target).empty()) {
        size_t dot = from.rel.rfind('.');
        size_t slash = from.rel.rfind('/');
        // Moving "img/a.png" to "b" gives "b.png". The dot must lie after the last slash: "a.b/c"
        // has no extension to lend.
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) target += from.rel.substr(dot);
      }
      if (ClassifyFileKind(target).kind.empty()) return base::Fail(BadRequest("目标文件扩展名不在受支持范围内"));
    } else if (!IsMarkdownExt(target)) {
      target += ".md";
    }
  }
  Resolved to = VTRY(ResolveEntry(root, target, false));
  // Must precede the existence check, which would refuse a path renamed to itself.
  if (from.rel == to.rel) return base::Json{{"ok", true}, {"from", from.rel}, {"to", to.rel}, {"isDir", isDir}};
  // Linux paths are case-sensitive: a rename onto any other existing entry is refused, also
  // one whose name differs only in letter case.
  if (lexists(to.abs)) return base::Fail(BadRequest("目标路径已存在：" + to.rel));
  // The added slashes compare whole names: "notes" may move to "notes2" but not to "notes/x".
  if (isDir && (to.rel + "/").starts_with(from.rel + "/"))
    return base::Fail(BadRequest("不能将文件夹移动到自身子目录内"));
  // Listed now, because the old folder can no longer be walked after the rename.
  std::vector<std::string> inner = isDir ? notesBelow(from.abs) : std::vector<std::string>{};
  NewFolders folders;
  if (!MakeFolders(to.abs.parent_path(), &folders))
    return base::Fail(base::Error(std::string("创建目录失败：") + std::strerror(errno)));
  // Runs between making the parent folders and the rename, so nothing is moved to a place that
  // fails the guard.
  VTRY(RecheckInside(root, to.abs));
  if (::rename(from.abs.c_str(), to.abs.c_str()) != 0)
    return base::Fail(BadRequest(std::string("重命名失败：") + std::strerror(errno)));
  folders.Keep();
  std::vector<RenamedNote> pairs;
  if (isDir) {
    for (const auto& p : inner) {
      migrateMeta(env, from.abs / p, to.abs / p, to.rel + "/" + p);
      pairs.push_back({from.rel + "/" + p, to.rel + "/" + p});
    }
  } else {
    migrateMeta(env, from.abs, to.abs, to.rel);
    if (IsMarkdownExt(from.rel) && IsMarkdownExt(to.rel)) pairs.push_back({from.rel, to.rel});
  }
  // Last, when the notes already lie at their new paths. For a file that is not a note the list is
  // empty.
  int updated = RewriteLinksOnRename(root, pairs);
  return base::Json{{"ok", true}, {"from", from.rel}, {"to", to.rel}, {"name", lastName(to.rel)},
                    {"isDir", isDir}, {"updatedLinkFiles", updated}};
}

base::Result<base::Json> Duplicate(const VaultEnv& env, const std::string& path) {
  std::string root = VTRY(ActiveVaultDir(env));
  Resolved r = VTRY(ResolveNote(root, path, false));
  auto data = ReadVaultFile(r.abs, kMaxNoteBytesIndex);
  if (!data) return base::Fail(NotFound("找不到原 Markdown 文件：" + r.rel));
  std::string name = lastName(r.rel);
  size_t dot = name.rfind('.');
  // Needs a dot in the name, since substr(npos) throws; ResolveNote has to return a path with an
  // extension.
  std::string stem = name.substr(0, dot), ext = name.substr(dot);
  // Keeps the trailing slash, so it can be joined directly: "a/b.md" leaves "a/", and "b.md"
  // leaves an empty text.
  std::string dirRel = r.rel.size() > name.size() ? r.rel.substr(0, r.rel.size() - name.size()) : "";
  for (int n = 1; n <= 99; ++n) {
    // The first copy carries no number: "x 副本.md", then "x 副本 2.md", up to 99.
    std::string cand = stem + (n == 1 ? " 副本" : fmt::format(" 副本 {}", n)) + ext;
    fs::path abs = r.abs.parent_path() / cand;
    if (lexists(abs)) continue;
    if (auto st = WriteVaultFile(root, abs, *data); !st) return base::Fail(BadRequest("复制文件失败：" + st.error().message()));
    return base::Json{{"ok", true}, {"path", dirRel + cand}, {"name", cand}};
  }
  return base::Fail(BadRequest("无法生成可用的副本文件名"));
}

base::Result<base::Json> DeleteDir(const VaultEnv& env, const std::string& path) {
  std::string root = VTRY(ActiveVaultDir(env));
  Resolved r = VTRY(ResolveEntry(root, path, false));
  struct stat st;
  // A link to a folder is refused too, as lstat does not report it as a directory.
  if (::lstat(r.abs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Fail(NotFound("找不到该文件夹：" + r.rel));
  std::vector<std::string> notes = notesBelow(r.abs);
  std::error_code ec;
  // remove_all does not follow links inside the folder: what they point to stays.
  fs::remove_all(r.abs, ec);
  if (ec) return base::Fail(BadRequest("删除文件夹失败：" + errText(ec)));
  // Reached only after the whole folder is gone; a failed removal leaves the metadata untouched.
  if (env.deleteMeta)
    for (const auto& n : notes) env.deleteMeta(MetaKey(r.abs / n));
  return base::Json{{"ok", true}, {"deleted", r.rel}};
}

base::Result<base::Json> Reveal(const VaultEnv& env, const std::string& path, bool openFile) {
  std::string root = VTRY(ActiveVaultDir(env));
  Resolved r = VTRY(ResolveEntry(root, path, true));
  std::error_code ec;
  if (!lexists(r.abs)) return base::Fail(NotFound("本地路径不存在"));
  fs::path target = r.abs;
  if (!fs::is_directory(r.abs, ec)) {
    // A file is shown by opening its parent folder. With openFile set, the file itself is opened,
    // but only when its type is a supported one.
    if (!openFile) target = r.abs.parent_path();
    else if (ClassifyFileKind(r.rel).kind.empty()) return base::Fail(BadRequest("不支持使用系统程序打开该文件类型"));
  }
  if (!env.openPath) return base::Fail(BadRequest("当前环境不支持打开系统文件管理器"));
  VTRY(env.openPath(target.string()));
  return base::Json{{"ok", true}};
}

}  // namespace velmora::vault
