/*
 * Holds the common parts of the market indexes: field tables that decode the envelope and its
 * localised texts, the choice of download addresses, and edits to a source list. A mirror
 * preference is first reduced to one of two names, MirrorOrder turns it into a sequence, and
 * Candidates applies such a sequence to an index's mirror map and main address. The source
 * functions change the caller's list in place and leave it as it was when they fail.
 */
#include "market/market.h"

#include <algorithm>
#include <set>

#include "base/strings.h"

namespace velmora::market {

std::string Localized::Label() const {
  auto z = base::TrimSpace(zh);
  if (!z.empty()) return std::string(z);
  return std::string(base::TrimSpace(en));
}

const base::FieldTable<Localized>& JsonTable(const Localized*) {
  static const base::FieldTable<Localized> t("market.Localized", {
      base::Field("zh", &Localized::zh).OmitEmpty().Lenient(),
      base::Field("en", &Localized::en).OmitEmpty().Lenient(),
  });
  return t;
}
const base::FieldTable<Category>& JsonTable(const Category*) {
  static const base::FieldTable<Category> t("market.Category", {base::Field("title", &Category::title)});
  return t;
}
const base::FieldTable<Metadata>& JsonTable(const Metadata*) {
  static const base::FieldTable<Metadata> t("market.Metadata", {
      base::Field("categories", &Metadata::categories).OmitEmpty(),
      base::Field("labels", &Metadata::labels).OmitEmpty(),
  });
  return t;
}

const base::FieldTable<Envelope>& JsonTable(const Envelope*) {
  static const base::FieldTable<Envelope> t("market.Envelope", {
      base::Field("format", &Envelope::format),
      base::Field("title", &Envelope::title),
      base::Field("description", &Envelope::description),
      base::Field("mirrors", &Envelope::mirrors),
      base::Field("metadata", &Envelope::metadata),
  });
  return t;
}

std::string NormalizeMirror(std::string_view mirror) {
  return base::EqualFold(base::TrimSpace(mirror), "github") ? "github" : "gitee";
}

std::vector<std::string> MirrorOrder(std::string_view preferred) {
  if (NormalizeMirror(preferred) == "github") return {"github", "gitee"};
  return {"gitee", "github"};
}

bool IsHTTPAddress(std::string_view url) { return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0; }

// With mirrors {gitee: A, github: B, x: C}, main B and order github, gitee, the result is github
// B, gitee A, x C: the main address is dropped because B is already listed.
std::vector<Candidate> Candidates(const std::map<std::string, std::string>& mirrors, const std::string& main,
                                  const std::vector<std::string>& order, bool mainBeforeOthers,
                                  bool (*accept)(std::string_view url)) {
  std::vector<Candidate> out;
  std::set<std::string> seen;
  auto take = [&](const std::string& name, const std::string& raw) {
    std::string u(base::TrimSpace(raw));
    // The address is recorded as seen only after accept has passed it. Repeats are matched on the
    // exact trimmed text, and the first name to bring an address keeps it.
    if (u.empty() || !accept(u) || !seen.insert(u).second) return;
    out.push_back({name, u});
  };
  for (const auto& n : order)
    if (auto it = mirrors.find(n); it != mirrors.end()) take(n, it->second);
  auto others = [&] {
    // The map is sorted by key, so mirrors outside order follow by name, whatever their order in
    // the index.
    for (const auto& [n, u] : mirrors)
      if (std::find(order.begin(), order.end(), n) == order.end()) take(n, u);
  };
  if (mainBeforeOthers) {
    take("", main);
    others();
  } else {
    others();
    take("", main);
  }
  return out;
}

base::Status AddSource(std::vector<settings::MarketSource>& list, settings::MarketSource src,
                       std::string_view dupMessage) {
  // The whole list is checked before src is moved in; the blanks and case ignored in the
  // comparison stay in the stored address.
  for (const auto& s : list)
    if (base::EqualFold(base::TrimSpace(s.url), base::TrimSpace(src.url)))
      return base::Fail(base::Error(std::string(dupMessage) + s.name, base::ErrorKind::kExists));
  list.push_back(std::move(src));
  return {};
}

base::Status RemoveSource(std::vector<settings::MarketSource>& list, std::string_view id,
                          std::string_view officialMessage, std::string_view missingMessage) {
  bool found = false;
  for (const auto& s : list) {
    // The scan goes on after a match because an id may occur twice: one official entry among them
    // blocks the removal. Erasing waits until the scan is over, so a refusal removes nothing.
    if (s.id != id) continue;
    if (s.official) return base::Fail(base::Error(std::string(officialMessage), base::ErrorKind::kPermission));
    found = true;
  }
  if (!found) return base::Fail(base::NotFound(std::string(missingMessage)));
  std::erase_if(list, [&](const settings::MarketSource& s) { return s.id == id; });
  return {};
}

}  // namespace velmora::market
