/*
 * Cuts an article into numbered blocks, builds the web service's request from them, and turns a
 * plan reply into slots whose inline anchors are matched back to the article. articleSlots drives
 * the reading: it checks the reply's shape, gathers candidates, then fills each slot through
 * textOf and snapAnchorToContent. The block numbers sent by articlePlanRequest are the ones a
 * reply's afterBlockIdx is looked up by, so both must be given the same content. No state is kept
 * between calls.
 */
#include "article/plan_contract.h"

#include <cmath>

#include <fmt/format.h>

#include "base/strings.h"

namespace velmora::article {

using base::Json;

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A text value of a slot object; any other JSON type counts as blank.
std::string textOf(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return trimmed(it->get_ref<const std::string&>());
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

std::vector<Block> articleBlocks(std::string_view content) {
  std::vector<Block> out;
  for (const auto& raw : base::Split(content, "\n")) {
    std::string line = trimmed(raw);
    if (line.empty()) continue;
    Block b;
    // Taken before the push, so blank lines use up no number: "A", a blank line and "B" give
    // blocks 0 and 1.
    b.idx = int64_t(out.size());
    if (line[0] == '#') {
      size_t n = 0;
      while (n < line.size() && line[n] == '#') ++n;
      // No blank is required after the marks, so "#tag" is an h1 too; a run of eight gives "h6".
      b.kind = fmt::format("h{}", n > 6 ? 6 : n);
    } else {
      b.kind = "p";
    }
    b.text = std::move(line);
    out.push_back(std::move(b));
  }
  return out;
}

Json ToJson(const Block& b) { return Json{{"idx", b.idx}, {"kind", b.kind}, {"text", b.text}}; }

std::string stripMarkdownLead(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  // The set is matched character by character, so mixed marks go in one run: "> - **Note**"
  // becomes "Note**" here, and the pair removal below leaves "Note".
  size_t i = 0;
  while (i < t.size() && std::string_view("#>*+-` \t").find(t[i]) != std::string_view::npos) ++i;
  std::string rest(t.substr(i));
  rest = base::ReplaceAll(rest, "**", "");
  rest = base::ReplaceAll(rest, "__", "");
  return trimmed(rest);
}

std::string snapAnchorToContent(std::string_view anchor, std::string_view content, const std::vector<Block>& blocks) {
  std::string a = trimmed(anchor);
  // A blank anchor stays blank here and is not moved onto some block.
  if (a.empty() || contains(content, a)) return a;
  std::string lead = stripMarkdownLead(a);
  if (!lead.empty() && contains(content, lead)) return lead;
  if (!lead.empty()) {
    for (const auto& b : blocks) {
      std::string bl = stripMarkdownLead(b.text);
      // A line of marks only, such as "---", strips to nothing, and an empty text would count as
      // contained in every lead.
      if (bl.empty()) continue;
      // For the lead "Intro: our plan" the block "## Intro" matches by its stripped text, but the
      // whole line with its marks is returned, because that is what stands in the content.
      if (contains(bl, lead) || contains(lead, bl)) return b.text;
    }
  }
  std::string prefix = base::TruncateRunes(lead, 12);
  // Lengths are counted in characters, not bytes, so Chinese text is not cut inside a character. A
  // prefix under four would match blocks by chance.
  if (base::RuneCount(prefix) >= 4) {
    for (const auto& b : blocks)
      if (contains(b.text, prefix)) return b.text;
  }
  return a;
}

Json ToJson(const PlanSlot& s) {
  return Json{{"role", s.role}, {"theme", s.theme}, {"anchor", s.anchor},
              {"ratio", s.ratio}, {"title", s.title}, {"layout", s.layout}};
}

SlotsResult articleSlots(std::string_view reply, std::string_view content, std::string_view coverRatio,
                         std::string_view inlineRatio, bool includeCover) {
  auto parsed = base::ParseJSON(reply);
  if (!parsed || !parsed->is_object()) return {};
  const Json& r = *parsed;
  // A wrong type under one of the four keys spoils the whole reply, as a strict decoder would.
  auto listOfObjects = [](const Json& v) {
    // A null list passes the check and is later treated like an absent one.
    if (v.is_null()) return true;
    if (!v.is_array()) return false;
    for (const auto& e : v)
      if (!e.is_object() && !e.is_null()) return false;
    return true;
  };
  for (const char* k : {"slots", "illustrations"})
    if (r.contains(k) && !listOfObjects(r[k])) return {};
  if (r.contains("cover") && !r["cover"].is_object() && !r["cover"].is_null()) return {};
  if (r.contains("recommendedStyles")) {
    const Json& v = r["recommendedStyles"];
    if (!v.is_null() && !v.is_array()) return {};
    if (v.is_array())
      for (const auto& e : v)
        if (!e.is_string() && !e.is_null()) return {};
  }

  std::vector<Json> candidates;
  // A non-empty slots list wins outright: cover and illustrations are then ignored, even if none
  // of its entries survives the loop below. An empty list falls back to them.
  if (r.contains("slots") && r["slots"].is_array() && !r["slots"].empty()) {
    // A null entry becomes an empty object so that the key lookups work on it; having no theme, it
    // is dropped later.
    for (const auto& e : r["slots"]) candidates.push_back(e.is_null() ? Json::object() : e);
  } else {
    if (includeCover && r.contains("cover") && r["cover"].is_object()) {
      Json c = r["cover"];
      // Overwrites any role the reply gave, since the loop below decides by this key alone.
      c["role"] = "cover";
      candidates.push_back(std::move(c));
    }
    if (r.contains("illustrations") && r["illustrations"].is_array())
      for (const auto& e : r["illustrations"]) candidates.push_back(e.is_null() ? Json::object() : e);
  }

  auto blocks = articleBlocks(content);
  SlotsResult out;
  for (const auto& c : candidates) {
    PlanSlot s;
    s.role = textOf(c, "role") == "cover" ? "cover" : "inline";
    if (s.role == "cover" && !includeCover) continue;
    s.theme = textOf(c, "theme");
    if (s.theme.empty()) s.theme = textOf(c, "subject");
    if (s.theme.empty()) continue;
    s.ratio = std::string(s.role == "cover" ? coverRatio : inlineRatio);
    s.anchor = textOf(c, "anchor");
    if (s.anchor.empty()) s.anchor = textOf(c, "anchorText");
    if (s.role == "inline") {
      if (s.anchor.empty()) {
        auto it = c.find("afterBlockIdx");
        if (it != c.end() && it->is_number()) {
          // The range is checked as a double because casting a negative or huge value to size_t is
          // undefined. With 5 blocks, 2.9 picks block 2, while 5 and -1 leave the anchor blank.
          double d = std::trunc(it->get<double>());
          if (d >= 0 && d < double(blocks.size())) s.anchor = blocks[size_t(d)].text;
        }
      }
      s.anchor = snapAnchorToContent(s.anchor, content, blocks);
    }
    s.title = textOf(c, "title");
    if (s.title.empty()) s.title = textOf(c, "purpose");
    // Counts accepted slots, the cover included: after a cover, the first untitled inline picture
    // gets number 2.
    if (s.title.empty()) s.title = fmt::format("配图 {}", out.slots.size() + 1);
    s.layout = textOf(c, "layout");
    out.slots.push_back(std::move(s));
  }
  if (r.contains("recommendedStyles") && r["recommendedStyles"].is_array()) out.recommendedStyles = r["recommendedStyles"];
  return out;
}

Json articlePlanRequest(std::string_view title, std::string_view content, std::string_view styleId,
                        std::string_view coverRatio, std::string_view inlineRatio, bool includeCover) {
  Json blocks = Json::array();
  for (const auto& b : articleBlocks(content)) blocks.push_back(ToJson(b));
  return Json{{"title", std::string(title)},
              {"blocks", std::move(blocks)},
              {"charCount", int64_t(base::RuneCount(content))},
              {"styleId", std::string(styleId)},
              {"coverRatio", std::string(coverRatio)},
              {"inlineRatio", std::string(inlineRatio)},
              {"includeCover", includeCover}};
}

std::vector<std::string> splitParagraphs(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& raw : base::Split(base::ReplaceAll(text, "\r\n", "\n"), "\n")) {
    std::string line = trimmed(raw);
    if (!line.empty()) out.push_back(std::move(line));
  }
  return out;
}

}  // namespace velmora::article
