// Fuzz targets over every reader of outside input. Each is a plain function, so that the
// libFuzzer entry (fuzz/main.cpp, built with clang) and the unit tests (tests/fuzz, which feed
// every saved input of fuzz/regressions/<name>/) call the same code. A target returns 0; a fault
// it finds is a crash, a sanitizer report or a failed property check (FUZZ_CHECK aborts).
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::fuzz {

int FuzzAcceptor(const uint8_t* data, size_t size);      // request heads, framing, pipelining
int FuzzMultipart(const uint8_t* data, size_t size);     // multipart/form-data uploads
int FuzzFieldTable(const uint8_t* data, size_t size);    // typed request decoders on any JSON
int FuzzDshFrames(const uint8_t* data, size_t size);     // the sidecar channel's answer frames
int FuzzArchive(const uint8_t* data, size_t size);       // zip and tar.gz unpacking with its checks
int FuzzWordImport(const uint8_t* data, size_t size);    // .docx text
int FuzzTextImport(const uint8_t* data, size_t size);    // Markdown/text uploads and web pages
int FuzzHtmlMeta(const uint8_t* data, size_t size);      // the link reader's page metadata
int FuzzClipClean(const uint8_t* data, size_t size);     // X post and chat clip cleaning
int FuzzFrontmatter(const uint8_t* data, size_t size);   // note front matter, aliases, headings
int FuzzWikilinks(const uint8_t* data, size_t size);     // link parsing; rename and back is identity
int FuzzCanvas(const uint8_t* data, size_t size);        // boards: read then write keeps them
int FuzzFetchGuard(const uint8_t* data, size_t size);    // URL and address checks of outside fetches
int FuzzScrub(const uint8_t* data, size_t size);         // telemetry scrubbing drops planted secrets
int FuzzManifests(const uint8_t* data, size_t size);     // plugin, skill, gallery manifests, markets
int FuzzReleaseFeed(const uint8_t* data, size_t size);   // release feeds and signed checksums
int FuzzJsonText(const uint8_t* data, size_t size);      // large JSON bodies rewritten without a tree

}  // namespace velmora::fuzz
