/*
 * Finds or fetches the local file of a picture, with one download at a time for each cache file
 * within an ImageCache. EnsureCachedImage tries the files on disk first, then joins the Inflight
 * record for the cache path or creates one and becomes its owner. The owner runs download without
 * holding a lock, stores the outcome in the record, takes the record off the map and wakes the
 * waiters. mu_ guards the map and the counter, each record has its own mutex, and the two are
 * never held together.
 */
#include "galleries/cache.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <optional>

#include "base/files.h"
#include "base/strings.h"
#include "fmt/format.h"

namespace velmora::galleries {

namespace fs = std::filesystem;

// One running download, shared by its owner and the waiters. The owner fills either path or err
// before setting done, and waiters read them only after seeing done under mu.
struct ImageCache::Inflight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string path;
  std::optional<base::Error> err;
};

namespace {

// An empty file counts as missing, so a zero-byte cache file is downloaded again rather than
// served.
bool nonEmptyFile(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size > 0;
}

std::shared_ptr<netutil::Client> defaultClient() {
  netutil::GuardOptions g;
  g.max_body = kMaxPictureBytes;
  return netutil::NewGuardedClient(std::chrono::seconds(25), g);
}

}  // namespace

ImageCache::ImageCache(std::shared_ptr<netutil::Client> http) : http_(http ? std::move(http) : defaultClient()) {}

int64_t ImageCache::downloads() const {
  std::lock_guard<std::mutex> l(mu_);
  return downloads_;
}

base::Result<std::string> ImageCache::fetchImageBytes(const base::Context& ctx, const std::string& url) {
  netutil::Request req;
  req.url = url;
  req.headers.emplace_back("User-Agent", "Velmora-Client/1.0");
  req.max_body = kMaxPictureBytes;
  auto resp = VTRY(http_->Do(ctx, std::move(req)));
  if (resp.status < 200 || resp.status > 299) return base::Fail(fmt::format("HTTP {}", resp.status));
  // The type is lower-cased and searched, so "Text/HTML; charset=utf-8" is caught too. An error
  // page sent with status 200 would otherwise be stored as the picture.
  if (base::AsciiLower(resp.Header("Content-Type")).find("text/html") != std::string::npos) {
    return base::Fail("unexpected HTML response");
  }
  if (resp.body.size() < kMinPictureBytes) return base::Fail("image too small");
  return std::move(resp.body);
}

base::Result<std::string> ImageCache::download(const base::Context& ctx, const std::string& cache,
                                               const std::vector<std::string>& remotes) {
  std::optional<base::Error> last;
  std::optional<std::string> bytes;
  for (const auto& url : remotes) {
    auto b = fetchImageBytes(ctx, url);
    if (b) {
      bytes = std::move(*b);
      break;
    }
    // Only the last failure is reported: if the first address answers 404 and the second sends 5
    // bytes, the caller gets "image too small".
    last = b.error();
    // Once the context has ended, the remaining addresses are not tried.
    if (ctx.Done()) break;
  }
  if (!bytes) return base::Fail(last ? *last : base::Error("not found"));
  fs::path file(cache);
  if (!base::MkdirAll(file.parent_path())) {
    return base::Fail(base::Error(fmt::format("mkdir {}: {}", file.parent_path().string(), std::strerror(errno))));
  }
  // A temporary sibling renamed into place: readers never see half a picture.
  std::string tmp = fmt::format("{}.{}.tmp", cache,
                                std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  if (auto st = base::WriteFile(tmp, *bytes); !st) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return base::Fail(st.error());
  }
  ::chmod(tmp.c_str(), 0644);
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) {
    std::error_code ec2;
    fs::remove(tmp, ec2);
    // The rename failed, but if a usable picture already stands at the cache path, the call still
    // succeeds with that one.
    if (nonEmptyFile(cache)) return cache;
    return base::Fail(base::Error("rename: " + ec.message()));
  }
  return cache;
}

base::Result<std::string> ImageCache::EnsureCachedImage(const base::Context& ctx, const std::string& local,
                                                        const std::string& cache,
                                                        const std::vector<std::string>& remotes) {
  if (nonEmptyFile(local)) return local;
  if (cache.empty() || remotes.empty()) return base::Fail("not found");
  if (nonEmptyFile(cache)) return cache;

  std::shared_ptr<Inflight> f;
  bool owner = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = inflight_.find(cache);
    if (it != inflight_.end()) {
      f = it->second;
    } else {
      f = std::make_shared<Inflight>();
      inflight_.emplace(cache, f);
      // Counted once per owner, before any address is asked; waiters and failed addresses add
      // nothing.
      downloads_++;
      owner = true;
    }
  }
  if (!owner) {
    std::unique_lock<std::mutex> l(f->mu);
    while (!f->done) {
      if (ctx.Done()) return base::Fail(*ctx.Err());
      // The end of a context does not signal cv, so the wait runs in slices of 20 ms and checks
      // ctx between them. A waiter that gives up leaves the download running for the others.
      f->cv.wait_for(l, std::chrono::milliseconds(20));
    }
    if (f->err) return base::Fail(*f->err);
    return f->path;
  }

  base::Result<std::string> res = base::Fail("not found");
  // An exception must not skip the steps below: the record would stay in inflight_ with done
  // unset, and later callers for this file would wait on it until their contexts ended.
  try {
    res = download(ctx, cache, remotes);
  } catch (const std::exception& e) {
    res = base::Fail(base::Error(e.what()));
  }
  {
    std::lock_guard<std::mutex> l(f->mu);
    if (res) f->path = *res;
    else f->err = res.error();
  }
  {
    // The record leaves the map before done is set, so a caller arriving after a failure starts a
    // new attempt instead of receiving the old error. Waiters keep the record alive through their
    // own shared_ptr.
    std::lock_guard<std::mutex> l(mu_);
    inflight_.erase(cache);
  }
  {
    std::lock_guard<std::mutex> l(f->mu);
    f->done = true;
  }
  f->cv.notify_all();
  return res;
}

}  // namespace velmora::galleries
