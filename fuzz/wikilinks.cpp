// The link grammar and the link rewriting after a rename, over a small vault made from the input:
// a note name and three note texts (NUL-ended). Links are parsed as the index reads them; then the
// note is renamed into a folder and back, twice. The first round may write links in their
// canonical form (the extension dropped, the note's own spelling of its name); after it, a
// round changes no byte of any file, and a note that never names the moved one is never touched.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/support.h"
#include "netutil/url.h"
#include "vault/links.h"

namespace velmora::fuzz {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNewDir = "moved-zq";
constexpr std::string_view kNewBase = "renamed-zq7";

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
void writeFile(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f.write(text.data(), std::streamsize(text.size()));
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = readFile(e.path());
  }
  return out;
}

void move(const fs::path& root, const std::string& from, const std::string& to) {
  fs::create_directories((root / to).parent_path());
  fs::rename(root / from, root / to);
  vault::RewriteLinksOnRename(root.string(), {{from, to}});
}

std::string describe(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end()) out += k + ": gone\n";
    else if (it->second != v) out += k + ":\n" + v.substr(0, 300) + "\n---\n" + it->second.substr(0, 300) + "\n";
  }
  return out;
}

}  // namespace

int FuzzWikilinks(const uint8_t* data, size_t size) {
  Input in(data, size);
  // The moved note's name: letters, digits, blanks, "-" and "_" (a file name the editor makes).
  std::string name;
  for (char c : in.Text(24)) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '-' || c == '_') name.push_back(c);
  }
  name = std::string(base::TrimSpace(name));
  if (name.empty()) name = "Old Note";
  std::string texts[3];
  for (auto& t : texts) t = std::string(in.Text(1 << 14));

  // The parsers on their own.
  vault::LinkIndex index;
  for (const auto& t : texts) {
    (void)vault::ParseAliasesAndHeadings(t);
    auto links = index.ParseLinks("a/note.md", t);
    for (const auto& l : links) FUZZ_CHECK(l.raw.size() <= t.size(), "a link longer than its note");
    std::istringstream lines(t);
    for (std::string line; std::getline(lines, line);) {
      FUZZ_CHECK(vault::MaskInlineCode(line).size() == line.size(), "masking changed the length");
      FUZZ_CHECK(vault::MaskAllLinks(line).size() == line.size(), "masking changed the length");
      long at = vault::FindMentionIndex(line, name);
      FUZZ_CHECK(at < long(line.size()), "mention past the line");
    }
  }

  // The names the rename writes must not be in the notes already, else going back is ambiguous.
  std::string all = base::ToLower(texts[0] + texts[1] + texts[2] + name);
  if (all.find(kNewBase) != std::string::npos || all.find(kNewDir) != std::string::npos) return 0;

  fs::path root = Fresh("vault");
  const std::string oldRel = "notes/" + name + ".md";
  const std::string newRel = std::string(kNewDir) + "/" + std::string(kNewBase) + ".md";
  writeFile(root / oldRel, texts[0]);
  writeFile(root / "index.md", texts[1]);
  writeFile(root / "notes/sub/other.md", texts[2]);
  const auto before = snapshot(root);

  move(root, oldRel, newRel);
  move(root, newRel, oldRel);
  const auto canonical = snapshot(root);
  std::string low = base::ToLower(name);
  for (const auto& [rel, text] : before) {
    auto after = canonical.find(rel);
    FUZZ_CHECK(after != canonical.end(), rel + " is gone");
    // Markdown destinations may name the note percent-encoded.
    if (base::ToLower(netutil::QueryUnescape(text)).find(low) == std::string::npos &&
        base::ToLower(text).find(low) == std::string::npos)
      FUZZ_CHECK(after->second == text, rel + " changed");
  }

  move(root, oldRel, newRel);
  move(root, newRel, oldRel);
  const auto again = snapshot(root);
  FUZZ_CHECK(again == canonical, describe(canonical, again));
  return 0;
}

}  // namespace velmora::fuzz
