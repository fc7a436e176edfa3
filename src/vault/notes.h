// Notes of the active vault: reading, saving (with the copying of a note's pictures into its
// assets folder) and previews of the other vault files.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "vault/roots.h"

namespace velmora::vault {

constexpr size_t kMaxNoteBytes = 8 * 1024 * 1024;
constexpr size_t kPreviewBytes = 512 * 1024;

struct ImageSlot {
  std::string role, anchor, title, imagePath;
};
const base::FieldTable<ImageSlot>& JsonTable(const ImageSlot*);

struct SaveNoteRequest {
  std::string path, content, title;
  std::optional<base::Json> meta;  // present (null included) replaces the metadata document
  bool embedImages = false;
  std::vector<ImageSlot> slots;
};
const base::FieldTable<SaveNoteRequest>& JsonTable(const SaveNoteRequest*);

base::Result<base::Json> ReadNote(const VaultEnv& env, const std::string& path);
base::Result<base::Json> SaveNote(const VaultEnv& env, const SaveNoteRequest& req);
base::Result<base::Json> PreviewFile(const VaultEnv& env, const std::string& path);

struct Embedded {
  std::string content;
  int written = 0;
};
// Copies each slot's picture into assets/<note name>/NN.ext beside the note and places its
// link after its anchor line (the cover after the first "# " heading). A picture is copied only
// from the allowed roots and only when its bytes are a picture, and only to a place inside the
// vault root.
Embedded EmbedImages(const std::filesystem::path& root, const std::filesystem::path& noteAbs, const std::string& content, const std::string& title,
                     const std::vector<ImageSlot>& slots, const std::vector<std::string>& allowedRoots);

int64_t ModTimeMillis(const std::filesystem::path& p);

}  // namespace velmora::vault
