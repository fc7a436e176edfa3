// Request router with the pattern rules of the route table:
//   "[METHOD ]/path"  segments are literal text or {name} (exactly one non-empty segment);
//   a path ending in "/" also matches every path below it;
//   the most specific matching pattern wins (a literal beats a wildcard in the same place, a
//   segment beats a subtree, a pattern with a method beats one without);
//   GET also answers HEAD; unclean paths are redirected to their clean form, and the bare root of
//   a subtree pattern to the path with the slash;
//   a path that routes serve only with other methods is 405 with Allow naming them; fallback
//   routes answer only paths no route serves in any method (the front-end page, the not-found
//   answers of whole subtrees); a path neither serves is 404.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/http.h"

namespace velmora::http {

class Router {
 public:
  // Adds a route; throws std::invalid_argument for a malformed or duplicate pattern (a broken
  // route table is a programming error found at start).
  void Handle(std::string_view pattern, HandlerFunc handler, BodyLimit limit = {});
  // Adds a fallback route (same pattern rules, default body limit).
  void Fallback(std::string_view pattern, HandlerFunc handler);
  // The answer to a method a path's routes do not take, called with Allow already set; unset: a
  // plain-text 405.
  void MethodNotAllowed(HandlerFunc handler);
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // The body limit of the route that would serve method + escaped path (BodyLimit{} when none).
  BodyLimit Limit(std::string_view method, std::string_view raw_path) const;

  // The pattern that would serve method+path, empty when none (404 or 405). For tests and
  // diagnostics.
  std::string Match(std::string_view method, std::string_view path) const;
  // The methods the routes other than fallbacks take for path, as Allow names them ("GET, HEAD,
  // POST"); empty when none.
  std::string Allowed(std::string_view path) const;
  // Whether a route other than the catch-all "/" and the fallbacks would serve path for one of
  // methods: the same answer as asking Match for each method, in one pass over the table.
  bool ServesBesidesRoot(std::span<const std::string_view> methods, std::string_view path) const;
  size_t size() const { return routes_.size(); }
  // Every pattern but the fallbacks, as added, in order. For tests that walk the table.
  std::vector<std::string> Patterns() const;

 private:
  enum class SegKind { kLiteral, kWild, kMulti };
  struct Seg {
    SegKind kind;
    std::string text;  // literal text or wildcard name
  };
  struct Route {
    std::string pattern;
    std::string method;  // empty: any
    std::vector<Seg> segs;
    HandlerFunc handler;
    BodyLimit limit;
    bool fallback = false;
  };

  void add(std::string_view pattern, HandlerFunc handler, BodyLimit limit, bool fallback);
  // The most specific route of the kind asked for that serves method + segs.
  const Route* find(std::string_view method, const std::vector<std::string>& segs,
                    std::vector<std::pair<std::string, std::string>>* values, bool fallbacks) const;
  // The route that answers method + segs: an ordinary route, else (when no ordinary route takes
  // the path in another method) a fallback. Null with *allow set: 405; null with *allow empty: 404.
  const Route* resolve(std::string_view method, const std::vector<std::string>& segs,
                       std::vector<std::pair<std::string, std::string>>* values, std::string* allow) const;
  // The methods of the routes of one kind that match segs, as Allow names them.
  std::string allowed(const std::vector<std::string>& segs, bool fallbacks) const;
  static bool matches(const Route& rt, const std::vector<std::string>& segs,
                      std::vector<std::pair<std::string, std::string>>* values);
  static bool moreSpecific(const Route& a, const Route& b);
  // Calls fn, in table order, on every route that can match segs (by their leading literal
  // segments) until fn returns true.
  template <class Fn>
  void forCandidates(const std::vector<std::string>& segs, Fn fn) const;

  std::vector<Route> routes_;
  HandlerFunc not_allowed_;
  // Route indexes by their first two literal segments, by their first one (the next is not a
  // literal, or there is none), and the rest: a lookup walks only what can match.
  std::unordered_map<std::string, std::vector<size_t>> byTwo_, byOne_;
  std::vector<size_t> loose_;
};

// Splits an escaped path into percent-decoded segments ("/a/b/" gives a, b and ""); false when an
// escape is malformed.
bool SplitPath(std::string_view raw_path, std::vector<std::string>* segs);

}  // namespace velmora::http
