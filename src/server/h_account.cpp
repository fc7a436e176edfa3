/*
 * Answers the account routes by passing each request to the account manager. Each handler first
 * calls manager, and VTRY returns its error at once when the server has no account manager.
 */
#include "server/h_account.h"

#include "account/manager.h"
#include "server/server.h"

namespace velmora::server {

namespace {

// The pointer is borrowed: s.Account keeps ownership.
base::Result<account::Manager*> manager(Server& s) {
  if (!s.Account) return base::Fail(base::Error("账号功能未初始化", base::ErrorKind::kUnavailable));
  return s.Account.get();
}

}  // namespace

HandlerResult account(Server& s, http::ResponseWriter&, http::Request& r) {
  return VTRY(manager(s))->Account(r.Context());
}

HandlerResult loginStart(Server& s, http::ResponseWriter&, http::Request& r) {
  // The inner VTRY passes on a missing manager, the outer one a failure of the sign-in start
  // itself.
  return VTRY(VTRY(manager(s))->LoginStart(r.Context()));
}

HandlerResult loginStatus(Server& s, http::ResponseWriter&, http::Request& r) {
  // Only the exact value "1" asks for a check; "true" or a missing parameter gives false.
  return VTRY(manager(s))->LoginStatus(r.Query("check") == "1");
}

HandlerResult loginCancel(Server& s, http::ResponseWriter&, http::Request&) {
  return VTRY(manager(s))->LoginCancel();
}

HandlerResult logout(Server& s, http::ResponseWriter&, http::Request& r) {
  VTRY(manager(s))->Logout(r.Context());
  return okResult();
}

HandlerResult balance(Server& s, http::ResponseWriter&, http::Request& r) {
  return VTRY(manager(s))->Balance(r.Context());
}

HandlerResult accountCheckin(Server& s, http::ResponseWriter&, http::Request& r) {
  // Two failures can leave here: no manager, or a failed check-in.
  return VTRY(VTRY(manager(s))->Checkin(r.Context()));
}

HandlerResult accountLevel(Server& s, http::ResponseWriter&, http::Request& r) {
  return VTRY(VTRY(manager(s))->Level(r.Context()));
}

HandlerResult siteDiscover(Server& s, http::ResponseWriter&, http::Request& r) {
  return VTRY(manager(s))->Discover(r.Context());
}

HandlerResult pendingDeepLinkGet(Server& s, http::ResponseWriter&, http::Request&) {
  return VTRY(manager(s))->TakePendingDeepLink();
}

}  // namespace velmora::server
