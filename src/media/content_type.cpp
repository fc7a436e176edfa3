/*
 * Finds a MIME type in two independent ways: from the extension of a name, or from the leading
 * bytes of the content. The name lookup returns an empty string when it knows no answer, leaving
 * the fallback to the caller, while the content check ends in plain text or a generic binary type.
 */
#include "media/content_type.h"

#include <utility>

#include "base/strings.h"
#include "media/media.h"

namespace velmora::media {

std::string TypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a folder: "a.b/readme" has no extension. The dot stays
  // in ext to match the table, so "A.PNG" is looked up as ".png".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext = base::AsciiLower(name.substr(dot));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},           {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                {".gif", "image/gif"},
      {".webp", "image/webp"},                {".avif", "image/avif"},
      {".heic", "image/heic"},
      {".ico", "image/vnd.microsoft.icon"},   {".bmp", "image/bmp"},
      {".txt", "text/plain; charset=utf-8"},  {".md", "text/markdown; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},    {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},          {".woff", "font/woff"},
      {".woff2", "font/woff2"},               {".ttf", "font/ttf"},
      {".otf", "font/otf"},                   {".zip", "application/zip"},
      {".mp4", "video/mp4"},                  {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},                 {".wav", "audio/wav"},
      {".canvas", "application/json"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return {};
}

std::string DetectContentType(std::string_view data) {
  // Only the first 512 bytes are judged; shorter data is taken whole.
  std::string_view d = data.substr(0, 512);
  if (std::string image = MimeOfDecodable(SniffDecodable(d)); !image.empty()) return image;
  auto starts = [&](std::string_view p) { return d.substr(0, p.size()) == p; };
  if (starts("%PDF-")) return "application/pdf";
  if (starts("PK\x03\x04")) return "application/zip";
  std::string_view t = base::TrimLeftSpace(d);
  // 14 is the length of the longest tag below, "<!doctype html". These are prefix tests, so
  // "<header" matches through "<head".
  std::string low = base::AsciiLower(t.substr(0, 14));
  for (const char* tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<div", "<p"}) {
    if (low.rfind(tag, 0) == 0) return "text/html; charset=utf-8";
  }
  if (low.rfind("<?xml", 0) == 0) return "text/xml; charset=utf-8";
  // Unsigned matters: as signed values, bytes from 0x80 up would be negative and count as control
  // characters, turning UTF-8 text into binary. Escape (0x1b) is let through, as text with
  // terminal colours contains it.
  for (unsigned char c : d) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace velmora::media
