// Calls from plugin host actions into other subsystems (planning, galleries). The process entry
// sets them once those subsystems are wired in; a member left empty makes its action answer
// "not available" (503) instead of pretending to work.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace velmora::plugins {

struct GalleryQuery {
  std::string kind, q, category, source, series;
  int64_t limit = 0, offset = 0;
};

struct HostEnv {
  // Planning: the model catalogue narrowed to a purpose ("" or "all": whole).
  std::function<base::Result<base::Json>(const base::Context&, const std::string& purpose)> modelsSummary;
  // Planning: one host AI chat; req is the host chat request as sent.
  std::function<base::Result<base::Json>(const base::Context&, const base::Json& req)> executeChat;

  // Galleries: every gallery's metadata.
  std::function<base::Json()> galleriesList;
  // Galleries: {"items", "total"} of one gallery; nullopt when the gallery is unknown.
  std::function<std::optional<base::Json>(const GalleryQuery&)> galleryItems;
  std::function<std::optional<base::Json>(const std::string& kind, const std::string& id)> galleryItem;
  std::function<base::Result<base::Json>(const base::Context&, const std::string& kind, const std::string& id,
                                         const std::string& variant, const std::string& size)> galleryImage;
  std::function<base::Result<base::Json>(const base::Context&, const std::string& kind, const std::string& id,
                                         const std::string& variant)> galleryMaterialize;
  // Registers reg (the gallery file format) with the given owner and image root.
  std::function<base::Status(const base::Json& reg, const std::string& owner, const std::string& imageRoot)> galleryRegister;
  // True when a gallery of that id and owner was removed.
  std::function<bool(const std::string& id, const std::string& owner)> galleryUnregister;
  std::function<int(const std::string& owner)> galleryUnregisterByOwner;
};

// The error of an action whose subsystem is not wired in.
base::Error NotAvailable(const std::string& what);

}  // namespace velmora::plugins
