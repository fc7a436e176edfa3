// The server's wiring of the Markdown vault: the settings' vault fields, the store's note
// metadata documents, the allowed picture folders and the host's file manager as a VaultEnv.
#pragma once

#include "vault/roots.h"

namespace velmora::server {

class Server;

vault::VaultEnv vaultEnv(Server& s);

}  // namespace velmora::server
