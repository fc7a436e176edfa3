/*
 * Turns route patterns into a table at start-up and picks the one route that answers a request.
 * add parses a pattern into segments, appends the route to routes_ and files its position in one
 * of three indexes; a lookup splits the path with SplitPath, walks the indexed candidates through
 * forCandidates, tests each with matches and ranks the hits with moreSpecific. resolve puts those
 * steps in order, and ServeHTTP, Match and Limit all go through it, so they agree on the route.
 * Nothing is locked and lookups hold pointers into routes_, so routes must be added before
 * requests are served.
 */
#include "http/router.h"

#include <algorithm>
#include <stdexcept>

#include "http/framing.h"
#include "netutil/url.h"

namespace velmora::http {

// Splits on the slashes first and decodes each piece afterwards, so "/a%2Fb/c" gives two segments,
// "a/b" and "c". On a false return segs may already hold the segments before the malformed one.
bool SplitPath(std::string_view raw, std::vector<std::string>* segs) {
  segs->clear();
  if (raw.empty() || raw[0] != '/') return false;
  size_t pos = 1;
  for (;;) {
    size_t next = raw.find('/', pos);
    std::string_view seg = raw.substr(pos, next == std::string_view::npos ? raw.size() - pos : next - pos);
    std::string dec;
    if (!netutil::PathUnescape(seg, &dec)) return false;
    segs->push_back(std::move(dec));
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  // "/" alone is the root with no segments.
  if (segs->size() == 1 && (*segs)[0].empty()) segs->clear();
  return true;
}

namespace {

// The index key of two leading segments (a NUL between: route literals hold none).
std::string twoKey(std::string_view a, std::string_view b) {
  std::string k;
  k.reserve(a.size() + b.size() + 1);
  k.append(a).push_back('\0');
  k.append(b);
  return k;
}

}  // namespace

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const auto& rt : routes_) {
    if (!rt.fallback) out.push_back(rt.pattern);
  }
  return out;
}

void Router::Handle(std::string_view pattern, HandlerFunc handler, BodyLimit limit) {
  add(pattern, std::move(handler), limit, false);
}

void Router::Fallback(std::string_view pattern, HandlerFunc handler) { add(pattern, std::move(handler), {}, true); }

void Router::MethodNotAllowed(HandlerFunc handler) { not_allowed_ = std::move(handler); }

// Parses and checks the whole pattern before it touches the table, so a pattern that throws leaves
// the routes and indexes as they were. "GET /files/{id}/" becomes method GET and the segments
// literal "files", wildcard "id" and a closing kMulti; "/" becomes a lone kMulti, so a stored
// route has at least one segment.
void Router::add(std::string_view pattern, HandlerFunc handler, BodyLimit limit, bool fallback) {
  Route rt;
  rt.pattern = std::string(pattern);
  std::string_view p = pattern;
  size_t blank = p.find(' ');
  if (blank != std::string_view::npos) {
    rt.method = std::string(p.substr(0, blank));
    p = p.substr(blank + 1);
  }
  if (p.empty() || p[0] != '/') throw std::invalid_argument("bad route pattern: " + rt.pattern);
  bool multi = p.back() == '/';
  std::string_view body = p.substr(1);
  // The closing slash is already noted in multi; left in place, it would make the split below end
  // in an empty segment and throw.
  if (multi && !body.empty()) body.remove_suffix(1);
  if (!body.empty()) {
    size_t pos = 0;
    for (;;) {
      size_t next = body.find('/', pos);
      std::string_view s = body.substr(pos, next == std::string_view::npos ? body.size() - pos : next - pos);
      if (s.empty()) throw std::invalid_argument("empty segment in route pattern: " + rt.pattern);
      if (s.front() == '{') {
        // The size test refuses "{}", a wildcard with no name.
        if (s.back() != '}' || s.size() < 3) throw std::invalid_argument("bad wildcard: " + rt.pattern);
        rt.segs.push_back({SegKind::kWild, std::string(s.substr(1, s.size() - 2))});
      } else {
        rt.segs.push_back({SegKind::kLiteral, std::string(s)});
      }
      if (next == std::string_view::npos) break;
      pos = next + 1;
    }
  }
  if (multi) rt.segs.push_back({SegKind::kMulti, {}});
  // Two routes clash when method and segment shape agree. Wildcard names do not count, so "/a/{x}"
  // and "/a/{y}" are duplicates, and neither does the fallback flag: an ordinary route and a
  // fallback of the same shape and method clash too.
  for (const auto& other : routes_) {
    if (other.method == rt.method && other.segs.size() == rt.segs.size()) {
      bool same = true;
      for (size_t i = 0; i < rt.segs.size() && same; ++i) {
        same = other.segs[i].kind == rt.segs[i].kind &&
               (rt.segs[i].kind != SegKind::kLiteral || other.segs[i].text == rt.segs[i].text);
      }
      if (same) throw std::invalid_argument("duplicate route pattern: " + rt.pattern);
    }
  }
  rt.handler = std::move(handler);
  rt.limit = limit;
  rt.fallback = fallback;
  // The position the route is about to get. Each route goes into exactly one index, and positions
  // are appended in rising order; forCandidates relies on both. The filing reads rt.segs, so it
  // has to come before rt is moved into the table.
  const size_t at = routes_.size();
  const auto literal = [&](size_t i) { return rt.segs.size() > i && rt.segs[i].kind == SegKind::kLiteral; };
  // "/api/users/{id}" is filed under both literals, "/api/{name}" under "api" alone, and
  // "/{name}/users" in loose_, because its first segment can be anything.
  if (literal(0) && literal(1)) {
    byTwo_[twoKey(rt.segs[0].text, rt.segs[1].text)].push_back(at);
  } else if (literal(0)) {
    byOne_[rt.segs[0].text].push_back(at);
  } else {
    loose_.push_back(at);
  }
  routes_.push_back(std::move(rt));
}

// Merges up to three rising position lists by taking the smallest unread position each time, which
// yields table order without repeats. The indexes only narrow the choice: fn still has to call
// matches, since later segments are unchecked here.
template <class Fn>
void Router::forCandidates(const std::vector<std::string>& segs, Fn fn) const {
  // A route whose first (or second) segment is a literal matches only a path with that segment.
  const std::vector<size_t>* lists[3] = {&loose_, nullptr, nullptr};
  if (!segs.empty()) {
    if (auto it = byOne_.find(segs[0]); it != byOne_.end()) lists[1] = &it->second;
  }
  if (segs.size() >= 2) {
    if (auto it = byTwo_.find(twoKey(segs[0], segs[1])); it != byTwo_.end()) lists[2] = &it->second;
  }
  size_t pos[3] = {0, 0, 0};
  for (;;) {
    int pick = -1;
    for (int l = 0; l < 3; ++l) {
      if (!lists[l] || pos[l] >= lists[l]->size()) continue;
      if (pick < 0 || (*lists[l])[pos[l]] < (*lists[pick])[pos[pick]]) pick = l;
    }
    if (pick < 0) return;
    if (fn(routes_[(*lists[pick])[pos[pick]++]])) return;
  }
}

// Compares segment by segment. Values are appended along the way and stay there if a later segment
// fails, so callers pass null while testing and ask for values only on a route known to match.
bool Router::matches(const Route& rt, const std::vector<std::string>& segs,
                     std::vector<std::pair<std::string, std::string>>* values) {
  size_t n = rt.segs.size();
  for (size_t i = 0; i < n; ++i) {
    const Seg& s = rt.segs[i];
    if (s.kind == SegKind::kMulti) {
      // A subtree pattern needs the slash after its prefix: "/files/pack/" matches
      // "/files/pack/" and below, not "/files/pack". The root pattern "/" matches everything.
      return i == 0 || segs.size() > i;
    }
    if (i >= segs.size()) return false;
    if (s.kind == SegKind::kLiteral) {
      if (segs[i] != s.text) return false;
    } else {
      // An empty segment comes from a trailing slash, so "/a/{x}" does not take "/a/".
      if (segs[i].empty()) return false;
      if (values) values->emplace_back(s.text, segs[i]);
    }
  }
  // Reached only by patterns without a subtree end: a path with segments left over does not match.
  return segs.size() == n;
}

// The first place where the kinds differ decides, whatever follows. For the path "/a/b/c", "/a/b/"
// beats "/a/{x}/c", because at the second segment a literal (2) outranks a wildcard (1).
bool Router::moreSpecific(const Route& a, const Route& b) {
  size_t n = std::min(a.segs.size(), b.segs.size());
  for (size_t i = 0; i < n; ++i) {
    auto rank = [](SegKind k) { return k == SegKind::kLiteral ? 2 : k == SegKind::kWild ? 1 : 0; };
    int ra = rank(a.segs[i].kind), rb = rank(b.segs[i].kind);
    if (ra != rb) return ra > rb;
  }
  if (a.segs.size() != b.segs.size()) return a.segs.size() > b.segs.size();
  return !a.method.empty() && b.method.empty();
}

const Router::Route* Router::find(std::string_view method, const std::vector<std::string>& segs,
                                  std::vector<std::pair<std::string, std::string>>* values, bool fallbacks) const {
  const Route* best = nullptr;
  // The callback returns false even on a match, so that every candidate is compared. On a tie the
  // earlier route in the table stays.
  forCandidates(segs, [&](const Route& rt) {
    if (rt.fallback != fallbacks) return false;
    if (!rt.method.empty() && rt.method != method && !(method == "HEAD" && rt.method == "GET")) {
      return false;
    }
    if (matches(rt, segs, nullptr) && (!best || moreSpecific(rt, *best))) best = &rt;
    return false;
  });
  // Values are collected once, for the winner only; routes that lost leave nothing in them.
  if (best && values) matches(*best, segs, values);
  return best;
}

std::string Router::allowed(const std::vector<std::string>& segs, bool fallbacks) const {
  std::vector<std::string_view> methods;
  auto add = [&](std::string_view m) {
    if (std::find(methods.begin(), methods.end(), m) == methods.end()) methods.push_back(m);
  };
  forCandidates(segs, [&](const Route& rt) {
    if (rt.fallback != fallbacks || !matches(rt, segs, nullptr)) return false;
    if (rt.method.empty()) {
      // A route without a method takes them all, so the list collected so far is replaced and the
      // walk ends.
      methods.assign(std::begin(kServedMethods), std::end(kServedMethods));
      return true;
    }
    add(rt.method);
    if (rt.method == "GET") add("HEAD");
    return false;
  });
  // In the order of the served methods, any others after them as the table has them.
  auto rank = [](std::string_view m) {
    // A method not among the served ones gets the end position and so sorts last; the stable sort
    // then keeps such methods in table order.
    return std::find(std::begin(kServedMethods), std::end(kServedMethods), m) - std::begin(kServedMethods);
  };
  std::stable_sort(methods.begin(), methods.end(), [&](std::string_view a, std::string_view b) { return rank(a) < rank(b); });
  std::string out;
  for (std::string_view m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

const Router::Route* Router::resolve(std::string_view method, const std::vector<std::string>& segs,
                                     std::vector<std::pair<std::string, std::string>>* values, std::string* allow) const {
  allow->clear();
  if (const Route* rt = find(method, segs, values, false)) return rt;
  *allow = allowed(segs, false);
  // Another method on an ordinary route outweighs a fallback: with "POST /api/x" and a fallback
  // "/api/", GET on "/api/x" gets a 405, not the fallback's answer.
  if (!allow->empty()) return nullptr;
  if (const Route* rt = find(method, segs, values, true)) return rt;
  *allow = allowed(segs, true);
  return nullptr;
}

// Works on the path as given, without the cleaning and slash redirects of ServeHTTP. A path that
// cannot be split gives the same empty result as one without a route.
std::string Router::Match(std::string_view method, std::string_view path) const {
  std::vector<std::string> segs;
  if (!SplitPath(path, &segs)) return {};
  std::string allow;
  const Route* rt = resolve(method, segs, nullptr, &allow);
  return rt ? rt->pattern : std::string();
}

std::string Router::Allowed(std::string_view path) const {
  std::vector<std::string> segs;
  if (!SplitPath(path, &segs)) return {};
  return allowed(segs, false);
}

// The most specific match of a method is never "/" while another pattern matches (every other
// pattern outranks it), so any match but "/" is enough.
bool Router::ServesBesidesRoot(std::span<const std::string_view> methods, std::string_view path) const {
  std::vector<std::string> segs;
  if (!SplitPath(path, &segs)) return false;
  bool found = false;
  forCandidates(segs, [&](const Route& rt) {
    if (rt.pattern == "/" || rt.fallback) return false;
    if (!rt.method.empty()) {
      bool asked = false;
      for (std::string_view m : methods) asked = asked || rt.method == m || (m == "HEAD" && rt.method == "GET");
      if (!asked) return false;
    }
    // The first match ends the walk; ranking is not needed for a yes or no.
    found = matches(rt, segs, nullptr);
    return found;
  });
  return found;
}

// Uses the same resolve as ServeHTTP, so the limit belongs to the route that would run. A
// malformed path, a 404 and a 405 all get the default limit.
BodyLimit Router::Limit(std::string_view method, std::string_view raw_path) const {
  std::vector<std::string> segs;
  if (!SplitPath(raw_path, &segs)) return {};
  std::string allow;
  const Route* rt = resolve(method, segs, nullptr, &allow);
  return rt ? rt->limit : BodyLimit{};
}

// The order matters: clean the path, split it, resolve the route, try the slash redirect, and only
// then answer 405 or 404 or run the handler.
void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.method != "CONNECT") {
    std::string clean = CleanURLPath(r.path);
    if (clean != r.path) {
      std::string loc = clean;
      if (!r.raw_query.empty()) loc += "?" + r.raw_query;
      Redirect(w, r, loc, 301);
      return;
    }
  }
  std::vector<std::string> segs;
  // The escaped form is preferred when there is one, because an encoded slash must stay inside its
  // segment.
  if (!SplitPath(r.raw_path.empty() ? r.path : r.raw_path, &segs)) {
    Error(w, "Bad Request", 400);
    return;
  }
  std::vector<std::pair<std::string, std::string>> values;
  std::string allow;
  const Route* rt = resolve(r.method, segs, &values, &allow);
  // Exact: the path is the route's own, or the root of its subtree.
  bool exact = rt && (rt->segs.back().kind != SegKind::kMulti ||
                      (!segs.empty() && segs.size() == rt->segs.size() && segs.back().empty()));
  // Tried even when a route matched, as long as it matched only as part of a subtree. With "/" and
  // "/files/" in the table, "/files" matches "/", yet it should be sent to "/files/". A route for
  // exactly "/files" makes exact true and prevents the redirect.
  if (!exact && (r.path.empty() || r.path.back() != '/')) {
    // The path with a slash added is exactly the root of a subtree pattern: redirect there.
    std::vector<std::string> with = segs;
    with.push_back("");
    const Route* rt2 = find(r.method, with, nullptr, false);
    // The equal sizes make sure the added slash lands on the subtree's own root. For "/files/x"
    // the extended path has three segments and "/files/" has two, so there is no redirect.
    if (rt2 && !rt2->segs.empty() && rt2->segs.back().kind == SegKind::kMulti &&
        rt2->segs.size() == with.size()) {
      std::string loc = r.path + "/";
      if (!r.raw_query.empty()) loc += "?" + r.raw_query;
      Redirect(w, r, loc, 301);
      return;
    }
  }
  if (!rt && !allow.empty()) {
    w.Header().Set("Allow", allow);
    if (not_allowed_) {
      not_allowed_(w, r);
    } else {
      Error(w, "405 method not allowed", 405);
    }
    return;
  }
  if (!rt) {
    Error(w, "404 page not found", 404);
    return;
  }
  // Values left from an earlier routing of the same request are dropped, so the handler sees only
  // the wildcards of its own pattern.
  r.path_values.clear();
  for (auto& [k, v] : values) r.path_values[k] = std::move(v);
  rt->handler(w, r);
}

}  // namespace velmora::http
