// The generation library wired to the server: its store, web-service client, pack, allowed
// folders, job queue, response cache and the community catalog.
#pragma once

#include "generate/generate.h"
#include "generate/models.h"
#include "generate/refs.h"

namespace velmora::server {

class Server;

generate::Env generateEnv(Server& s);
generate::ModelsEnv modelsEnv(Server& s);
// A stored gallery reference's picture made local again (its gallery, item and view), within 25 s.
generate::GalleryPictureFunc galleryPicture(Server& s);

}  // namespace velmora::server
