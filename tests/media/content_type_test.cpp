// The one content-type sniffer and extension table.
#include "media/content_type.h"

#include <gtest/gtest.h>

#include "media/media.h"

namespace velmora::media {
namespace {

// Checks content types found in two ways: from the leading bytes of a file and from the extension
// of its name. The byte sniffer is also compared with the one used for decoding, so that both name
// the same type for an image. Unknown bytes and unknown names end differently: the sniffer falls
// back to a general type, the name lookup to an empty string.
TEST(ContentType, SniffSignatures) {
  struct Case {
    // Samples with zero bytes are built with an explicit length, since a plain literal would stop
    // at the first one: RIFF, four size bytes, WEBP and "VP8 " make 16.
    std::string head;
    const char* type;
  } cases[] = {
      {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "image/png"},
      {"\xff\xd8\xff\xe0rest", "image/jpeg"},
      {std::string("\xff\xd8\0\x10", 4), "application/octet-stream"},  // no third marker byte: not a JPEG
      {"GIF87a....", "image/gif"},
      {"GIF89a....", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "application/octet-stream"},
      {"%PDF-1.7\n", "application/pdf"},
      {"PK\x03\x04rest", "application/zip"},
      {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HTML><body>", "text/html; charset=utf-8"},
      {"<p>hi</p>", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?><svg/>", "text/xml; charset=utf-8"},
      {"plain words\n\twith tabs", "text/plain; charset=utf-8"},
      {"作品 说明", "text/plain; charset=utf-8"},
      {std::string("bin\0ary", 7), "application/octet-stream"},
      {"", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.head), c.type) << c.head;
  // Only the first 512 bytes are looked at.
  EXPECT_EQ(DetectContentType(std::string(512, 'a') + std::string(1, '\0')), "text/plain; charset=utf-8");
}

TEST(ContentType, ImageTypesAgreeWithTheDecoderSniffer) {
  for (const std::string& head : {std::string("\x89PNG\r\n\x1a\n....", 12), std::string("\xff\xd8\xff\xdb"),
                                  std::string("GIF89a"), std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)}) {
    // If the two disagreed, a file could be labelled as one image type and decoded as another.
    EXPECT_EQ(DetectContentType(head), MimeOfDecodable(SniffDecodable(head))) << head;
  }
}

TEST(ContentType, ExtensionTable) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"A.PNG", "image/png"},
      {"dir/x.jpeg", "image/jpeg"},
      {"x.jpg", "image/jpeg"},
      {"x.svg", "image/svg+xml"},
      {"x.heic", "image/heic"},
      {"x.avif", "image/avif"},
      {".webp", "image/webp"},
      {"app.mjs", "text/javascript; charset=utf-8"},
      {"board.canvas", "application/json"},
      {"x.tar.gz", ""},
      {"README", ""},
      {"dir.d/README", ""},  // the dot is in a folder name
      {"", ""},
  };
  // Letter case is ignored, and only the last extension counts: "x.tar.gz" is looked up as gz,
  // which the table lacks.
  for (const auto& c : cases) EXPECT_EQ(TypeByExtension(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace velmora::media
