#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "http/router.h"

namespace velmora::http {
namespace {

Router tableRouter() {
  Router r;
  for (const char* p : {"/", "GET /api/boot", "GET /{lang}/about", "POST /api/mine/sync", "POST /api/mine/{kind}",
                        "DELETE /api/mine/{kind}/{id}", "PATCH /api/inspirations/folders",
                        "PATCH /api/inspirations/{id}", "DELETE /api/auto-share/history", "DELETE /api/auto-share/{id}",
                        "GET /files/pack/", "GET /files/plugin/{id}/", "GET /api/settings", "PATCH /api/settings",
                        "GET /api/galleries/{kind}/items/{id}/image", "GET /api/galleries/{kind}/items/{id}"}) {
    r.Handle(p, [p](ResponseWriter& w, Request& req) {
      std::string out = p;
      for (const auto& [k, v] : req.path_values) out += " " + k + "=" + v;
      w.Write(out);
    });
  }
  return r;
}

std::string serve(const Router& r, const std::string& method, const std::string& target, RecordingWriter* out = nullptr) {
  Request req;
  req.method = method;
  req.SetTarget(target);
  RecordingWriter w;
  r.ServeHTTP(w, req);
  if (out) *out = w;
  return w.Body();
}

TEST(Router, MostSpecificPatternWins) {
  Router r = tableRouter();
  struct Case {
    const char* method;
    const char* path;
    const char* want;
  } cases[] = {
      {"POST", "/api/mine/sync", "POST /api/mine/sync"},
      {"POST", "/api/mine/style", "POST /api/mine/{kind} kind=style"},
      {"PATCH", "/api/inspirations/folders", "PATCH /api/inspirations/folders"},
      {"PATCH", "/api/inspirations/abc", "PATCH /api/inspirations/{id} id=abc"},
      {"DELETE", "/api/auto-share/history", "DELETE /api/auto-share/history"},
      {"DELETE", "/api/auto-share/q1", "DELETE /api/auto-share/{id} id=q1"},
      {"GET", "/api/galleries/pose/items/p1/image", "GET /api/galleries/{kind}/items/{id}/image id=p1 kind=pose"},
      {"GET", "/api/galleries/pose/items/p1", "GET /api/galleries/{kind}/items/{id} id=p1 kind=pose"},
      // A wildcard first segment is open to first segments that literal routes also use,
      // whether they were added before the wildcard route or after it.
      {"GET", "/en/about", "GET /{lang}/about lang=en"},
      {"GET", "/api/about", "GET /{lang}/about lang=api"},
      {"GET", "/files/about", "GET /{lang}/about lang=files"},
      // Another method, or no route at all, falls to the front end.
      {"PUT", "/api/settings", "/"},
      {"GET", "/api/nothing-here", "/"},
      {"GET", "/settings", "/"},
      {"POST", "/api/mine", "/"},
      // A wildcard never matches an empty segment.
      {"DELETE", "/api/mine/style/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serve(r, c.method, c.path), c.want) << c.method << " " << c.path;
  }
}

// Lookups go by leading literal segments; routes with a wildcard or subtree up front compete with
// them all the same, and the winner does not depend on the order the table was written in.
TEST(Router, WinnerAcrossLeadingWildcardsAndSubtrees) {
  const std::vector<const char*> patterns = {"/", "/api/", "GET /api/{section}", "/{any}/docs",
                                             "PUT /api/docs/{kind}/{id}", "GET /api/docs/{kind}",
                                             "/{a}/{b}/{c}/", "GET /files/", "GET /files/{name}"};
  auto build = [&](bool reversed) {
    Router r;
    std::vector<const char*> order = patterns;
    if (reversed) std::reverse(order.begin(), order.end());
    for (const char* p : order) r.Handle(p, [](ResponseWriter&, Request&) {});
    return r;
  };
  Router forward = build(false), backward = build(true);
  struct Case {
    const char* method;
    const char* path;
    const char* want;
  } cases[] = {
      {"GET", "/api/docs", "GET /api/{section}"},
      {"POST", "/api/docs", "/api/"},  // a literal first segment outranks a wildcard there
      {"GET", "/x/docs", "/{any}/docs"},
      {"GET", "/api/docs/note", "GET /api/docs/{kind}"},
      {"PUT", "/api/docs/note/n1", "PUT /api/docs/{kind}/{id}"},
      {"GET", "/api/docs/note/n1", "/api/"},
      {"GET", "/x/y/z/w", "/{a}/{b}/{c}/"},
      {"GET", "/api/", "/api/"},
      {"GET", "/files/a.png", "GET /files/{name}"},
      {"GET", "/files/a/b", "GET /files/"},
      {"GET", "/", "/"},
      {"GET", "/other", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(forward.Match(c.method, c.path), c.want) << c.method << " " << c.path;
    EXPECT_EQ(backward.Match(c.method, c.path), c.want) << c.method << " " << c.path;
  }
}

TEST(Router, GetAnswersHead) {
  Router r = tableRouter();
  EXPECT_EQ(serve(r, "HEAD", "/api/boot"), "GET /api/boot");
  EXPECT_EQ(serve(r, "HEAD", "/api/settings"), "GET /api/settings");
}

TEST(Router, WildcardValuesArePercentDecoded) {
  Router r = tableRouter();
  EXPECT_EQ(serve(r, "POST", "/api/mine/%E7%94%BB%20x"), "POST /api/mine/{kind} kind=画 x");
  // An escaped slash stays inside its segment.
  EXPECT_EQ(serve(r, "DELETE", "/api/mine/a%2Fb/c"), "DELETE /api/mine/{kind}/{id} id=c kind=a/b");
}

TEST(Router, SubtreesMatchTheirRootAndBelow) {
  Router r = tableRouter();
  EXPECT_EQ(serve(r, "GET", "/files/pack/"), "GET /files/pack/");
  EXPECT_EQ(serve(r, "GET", "/files/pack/images/a.png"), "GET /files/pack/");
  EXPECT_EQ(serve(r, "GET", "/files/plugin/p1/ui/index.js"), "GET /files/plugin/{id}/ id=p1");
  // The bare root of a subtree is redirected to the path with the slash, query kept.
  RecordingWriter w;
  serve(r, "GET", "/files/pack?x=1", &w);
  EXPECT_EQ(w.Code(), 301);
  EXPECT_EQ(w.headers().Get("Location"), "/files/pack/?x=1");
  serve(r, "GET", "/files/plugin/p1", &w);
  EXPECT_EQ(w.Code(), 301);
  EXPECT_EQ(w.headers().Get("Location"), "/files/plugin/p1/");
  // Only for a method the subtree pattern serves.
  EXPECT_EQ(serve(r, "POST", "/files/pack"), "/");
}

// The one-pass question agrees with asking Match for each method, "/" and no route alike.
TEST(Router, ServesBesidesRootAgreesWithMatch) {
  Router r = tableRouter();
  Router bare;
  bare.Handle("/", [](ResponseWriter&, Request&) {});
  bare.Handle("OPTIONS /api/only-options", [](ResponseWriter&, Request&) {});
  for (const Router* router : {&r, &bare}) {
    for (const char* path : {"/", "/bench/ping", "/api/boot", "/api/mine/sync", "/api/mine/x", "/api/mine/x/y",
                             "/api/mine/x/y/z", "/files/pack", "/files/pack/", "/files/pack/a/b", "/files/plugin/p",
                             "/files/plugin/p/", "/api/galleries/k/items/1/image", "/api/only-options", "/api/settings",
                             "/api/inspirations/folders", "/api/auto-share/x", "/nope/", "/api/mine/%zz", "/en/about",
                             "/files/about"}) {
      for (auto methods : {std::vector<std::string_view>{"GET", "POST", "PUT", "PATCH", "DELETE"},
                           std::vector<std::string_view>{"GET"}, std::vector<std::string_view>{"DELETE"}}) {
        bool want = false;
        for (auto m : methods) {
          std::string pattern = router->Match(m, path);
          want = want || (!pattern.empty() && pattern != "/");
        }
        bool got = router->ServesBesidesRoot(methods, path);
        EXPECT_EQ(got, want) << path << " " << methods[0] << " " << methods.size();
      }
    }
  }
}

// A path that routes take only with other methods is 405 with Allow; fallbacks answer only what no
// route takes in any method, the most specific of them first; GET also brings HEAD into Allow.
TEST(Router, OtherMethodsAre405AndFallbacksTakeTheRest) {
  Router r;
  for (const char* p : {"GET /api/boot", "GET /api/settings", "PATCH /api/settings", "POST /api/mine/sync",
                        "GET /api/mine/{kind}", "GET /api/works/{id}", "DELETE /api/works/{id}", "GET /files/pack/",
                        "GET /files/plugin/{id}/", "OPTIONS /api/probe"}) {
    r.Handle(p, [p](ResponseWriter& w, Request&) { w.Write(p); });
  }
  for (const char* p : {"GET /", "/api/", "/files/"}) {
    r.Fallback(p, [p](ResponseWriter& w, Request&) {
      w.WriteHeader(std::string_view(p) == "GET /" ? 200 : 404);
      w.Write(std::string("fallback ") + p);
    });
  }
  r.MethodNotAllowed([](ResponseWriter& w, Request&) {
    w.WriteHeader(405);
    w.Write("not allowed");
  });
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* want;  // the body, or for 405 the Allow field, or for 301 the Location
  } cases[] = {
      {"GET", "/api/boot", 200, "GET /api/boot"},
      {"HEAD", "/api/boot", 200, "GET /api/boot"},
      {"POST", "/api/boot", 405, "GET, HEAD"},
      {"OPTIONS", "/api/boot", 405, "GET, HEAD"},
      {"PUT", "/api/settings", 405, "GET, HEAD, PATCH"},
      {"DELETE", "/api/works/w1", 200, "DELETE /api/works/{id}"},
      {"POST", "/api/works/w1", 405, "GET, HEAD, DELETE"},
      {"GET", "/api/probe", 405, "OPTIONS"},
      // A route of the method that matches the path less closely still serves it.
      {"GET", "/api/mine/sync", 200, "GET /api/mine/{kind}"},
      {"DELETE", "/api/mine/sync", 405, "GET, HEAD, POST"},
      // Near misses: no route takes them in any method.
      {"GET", "/api/boot/x", 404, "fallback /api/"},
      {"POST", "/api/bootx", 404, "fallback /api/"},
      {"GET", "/api/works", 404, "fallback /api/"},
      {"DELETE", "/api/works/w1/x", 404, "fallback /api/"},
      {"GET", "/api/", 404, "fallback /api/"},
      {"GET", "/files/nothing", 404, "fallback /files/"},
      {"GET", "/files/pack", 301, "/files/pack/"},
      {"GET", "/files/plugin/p1", 301, "/files/plugin/p1/"},
      {"GET", "/files/pack/a.png", 200, "GET /files/pack/"},
      {"PUT", "/files/pack/a.png", 405, "GET, HEAD"},
      // The page: GET and HEAD only.
      {"GET", "/", 200, "fallback GET /"},
      {"HEAD", "/settings", 200, "fallback GET /"},
      {"GET", "/api", 200, "fallback GET /"},
      {"POST", "/settings", 405, "GET, HEAD"},
      {"DELETE", "/", 405, "GET, HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    RecordingWriter w;
    std::string body = serve(r, c.method, c.path, &w);
    EXPECT_EQ(w.Code(), c.status);
    if (c.status == 405) {
      EXPECT_EQ(w.headers().Get("Allow"), c.want);
      EXPECT_EQ(body, "not allowed");
      EXPECT_EQ(r.Match(c.method, c.path), "");
    } else if (c.status == 301) {
      EXPECT_EQ(w.headers().Get("Location"), c.want);
    } else {
      EXPECT_EQ(body, c.want);
    }
  }
  EXPECT_EQ(r.Allowed("/api/works/w1"), "GET, HEAD, DELETE");
  EXPECT_EQ(r.Allowed("/api/nothing"), "");
  // Fallbacks are not in the table a test walks, and a router without them answers 404 and 405
  // itself.
  EXPECT_EQ(r.Patterns().size(), 10u);
  Router bare;
  bare.Handle("PUT /a", [](ResponseWriter&, Request&) {});
  RecordingWriter other, none;
  serve(bare, "GET", "/a", &other);
  EXPECT_EQ(other.Code(), 405);
  EXPECT_EQ(other.headers().Get("Allow"), "PUT");
  serve(bare, "GET", "/b", &none);
  EXPECT_EQ(none.Code(), 404);
}

TEST(Router, UncleanPathsRedirect) {
  Router r = tableRouter();
  for (const char* p : {"//api/boot", "/api/./boot", "/api/x/../boot"}) {
    RecordingWriter w;
    serve(r, "GET", p, &w);
    EXPECT_EQ(w.Code(), 301) << p;
    EXPECT_EQ(w.headers().Get("Location"), "/api/boot") << p;
  }
}

TEST(Router, RejectsBrokenTables) {
  Router r;
  r.Handle("GET /a/{id}", [](ResponseWriter&, Request&) {});
  EXPECT_THROW(r.Handle("GET /a/{x}", [](ResponseWriter&, Request&) {}), std::invalid_argument);
  EXPECT_THROW(r.Handle("GET a", [](ResponseWriter&, Request&) {}), std::invalid_argument);
  EXPECT_THROW(r.Handle("GET /a//b", [](ResponseWriter&, Request&) {}), std::invalid_argument);
  EXPECT_NO_THROW(r.Handle("POST /a/{id}", [](ResponseWriter&, Request&) {}));
}

TEST(CleanURLPath, KeepsTrailingSlash) {
  EXPECT_EQ(CleanURLPath("/a//b/"), "/a/b/");
  EXPECT_EQ(CleanURLPath("/../a"), "/a");
  EXPECT_EQ(CleanURLPath("/"), "/");
  EXPECT_EQ(CleanURLPath("/a/.."), "/");
}

}  // namespace
}  // namespace velmora::http
