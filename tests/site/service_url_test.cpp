// Which addresses the service client fetches itself (everything else takes the guarded client).
#include <gtest/gtest.h>

#include "site/client.h"

namespace velmora::site {
namespace {

TEST(SiteClient, IsServiceURLTable) {
  std::string base = "https://site.example/";
  ClientConfig cfg;
  cfg.version = "1.0.0";
  cfg.base = [&] { return base; };
  cfg.token = []() -> base::Result<std::string> { return std::string(); };
  Client c(cfg);
  struct Case {
    const char* url;
    bool service;
  } cases[] = {
      {"/uploads/a.png", true},
      {"  /img.png ", true},
      {"/", true},
      {"https://site.example/uploads/a.png", true},
      {"HTTPS://SITE.EXAMPLE/a.png", true},
      {"https://site.example:443/a.png", true},
      {"//evil.example/a.png", false},  // scheme-relative: another host
      {"/\\evil.example/a.png", false},  // browsers read "\" as "/"
      {"http://site.example/a.png", false},        // another scheme is another origin
      {"https://site.example:8443/a.png", false},  // another port is another server
      {"https://site.example.evil.example/a.png", false},
      {"https://evil.example/https://site.example/a.png", false},
      {"https://site.example@evil.example/a.png", false},
      {"https://user@site.example/a.png", false},
      {"ftp://site.example/a.png", false},
      {"uploads/a.png", false},
      {"", false},
  };
  for (const auto& cs : cases) EXPECT_EQ(c.IsServiceURL(cs.url), cs.service) << cs.url;
  base = "";
  EXPECT_TRUE(c.IsServiceURL("/a.png")) << "a relative path is the service's whatever its base";
  EXPECT_FALSE(c.IsServiceURL("https://site.example/a.png"));
}

}  // namespace
}  // namespace velmora::site
