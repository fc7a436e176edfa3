// The link reader: one pasted address to the material of an inspiration (title, author, text,
// pictures, canonical address). X posts go through two tweet-mirror JSON APIs, Xiaohongshu notes
// give their page meta data, any other page its title, meta data and body text (or is itself a
// picture). Pages are fetched with the guarded client; what cannot be read from here comes back
// as a result that points the user to the browser clipper.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "inspirations/html_meta.h"
#include "netutil/http.h"
#include "netutil/url.h"

namespace velmora::inspirations {

struct ExtractedInspiration {
  std::string platform, adapter, title, author, text;
  std::vector<std::string> images;  // written as null when empty
  std::string sourceUrl, warning;
  bool needClipper = false;
};
base::Json ToJson(const ExtractedInspiration& e);

struct LinkReaderConfig {
  // Base addresses of the two tweet mirrors, read at each call (settings); blank: built-in.
  std::function<std::string()> mirrorBase, mirrorAltBase;
  // The guard of page fetches (tests inject a resolver or an address rule).
  netutil::GuardOptions guard;
  // The mirrors' client; empty: the shared transport.
  std::shared_ptr<netutil::Client> mirrorClient;
};

inline constexpr char kDefaultMirrorBase[] = "https://api.fxtwitter.com";
inline constexpr char kDefaultMirrorAltBase[] = "https://api.vxtwitter.com";
inline constexpr int64_t kPageCap = int64_t(2) << 20;
inline constexpr int64_t kMirrorCap = int64_t(4) << 20;

class LinkReader;

// One kind of link: which addresses it takes and how it reads them.
class URLPlatformAdapter {
 public:
  virtual ~URLPlatformAdapter() = default;
  virtual base::Result<ExtractedInspiration> Extract(const base::Context& ctx, const std::string& text,
                                                     const netutil::URL& u) const = 0;
  virtual std::string ID() const = 0;
  virtual bool Match(const netutil::URL& u) const = 0;
  virtual std::string Platform() const = 0;
};

class LinkReader {
 public:
  explicit LinkReader(LinkReaderConfig cfg = {});
  ~LinkReader();

  // Errors are kInvalidArgument with the message to show.
  base::Result<ExtractedInspiration> extractInspirationFromURL(const base::Context& ctx, std::string_view text) const;

  base::Result<ExtractedInspiration> fetchViaFxTwitter(const base::Context& ctx, const std::string& user,
                                                       const std::string& id) const;
  base::Result<ExtractedInspiration> fetchViaVxTwitter(const base::Context& ctx, const std::string& user,
                                                       const std::string& id) const;
  // A page's meta data (12-second guarded read of at most 2 MiB) and the final address after
  // redirects; on failure the address is the requested one.
  struct PageMeta {
    HTMLMeta meta;
    std::string finalURL;
    std::optional<base::Error> err;
  };
  PageMeta fetchHTMLMetadata(const base::Context& ctx, const std::string& address) const;

  const LinkReaderConfig& config() const { return cfg_; }

 private:
  LinkReaderConfig cfg_;
  std::vector<std::unique_ptr<URLPlatformAdapter>> adapters_;
};

// Full-size X pictures: name=small/medium/large/empty becomes orig on X's image host.
std::string normalizeTwitterMediaOrig(std::string_view address);
// X's post address for a handle and an id.
std::string xPostURL(std::string_view handle, std::string_view id);

}  // namespace velmora::inspirations
