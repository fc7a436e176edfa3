// Routes that reach the web service's community through the local API (collections, likes,
// history and its import, work and inspiration details, unlocks, comments, earnings), the
// discovery feed, and opening a web link or a local path on the desktop.
#pragma once

#include "server/api.h"

namespace velmora::server {

HandlerResult siteCollections(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult siteCollectionsToggle(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult siteInteractionsLike(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult siteHistory(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult siteWorkDetail(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult siteWorkUnlock(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult siteInspirationsFeed(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult siteInspirationDetail(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult siteInspirationUnlock(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult siteInspirationCommentsList(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult siteInspirationCommentCreate(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult siteCreatorEarnings(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult siteHistoryDownload(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult open(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace velmora::server
