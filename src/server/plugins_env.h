// The server's wiring of the plugin host actions into planning (model summary, host chat) and the
// galleries (lists, items, pictures, registrations).
#pragma once

namespace velmora::server {

class Server;

// Fills s.Plugins->Env from s.Planning and s.Galleries; a subsystem that is not made leaves its
// actions answering "not available".
void wirePluginHost(Server& s);

}  // namespace velmora::server
