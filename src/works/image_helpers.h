// Shared image helpers of the works library: the one image-type sniffer, run-folder
// file names, size/checksum/thumbnail inspection and the download of outside pictures.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netutil/http.h"

namespace velmora::works {

// The file extension of a picture by its first bytes (".jpg", ".webp", ".gif", ".avif", ".heic";
// ".png" for anything else).
std::string sniffImageExt(std::string_view data);

// The file name of the i-th image (from 0) of a run folder: "01.png", "02.jpg", ...
std::string imgName(int i, std::string_view data);

// Thumbnails: longest edge 480 (never enlarged), flattened over white, JPEG quality 82.
inline constexpr int kThumbEdge = 480;
inline constexpr int kThumbQuality = 82;

struct ImageFacts {
  int width = 0;       // 0 when the bytes do not decode
  int height = 0;
  std::string sha256;  // of the bytes, lower-case hex
  std::string thumb;   // inspectBytes: thumbnail bytes; inspectAndThumb: thumbnail path
};

// Width, height, SHA-256 and thumbnail bytes (empty when the picture cannot be decoded).
ImageFacts inspectBytes(std::string_view data);
// As inspectBytes, and writes the thumbnail to <folder>/.thumbs/<NN>.jpg (NN = i + 1, two
// digits); thumb is that path, empty when there is none or writing failed.
ImageFacts inspectAndThumb(const std::string& folder, int i, std::string_view data);

// Most bytes a downloaded picture may have.
inline constexpr int64_t kMaxRemoteImageBytes = int64_t(12) << 20;

// Downloads a picture from an outside address (http/https only) through the guarded client, so a
// pasted link can never reach loopback or private addresses. The first non-blank referer becomes
// the Referer header (otherwise the known image hosts get their site's origin). 20-second limit,
// one retry on a connection reset. client: tests inject one; empty uses the process's guarded
// client.
base::Result<std::string> fetchRemoteImageBytes(const base::Context& ctx, std::string_view address,
                                                const std::vector<std::string>& referers,
                                                std::shared_ptr<netutil::Client> client = nullptr);

}  // namespace velmora::works
