// The gallery picture cache: a picture that is not a local file yet is downloaded once into its
// cache file under the gallery's image root, from the first of its addresses that answers with a
// picture. At most one download per cache file runs at a time; later callers for the same file
// wait for it (or for their own context) and share its result. Downloads go through the guarded
// client, as gallery data comes from outside.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netutil/http.h"

namespace velmora::galleries {

// Largest picture body accepted (a larger one is refused, never stored cut short).
inline constexpr int64_t kMaxPictureBytes = int64_t(25) << 20;
// Smallest body that can be a picture.
inline constexpr size_t kMinPictureBytes = 16;

class ImageCache {
 public:
  // http: the client downloads go through (null: a guarded 25-second client capped at 25 MiB).
  explicit ImageCache(std::shared_ptr<netutil::Client> http = nullptr);

  // The local file of a picture: local when it is a non-empty file, else cache when it is one,
  // else cache after a download from the first address of remotes that gives a picture.
  // Errors: "not found" (nothing to download), "HTTP %d", "unexpected HTML response",
  // "image too small", the client's and the file system's own, the context's.
  base::Result<std::string> EnsureCachedImage(const base::Context& ctx, const std::string& local,
                                              const std::string& cache, const std::vector<std::string>& remotes);

  // One download: the body of a 2xx answer that is not HTML and at least 16 bytes.
  base::Result<std::string> fetchImageBytes(const base::Context& ctx, const std::string& url);

  // Downloads started so far (for tests of the single flight).
  int64_t downloads() const;

 private:
  struct Inflight;
  base::Result<std::string> download(const base::Context& ctx, const std::string& cache,
                                     const std::vector<std::string>& remotes);

  std::shared_ptr<netutil::Client> http_;
  mutable std::mutex mu_;  // guards inflight_ and downloads_; never held during a download
  std::map<std::string, std::shared_ptr<Inflight>> inflight_;
  int64_t downloads_ = 0;
};

}  // namespace velmora::galleries
