// Routes of the account: sign-in state and device-code sign-in, sign-out, balance, check-in,
// creator level and the pending deep link.
#pragma once

#include "server/api.h"

namespace velmora::server {

HandlerResult account(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult loginStart(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult loginStatus(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult loginCancel(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult logout(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult balance(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult accountCheckin(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult accountLevel(Server& s, http::ResponseWriter& w, http::Request& r);
// The discovery wall of the home view.
HandlerResult siteDiscover(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult pendingDeepLinkGet(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace velmora::server
