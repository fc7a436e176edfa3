/*
 * Builds the browsing answers from the server's pack, a view of the community catalog and the
 * aliases that lead from published codes back to local items. A handler holds the pack and the
 * view in shared pointers, so pointers and text views into them stay valid until its answer is
 * built. The two list handlers, resStyles and resLayouts, walk the community items first and note
 * their codes, then let pack items with a noted code drop out. The style list also has two memos
 * shared between requests, the encoded pack styles and the latest finished lists, each behind its
 * own mutex.
 */
#include "server/h_resources.h"

#include <map>
#include <mutex>
#include <random>
#include <unordered_set>

#include "base/strings.h"
#include "prompt/rules.h"
#include "catalog/own_community.h"
#include "server/catalog_env.h"
#include "server/server.h"
#include "store/store.h"

namespace velmora::server {

using base::Json;
using resources::Layout;
using resources::PackPtr;
using resources::Style;

namespace {

// The form in which codes are put into the sets below and looked up again, so " ab-1" and "AB-1"
// count as the same item.
std::string trimUpper(std::string_view s) { return base::ToUpper(base::TrimSpace(s)); }

// Every route here goes through this check before it reads pack data; VTRY then ends the request
// with the 503 error instead of letting a null pack be dereferenced.
base::Result<PackPtr> needPack(Server& s) {
  PackPtr p = s.Pack();
  if (!p) return base::Fail(apiError(503, "资源包未加载"));
  return p;
}

// The text filter: an empty query keeps everything; else the lower-cased query must occur in one
// of the lower-cased fields. lq is the query already lower-cased.
bool matchLower(const std::string& lq, std::initializer_list<std::string_view> fields) {
  if (lq.empty()) return true;
  for (auto f : fields) {
    if (base::ToLower(f).find(lq) != std::string::npos) return true;
  }
  return false;
}

Json listAnswer(Json items) {
  // The size is read before the move: braced initialisers are evaluated left to right, so by the
  // time "total" is written the items have already been moved away.
  size_t n = items.size();
  return Json{{"items", std::move(items)}, {"total", n}};
}

// The rules come from the current pack of the resources module, not from the pack the handler got
// from the server; without a current pack the built-in defaults apply.
prompt::Rules serverRules() {
  PackPtr cur = resources::Current();
  if (!cur) return prompt::DefaultRules();
  return prompt::RulesFrom(cur->Rules);
}

Json decisionOf(const resources::Pack& pack, const std::string& model, const Style& st) {
  return prompt::Resolve(pack, model, serverRules(), st).ToJson();
}

// The community items that the user's own local items stand for.
struct aliasView {
  // Both are references, so the view must not outlive the alias object and the pack it was made
  // from; the handlers keep both in local shared pointers.
  const catalog::OwnAliases& a;
  const resources::Pack& pack;
  // An alias alone is not enough: the local item must still be in the pack. Once the user deletes
  // it, the community copy is listed again instead of the item vanishing from both sides.
  bool style(const Style& st) const {
    auto local = a.lookup("style", st.Number);
    return local && pack.Style(*local).has_value();
  }
  bool layout(const Layout& l) const {
    auto local = a.lookup("layout", l.ID);
    return local && pack.Layout(*local).has_value();
  }
};

// The JSON text of each style of the current pack, encoded once per pack: the style list is
// mostly pack styles, and splicing their text keeps a long list as cheap as writing it.
struct encodedPack {
  // Weak, so that the memo does not keep a replaced pack in memory.
  std::weak_ptr<const resources::Pack> pack;
  std::shared_ptr<const std::vector<std::string>> styles;
};
std::mutex encodedMu;
encodedPack& encodedMemo() {
  static encodedPack e;
  return e;
}

std::shared_ptr<const std::vector<std::string>> encodedStyles(const PackPtr& cur) {
  if (!cur) return nullptr;
  {
    std::lock_guard<std::mutex> l(encodedMu);
    auto& e = encodedMemo();
    // The lock() result is compared by identity: a new pack object means new text, even if its
    // styles happen to be equal.
    if (e.pack.lock() == cur && e.styles) return e.styles;
  }
  // Encoding runs without the lock, so other requests are not held up by it. Two requests that
  // miss together both encode the same pack and the later one is kept, which costs time but gives
  // the same text.
  auto v = std::make_shared<std::vector<std::string>>();
  v->reserve(cur->Styles.size());
  for (const auto& st : cur->Styles) v->push_back(base::Marshal(st.ToJson()));
  std::lock_guard<std::mutex> l(encodedMu);
  encodedMemo() = encodedPack{cur, v};
  return v;
}

// The last style lists answered, by what they were built from: a list is the same until the pack,
// the community catalog or the user's documents change (each of those is a new object), so
// asking again costs a copy. Weak pointers: a freed input never matches a new one at its address.
struct styleListKey {
  std::weak_ptr<const resources::Pack> pack;
  std::weak_ptr<const catalog::CachedCatalog> view;
  std::weak_ptr<const catalog::OwnAliases> aliases;
  std::string q, group, source;
};
struct styleListEntry {
  styleListKey key;
  std::shared_ptr<const std::string> answer;  // the encoded answer
};
// The bound on finished lists held in memory; since the query is part of the key, typing in a
// search box would otherwise add a list for each new text.
constexpr size_t kStyleListsKept = 8;
std::mutex styleListsMu;
std::vector<styleListEntry>& styleLists() {
  static auto* v = new std::vector<styleListEntry>;  // lives for the process: handlers may run at exit
  return *v;
}

bool sameInputs(const styleListKey& k, const PackPtr& pack, const catalog::CatalogView& view,
                const std::shared_ptr<const catalog::OwnAliases>& aliases, const std::string& q,
                const std::string& g, const std::string& src) {
  // The cheap string comparisons come first. Group and source are compared as they were sent, so
  // "usr" and "USR" occupy two entries though they select the same styles.
  return k.q == q && k.group == g && k.source == src && k.pack.lock() == pack &&
         k.view.lock() == view && k.aliases.lock() == aliases;
}

std::shared_ptr<const std::string> cachedStyleList(const PackPtr& pack, const catalog::CatalogView& view,
                                            const std::shared_ptr<const catalog::OwnAliases>& aliases,
                                            const std::string& q, const std::string& g, const std::string& src) {
  std::lock_guard<std::mutex> l(styleListsMu);
  for (const auto& e : styleLists()) {
    if (sameInputs(e.key, pack, view, aliases, q, g, src)) return e.answer;
  }
  return nullptr;
}

// Entries whose pack or catalog is gone can no longer match and are dropped first. If eight are
// still left, the one at the front goes, which is the oldest by insertion: a hit does not move an
// entry back.
void keepStyleList(styleListKey key, std::shared_ptr<const std::string> answer) {
  std::lock_guard<std::mutex> l(styleListsMu);
  auto& v = styleLists();
  std::erase_if(v, [](const styleListEntry& e) { return e.key.pack.expired() || e.key.view.expired(); });
  if (v.size() >= kStyleListsKept) v.erase(v.begin());
  v.push_back(styleListEntry{std::move(key), std::move(answer)});
}

std::mutex randMu;
std::mt19937_64& randGen() {
  static std::mt19937_64 gen{std::random_device{}()};
  return gen;
}
// n must be at least 1, since n - 1 would wrap around for 0; callers check for an empty list
// first. The lock is needed because drawing a number changes the shared generator.
size_t randIndex(size_t n) {
  std::lock_guard<std::mutex> l(randMu);
  return std::uniform_int_distribution<size_t>(0, n - 1)(randGen());
}

}  // namespace

HandlerResult resSummary(Server& s, http::ResponseWriter&, http::Request& r) {
  PackPtr pack = VTRY(needPack(s));
  std::map<std::string, int64_t> layoutCats;
  for (const auto& l : pack->Layouts) layoutCats[l.Category]++;
  std::map<std::string, std::string> colorCats, toneCats;
  for (const auto& c : pack->Colors) colorCats[c.Category] = c.CategoryZh;
  for (const auto& t : pack->Tones) toneCats[t.Category] = t.CategoryZh;

  catalog::CatalogView view = communityView(s, r.Context(), false);
  const catalog::CommunitySnapshot& snap = view->snap;
  auto ownAliases = catalog::ownCommunityAliases(s.DB.get(), view);
  const catalog::OwnAliases& aliases = *ownAliases;
  aliasView own{aliases, *pack};
  std::unordered_set<std::string> packNumbers;
  for (const auto& st : pack->Styles) packNumbers.insert(trimUpper(st.Number));

  std::vector<resources::Group> groups = pack->Groups;
  std::map<std::string, size_t> groupIdx;
  // emplace keeps the first index when two groups have the same code, so later counts go to the
  // first of them.
  for (size_t i = 0; i < groups.size(); ++i) groupIdx.emplace(base::ToUpper(groups[i].Code), i);
  // A style whose group code the pack does not know adds to no group, though it still counts in
  // the total.
  auto bumpGroup = [&](const Style& st) {
    auto f = groupIdx.find(trimUpper(st.GroupCode));
    if (f != groupIdx.end()) groups[f->second].Count++;
  };

  int64_t exclusive = 0, community = 0, extra = 0;
  std::unordered_set<std::string> seen;
  for (const auto& st : snap.Styles) {
    std::string c = trimUpper(st.Number);
    // Community entries without a number, or with one already counted, are skipped so that the
    // totals count distinct styles.
    if (c.empty() || seen.count(c)) continue;
    if (own.style(st)) continue;
    seen.insert(c);
    // A style found in both places is already part of the pack's size, so only those missing from
    // the pack raise extra. With 100 pack styles and 3 exclusive ones, 1 of them also in the pack,
    // exclusive is 3, extra is 2 and the total becomes 102.
    bool inPack = packNumbers.count(c) > 0;
    if (st.Source == "exclusive") {
      exclusive++;
      if (!inPack) {
        extra++;
        bumpGroup(st);
      }
    } else if (st.Source == "official") {
      if (!inPack) {
        extra++;
        bumpGroup(st);
      }
    } else {
      community++;
      if (!inPack) extra++;
    }
  }

  Json gl = Json::array();
  if (exclusive > 0) gl.push_back(resources::Group{"EXCLUSIVE", "官网限定", "Exclusive", exclusive}.ToJson());
  // The community styles appear under one "USR" entry: if the pack has such a group its count is
  // raised, otherwise a group is made up for them. Doing both would show the group twice.
  bool hasUSR = groupIdx.count("USR") > 0;
  if (community > 0 && !hasUSR) gl.push_back(resources::Group{"USR", "社区共享", "Community", community}.ToJson());
  if (hasUSR) groups[groupIdx["USR"]].Count += community;
  for (const auto& g : groups) gl.push_back(g.ToJson());

  // Added rather than assigned, because pack layouts may already have been counted under this
  // category name.
  if (!snap.Layouts.empty()) layoutCats["community"] += static_cast<int64_t>(snap.Layouts.size());

  Json lc = Json::object(), cc = Json::object(), tc = Json::object();
  for (const auto& [k, v] : layoutCats) lc[k] = v;
  for (const auto& [k, v] : colorCats) cc[k] = v;
  for (const auto& [k, v] : toneCats) tc[k] = v;
  Json counts{{"styles", static_cast<int64_t>(pack->Styles.size()) + extra},
              {"layouts", pack->Layouts.size() + snap.Layouts.size()},
              {"colors", pack->Colors.size()},
              {"tones", pack->Tones.size()},
              {"assets", pack->Assets.size()}};
  return Json{{"version", pack->Version},   {"groups", std::move(gl)},   {"layoutCategories", std::move(lc)},
              {"colorCategories", std::move(cc)}, {"toneCategories", std::move(tc)}, {"counts", std::move(counts)}};
}

HandlerResult resStyles(Server& s, http::ResponseWriter& w, http::Request& r) {
  // The current pack read on both sides of Pack(): when it did not change, the server's pack
  // starts with exactly its styles and their encoded text can be reused.
  PackPtr before = resources::Current();
  PackPtr pack = VTRY(needPack(s));
  // A pack replaced between the two reads leaves base null; the pack styles are then encoded one
  // by one below, which is slower but never pairs a style with another pack's text.
  PackPtr base = resources::Current() == before ? before : nullptr;
  std::string q(base::TrimSpace(r.Query("q")));
  std::string g = r.Query("group");
  std::string src = r.Query("source");

  catalog::CatalogView view = communityView(s, r.Context(), false);
  const catalog::CommunitySnapshot& snap = view->snap;
  auto ownAliases = catalog::ownCommunityAliases(s.DB.get(), view);
  const catalog::OwnAliases& aliases = *ownAliases;
  aliasView own{aliases, *pack};

  // A query that names a style exactly is answered with that style alone, and group and source are
  // not applied. The user's own item behind a published code comes first, then the community
  // style, then the pack's.
  if (!q.empty()) {
    auto single = [](const Style& st) { return listAnswer(Json::array({st.ToJson()})); };
    if (auto local = aliases.lookup("style", q)) {
      if (auto st = pack->Style(*local)) return single(*st);
    }
    for (const auto& st : snap.Styles) {
      if (base::EqualFold(st.Number, q)) return single(st);
    }
    // The pack is asked for an exact number only if the query looks like one: it has a dash or
    // underscore, or is at most 4 bytes long. Two Chinese characters take 6 bytes in UTF-8 and so
    // go on to the text search.
    if (q.find_first_of("-_") != std::string::npos || q.size() <= 4) {
      if (auto st = pack->Style(q)) return single(*st);
    }
  }

  // The list is written as it is kept: the largest answer of the front end, asked for often.
  if (auto hit = cachedStyleList(pack, view, ownAliases, q, g, src)) {
    writeJSONShared(w, 200, std::move(hit));
    return std::nullopt;
  }

  std::string lq = base::ToLower(q);
  std::string G = base::ToUpper(g);
  std::unordered_set<std::string> community;
  // Kept styles as their JSON text: the catalog's and the pack's encoded copies where they
  // exist, else encoded here.
  std::vector<std::string_view> kept;
  // Owns the text encoded here; kept holds views into it, so it has to live until the answer is
  // assembled.
  std::vector<std::string> fresh;
  std::vector<std::pair<size_t, const Style*>> encodeLater;
  for (size_t i = 0; i < snap.Styles.size(); ++i) {
    const Style& st = snap.Styles[i];
    if (own.style(st)) continue;
    // Noted before the filters run, so the pack's style with this number gives way even if the
    // filters then drop the community one.
    community.insert(trimUpper(st.Number));
    if (!g.empty()) {
      // "USR" and "EXCLUSIVE" are chosen by the style's source and not by its group code; the pack
      // pass below compares the group code alone.
      bool ok = G == "USR"         ? st.Source != "exclusive" && st.Source != "official"
                : G == "EXCLUSIVE" ? st.Source == "exclusive"
                                   : base::EqualFold(st.GroupCode, g);
      if (!ok) continue;
    }
    if (!src.empty() && st.Source != src) continue;
    if (!matchLower(lq, {st.Number, st.GenerationName, st.NameZh, st.Description, st.Author, st.AuthorName,
                         st.GroupZh})) {
      continue;
    }
    // styleJSON runs parallel to snap.Styles, so index i is the text of this very style.
    kept.push_back(view->styleJSON[i]);
  }
  auto enc = base ? encodedStyles(base) : nullptr;
  // Styles of the server's pack beyond this count, such as the user's own, have no ready text. The
  // smaller of the two sizes keeps the index within the encoded list.
  size_t encoded = enc ? std::min(enc->size(), base->Styles.size()) : 0;
  for (size_t i = 0; i < pack->Styles.size(); ++i) {
    const Style& st = pack->Styles[i];
    if (!community.empty() && community.count(trimUpper(st.Number))) continue;
    // The catalog can hide pack styles by number, but the user's own ones stay visible.
    if (st.Source != "mine" && snap.isHidden(st.Number)) continue;
    if (!g.empty() && !base::EqualFold(st.GroupCode, g)) continue;
    if (!src.empty() && st.Source != src) continue;
    if (!matchLower(lq, {st.Number, st.GenerationName, st.Reference, st.Traits, st.Group, st.NameZh})) continue;
    if (i < encoded) {
      kept.push_back((*enc)[i]);
    } else {
      // An empty place is taken now and filled after the loop, so the answer keeps the pack's
      // order.
      encodeLater.emplace_back(kept.size(), &st);
      kept.emplace_back();
    }
  }
  // Room for all the strings must exist before the first view is taken: if the vector grew, short
  // strings stored inside their objects would move and leave the views in kept dangling.
  fresh.reserve(encodeLater.size());
  for (const auto& [at, st] : encodeLater) {
    fresh.push_back(base::Marshal(st->ToJson()));
    kept[at] = fresh.back();
  }

  // The fixed text takes 22 bytes, 10 for the opening, 10 for the total key and 2 for the end,
  // which leaves 10 for the digits; the extra byte per item pays for its comma.
  size_t bytes = 32;
  for (auto k : kept) bytes += k.size() + 1;
  std::string out;
  out.reserve(bytes);
  out += "{\"items\":[";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out.push_back(',');
    out.append(kept[i]);
  }
  out += "],\"total\":" + std::to_string(kept.size()) + "}\n";
  auto answer = std::make_shared<const std::string>(std::move(out));
  // Stored under the same objects and raw strings that were looked up above, so the next identical
  // request finds it.
  keepStyleList(styleListKey{pack, view, ownAliases, q, g, src}, answer);
  writeJSONShared(w, 200, answer);
  // An empty result tells the caller that the answer has already been written to w.
  return std::nullopt;
}

HandlerResult resStyle(Server& s, http::ResponseWriter&, http::Request& r) {
  PackPtr pack = VTRY(needPack(s));
  std::string id = r.PathValue("id");
  std::string model = r.Query("model");

  // Own published codes back to local codes (as resolveOwnCode does), keeping the one snapshot.
  catalog::CatalogView view;
  // The view is fetched on first use, so a request answered by the user's own style needs no
  // catalog. It is then kept in the outer variable, which keeps the returned reference valid.
  auto snapshot = [&]() -> const catalog::CommunitySnapshot& {
    if (!view) view = communityView(s, r.Context(), false);
    return view->snap;
  };
  std::string resolved = id;
  // Aliases are consulted only with a site configured and when the pack does not know the id
  // itself, so a code that is already local is never redirected.
  if (!base::TrimSpace(id).empty() && siteOf(s) && !pack->Style(id)) {
    if (auto local = catalog::ownCommunityAliases(s.DB.get(), snapshot()).lookup("style", id)) resolved = *local;
  }

  auto answer = [&](const Style& st) {
    return Json{{"style", st.ToJson()}, {"decision", decisionOf(*pack, model, st)}};
  };
  auto local = pack->Style(resolved);
  // The user's own style, or one reached through an alias, wins over the catalog. Another pack
  // style has to wait, because a community entry with the same number takes precedence over it.
  if (local && (local->Source == "mine" || !base::EqualFold(resolved, id))) return answer(*local);

  std::string want = trimUpper(resolved);
  if (!want.empty()) {
    for (const auto& st : snapshot().Styles) {
      if (!base::EqualFold(st.Number, want)) continue;
      // For these styles no decision is resolved; a fixed one is sent that tells the front end the
      // prompt is hidden and the style works with the site's models only.
      if (st.PromptHidden || st.SiteModelOnly) {
        return Json{{"style", st.ToJson()},
                    {"decision",
                     Json{{"activation", "网站模型云端黑盒注入"}, {"siteModelOnly", true}, {"promptHidden", true}}}};
      }
      return answer(st);
    }
  }
  // Reached when the catalog has no entry with this number: the pack's style found earlier is
  // still good.
  if (local) return answer(*local);
  return base::Fail(apiError(404, "找不到画风 " + resolved));
}

HandlerResult resSimilar(Server& s, http::ResponseWriter&, http::Request& r) {
  PackPtr pack = VTRY(needPack(s));
  int64_t n64 = qint(r, "n", 12);
  std::string id(base::TrimSpace(r.PathValue("id")));
  // A count below one asks for nothing; a huge one is bounded.
  if (n64 < 1) return Json{{"items", Json::array()}};
  // At most 200, so the later cast to int cannot overflow: n=500 is treated as 200, and a missing
  // n as 12.
  size_t n = static_cast<size_t>(std::min<int64_t>(n64, kMaxSimilar));

  catalog::CatalogView view = communityView(s, r.Context(), false);
  const catalog::CommunitySnapshot& snap = view->snap;
  std::vector<Style> similar = pack->SimilarStyles(id, static_cast<int>(n));

  // Starts with the requested style itself, so it is never offered as similar to itself.
  std::unordered_set<std::string> seen{base::ToUpper(id)};
  Json items = Json::array();
  auto add = [&](const Style& st) {
    seen.insert(trimUpper(st.Number));
    items.push_back(st.ToJson());
  };
  for (const auto& sim : similar) {
    if (items.size() >= n) break;
    // The pack only supplies the ranking; the style shown is what the number resolves to with the
    // catalog taken into account. As several numbers may resolve to one style, the result is
    // checked against seen.
    auto res = catalog::resolveStyleFromSnapshot(pack.get(), sim.Number, snap);
    if (res && !seen.count(trimUpper(res->Number))) add(*res);
  }
  // Too few matches are topped up with styles of the same group, community ones before the pack's.
  // If the style is unknown or has no group, the shorter list is returned.
  if (items.size() < n) {
    auto self = catalog::resolveStyleFromSnapshot(pack.get(), id, snap);
    std::string gc = self ? trimUpper(self->GroupCode) : std::string();
    if (!gc.empty()) {
      for (const std::vector<Style>* list : std::initializer_list<const std::vector<Style>*>{&snap.Styles, &pack->Styles}) {
        for (const auto& st : *list) {
          // Leaves the inner loop only; the next list then stops at its first style for the same
          // reason.
          if (items.size() >= n) break;
          if (base::EqualFold(st.GroupCode, gc) && !seen.count(trimUpper(st.Number))) add(st);
        }
      }
    }
  }
  return Json{{"items", std::move(items)}};
}

HandlerResult resLayouts(Server& s, http::ResponseWriter&, http::Request& r) {
  PackPtr pack = VTRY(needPack(s));
  std::string q(base::TrimSpace(r.Query("q")));
  std::string k = r.Query("category");
  std::string lq = base::ToLower(q);

  catalog::CatalogView view = communityView(s, r.Context(), false);
  const catalog::CommunitySnapshot& snap = view->snap;
  auto ownAliases = catalog::ownCommunityAliases(s.DB.get(), view);
  const catalog::OwnAliases& aliases = *ownAliases;
  aliasView own{aliases, *pack};

  std::unordered_set<std::string> community;
  Json items = Json::array();
  for (const auto& l : snap.Layouts) {
    if (own.layout(l)) continue;
    // As with styles, the code is noted before the filters, so a filtered-out community layout
    // still replaces the pack's.
    community.insert(trimUpper(l.ID));
    if (!k.empty() && l.Category != k) continue;
    if (!matchLower(lq, {l.ID, l.Name, l.Description, l.PromptZh, l.Author, l.AuthorName})) continue;
    items.push_back(l.ToJson());
  }
  for (const auto& l : pack->Layouts) {
    if (community.count(trimUpper(l.ID))) continue;
    if (l.Source != "mine" && snap.isHidden(l.ID)) continue;
    if (!k.empty() && l.Category != k) continue;
    bool hit = matchLower(lq, {l.ID, l.Name, l.NameEn, l.PromptZh});
    // Keywords are tried one at a time and only if no other field matched; an empty query has
    // matched by then and skips the loop.
    for (size_t i = 0; !hit && i < l.Keywords.size(); ++i) hit = matchLower(lq, {l.Keywords[i]});
    if (!hit) continue;
    items.push_back(l.ToJson());
  }
  return listAnswer(std::move(items));
}

HandlerResult resColors(Server& s, http::ResponseWriter&, http::Request& r) {
  PackPtr pack = VTRY(needPack(s));
  std::string lq = base::ToLower(r.Query("q"));
  Json items = Json::array();
  // Colours are filtered from the pack alone, as tones are below; the community catalog is not
  // read for either.
  for (const auto& c : pack->Colors) {
    if (matchLower(lq, {c.ID, c.NameZh, c.NameEn, c.CategoryZh, c.QuoteZh})) items.push_back(c.ToJson());
  }
  return listAnswer(std::move(items));
}

HandlerResult resTones(Server& s, http::ResponseWriter&, http::Request& r) {
  PackPtr pack = VTRY(needPack(s));
  std::string lq = base::ToLower(r.Query("q"));
  Json items = Json::array();
  for (const auto& t : pack->Tones) {
    if (matchLower(lq, {t.ID, t.NameZh, t.NameEn, t.DescZh, t.CategoryZh})) items.push_back(t.ToJson());
  }
  return listAnswer(std::move(items));
}

HandlerResult resAssets(Server& s, http::ResponseWriter&, http::Request& r) {
  PackPtr pack = VTRY(needPack(s));
  std::string k = r.Query("kind");
  Json items = Json::array();
  for (const auto& a : pack->Assets) {
    if (k.empty() || a.Kind == k) items.push_back(a.ToJson());
  }
  // The user's own assets follow those of the pack. Without a database, or if the listing fails,
  // the answer consists of the pack's assets instead of an error.
  if (s.DB) {
    if (auto docs = s.DB->ListDocs("asset", false)) {
      for (const auto& d : *docs) {
        auto parsed = base::ParseJSON(d.Data);
        // One unreadable document is passed over so that it does not cost the user the rest of the
        // list.
        if (!parsed) continue;
        auto a = resources::Asset::FromJson(*parsed);
        if (!a) continue;
        if (k.empty() || a->Kind == k) items.push_back(a->ToJson());
      }
    }
  }
  return listAnswer(std::move(items));
}

HandlerResult resRandom(Server& s, http::ResponseWriter&, http::Request& r) {
  PackPtr pack = VTRY(needPack(s));
  catalog::CatalogView view = communityView(s, r.Context(), false);
  const catalog::CommunitySnapshot& snap = view->snap;
  Json out = Json::object();

  // For each of the four parts a name in the query fixes the choice, and an unknown name leaves
  // the key out rather than drawing something else.
  if (std::string want = r.Query("style"); !want.empty()) {
    if (auto st = catalog::resolveStyleFromSnapshot(pack.get(), want, snap)) out["style"] = st->ToJson();
  } else if (!pack->Styles.empty()) {
    std::unordered_set<std::string> community;
    for (const auto& st : snap.Styles) community.insert(trimUpper(st.Number));
    // Pack styles that the catalog does not also carry are preferred. The pointers lead into
    // pack->Styles, which pack keeps alive.
    std::vector<const Style*> free;
    for (const auto& st : pack->Styles) {
      if (!community.count(trimUpper(st.Number))) free.push_back(&st);
    }
    // With the whole pack covered by the catalog there is nothing left to prefer, so the draw is
    // made from the full list.
    if (free.empty()) {
      out["style"] = pack->Styles[randIndex(pack->Styles.size())].ToJson();
    } else {
      out["style"] = free[randIndex(free.size())]->ToJson();
    }
  }

  if (std::string want = r.Query("layout"); !want.empty()) {
    if (auto l = pack->Layout(want)) out["layout"] = l->ToJson();
  } else if (r.Query("noLayout").empty() && !pack->Layouts.empty()) {
    // A layout is included in two of three draws, for the results 1 and 2. A non-empty noLayout,
    // whatever its value, turns the draw off.
    if (randIndex(3) != 0) out["layout"] = pack->Layouts[randIndex(pack->Layouts.size())].ToJson();
  }

  if (std::string want = r.Query("color"); !want.empty()) {
    if (auto c = pack->Color(want)) out["color"] = c->ToJson();
  } else if (!pack->Colors.empty()) {
    out["color"] = pack->Colors[randIndex(pack->Colors.size())].ToJson();
  }

  if (std::string want = r.Query("tone"); !want.empty()) {
    if (auto t = pack->Tone(want)) out["tone"] = t->ToJson();
  } else if (r.Query("noTone").empty() && !pack->Tones.empty()) {
    // A tone is included in half of the draws.
    if (randIndex(2) == 1) out["tone"] = pack->Tones[randIndex(pack->Tones.size())].ToJson();
  }
  return out;
}

}  // namespace velmora::server
