/*
 * Builds the set of callbacks through which the account code reaches the server, the secret store
 * and the key-value store. The callbacks that need the server hold a plain pointer and read its
 * members when called, so they follow later changes but must not be run once the server is gone.
 */
#include "server/account_env.h"

#include "base/task.h"
#include "profile/profile.h"
#include "secrets/secrets.h"
#include "server/server.h"

namespace velmora::server {

account::AccountEnv accountEnv(Server& s) {
  Server* sp = &s;  // the server outlives the account manager it holds
  account::AccountEnv env;
  env.site = [sp] { return sp->Site; };
  env.loadToken = [] { return secrets::Get("site-token"); };
  env.saveToken = [](const std::string& t) { return secrets::Set("site-token", t); };
  env.deleteToken = [] { return secrets::Delete("site-token"); };
  env.kvGet = [sp](const std::string& key) {
    base::Json v;
    // No store and no entry both give JSON null, so the caller cannot tell them apart.
    if (!sp->DB || !sp->DB->GetKV(key, v)) return base::Json(nullptr);
    return v;
  };
  env.kvSet = [sp](const std::string& key, const base::Json& v) {
    if (sp->DB) (void)sp->DB->SetKV(key, v);
  };
  env.emit = [sp](const std::string& type, const base::Json& data) { sp->Emit(type, data); };
  env.openURL = [sp](const std::string& url) { (void)sp->host()->OpenURL(url); };
  env.showMain = [sp] { sp->host()->ShowMain(); };
  env.invalidateCommunityCache = [sp] { sp->dropMarketCache("community_resources_v2"); };
  env.afterSignIn = [sp] {
    // A first sync can be long; it still ends, so the scan after it runs.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(5));
    (void)sp->hooks.SyncResources(ctx);
    // Releases the timeout before the scan, which takes no context and is not bound by the five
    // minutes. The sync's result is ignored, so a failed sync does not stop the scan.
    cancel();
    (void)sp->hooks.ScanEnabledAutoShareCategories();
  };
  env.skillAuth = [] { return profile::SkillAuthDetected(); };
  return env;
}

}  // namespace velmora::server
