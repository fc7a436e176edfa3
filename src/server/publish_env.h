// The server's wiring of community publishing and auto-share: the store, the web-service
// client, the event hub, the response cache, the allowed picture folders and the inspiration
// library as a PublishEnv; the auto-share queue with its publishing functions and the server's
// hooks into it.
#pragma once

#include "publish/env.h"

namespace velmora::server {

class Server;

publish::PublishEnv publishEnv(Server& s);
// Creates s.AutoShare and installs the auto-share and reconciliation hooks.
void wireAutoShare(Server& s);
// Lets publishing read and save the cards of s.Inspirations and pushes a published card's edits
// after it changes (nothing when the library is not made).
void wireInspirationPublishing(Server& s);

}  // namespace velmora::server
