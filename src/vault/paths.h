// Vault paths: the file-kind table, note titles, metadata keys, and the guards that turn a
// vault-relative path from a request into a file inside the vault root. No guard result ever
// lies outside the root, neither lexically nor through a symbolic link.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace velmora::vault {

namespace fs = std::filesystem;

struct FileKind {
  std::string kind;  // "file", "canvas", "text", "image", "video", "audio", "pdf"; empty: not a vault file
  std::string ext;   // lower-cased, without the dot; empty with an empty kind
};

// The extension is the part from the last "." after the last "/" or "\".
FileKind ClassifyFileKind(std::string_view name);
std::string LowerExt(std::string_view name);  // without the dot, "" when none
bool IsMarkdownExt(std::string_view name);
bool IsCanvasExt(std::string_view name);
bool IsImageExt(std::string_view ext);  // with or without a leading "."
// The name without a final ".markdown" or ".md" (any case).
std::string StripMarkdownExt(std::string_view name);
// The file name without the text from its last "." on.
std::string Basename(std::string_view name);
// The first "# " heading with text, else the path's last element without extension.
std::string ExtractTitle(std::string_view content, std::string_view path);
// "vm_" + 24 hex digits of SHA-256 of the cleaned absolute path. Case-sensitive: Note.md and
// note.md are different files on Linux and keep their own metadata.
std::string MetaKey(const fs::path& abs);
// Lexically cleaned comparison, case-sensitive (Linux path identity).
bool SamePath(std::string_view a, std::string_view b);
std::string CRLFToLF(std::string_view s);
// The same for a text read just now: one without a CR is handed back, not copied.
std::string CRLFToLF(std::string&& s);

struct Resolved {
  fs::path abs;
  std::string rel;  // "/" separators, no leading "/"; empty only for the root itself
};

// The note guard: a Markdown file anywhere in the vault (dot folders allowed). addExtension
// appends ".md" to a path without a Markdown extension.
base::Result<Resolved> ResolveNote(const fs::path& root, std::string_view rel, bool addExtension);
// The entry guard: a file or folder whose every element is a visible, valid name. allowRoot lets
// an empty path stand for the root.
base::Result<Resolved> ResolveEntry(const fs::path& root, std::string_view rel, bool allowRoot);
// The board guard: an explicit ".canvas" path, or when path is blank the board of the note.
base::Result<Resolved> ResolveCanvas(const fs::path& root, std::string_view path, std::string_view note,
                                     bool addExtension);
// The any-file guard: any extension, dot names allowed, ".git" refused.
base::Result<Resolved> ResolveAnyFile(const fs::path& root, std::string_view rel);
// ".velmora/boards/<16 hex>.canvas" for a note path (case-sensitive on Linux).
std::string NoteBoardPath(std::string_view note);
// The target with every link on its way resolved (a dangling last one included); refused when
// that lies outside the root.
base::Result<fs::path> ResolveInside(const fs::path& root, const fs::path& abs);
// The same check where only the verdict matters (again after creating folders).
base::Status RecheckInside(const fs::path& root, const fs::path& abs);
// isLink, when given, tells whether abs itself is a symbolic link.
base::Status RecheckInside(const base::ResolvedRoot& root, const fs::path& abs, bool* isLink = nullptr);

// The folders one request makes on the way to its file. Unless Keep() is called, they are taken
// away again (deepest first, each only while empty), so a request that fails after making them
// (a name too long to write, a rename refused) leaves no empty folders behind.
class NewFolders {
 public:
  NewFolders() = default;
  NewFolders(NewFolders&& o) noexcept : made_(std::move(o.made_)) { o.made_.clear(); }
  NewFolders& operator=(NewFolders&&) = delete;
  ~NewFolders();
  void Keep() { made_.clear(); }

 private:
  friend bool MakeFolders(const fs::path& dir, NewFolders* made);
  std::vector<fs::path> made_;  // in the order made
};
// Makes dir and its missing parents (mode 0755), noting in made the ones it created; on a
// failure (errno set) removes those again at once.
bool MakeFolders(const fs::path& dir, NewFolders* made);

base::Error BadRequest(std::string msg);
base::Error NotFound(std::string msg);

}  // namespace velmora::vault
