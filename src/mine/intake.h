// Picture intake: bytes stored once, content-addressed, in the upload folder. Only pictures are
// taken in (signature, size and dimension caps); nothing is ever stored cut short.
//
//   auto up = mine::SaveUploadedBytes(dir, bytes);       // Result<Uploaded>
//   auto up = mine::SaveUploadedDataURL(dir, "data:image/png;base64,...");
//   auto up = mine::FetchPicture(ctx, *guardedClient, dir, "https://x/a.png");
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace velmora::netutil {
class Client;
}

namespace velmora::mine {

inline constexpr int64_t kMaxUploadBytes = int64_t(40) << 20;    // a file part or data URL
inline constexpr int64_t kMaxDownloadBytes = int64_t(25) << 20;  // a picture behind a link
inline constexpr int64_t kMaxPicturePixels = 50'000'000;

struct Uploaded {
  std::string path;    // the stored file
  std::string url;     // "/files/local?p=" + the path, query-escaped
  int width = 0;       // 0 for AVIF/HEIC, whose headers are not read
  int height = 0;
  std::string sha256;  // 64 lower-case hex digits

  base::Json ToJson() const;
};

// Refuses empty input, non-pictures, more than kMaxUploadBytes and more than kMaxPicturePixels
// (400 errors); writes <first 16 hex digits of the SHA-256><ext> into dir (made when missing).
base::Result<Uploaded> SaveUploadedBytes(const std::string& dir, std::string_view bytes);
// "data:<anything>,<standard Base64>"; a malformed one is a 400 error.
base::Result<std::string> DecodeDataURL(std::string_view text);
base::Result<Uploaded> SaveUploadedDataURL(const std::string& dir, std::string_view dataURL);
// Downloads through the given (guarded) client: http/https only, 20 s, at most
// kMaxDownloadBytes (a larger picture is refused), status under 400.
base::Result<Uploaded> FetchPicture(const base::Context& ctx, const netutil::Client& client,
                                    const std::string& dir, std::string_view url);

}  // namespace velmora::mine
