/*
 * Turns the references of a run or card into the specs a publication carries, in two passes. The
 * first walks the references in order: known sources become identifier specs, while local pictures
 * are encoded and hashed, leaving a spec without a source plus a note of its place. The second
 * asks the service about all the hashes in one request and completes those specs as media
 * references or inline uploads. If nobody is signed in or the lookup fails, the local pictures all
 * go inline.
 */
#include "publish/refspecs.h"

#include <filesystem>
#include <optional>

#include "base/files.h"
#include "base/ids.h"
#include "base/json_codec.h"
#include "base/strings.h"
#include "site/paths.h"

namespace velmora::publish {

namespace fs = std::filesystem;
using base::Json;

namespace {

constexpr size_t kMaxSpecs = 6;

// pos is the spec's index in the output list. sha is the hash of the encoded picture to be sent,
// rawSha that of the file on disk; they differ once the picture was recompressed.
struct LocalCandidate {
  size_t pos = 0;
  std::string dataUrl, sha, rawSha;
};

// One entry of the service's answer to a hash lookup: a picture it already holds, by media id
// or address, with the hash it knows the picture by.
struct MediaMatch {
  bool matched = false;
  std::string mediaId, url, matchedSha256;
};

const base::FieldTable<MediaMatch>& JsonTable(const MediaMatch*) {
  static const base::FieldTable<MediaMatch> t("publish.MediaMatch", {
      base::Field("matched", &MediaMatch::matched).Lenient(),
      base::Field("mediaId", &MediaMatch::mediaId).Lenient(),
      base::Field("url", &MediaMatch::url).Lenient(),
      base::Field("matchedSha256", &MediaMatch::matchedSha256).Lenient(),
  });
  return t;
}

}  // namespace

base::Result<std::vector<Json>> preparePublishRefSpecs(const PublishEnv& env, const base::Context& ctx,
                                                       const std::vector<works::RunRefMeta>& refs,
                                                       const std::map<std::string, std::string>& refEncoded) {
  std::vector<Json> out;
  std::vector<LocalCandidate> locals;
  int64_t position = 0;
  for (const auto& in : refs) {
    // The limit counts specs produced, so a reference that is passed over does not use up one of
    // the six places.
    if (out.size() >= kMaxSpecs) break;
    ++position;
    works::RunRefMeta r = in;
    std::string source = base::ToLower(base::TrimSpace(r.source));
    // A local path may really name a gallery item; it then goes as an identifier instead of a
    // file, and a variant set on the reference is kept.
    if (source != "gallery" && !r.localPath.empty()) {
      if (auto t = works::parseTamselPathRef(r.localPath)) {
        r.galleryId = t->galleryId;
        r.itemId = t->itemId;
        if (r.variant.empty()) r.variant = t->variant;
        source = "gallery";
      }
    }
    // position counts passed-over references too: if the first of two is dropped, the second still
    // gets index 2. An index of 1 or more on the reference wins.
    int64_t index = r.index >= 1 ? r.index : position;
    std::string role = r.role;
    if (source == "catalog") {
      if (r.code.empty()) continue;
      Json s{{"index", index}, {"source", "catalog"}, {"code", r.code}, {"label", base::FirstNonBlank({r.label, r.code})}};
      if (!role.empty()) s["role"] = role;
      out.push_back(std::move(s));
    } else if (source == "gallery") {
      if (r.galleryId.empty() || r.itemId.empty()) continue;
      Json s{{"index", index}, {"source", "gallery"}, {"galleryId", r.galleryId}, {"itemId", r.itemId},
             {"label", base::FirstNonBlank({r.label, r.itemId})}};
      if (!r.variant.empty()) s["variant"] = r.variant;
      if (!role.empty()) s["role"] = role;
      out.push_back(std::move(s));
    } else if (source == "media_ref") {
      if (r.mediaId.empty() && r.url.empty() && r.sha256.empty()) continue;
      Json s{{"index", index}, {"source", "media_ref"}, {"label", base::FirstNonBlank({r.label, "参考图 " + std::to_string(index)})}};
      if (!r.mediaId.empty()) s["mediaId"] = r.mediaId;
      if (!r.url.empty()) s["url"] = r.url;
      if (!r.sha256.empty()) s["sha256"] = r.sha256;
      if (!role.empty()) s["role"] = role;
      out.push_back(std::move(s));
    } else {
      std::string trimmed(base::TrimSpace(r.localPath));
      if (trimmed.empty()) continue;
      std::string file = works::normalizeLocalRef(trimmed);
      if (file.empty()) file = trimmed;
      // Only pictures of the allowed folders leave the machine; anything else is passed over
      // like an unreadable file.
      if (env.allowed && !env.allowed(file)) continue;
      auto raw = base::ReadFile(file);
      if (!raw) continue;
      std::string ready;
      // Ready encodings are looked up by the path as the reference has it, then by the normalized
      // one.
      if (auto it = refEncoded.find(r.localPath); it != refEncoded.end()) ready = it->second;
      else if (auto it2 = refEncoded.find(file); it2 != refEncoded.end()) ready = it2->second;
      auto shared = shareImage(ready, file, env.allowed);
      if (!shared) {
        return base::Fail(base::Error::Prefix("压缩参考图 " + fs::path(file).filename().string() + " 失败：", shared.error()));
      }
      std::string bytes;
      if (!DataURLBytes(shared->dataUrl, &bytes)) continue;
      Json s{{"index", index}, {"label", base::FirstNonBlank({r.label, fs::path(file).stem().string(), "参考图 " + std::to_string(index)})}};
      if (!role.empty()) s["role"] = role;
      // pos has to be read before the spec is appended; afterwards size() would point one past it.
      locals.push_back({out.size(), shared->dataUrl, base::Sha256Hex(bytes), base::Sha256Hex(*raw)});
      out.push_back(std::move(s));
    }
  }

  std::vector<std::optional<MediaMatch>> matches(locals.size());
  if (!locals.empty() && env.LoggedIn()) {
    Json hashes = Json::array();
    for (const auto& c : locals) hashes.push_back(Json{{"sha256", c.sha}, {"rawSha256", c.rawSha}});
    Json body{{"hashes", std::move(hashes)}};
    if (auto reply = env.site->Send(ctx, "POST", site::paths::kMediaResolveRefs, &body)) {
      if (auto parsed = base::ParseJSON(*reply); parsed && parsed->is_object() && (*parsed)["results"].is_array()) {
        const Json& results = (*parsed)["results"];
        // Results belong to hashes by position, so both lists must keep one order. A shorter
        // answer leaves the rest unmatched.
        for (size_t i = 0; i < locals.size() && i < results.size(); ++i) {
          if (!results[i].is_object()) continue;
          MediaMatch m;
          (void)base::DecodeJSON(results[i], m);
          if (m.matched && (!m.mediaId.empty() || !m.url.empty())) matches[i] = std::move(m);
        }
      }
    }
  }
  for (size_t i = 0; i < locals.size(); ++i) {
    Json& s = out[locals[i].pos];
    if (const auto& m = matches[i]) {
      s["source"] = "media_ref";
      s["mediaId"] = m->mediaId;
      s["url"] = m->url;
      // The hash the service knows the picture by goes first; ours stands in when it names none.
      s["sha256"] = base::FirstNonBlank({m->matchedSha256, locals[i].sha});
    } else {
      s["source"] = "upload";
      s["sha256"] = locals[i].sha;
      s["rawSha256"] = locals[i].rawSha;
      s["dataUrl"] = locals[i].dataUrl;
    }
  }
  return out;
}

}  // namespace velmora::publish
