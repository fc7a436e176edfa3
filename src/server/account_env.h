// The server's wiring of the account: its web-service client, the secret store, the store's
// key-value entries, the event hub, the desktop host and the sign-in follow-ups as the
// account's env.
#pragma once

#include "account/manager.h"

namespace velmora::server {

class Server;

account::AccountEnv accountEnv(Server& s);

}  // namespace velmora::server
