// Note front matter: the property block, aliases and headings, the cover picture and patching.
// A patch that sets nothing and removes nothing leaves the note byte for byte; a text or list set
// by a patch reads back as it was set (values without the quote escapes and commas that the line
// grammar keeps as written).
#include "base/json.h"
#include "base/strings.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/support.h"
#include "vault/frontmatter.h"
#include "vault/links.h"

namespace velmora::fuzz {

int FuzzFrontmatter(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto fm = vault::ParseFrontmatter(text);
  (void)vault::PropertiesJson(fm.props);
  (void)vault::FirstCoverImage(fm.props, fm.body);
  auto info = vault::ParseAliasesAndHeadings(text);
  FUZZ_CHECK(info.bodyStart <= text.size(), "body starts past the note");
  // An empty patch changes nothing, except that a note with CR LF endings is written back with
  // CR LF throughout, the closing line is written as exactly "---" (ended by a line break) and a
  // block without properties is dropped.
  const bool mixed = text.find("\r\n") != std::string::npos &&
                     base::ReplaceAll(text, "\r\n", "").find('\n') != std::string::npos;
  const bool emptyBlock = fm.props.empty() && text.rfind("---", 0) == 0;
  bool oddClose = false;
  if (text.rfind("---", 0) == 0) {
    auto lines = base::Split(base::ReplaceAll(text, "\r\n", "\n"), "\n");
    for (size_t i = 1; i < lines.size(); ++i) {
      if (base::TrimSpace(lines[i]) == "---") {
        oddClose = lines[i] != "---";
        break;
      }
    }
  }
  if (!mixed && !emptyBlock && !oddClose) {
    // A block that closes at the very end gets its line break.
    std::string same = vault::PatchFrontmatter(text, {}, {});
    bool endsAtClose = same.size() > text.size() && same.compare(0, text.size(), text) == 0 &&
                       (same.substr(text.size()) == "\n" || same.substr(text.size()) == "\r\n");
    FUZZ_CHECK(same == text || endsAtClose, "an empty patch changed the note");
  }

  std::map<std::string, base::Json> set{{"fuzz-key", base::Json("值: [x] #z {y}")},
                                        {"fuzz-list", base::Json::array({"a b", "- c", "d: e"})}};
  std::string patched = vault::PatchFrontmatter(text, set, {});
  auto again = vault::ParseFrontmatter(patched);
  // Keys match in any letter case and keep the spelling the note gave them.
  auto spellings = [](const vault::Properties& props, const std::string& key) {
    std::vector<const base::Json*> out;
    for (const auto& [k, v] : props)
      if (base::EqualFold(k, key)) out.push_back(&v);
    return out;
  };
  for (const auto& [k, v] : set) {
    auto found = spellings(again.props, k);
    FUZZ_CHECK(!found.empty(), "set key missing: " + k + "\n" + patched.substr(0, 400));
    for (const auto* got : found) FUZZ_CHECK(*got == v, k + ": " + got->dump() + "\n" + patched.substr(0, 400));
  }
  // Removing them again leaves none. (A note whose block held no properties loses that block,
  // and its body may begin with a block of its own: only notes with properties are checked.)
  std::string removed = vault::PatchFrontmatter(patched, {}, {"fuzz-key", "fuzz-list"});
  auto third = vault::ParseFrontmatter(removed);
  if (!fm.props.empty()) FUZZ_CHECK(spellings(third.props, "fuzz-key").empty() && spellings(third.props, "fuzz-list").empty(),
             removed.substr(0, 400));
  return 0;
}

}  // namespace velmora::fuzz
