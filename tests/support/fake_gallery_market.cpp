/*
 * Serves pack files and pictures as soon as they are added, while the entries for the index gather
 * in packs_. Publish turns that list into a fixed index.json reply, so a test adds its packs
 * first, then publishes, and publishes again after each change it wants clients to see.
 */
#include "support/fake_gallery_market.h"

namespace velmora::testing {

std::string FakeGalleryMarket::AddPack(const std::string& id, const std::string& name, const base::Json& gallery,
                                       const std::vector<std::string>& categories, const std::string& version) {
  std::string path = "/packs/" + id + ".json";
  http.Reply("GET", path, FakeReply::Json(base::Marshal(gallery)));
  // The entry's source points at the route just added, so a client can go from the index to the
  // content.
  packs_.push_back(base::Json{{"id", id}, {"name", name}, {"version", version}, {"categories", categories},
                              {"source", base::Json{{"type", "json"}, {"url", http.URL() + path}}}});
  return http.URL() + path;
}

std::string FakeGalleryMarket::AddZipPack(const std::string& id, const std::string& name,
                                          const std::vector<ZipEntry>& entries, const std::string& version) {
  std::string path = "/packs/" + id + ".zip";
  http.Reply("GET", path, FakeReply::Bytes(MakeZip(entries), "application/zip"));
  packs_.push_back(base::Json{{"id", id}, {"name", name}, {"version", version},
                              {"source", base::Json{{"type", "zip"}, {"url", http.URL() + path}}}});
  return http.URL() + path;
}

void FakeGalleryMarket::SetVersion(const std::string& id, const std::string& version) {
  // Only the listed version changes; the pack's served content stays as it was. An unknown id
  // changes nothing.
  for (auto& p : packs_)
    if (p["id"] == id) p["version"] = version;
}

std::string FakeGalleryMarket::AddPicture(const std::string& path, std::string bytes, std::string contentType) {
  http.Reply("GET", "/img/" + path, FakeReply::Bytes(std::move(bytes), std::move(contentType)));
  return http.URL() + "/img/" + path;
}

void FakeGalleryMarket::Publish(const std::string& title) {
  // The list is serialized now, and the new route hides the one from an earlier Publish. Without
  // packs, galleries is an empty array.
  http.Reply("GET", "/index.json",
             FakeReply::Json(base::Marshal(base::Json{{"format", 1}, {"title", base::Json{{"zh", title}}}, {"galleries", packs_}})));
}

std::string FakeGalleryMarket::Oversize(const std::string& path, size_t n) {
  http.Reply("GET", path, FakeReply::Bytes(std::string(n, 'x'), "application/octet-stream"));
  return http.URL() + path;
}

std::string FakeGalleryMarket::Slow(const std::string& path, std::string body, std::chrono::milliseconds delay) {
  FakeReply r = FakeReply::Json(std::move(body));
  // The server sleeps before it sends anything, so the client waits this long even for the status
  // line.
  r.delay = delay;
  http.Reply("GET", path, r);
  return http.URL() + path;
}

}  // namespace velmora::testing
