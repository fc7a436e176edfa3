/*
 * Reads the user's sentence with regular expressions and word lists, then rewrites lists, modes
 * and repeats in the graph's JSON to match it. Control runs from normalizeCanvasAssistantResponse
 * through repairGraphObject to normalizeCanvasNodesAndEdgesForIntent, which takes one of two
 * paths: a series request first shortens repeated lists, then pairs lists and lowers repeats by
 * estimated counts; other requests may fold lists into one item. Estimates walk a GraphIndex that
 * points into the node array, so that array must not be resized while the index lives, and
 * remembered counts must be dropped with forget() once a mode changes.
 */
#include "planning/graph_repair.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <re2/re2.h>

#include "base/strings.h"

namespace velmora::planning {

using base::Json;

namespace {

struct Patterns {
  RE2 cnCount{R"(([1-9]\d?|[两二三四五六七八九十])\s*(?:张|幅|页|图|张图|幅图|页图文|张配图|张海报|张卡片))"};
  RE2 enCount{R"((?i)\b([1-9]\d?|two|three|four|five|six|seven|eight|nine|ten)\s+(?:images?|pics?|pictures?|posters?|cards?|slides?|pages?)\b)"};
  // The series patterns leave out one, so "1张" alone is no series, while "3张" and "12张" are.
  RE2 cnSeries{R"(([2-9]|[1-9]\d+|[两二三四五六七八九十几多])\s*(?:张|幅|页|组|款|套|版|篇|个场景|个画面|个主题|个版本|个方案|种画风|种风格|种比例))"};
  RE2 enSeries{R"((?i)\b([2-9]|[1-9]\d+|two|three|four|five|six|seven|eight|nine|ten|several|multiple)\s+(?:images?|pics?|pictures?|posters?|cards?|slides?|pages?|variants?|styles?)\b)"};
  // The character before the one must not be a digit or numeral, which keeps "21张" and "十一张" from
  // reading as a single picture.
  RE2 cnSingle{R"((?:^|[^0-9一二三四五六七八九十两])(1|一|单)\s*(?:张|幅|张图|幅图|张海报|张插画|张封面|张配图|张壁纸|张主图|张卡片|图))"};
  RE2 enSingle{R"((?i)\b(?:1|one|a\s+single|single)\s+(?:image|pic|picture|poster|card|illustration|artwork)\b)"};
  RE2 clauseLabel{R"(^(?:封面|封底|尾页|结尾|总结|痛点|干货|亮点|步骤|场景|分镜|画面|图|页|第\s*\d+\s*[张页幅幕步]|p\s*\d+|slide\s*\d+|scene\s*\d+|\d+\s*[.、:：)\]]))"};
};

// Compiled on first use: most sessions never plan, and the compiled programs would be held for
// good.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool containsAny(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (text.find(w) != std::string::npos) return true;
  }
  return false;
}

std::string lowerTrim(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

Json stringList(const std::vector<std::string>& v) { return Json(v); }

// Keeps the first occurrence of each text in its original order: a, b, a becomes a, b.
std::vector<std::string> distinct(const std::vector<std::string>& v) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : v) {
    if (seen.insert(s).second) out.push_back(s);
  }
  return out;
}

// An empty list gives true without the lambda running, so front() is not read on an empty vector.
bool allEqual(const std::vector<std::string>& v) {
  return std::all_of(v.begin(), v.end(), [&](const std::string& s) { return s == v.front(); });
}

// collapse: a list of 2 or more equal items becomes its first; written back only then.
std::vector<std::string> collapseAt(Json& holder, const std::string& key) {
  // The returned list is trimmed and free of blanks even when the array in the holder stays as it
  // was. Example: ["a", " a "] is stored back as ["a"], while ["a", " b "] returns a, b and leaves
  // the JSON alone. Callers make sure the key exists before they come here.
  auto [list, ok] = toNonEmptyStringSlice(holder[key]);
  if (ok && list.size() >= 2 && allEqual(list)) {
    list.resize(1);
    holder[key] = stringList(list);
  }
  return list;
}

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string stringMember(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

constexpr int kCap = 200;

// The product is taken in 64 bits because one factor can be as large as 2^30; 15 times 20 gives
// 200, not 300.
int capMul(int a, int b) {
  int64_t p = int64_t(a) * int64_t(b);
  return p > kCap ? kCap : int(p);
}

}  // namespace

std::pair<std::vector<std::string>, bool> toNonEmptyStringSlice(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return {out, false};
  // Elements that are not strings are skipped, so an array of numbers gives an empty list with ok
  // true. Callers that need an item must test both.
  for (const auto& e : v) {
    if (!e.is_string()) continue;
    std::string s(base::TrimSpace(e.get_ref<const std::string&>()));
    if (!s.empty()) out.push_back(std::move(s));
  }
  return {out, true};
}

int64_t asIntCount(const Json& v, int64_t fallback) {
  if (v.is_number_unsigned()) {
    // Values above the signed range give the fallback instead of turning negative in the cast.
    auto u = v.get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? fallback : int64_t(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Casting a double outside the int64 range is undefined, so the limit sits just under 2^63.
    // NaN and infinities go the same way; 2.9 becomes 2.
    if (!std::isfinite(d) || std::fabs(d) >= 9.0e18) return fallback;
    return int64_t(std::trunc(d));
  }
  if (base::IsRawJSON(v)) {
    std::string t(base::RawJSONText(v));
    auto parsed = base::ParseJSON(t);
    // The recursion is one level deep, since the parsed value is already a number.
    if (parsed && parsed->is_number()) return asIntCount(*parsed, fallback);
  }
  return fallback;
}

int parseCanvasCountToken(std::string_view token) {
  std::string t = lowerTrim(token);
  if (!t.empty()) {
    // A sign alone has no digits behind it and falls through to the word list, which gives 0.
    size_t start = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    bool digits = start < t.size();
    for (size_t i = start; i < t.size() && digits; ++i) digits = t[i] >= '0' && t[i] <= '9';
    if (digits) {
      if (t[0] == '-') return 0;
      std::string num = t.substr(start);
      // For a token of zeros the search returns npos, and the min turns that into erasing the
      // whole text. "007" becomes "7" and "000" becomes empty, which counts as 0.
      num.erase(0, std::min(num.find_first_not_of('0'), num.size()));
      if (num.empty()) return 0;
      // Ten or more digits saturate instead of reaching stoi, which would throw once the value
      // leaves the int range.
      if (num.size() > 9) return std::numeric_limits<int>::max();
      return std::stoi(num);
    }
  }
  static const std::pair<const char*, int> words[] = {
      {"一", 1}, {"单", 1}, {"二", 2}, {"两", 2}, {"三", 3}, {"四", 4}, {"五", 5}, {"六", 6}, {"七", 7},
      {"八", 8}, {"九", 9}, {"十", 10}, {"one", 1}, {"two", 2}, {"three", 3}, {"four", 4}, {"five", 5},
      {"six", 6}, {"seven", 7}, {"eight", 8}, {"nine", 9}, {"ten", 10}};
  for (auto& [w, n] : words) {
    if (t == w) return n;
  }
  return 0;
}

// Zero means that no count was found. The Chinese pattern is tried first, so it decides when a
// sentence holds counts in both languages: "做3张海报" gives 3.
int requestedCanvasImageCount(std::string_view text) {
  std::string t(base::TrimSpace(text));
  if (t.empty()) return 0;
  std::string g;
  if (RE2::PartialMatch(t, patterns().cnCount, &g)) {
    if (int n = parseCanvasCountToken(g); n > 0) return n;
  }
  if (RE2::PartialMatch(t, patterns().enCount, &g)) {
    if (int n = parseCanvasCountToken(g); n > 0) return n;
  }
  return 0;
}

bool hasMultiCanvasImageIntent(std::string_view text) {
  std::string t(base::TrimSpace(text));
  if (t.empty()) return false;
  if (RE2::PartialMatch(t, patterns().cnSeries) || RE2::PartialMatch(t, patterns().enSeries)) return true;
  // The Latin entries in the word list are lower case, so "A/B" and "Carousel" are found through
  // the lowered text.
  std::string l = base::ToLower(t);
  return containsAny(l, {"系列", "套图", "组图", "多图", "多张", "多页", "轮播", "连环画", "分镜", "九宫格", "四宫格",
                         "六宫格", "多宫格", "小红书笔记", "小红书图文", "图文笔记", "对比", "横评", "a/b", "ab测试",
                         "矩阵", "批量", "全套", "分别生成", "各画一张", "每张", "拆成", "拆解成", "拆分为", "春夏秋冬",
                         "四季", "carousel", "series", "batch", "compare", "comparison"});
}

// A hit holds back the pairing of lists, so that every combination is still produced. "三种风格"
// counts because it contains "种风格".
bool hasMatrixComparisonIntent(std::string_view text) {
  std::string l = lowerTrim(text);
  if (l.empty()) return false;
  return containsAny(l, {"对比", "横评", "比较", "组合测试", "排列组合", "矩阵", "笛卡尔", "两两", "a/b", "ab测试",
                         "多种画风", "不同画风", "种画风", "多种风格", "不同风格", "种风格", "多种比例", "不同比例",
                         "种比例", "分别用", "各用", "×", "compare", "comparison", "matrix", "cartesian"});
}

// A hit protects an output's repeat from being lowered in the series path.
bool hasPerItemRepeatIntent(std::string_view text) {
  std::string l = lowerTrim(text);
  if (l.empty()) return false;
  return containsAny(l, {"每张生成", "每张出", "每张画", "每组生成", "每组出", "每组画", "每页生成", "每页出", "重复生成",
                         "抽卡", "各出", "各生成", "各画", "repeat", "per slide", "each prompt"});
}

bool wantsSingleCanvasImage(std::string_view text) {
  std::string t(base::TrimSpace(text));
  // Series intent outranks a single count, so the two are never both true for one sentence:
  // "画1张对比图" contains "对比" and is not single.
  if (t.empty() || hasMultiCanvasImageIntent(t)) return false;
  if (RE2::PartialMatch(t, patterns().cnSingle) || RE2::PartialMatch(t, patterns().enSingle)) return true;
  return containsAny(t, {"单图", "只要一张", "只出一张", "只做一张", "只要1张", "只出1张", "只做1张"});
}

namespace {

bool labelledClause(std::string_view clause) {
  // The pattern's Latin labels are lower case, so "P1" and "Slide 2" match after lowering.
  std::string l = lowerTrim(clause);
  return RE2::PartialMatch(l, patterns().clauseLabel);
}

}  // namespace

// Tells a clause that only describes the look from one that names a picture. A label such as "封面"
// rules it out first; after that one opening style word is enough, or two hint words anywhere.
// "低饱和配色与柔和光影" passes through "配色" and "光影".
bool isPromptModifierClause(std::string_view clause) {
  std::string t(base::TrimSpace(clause));
  if (t.empty() || labelledClause(t)) return false;
  static const char* prefixes[] = {"手绘", "插画风", "水彩", "油画", "彩铅", "素描", "涂鸦", "版画", "国风", "日系",
                                   "极简风", "扁平风", "赛博", "复古风", "画面留白", "留白", "构图", "配色", "色调", "色彩",
                                   "光影", "光线", "质感", "线条", "笔触", "氛围", "细节", "背景简洁", "整体风格",
                                   "艺术风格", "视觉风格"};
  for (const char* p : prefixes) {
    if (t.rfind(p, 0) == 0) return true;
  }
  int hits = 0;
  for (const char* w : {"风格", "质感", "线条", "笔触", "留白", "构图", "主次分明", "无多余装饰", "色调", "配色", "光影",
                        "色彩柔和", "画风"}) {
    if (t.find(w) != std::string::npos) ++hits;
  }
  return hits >= 2;
}

// Decides whether a list of prompts is really one description cut apart. "一只小猫坐在窗边" with "水彩" has
// no label and one modifier, so it is. Two labelled clauses mean separate pictures, whatever
// modifiers stand beside them, and more than six items are taken as separate as well.
bool looksLikeSplitSinglePrompt(const std::vector<std::string>& clauses) {
  if (clauses.size() < 2 || clauses.size() > 6) return false;
  int labelled = 0, modifiers = 0;
  for (const auto& c : clauses) {
    std::string t(base::TrimSpace(c));
    if (t.empty()) continue;
    if (labelledClause(t)) ++labelled;
    if (isPromptModifierClause(t)) ++modifiers;
  }
  return labelled < 2 && modifiers >= 1;
}

std::string joinPromptClauses(const std::vector<std::string>& clauses) {
  std::vector<std::string> items;
  for (const auto& c : clauses) {
    std::string t(base::TrimSpace(c));
    if (!t.empty()) items.push_back(t);
  }
  if (items.empty()) return {};
  if (items.size() == 1) return items[0];
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    out += items[i];
    if (i + 1 == items.size()) break;
    bool ends = false;
    // The marks differ in byte length, so each is compared as a whole suffix. "一只猫" and "水彩" join
    // as "一只猫，水彩", but "一只猫。" takes no extra comma.
    for (const char* p : {"。", "，", "；", "！", ".", ",", ";"}) {
      std::string_view sv(items[i]), ps(p);
      if (sv.size() >= ps.size() && sv.substr(sv.size() - ps.size()) == ps) ends = true;
    }
    if (!ends) out += "，";
  }
  return out;
}

Json dedupeCanvasEdges(const Json& edges) {
  if (!edges.is_array() || edges.size() < 2) return edges;
  Json out = Json::array();
  std::set<std::string> seen;
  for (const auto& e : edges) {
    if (!e.is_object()) continue;
    std::string from = stringMember(e, "from"), to = stringMember(e, "to");
    if (from.empty() || to.empty() || from == to) continue;
    // Two edges with the same ends are duplicates even if their other members differ; the first
    // one stays whole.
    if (!seen.insert(from + "->" + to).second) continue;
    out.push_back(e);
  }
  return out;
}

GraphIndex GraphIndex::Build(const Json& nodes, const Json& edges) {
  GraphIndex g;
  if (nodes.is_array()) {
    for (const auto& n : nodes) {
      std::string id = stringMember(n, "id");
      if (id.empty()) continue;
      // A repeated id keeps its slot number and only the pointer moves to the later node, so the
      // slots stay dense and match the positions in nodes.
      auto [it, fresh] = g.slotOf.emplace(id, int(g.nodes.size()));
      if (fresh) {
        g.nodes.push_back(&n);
      } else {
        g.nodes[it->second] = &n;
      }
    }
  }
  g.incoming.resize(g.nodes.size());
  if (edges.is_array()) {
    for (const auto& e : edges) {
      std::string from = stringMember(e, "from");
      const Json* to = member(e, "to");
      if (from.empty() || !to || !to->is_string()) continue;
      // Edges into an unknown node are dropped, but an unknown source is stored as -1, which an
      // estimate counts as one item.
      int t = g.slot(to->get<std::string>());
      if (t >= 0) g.incoming[t].push_back(g.slot(from));
    }
  }
  return g;
}

int GraphIndex::slot(const std::string& id) const {
  auto it = slotOf.find(id);
  return it == slotOf.end() ? -1 : it->second;
}

// Holds a reference to the index, which must outlive this object. The memo starts at -1 because 0
// is a real result, that of a combine or output without inputs.
EstimateBudget::EstimateBudget(const GraphIndex& g, int64_t visits, int perEstimate, int maxDepth)
    : g_(g), visitsLeft_(visits), perEstimate_(perEstimate), maxDepth_(maxDepth),
      memo_(g.nodes.size(), -1), visiting_(g.nodes.size(), 0) {}

// Clears results only; visits already spent stay spent.
void EstimateBudget::forget() { std::fill(memo_.begin(), memo_.end(), -1); }

int EstimateBudget::estimate(const std::string& id) { return estimate(g_.slot(id)); }

// Each call gets a new per-estimate allowance, while visitsLeft_ keeps shrinking over the object's
// life and so bounds the work of a whole repair.
int EstimateBudget::estimate(int slot) {
  estimateLeft_ = perEstimate_;
  cut_ = false;
  return visit(slot, 0);
}

int EstimateBudget::visit(int slot, int depth) {
  if (slot < 0) return 1;
  // In a cycle of two combines A and B, visiting A reaches B and then A again, which lands here
  // and counts as 1.
  if (visiting_[slot] || estimateLeft_ <= 0 || visitsLeft_ <= 0 || depth > maxDepth_) {
    cut_ = true;
    return 1;
  }
  if (memo_[slot] >= 0) return memo_[slot];
  --estimateLeft_;
  --visitsLeft_;
  // The flag must tell whether this node's own inputs were cut. Without the reset, a cut in an
  // earlier sibling would keep an exact result out of the memo; without the merge below, a parent
  // would remember a count built on a cut one.
  bool outerCut = cut_;
  cut_ = false;
  int n = uncached(slot, depth);
  if (!cut_) memo_[slot] = n;
  cut_ = cut_ || outerCut;
  return n;
}

int EstimateBudget::uncached(int slot, int depth) {
  const Json& node = *g_.nodes[slot];
  std::string type = stringMember(node, "type");
  // A missing, empty or non-array list counts as one item. The clamp keeps the cast to int in
  // range.
  auto listCount = [](const Json* v) {
    if (!v) return 1;
    auto [l, ok] = toNonEmptyStringSlice(*v);
    return ok && !l.empty() ? int(std::min<size_t>(l.size(), size_t(1) << 30)) : 1;
  };
  if (type == "themes") {
    const Json* data = member(node, "data");
    return listCount(data ? member(*data, "items") : nullptr);
  }
  if (type == "parameter") return listCount(member(node, "values"));
  bool zip = stringMember(node, "mode") == "zip";
  if (type == "parameters") {
    const Json* fields = member(node, "fields");
    if (!fields || !fields->is_object()) return 1;
    // Three prompts and two ratios give 6 as a product and 3 when zipped. Lists of one or none
    // leave both numbers alone.
    int largest = 1, product = 1;
    for (const auto& [k, v] : fields->items()) {
      auto [l, ok] = toNonEmptyStringSlice(v);
      if (!ok) continue;
      int n = int(std::min<size_t>(l.size(), size_t(1) << 30));
      largest = std::max(largest, n);
      if (n > 1) product = capMul(product, n);
    }
    return zip ? std::max(largest, 1) : product;
  }
  if (type == "combine" || type == "output") {
    const auto& in = g_.incoming[slot];
    // The zero does not spread: a node above keeps its largest and product at 1 or more.
    if (in.empty()) return 0;
    visiting_[slot] = 1;
    // The destructor clears the path mark on the early return at the cap too; a mark left behind
    // would make later visits treat this node as a cycle.
    struct Leave {
      std::vector<char>& v;
      int slot;
      ~Leave() { v[slot] = 0; }
    } leave{visiting_, slot};
    int largest = 1, product = 1;
    for (int from : in) {
      int n = visit(from, depth + 1);
      largest = std::max(largest, n);
      if (!zip && n > 1) {
        product = capMul(product, n);
        // More inputs could not lower the product, so the rest need no visit.
        if (product >= kCap) return kCap;
      }
    }
    return zip ? std::max(largest, 1) : product;
  }
  return 1;
}

int estimateNodeOutputCount(const std::string& id, const GraphIndex& g) {
  EstimateBudget b(g);
  return b.estimate(id);
}

// Makes the lists of one node fit a series. Lists of equal items collapse first; then a matrix
// request only loses duplicates, while other requests aim for zip mode, where the items at one
// position belong together. The local lists and the JSON fields are updated side by side, since
// later steps decide by the local ones.
void normalizeParametersNodeForMultiSeries(Json& node, bool matrix) {
  if (!node.is_object()) return;
  auto fit = node.find("fields");
  if (fit == node.end() || !fit->is_object()) return;
  Json& fields = *fit;
  std::vector<std::pair<std::string, std::vector<std::string>>> remembered;
  for (auto& [k, v] : fields.items()) {
    auto [l, ok] = toNonEmptyStringSlice(v);
    if (!ok || l.empty()) continue;
    // The key already exists, so the write replaces a value in place and does not disturb the
    // iteration.
    remembered.emplace_back(k, collapseAt(fields, k));
  }
  auto find = [&](const std::string& k) -> std::vector<std::string>* {
    for (auto& [name, list] : remembered) {
      if (name == k) return &list;
    }
    return nullptr;
  };
  auto writeDistinctIfShorter = [&](const std::string& k, std::vector<std::string>& list) {
    auto d = distinct(list);
    if (d.size() < list.size()) {
      list = d;
      fields[k] = stringList(list);
    }
  };
  if (matrix) {
    // Zipped lists are paired by position, and dropping a duplicate from one would shift its
    // partners.
    if (stringMember(node, "mode") == "zip") return;
    for (auto& [k, list] : remembered) {
      if (list.size() >= 2) writeDistinctIfShorter(k, list);
    }
    return;
  }
  std::vector<std::pair<std::string, std::vector<std::string>>*> many;
  for (auto& r : remembered) {
    if (r.second.size() >= 2) many.push_back(&r);
  }
  if (many.empty()) return;
  // With a single long list nothing depends on positions, so duplicates can go and the mode does
  // not matter.
  if (many.size() == 1) {
    writeDistinctIfShorter(many[0]->first, many[0]->second);
    return;
  }
  bool sameLength = std::all_of(many.begin(), many.end(), [&](auto* r) { return r->second.size() == many[0]->second.size(); });
  // Three prompts with three ratios become 3 pairs instead of 9 combinations. Duplicates stay,
  // because removing them would break the pairing.
  if (sameLength) {
    node["mode"] = "zip";
    return;
  }
  // The lengths differ, so the prompts set the length L for the others. Equal items were collapsed
  // above, so two or more prompts leave at least two distinct ones here.
  auto* prompt = find("prompt");
  if (!prompt || prompt->size() < 2) return;
  *prompt = distinct(*prompt);
  fields["prompt"] = stringList(*prompt);
  size_t L = prompt->size();
  // A list that cannot be matched to the prompts one by one falls back to its first item, which
  // then applies to every prompt.
  for (const char* k : {"style1", "ratio", "mode", "colors", "tones", "moods"}) {
    auto* l = find(k);
    if (l && l->size() >= 2 && l->size() != L) {
      l->resize(1);
      fields[k] = stringList(*l);
    }
  }
  if (auto* t = find("text"); t && t->size() >= 2 && t->size() != L) {
    // Extra texts are cut off and missing ones become empty strings, so the text at each position
    // stays with its prompt.
    t->resize(L);
    fields["text"] = stringList(*t);
  }
  if (auto* lay = find("layout"); lay && lay->size() >= 2 && lay->size() != L) {
    std::vector<std::string> cycled;
    // Layouts repeat in turn: two layouts A, B over three prompts become A, B, A.
    for (size_t i = 0; i < L; ++i) cycled.push_back((*lay)[i % lay->size()]);
    *lay = cycled;
    fields["layout"] = stringList(*lay);
  }
  // Counted again because the steps above may have cut lists to one item. Prompts 3, ratio 2 and
  // layout 2 end as 3, 1 and 3, so two long lists remain and are zipped.
  int still = 0;
  for (auto& r : remembered) {
    if (r.second.size() >= 2) ++still;
  }
  if (still >= 2) node["mode"] = "zip";
}

Json normalizeCanvasNodesAndEdgesForIntent(std::string_view userRequest, Json& nodes, const Json& rawEdges) {
  Json edges = dedupeCanvasEdges(rawEdges.is_array() ? rawEdges : Json::array());
  bool single = wantsSingleCanvasImage(userRequest);
  bool series = hasMultiCanvasImageIntent(userRequest);
  bool matrix = hasMatrixComparisonIntent(userRequest);
  bool perItem = hasPerItemRepeatIntent(userRequest);
  int requested = requestedCanvasImageCount(userRequest);
  if (!nodes.is_array()) return edges;

  // For a single picture any list may be joined; otherwise only one that reads like a split
  // description.
  auto joinable = [&](const std::vector<std::string>& items) { return single || looksLikeSplitSinglePrompt(items); };

  if (series) {
    // This pass must finish before the estimates start, because they read the lists that it
    // shortens.
    for (auto& n : nodes) {
      if (!n.is_object()) continue;
      std::string type = stringMember(n, "type");
      if (type == "parameter" && n.contains("values")) {
        (void)collapseAt(n, "values");
      } else if (type == "parameters") {
        normalizeParametersNodeForMultiSeries(n, matrix);
      }
    }
    // Modes written below are seen by later estimates: the index points at the nodes themselves.
    GraphIndex g = GraphIndex::Build(nodes, edges);
    EstimateBudget budget(g);
    for (auto& n : nodes) {
      if (!n.is_object()) continue;
      std::string type = stringMember(n, "type");
      if (type != "combine" && type != "output") continue;
      std::string id = stringMember(n, "id");
      std::vector<int> kept;
      int self = g.slot(id);
      if (self >= 0) {
        for (int from : g.incoming[self]) {
          int e = budget.estimate(from);
          // Sources that deliver one item fit any pairing and have no say in the mode.
          if (e > 1) kept.push_back(e);
        }
      }
      if (!matrix && kept.size() >= 2 && std::all_of(kept.begin(), kept.end(), [&](int k) { return k == kept.front(); })) {
        // A combine fed by two sources of 4 goes from 16 to 4 when zipped. Remembered counts for
        // it, or for nodes fed by it, may still hold the product, so they are dropped.
        if (stringMember(n, "mode") != "zip") budget.forget();
        n["mode"] = "zip";
      }
      if (type == "output") {
        int64_t r = asIntCount(n.contains("repeat") ? n["repeat"] : Json(), 1);
        if (r >= 2 && !perItem) {
          int64_t e = budget.estimate(self);
          // With a repeat of 2, one item below and 1 picture requested, the repeat falls to 1.
          // With a repeat of 3, one item and 3 requested it stays, since only the repeat yields
          // the three. Doubles keep a huge repeat from overflowing the product.
          bool countBelow = requested >= 1 && double(requested) < double(r) * double(e) && requested <= e;
          if (e > 1 || countBelow) n["repeat"] = 1;
        }
      }
    }
    return edges;
  }

  // Reached without series intent. Lists that hold picture text are joined so that no clause is
  // lost, while style and setting lists keep their first item, and that only for a single picture.
  for (auto& n : nodes) {
    if (!n.is_object()) continue;
    std::string type = stringMember(n, "type");
    if (type == "output") {
      if (single) n["repeat"] = 1;
    } else if (type == "styles" || type == "themes") {
      auto dit = n.find("data");
      if (dit == n.end() || !dit->is_object() || !dit->contains("items")) continue;
      auto [items, ok] = toNonEmptyStringSlice((*dit)["items"]);
      if (!ok || items.size() < 2) continue;
      if (type == "styles" && single) (*dit)["items"] = stringList({items[0]});
      if (type == "themes" && joinable(items)) (*dit)["items"] = stringList({joinPromptClauses(items)});
    } else if (type == "parameter") {
      if (!n.contains("values")) continue;
      auto values = collapseAt(n, "values");
      if (values.size() < 2) continue;
      if (stringMember(n, "parameter") == "prompt") {
        if (joinable(values)) n["values"] = stringList({joinPromptClauses(values)});
      } else if (single) {
        n["values"] = stringList({values[0]});
      }
    } else if (type == "parameters") {
      auto fit = n.find("fields");
      if (fit == n.end() || !fit->is_object()) continue;
      Json& fields = *fit;
      // The keys are copied first so that the rewriting below does not happen during a walk over
      // the same object.
      std::vector<std::string> keys;
      for (auto& [k, v] : fields.items()) keys.push_back(k);
      for (const auto& k : keys) {
        if (fields[k].is_array()) (void)collapseAt(fields, k);
      }
      if (fields.contains("prompt")) {
        auto [prompt, ok] = toNonEmptyStringSlice(fields["prompt"]);
        if (ok && prompt.size() >= 2 && joinable(prompt)) fields["prompt"] = stringList({joinPromptClauses(prompt)});
      }
      if (single) {
        for (const char* k : {"style1", "layout", "ratio", "mode", "colors", "tones", "moods", "text"}) {
          if (!fields.contains(k)) continue;
          auto [l, ok] = toNonEmptyStringSlice(fields[k]);
          if (ok && l.size() >= 2) fields[k] = stringList({l[0]});
        }
      }
    }
  }
  return edges;
}

namespace {

void repairGraphObject(std::string_view userRequest, Json& graph) {
  auto nit = graph.find("nodes");
  if (nit == graph.end() || !nit->is_array()) return;
  Json edges = Json::array();
  auto eit = graph.find("edges");
  bool hadEdges = eit != graph.end() && eit->is_array();
  if (hadEdges) edges = *eit;
  Json repaired = normalizeCanvasNodesAndEdgesForIntent(userRequest, *nit, edges);
  // A graph that had no edge array does not gain one.
  if (hadEdges) graph["edges"] = std::move(repaired);
}

}  // namespace

Json& normalizeCanvasAssistantResponse(std::string_view userRequest, Json& graph) {
  if (!graph.is_object()) return graph;
  repairGraphObject(userRequest, graph);
  auto rit = graph.find("raw");
  if (rit == graph.end()) return graph;
  // The graph inside raw is repaired on its own with the same sentence, one level deep. Raw JSON
  // text that decodes to an object is replaced by the repaired object; text that does not is left
  // as it is.
  if (rit->is_object()) {
    repairGraphObject(userRequest, *rit);
  } else if (base::IsRawJSON(*rit)) {
    auto decoded = base::ParseJSON(base::RawJSONText(*rit));
    if (decoded && decoded->is_object()) {
      repairGraphObject(userRequest, *decoded);
      graph["raw"] = std::move(*decoded);
    }
  }
  return graph;
}

}  // namespace velmora::planning
