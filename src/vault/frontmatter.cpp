/*
 * Reads and edits the property block at the head of a note and builds the table view from it.
 * splitBlock separates the lines between the fences from the body; ParseFrontmatter turns them
 * into properties, while PatchFrontmatter edits them line by line so that untouched lines keep
 * their text. Both work on LF text, and the patch puts CRLF back at the end. Table joins the
 * parsed properties with link counts from the warm index, and PatchNoteFrontmatter runs a patch
 * against a file on disk.
 */
#include "vault/frontmatter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include "base/strings.h"
#include "vault/links.h"
#include "vault/warm_index.h"
#include "vault/paths.h"
#include "vault/write.h"

namespace velmora::vault {

namespace {

std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }
bool indented(const std::string& l) { return !l.empty() && (l[0] == ' ' || l[0] == '\t'); }
// Takes off one matching pair and undoes no escapes. A lone quote is too short to be a pair and
// stays.
std::string unquote(std::string s) {
  if (s.size() >= 2 && s.front() == s.back() && (s.front() == '"' || s.front() == '\'')) return s.substr(1, s.size() - 2);
  return s;
}

// The lines exclude both fences. When present is false, the body is the whole text.
struct Block {
  bool present = false;
  std::vector<std::string> lines;
  std::string body;
};

Block splitBlock(const std::string& text) {
  Block b;
  // The opening fence must be the exact first line, while the closing one may have blanks around
  // it. Without a closing fence the whole text is body, so a note that merely starts with a rule
  // is not read as properties.
  if (!text.starts_with("---\n")) {
    b.body = text;
    return b;
  }
  auto lines = base::Split(text, "\n");
  for (size_t i = 1; i < lines.size(); ++i) {
    if (trim(lines[i]) == "---") {
      b.present = true;
      b.lines.assign(lines.begin() + 1, lines.begin() + static_cast<long>(i));
      std::vector<std::string> rest(lines.begin() + static_cast<long>(i) + 1, lines.end());
      b.body = base::Join(rest, "\n");
      return b;
    }
  }
  b.body = text;
  return b;
}

// Returns the extension with its dot. Only the last path part counts, so "a.b/c" has none.
std::string extOf(const std::string& p) {
  size_t s = p.find_last_of("/\\");
  std::string last = s == std::string::npos ? p : p.substr(s + 1);
  size_t d = last.rfind('.');
  return d == std::string::npos ? "" : last.substr(d);
}

// Strings as they are, other values as JSON text: 3 gives "3" and true gives "true".
std::string textOf(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return base::Marshal(v);
}

}  // namespace

Frontmatter ParseFrontmatter(const std::string& textIn) {
  std::string text = CRLFToLF(textIn);
  Block b = splitBlock(text);
  Frontmatter fm;
  fm.body = b.body;
  if (!b.present) return fm;
  std::string pending;
  bool hasPending = false;
  base::Json items = base::Json::array();
  // Ends an open block list. A key without a value stays pending while its indented items are
  // gathered, and is stored when the next unindented line or the end of the block comes; "tags:"
  // with no items is thus an empty array.
  auto close = [&] {
    if (hasPending) fm.props[pending] = items;
    hasPending = false;
    items = base::Json::array();
  };
  for (const auto& line : b.lines) {
    std::string t = trim(line);
    // Skipped before the list handling, so blank and comment lines do not end a pending list.
    if (t.empty() || t[0] == '#') continue;
    if (indented(line)) {
      // Other indented lines, such as nested keys, are passed over and do not become properties.
      if (hasPending && t.starts_with("- ")) {
        std::string item = unquote(trim(t.substr(2)));
        if (!item.empty()) items.push_back(item);
      }
      continue;
    }
    close();
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string key = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
    if (key.empty()) continue;
    if (value.empty()) {
      pending = key;
      hasPending = true;
      continue;
    }
    // The two tests need different characters, so the value has at least two and size() - 2 cannot
    // wrap.
    if (value.front() == '[' && value.back() == ']') {
      base::Json list = base::Json::array();
      std::string inner = trim(value.substr(1, value.size() - 2));
      // For [a, "b",] this yields "a" and "b": pieces are trimmed and unquoted, and empty ones
      // dropped.
      if (!inner.empty())
        for (auto& piece : base::Split(inner, ",")) {
          std::string item = unquote(trim(piece));
          if (!item.empty()) list.push_back(item);
        }
      fm.props[key] = list;
      continue;
    }
    // Scalars stay text: "count: 3" is stored as the string "3".
    fm.props[key] = unquote(value);
  }
  // A list at the very end of the block has no later line to close it.
  close();
  return fm;
}

std::string FormatScalar(const std::string& in) {
  // Line breaks would split the property over several lines, so CR is dropped and LF becomes a
  // blank.
  std::string s = base::ReplaceAll(base::ReplaceAll(in, "\r", ""), "\n", " ");
  if (s.empty()) return "\"\"";
  // Quotes are added only where a character could carry YAML meaning or an outer blank would be
  // lost: "a b" stays bare, "a: b" is quoted.
  bool quote = s.find_first_of(":#[]{},&*!?|>\"'%@`") != std::string::npos || s.front() == ' ' || s.back() == ' ';
  if (!quote) return s;
  // Backslashes are doubled first; the other way round, those added before the quotes would be
  // doubled as well.
  return "\"" + base::ReplaceAll(base::ReplaceAll(s, "\\", "\\\\"), "\"", "\\\"") + "\"";
}

// Lists are written inline without their blank items: "a", " " and "b:c" under "tags" give tags:
// [a, "b:c"].
std::string FormatKeyLine(const std::string& key, const base::Json& value) {
  if (value.is_array()) {
    std::vector<std::string> parts;
    for (const auto& item : value) {
      std::string t = trim(textOf(item));
      if (!t.empty()) parts.push_back(FormatScalar(t));
    }
    return key + ": [" + base::Join(parts, ", ") + "]";
  }
  return key + ": " + FormatScalar(trim(textOf(value)));
}

std::string PatchFrontmatter(const std::string& original, const std::map<std::string, base::Json>& setIn,
                             const std::vector<std::string>& removeIn) {
  // A single CRLF anywhere makes the whole patched result CRLF.
  bool crlf = original.find("\r\n") != std::string::npos;
  std::string text = CRLFToLF(original);
  std::set<std::string> remove;
  for (const auto& r : removeIn)
    if (std::string k = base::ToLower(trim(r)); !k.empty()) remove.insert(k);
  struct Setting {
    std::string key;
    base::Json value;
    bool done = false;
  };
  std::map<std::string, Setting> set;  // by lower-cased key
  for (const auto& [k, v] : setIn) {
    std::string key = trim(k);
    // A colon or line break inside a key would change how the line reads back, so such keys are
    // dropped.
    if (key.empty() || key.find_first_of(":\r\n") != std::string::npos) continue;
    // emplace keeps the first of two keys that differ only in case; in map order "Tags" comes
    // before "tags" and wins.
    set.emplace(base::ToLower(key), Setting{key, v});
  }
  Block b = splitBlock(text);
  std::vector<std::string> out;
  bool skipping = false;
  for (const auto& line : b.lines) {
    // Indented lines belong to the key above them and go with it when it is removed or replaced;
    // otherwise old list items would end up under the new value.
    if (indented(line)) {
      if (!skipping) out.push_back(line);
      continue;
    }
    skipping = false;
    std::string t = trim(line);
    size_t colon = line.find(':');
    if (t.empty() || t[0] == '#' || colon == std::string::npos || colon == 0) {
      out.push_back(line);
      continue;
    }
    std::string spelled = trim(line.substr(0, colon));
    std::string low = base::ToLower(spelled);
    // Tested before the settings, so a key named in both is removed; the loop for new keys below
    // holds to the same rule.
    if (remove.count(low)) {
      skipping = true;
      continue;
    }
    if (auto it = set.find(low); it != set.end()) {
      // The spelling in the note is kept: setting "tags" over "Tags: x" writes a "Tags" line.
      out.push_back(FormatKeyLine(spelled, it->second.value));
      it->second.done = true;
      skipping = true;
      continue;
    }
    out.push_back(line);
  }
  for (auto& [low, s] : set)  // std::map: ascending byte order of the lower-cased keys
    if (!s.done && !remove.count(low)) out.push_back(FormatKeyLine(s.key, s.value));
  std::string result;
  if (!out.empty()) {
    // A blank line is put in only when the note had no block and its body starts directly with
    // text. An existing block keeps the spacing it had.
    std::string sep = (b.present || b.body.empty() || b.body.starts_with("\n")) ? "\n" : "\n\n";
    result = "---\n" + base::Join(out, "\n") + "\n---" + sep + b.body;
  } else if (!b.present) {
    // No block and nothing to add: the text goes back byte for byte, without the line-end
    // conversion.
    return original;
  } else {
    // The last property is gone, so the fences go too, along with one blank line that followed
    // them.
    result = b.body.starts_with("\n") ? b.body.substr(1) : b.body;
  }
  if (crlf) result = base::ReplaceAll(result, "\n", "\r\n");
  return result;
}

// Properties win over the body, in the order listed, and their value is taken without an extension
// check. In the body, wiki embeds are tried before Markdown images, wherever each stands.
std::string FirstCoverImage(const Properties& props, const std::string& body) {
  for (const char* k : {"cover", "banner", "image", "thumbnail"}) {
    auto it = props.find(k);
    if (it != props.end() && it->second.is_string()) {
      std::string v = trim(it->second.get<std::string>());
      if (!v.empty()) return v;
    }
  }
  // The first wiki embed: "![[" target (no [ ] CR LF |) optional "|…" "]]".
  for (size_t p = body.find("![["); p != std::string::npos; p = body.find("![[", p + 1)) {
    size_t k = p + 3;
    while (k < body.size() && !std::strchr("[]\r\n|", body[k])) ++k;
    // An empty target, or one that runs to the end of the text, is no embed; the search moves on.
    if (k == p + 3 || k >= body.size()) continue;
    size_t end = k;
    if (body[k] == '|') {
      ++end;
      while (end < body.size() && !std::strchr("[]\r\n", body[end])) ++end;
    }
    // end is at most body.size(), a position compare() accepts, so a text that stops early simply
    // does not match.
    if (body.compare(end, 2, "]]") != 0) continue;
    std::string target = body.substr(p + 3, k - p - 3);
    // Only the first well-formed embed is considered: when it is not an image, the search turns to
    // the Markdown form and not to the next embed.
    if (IsImageExt(extOf(target))) return trim(target);
    break;
  }
  for (size_t p = body.find("!["); p != std::string::npos; p = body.find("![", p + 1)) {
    size_t close = body.find(']', p + 2);
    // Wiki embeds also start with "![", but their first "]" is not followed by "(", so they are
    // passed over here.
    if (close == std::string::npos || close + 1 >= body.size() || body[close + 1] != '(') continue;
    size_t m = close + 2;
    while (m < body.size() && body[m] != ')' && body[m] != '\r' && body[m] != '\n') ++m;
    if (m == close + 2 || m >= body.size() || body[m] != ')') continue;
    std::string addr = body.substr(close + 2, m - close - 2);
    if (IsImageExt(extOf(addr))) return trim(addr);
    break;
  }
  return "";
}

base::Json PropertiesJson(const Properties& p) {
  base::Json j = base::Json::object();
  for (const auto& [k, v] : p) j[k] = v;
  return j;
}

base::Result<base::Json> Table(const VaultEnv& env, const std::string& dirIn, bool recursive) {
  std::string root = VTRY(ActiveVaultDir(env));
  std::string dir = trim(base::ReplaceAll(dirIn, "\\", "/"));
  while (!dir.empty() && dir.front() == '/') dir.erase(0, 1);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  // A test on the text alone, so a folder named "a..b" is refused as well.
  if (dir.find("..") != std::string::npos) return base::Fail(BadRequest("非法目录路径"));
  WarmIndex warm = WarmIndex::Of(root);
  const LinkIndex& idx = warm.Index();
  std::map<std::string, int> outCount, backCount;
  // Counts run over the whole vault before the folder filter, so backlinks from notes outside the
  // chosen folder are included.
  for (size_t i = 0; i < idx.notes.size(); ++i) {
    const NoteInfo& n = idx.notes[i];
    std::set<std::string> targets;
    for (const auto& l : warm.Links(i)) {
      if (l.isImage) continue;
      // Each target counts once per note, and the prefix keeps missing targets apart from resolved
      // paths. A note linking twice to B and once to a missing C has two outlinks and gives B one
      // backlink.
      std::string id = l.exists ? base::ToLower(l.resolvedPath) : "unresolved:" + base::ToLower(l.target);
      if (!targets.insert(id).second) continue;
      outCount[n.path]++;
      // A note's link to itself is an outlink but not a backlink.
      if (l.exists && l.resolvedPath != n.path) backCount[l.resolvedPath]++;
    }
  }
  std::map<std::string, std::string> columns = {{"status", "select"}, {"tags", "multi_select"}, {"date", "date"}};
  const std::vector<std::string> fixed = {"选题池", "写作中", "待配图", "校对中", "已发布"};
  std::set<std::string> extraStatus;
  std::vector<std::pair<int64_t, base::Json>> rows;
  for (const auto& n : idx.notes) {
    size_t slash = n.path.rfind('/');
    std::string folder = slash == std::string::npos ? "" : n.path.substr(0, slash);
    // The added slash keeps "ab" out when dir is "a", while "a/b" is taken if recursive. A blank
    // dir takes every note, recursive or not.
    if (!dir.empty() && !(folder == dir || (recursive && folder.starts_with(dir + "/")))) continue;
    Frontmatter fm = ParseFrontmatter(idx.content.at(n.path));
    for (const auto& [k, v] : fm.props) {
      std::string low = base::ToLower(k);
      if (low == "title") continue;
      // One list value makes the column multi_select for good, as emplace leaves an existing type
      // alone; the order of the notes does not matter.
      if (v.is_array()) columns[low] = "multi_select";
      else columns.emplace(low, "text");
    }
    if (auto it = fm.props.find("status"); it != fm.props.end() && it->second.is_string()) {
      std::string s = trim(it->second.get<std::string>());
      // Values outside the fixed list are gathered in a set, so each is offered once, after the
      // fixed ones.
      if (!s.empty() && std::find(fixed.begin(), fixed.end(), s) == fixed.end()) extraStatus.insert(s);
    }
    struct stat st;
    // A note that cannot be read by stat gets time 0 and still keeps its row.
    int64_t mod = ::stat((std::filesystem::path(root) / n.path).c_str(), &st) == 0 ? st.st_mtim.tv_sec : 0;
    std::string title;
    if (auto it = fm.props.find("title"); it != fm.props.end() && it->second.is_string()) title = trim(it->second.get<std::string>());
    // The title property comes first, then the index's title, then the base name.
    if (title.empty()) title = n.title;
    if (title.empty()) title = n.basename;
    base::Json row{{"path", n.path},
                   {"name", n.name},
                   {"basename", n.basename},
                   {"title", title},
                   {"folder", folder},
                   {"modTime", mod},
                   {"wordCount", base::RuneCount(base::TrimSpace(fm.body))},
                   {"backlinkCount", backCount[n.path]},
                   {"outlinkCount", outCount[n.path]}};
    if (std::string cover = FirstCoverImage(fm.props, fm.body); !cover.empty()) row["coverImage"] = cover;
    row["properties"] = PropertiesJson(fm.props);
    rows.emplace_back(mod, std::move(row));
  }
  // Newest first; notes changed in the same second are ordered by path, which keeps the result
  // stable between calls.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second["path"].template get<std::string>() < b.second["path"].template get<std::string>();
  });
  base::Json cols = base::Json::array(), rowsJ = base::Json::array(), status = base::Json::array();
  for (const auto& [k, t] : columns) cols.push_back({{"key", k}, {"type", t}});
  for (auto& r : rows) rowsJ.push_back(std::move(r.second));
  for (const auto& s : fixed) status.push_back(s);
  for (const auto& s : extraStatus) status.push_back(s);
  return base::Json{{"dir", dir}, {"columns", cols}, {"rows", rowsJ}, {"statusOptions", status}};
}

const base::FieldTable<FrontmatterPatch>& JsonTable(const FrontmatterPatch*) {
  // Built once, on the first call, and shared by later ones.
  static const base::FieldTable<FrontmatterPatch> t("vault.FrontmatterPatch", {
      base::Field("path", &FrontmatterPatch::path).PathText(),
      base::Field("set", &FrontmatterPatch::set),
      base::Field("remove", &FrontmatterPatch::remove),
  });
  return t;
}

base::Result<base::Json> PatchNoteFrontmatter(const VaultEnv& env, const FrontmatterPatch& req) {
  std::string root = VTRY(ActiveVaultDir(env));
  Resolved r = VTRY(ResolveNote(root, req.path, false));
  auto raw = ReadVaultFile(r.abs, kMaxNoteBytesIndex);
  if (!raw) return base::Fail(base::Error::Prefix("读取文件失败: ", raw.error()));
  std::string next = PatchFrontmatter(*raw, req.set, req.remove);
  if (auto st = WriteVaultFile(root, r.abs, next); !st) return base::Fail(base::Error::Prefix("写回 YAML 属性失败: ", st.error()));
  // Parsed from the text just written, so the answer shows values as they will read back: a number
  // 3 returns as the string "3".
  return base::Json{{"ok", true}, {"path", r.rel}, {"properties", PropertiesJson(ParseFrontmatter(next).props)}};
}

}  // namespace velmora::vault
