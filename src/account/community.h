// Thin calls through to the web service's community: collections, likes, the user's history on
// the service, work and inspiration details with their unlocks and comments, creator earnings.
// Each forwards to one service path (ids escaped as one path segment) and hands back the
// service's answer; service errors pass through as they came.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "site/client.h"

namespace velmora::account {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The service's answer as a JSON object ({} for anything else) with "siteBase" added.
base::Json objectAnswer(const site::Client& c, std::string_view raw);
// {"data": raw, "siteBase": base}.
base::Json wrappedAnswer(const site::Client& c, std::string_view raw);
// Every parameter sorted by key (repeated keys kept in order), values escaped for a query.
std::string reencodeQuery(const QueryPairs& q);

// What the routes need: the client (may be null) and whether a token is stored.
struct Community {
  const site::Client* site = nullptr;
  bool loggedIn = false;

  base::Result<base::Json> Collections(const base::Context& ctx) const;
  base::Result<base::Json> CollectionsToggle(const base::Context& ctx, const base::Json& body) const;
  base::Result<base::Json> Like(const base::Context& ctx, const base::Json& body) const;
  base::Result<base::Json> History(const base::Context& ctx, const std::string& cursor) const;
  base::Result<base::Json> WorkDetail(const base::Context& ctx, std::string_view id) const;
  base::Result<base::Json> WorkUnlock(const base::Context& ctx, std::string_view id) const;
  base::Result<base::Json> InspirationsFeed(const base::Context& ctx, const QueryPairs& q) const;
  base::Result<base::Json> InspirationDetail(const base::Context& ctx, std::string_view id) const;
  base::Result<base::Json> InspirationUnlock(const base::Context& ctx, std::string_view id) const;
  base::Result<base::Json> Comments(const base::Context& ctx, std::string_view id, const QueryPairs& q) const;
  base::Result<base::Json> CommentCreate(const base::Context& ctx, std::string_view id, std::string_view text) const;
  base::Result<base::Json> CreatorEarnings(const base::Context& ctx) const;

 private:
  base::Status requireLogin() const;
  // GET with the login when a token is stored, else without.
  base::Result<std::string> getOptionalAuth(const base::Context& ctx, const std::string& path) const;
};

// The messages of the community routes.
inline constexpr const char* kMsgMissingWorkID = "缺少作品 ID";
inline constexpr const char* kMsgMissingInspirationID = "缺少灵感 ID";

}  // namespace velmora::account
