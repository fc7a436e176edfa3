// The shared gate for image downloads from the web service: one download per key at a time (every
// caller of the key shares its result), at most `slots` downloads at once, each with its own
// 18-second deadline and a short back-off when the service says it is busy (429, 503). It keeps
// nothing after a download ended; caching is the disk cache's job.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace velmora::works {

struct PackFetchResult {
  std::string data;
  std::string ct;  // the content type the download reported
  std::optional<base::Error> err;
};

class PackImageFetcher {
 public:
  using DownloadFn = std::function<base::Result<std::pair<std::string, std::string>>(const base::Context&)>;

  explicit PackImageFetcher(int slots = 4);
  ~PackImageFetcher();
  PackImageFetcher(const PackImageFetcher&) = delete;
  PackImageFetcher& operator=(const PackImageFetcher&) = delete;

  // Bytes and content type for key, downloading with fn unless a download of the key is already
  // running. ctx bounds only this caller's wait: the download goes on for the other waiters.
  PackFetchResult fetch(const base::Context& ctx, const std::string& key, DownloadFn fn);

  // Timings (tests shorten them).
  base::Duration deadline = std::chrono::seconds(18);
  base::Duration backoff = std::chrono::milliseconds(350);

 private:
  struct call;
  struct state;

  std::shared_ptr<state> st_;
};

// The process's fetcher (4 slots), shared by every file route and the community thumbnails.
PackImageFetcher& packImg();

}  // namespace velmora::works
