/*
 * Narrows an item list by category, source, series and free text, then copies out one page.
 * Matches are first gathered as pointers into the caller's list, so the total covers all of them
 * while only the page's items are copied. Text is matched as a substring of the item's stored
 * SearchKey, or of a key that searchKeyOf builds on the spot when none is stored.
 */
#include "galleries/filter.h"

#include <algorithm>

#include "base/strings.h"

namespace velmora::galleries {

namespace {

std::string seriesOf(const Item& it) {
  auto m = it.Meta.find("series");
  // A missing or non-text series gives an empty string, which fails any series filter that is set.
  if (m == it.Meta.end() || !m->second.is_string()) return {};
  return std::string(base::TrimSpace(m->second.get_ref<const std::string&>()));
}

}  // namespace

std::string searchKeyOf(const Item& it) {
  std::string key;
  for (const std::string* f : {&it.ID, &it.Name, &it.NameEn, &it.Category, &it.CategoryName, &it.Traits, &it.PromptZh,
                               &it.PromptEn, &it.Author}) {
    key += base::ToLower(*f);
    // Each field ends in NUL: the name "Red" followed by the tag "Ink" does not answer the query
    // "redink".
    key.push_back('\0');
  }
  for (const auto& t : it.Tags) {
    key += base::ToLower(t);
    key.push_back('\0');
  }
  return key;
}

std::pair<std::vector<Item>, int64_t> FilterItems(const std::vector<Item>& items, std::string_view qIn,
                                                  std::string_view categoryIn, std::string_view sourceIn,
                                                  std::string_view seriesIn, int64_t limit, int64_t offset) {
  std::string q = base::ToLower(base::TrimSpace(qIn));
  std::string_view category = base::TrimSpace(categoryIn), source = base::TrimSpace(sourceIn),
                   series = base::TrimSpace(seriesIn);
  // A NUL in the query could match across two fields of a joined key: such a query matches
  // nothing, as no single field holds a NUL.
  bool impossible = q.find('\0') != std::string::npos;
  std::vector<const Item*> hits;
  for (const auto& it : items) {
    if (!category.empty() && !base::EqualFold(it.Category, category)) continue;
    if (!source.empty() && !base::EqualFold(it.Source, source)) continue;
    if (!series.empty() && !base::EqualFold(seriesOf(it), series)) continue;
    // The text test comes last, so items ruled out by the cheaper comparisons never need a key
    // built.
    if (!q.empty()) {
      if (impossible) continue;
      if (!it.SearchKey.empty()) {
        if (it.SearchKey.find(q) == std::string::npos) continue;
      } else if (searchKeyOf(it).find(q) == std::string::npos) {
        continue;
      }
    }
    hits.push_back(&it);
  }
  int64_t total = static_cast<int64_t>(hits.size());
  offset = std::max<int64_t>(offset, 0);
  std::vector<Item> page;
  if (offset >= total) return {std::move(page), total};
  // With 25 matches, offset 20 and limit 10, end is 25 and the page holds five items; with limit 0
  // it also runs to 25.
  int64_t end = limit < 1 ? total : std::min(total, offset + limit);
  page.reserve(static_cast<size_t>(end - offset));
  for (int64_t i = offset; i < end; i++) {
    page.push_back(*hits[static_cast<size_t>(i)]);
    // The key serves only the search, so it is dropped from the copy; the caller's list keeps its
    // own.
    page.back().SearchKey.clear();
  }
  return {std::move(page), total};
}

}  // namespace velmora::galleries
