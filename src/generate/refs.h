// Reference pictures of a generation: uploads kept by checksum, local files allowed only inside
// the served folders and only when they are pictures, and references made local again.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "site/client.h"
#include "works/runs.h"

namespace velmora::generate {

// Most bytes of one reference picture.
inline constexpr size_t kMaxRefBytes = size_t(20) << 20;

// The folder below the library where uploaded references are kept.
std::string uploadsDir();

// Keeps uploaded bytes in the uploads folder, named by their checksum; returns the path.
// Errors (invalid argument, invalid_ref): "参考图过大（超过 20 MB）", "参考图不是有效图片".
base::Result<std::string> storeUploadedRef(std::string_view bytes);

// A reference or mask text (data URL, file address or path) as a readable local picture inside
// roots. Errors: invalid argument with code invalid_ref, permission with code ref_forbidden.
base::Result<std::string> resolveRefPath(const std::vector<std::string>& roots, std::string_view raw);

// The meta record of the index-th (1-based) reference at path: gallery, catalog or upload.
works::RunRefMeta refMetaFor(int index, const std::string& path);

// The local file of a gallery reference's picture (its gallery, item and view), downloaded
// when needed.
using GalleryPictureFunc = std::function<base::Result<std::string>(const base::Context&, const works::RunRefMeta&)>;

// POST /api/inspirations/materialize-refs: each record of refSpecs made local (a local copy
// still there is kept; a gallery picture through galleryPicture when given);
// {"ok", "refs", "paths", "errors": [{"index", "error"}]}.
base::Json materializeRefs(const base::Context& ctx, const base::Json& refSpecs, const std::vector<std::string>& roots,
                           std::shared_ptr<site::Client> site, const GalleryPictureFunc& galleryPicture = nullptr);

}  // namespace velmora::generate
