// The generation library wired to the server: its store, web-service client, pack, allowed
// folders, job queue, response cache and the community catalog.
#pragma once

#include "generate/generate.h"
#include "generate/models.h"

namespace velmora::server {

class Server;

generate::Env generateEnv(Server& s);
generate::ModelsEnv modelsEnv(Server& s);

}  // namespace velmora::server
