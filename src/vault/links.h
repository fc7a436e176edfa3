// The link index of one vault and the link
// grammar: wiki links [[target#heading|alias]], Markdown links [text](dest), front-matter aliases
// and headings, masking of inline code and links, and mention search.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "vault/roots.h"

namespace velmora::vault {

constexpr int kIndexMaxFiles = 3000;
constexpr int kIndexMaxDepth = 10;
// All note texts together: a vault over it leaves the later notes out (listed in skipped).
constexpr size_t kIndexByteBudget = 256u << 20;
constexpr size_t kMaxNoteBytesIndex = 8 * 1024 * 1024;

struct NoteInfo {
  std::string path, name, basename, title;
  std::vector<std::string> aliases, headings;
};
struct AttachmentInfo {
  std::string path, name, basename, extension;
  bool isImage = false;
};
struct ParsedLink {
  std::string raw, target, heading, alias;
  bool isEmbed = false, isMarkdown = false;
  std::string resolvedPath;
  bool exists = false, isImage = false;
  int line = 0;
  std::string snippet;
};

struct FrontInfo {
  std::vector<std::string> aliases, headings;
  size_t bodyStart = 0;
};
FrontInfo ParseAliasesAndHeadings(const std::string& text);

struct Resolution {
  std::string path;
  bool found = false, isImage = false;
};

// What a file looked like when it was listed: any change to it means its text may have changed.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {}, ctime {};
  bool operator==(const FileStamp& o) const;
};

// One file the index walk takes, in walk order (folders by name, the walk's depth and count
// limits applied): a note or an attachment. Notes carry their stamp; attachments need none.
struct IndexFile {
  std::string rel, name;
  bool note = false, stamped = false;
  FileStamp stamp;
};
std::vector<IndexFile> ListIndexFiles(const std::string& root);

// A note's text as the index holds it (CR LF made LF), its size on disk and its record.
struct LoadedNote {
  size_t rawSize = 0;
  std::string text;
  NoteInfo info;
};
// Reads and parses one listed note; nothing when it cannot be read.
std::optional<LoadedNote> LoadNote(const std::string& root, const IndexFile& f);
// The note record of a text already read (CR LF made LF).
LoadedNote ParseNote(const IndexFile& f, size_t rawSize, std::string text);

class LinkIndex {
 public:
  // A fresh index from the disk.
  static LinkIndex Build(const std::string& root, size_t byteBudget = kIndexByteBudget);
  // The index of listed files, each note's text coming from load (a warm index hands back the
  // texts it already holds); the byte budget and size limit are applied here.
  static LinkIndex Assemble(const std::string& root, const std::vector<IndexFile>& files, size_t byteBudget,
                            const std::function<std::optional<LoadedNote>(const IndexFile&)>& load);

  std::string root;
  std::vector<NoteInfo> notes;
  std::vector<AttachmentInfo> attachments;
  std::map<std::string, size_t> noteByPath, attachByPath;
  std::map<std::string, std::string> content;
  std::vector<std::string> skipped;  // notes left out by the byte budget
  // Every note's path as it stands and the lower-cased forms of its path, name, basename and
  // aliases, built once with the index so that resolving a link is a few lookups instead of a walk
  // over the vault. Each key maps to the first note (or attachment) in index order, the one a walk
  // would find first.
  using KeyMap = std::unordered_map<std::string, size_t>;
  struct Lookups {
    KeyMap noteExact, notePath, noteStripped, noteBasename, noteName, noteAlias;
    KeyMap attachExact, attachPath, attachSuffix;
  };
  Lookups lookups;
  // Rebuilds lookups from notes and attachments (Build does it; callers that fill an index by hand
  // call it once they are done).
  void BuildLookups();

  Resolution Resolve(const std::string& target, const std::string& fromPath) const;
  std::vector<ParsedLink> ParseLinks(const std::string& fromPath, const std::string& text) const;
  // For every note path, the notes that link to it (each source once, in index order): built
  // once over a warm index, it answers a backlink lookup without parsing again.
  std::map<std::string, std::vector<std::string>> BacklinkSources() const;

 private:
  bool lookupPath(const std::string& candidate, Resolution* out) const;
};

// The first position of needle in hay at or after from, or npos: memmem, which skips far faster
// than std::string::find through running text.
size_t FindText(std::string_view hay, std::string_view needle, size_t from = 0);

std::string MaskInlineCode(const std::string& line);
std::string MaskAllLinks(const std::string& line);
// Byte position of the first accepted mention of name in line, or -1.
long FindMentionIndex(const std::string& line, const std::string& name);
// Lexical cleaning of "/" + p with ".." never above the root; the leading "/" removed.
std::string CleanFromRoot(const std::string& p);
// Trimmed, cut at 140 code points with "…".
std::string Snippet(const std::string& line);
bool IsFence(std::string_view line);

base::Json ToJson(const NoteInfo& n);
base::Json ToJson(const AttachmentInfo& a);
base::Json ToJson(const ParsedLink& l);

// GET links: notes, attachments, outgoing links, backlinks, unlinked mentions and the graph, as
// the JSON text of the answer (written directly: the graph of a large vault is big).
base::Result<std::string> LinksView(const VaultEnv& env, const std::string& activePath);

struct LinkifyRequest {
  std::string sourcePath;
  int64_t line = 0;
  std::string matchText, targetName;
};
const base::FieldTable<LinkifyRequest>& JsonTable(const LinkifyRequest*);
base::Result<base::Json> Linkify(const VaultEnv& env, const LinkifyRequest& req);

struct RenamedNote {
  std::string oldRel, newRel;
};
// Rewrites the links that pointed to the moved notes in every note of the vault; the number of
// notes written back.
int RewriteLinksOnRename(const std::string& root, const std::vector<RenamedNote>& pairs);

}  // namespace velmora::vault
