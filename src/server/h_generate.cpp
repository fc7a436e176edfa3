// POST /api/generate, POST /api/prompt and POST /api/inspirations/materialize-refs: typed
// request → the generation library → JSON.
#include "server/h_generate.h"

#include "base/files.h"
#include "generate/generate.h"
#include "generate/refs.h"
#include "server/generate_env.h"
#include "server/local_preview.h"
#include "server/server.h"

namespace velmora::server {

using base::Json;

namespace {

// Starts as an empty object; a decode error goes to the caller, so the routes below stop before
// any generation work.
base::Result<Json> bodyOf(const http::Request& r) {
  Json body = Json::object();
  VTRY(decode(r, body));
  return body;
}

}  // namespace

base::Result<std::string> checkProtectedResource(Server& s, const base::Context& ctx, std::string_view kind,
                                                 const std::string& code, std::string_view modelRef) {
  // The checker is made for this one call from a fresh environment and the current pack, so
  // nothing is carried over between checks.
  auto checker = generateEnv(s).newChecker(ctx, s.Pack(), std::string(modelRef));
  return checker->check(kind, code);
}

HandlerResult generate(Server& s, http::ResponseWriter&, http::Request& r) {
  // Errors surface in order: an unreadable body, then an invalid request, and only then the
  // generation itself. req is moved into the call and must not be used afterwards.
  auto req = VTRY(generate::DecodeRequest(VTRY(bodyOf(r))));
  auto out = VTRY(generate::Generate(generateEnv(s), r.Context(), std::move(req)));
  return out.ToJson();
}

HandlerResult promptPreview(Server& s, http::ResponseWriter&, http::Request& r) {
  auto req = VTRY(generate::DecodePromptRequest(VTRY(bodyOf(r))));
  return VTRY(generate::PromptPreview(generateEnv(s), r.Context(), std::move(req)));
}

HandlerResult materializeRefs(Server& s, http::ResponseWriter&, http::Request& r) {
  Json body = VTRY(bodyOf(r));
  // A body that is not an object, or lacks refSpecs, passes null on; the library decides what that
  // means. The object test comes first because the key lookup needs one.
  Json specs = body.is_object() && body.contains("refSpecs") ? body["refSpecs"] : Json();
  return generate::materializeRefs(r.Context(), specs, generateEnv(s).refRoots(), s.Site, galleryPicture(s));
}

}  // namespace velmora::server
