// Manifests and market indexes that plugins, skills, galleries and markets ship. The first byte
// picks the reader; the rest is the file as it arrives. Every reader refuses or accepts without
// crashing, and what it accepts stays within what was given.
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/json_codec.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/support.h"
#include "galleries/market_index.h"
#include "galleries/records.h"
#include "market/market.h"
#include "obsidian/market.h"
#include "obsidian/records.h"
#include "plugins/community.h"
#include "plugins/market_index.h"
#include "skills/format.h"
#include "skills/market.h"

namespace velmora::fuzz {

namespace fs = std::filesystem;

namespace {

// Binary mode writes the bytes as they are, so a reader sees exactly what the fuzzer supplied.
void writeFile(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary);
  f.write(text.data(), std::streamsize(text.size()));
}

// Decodes the elements of the array under key one by one into T and encodes again those that
// decode, so a value accepted from hostile JSON must also survive being written. A non-object, an
// absent key or a non-array value ends it quietly, since such input is ordinary here.
template <class T>
void decodeEach(const base::Json& j, std::string_view key) {
  if (!j.is_object() || !j.contains(key) || !j[std::string(key)].is_array()) return;
  for (const auto& e : j[std::string(key)]) {
    // A new value for each element keeps fields set by one element from showing up in the next.
    T v{};
    if (base::DecodeJSON(e, v)) (void)base::EncodeJSON(v);
  }
}

// Puts the same text in place as package.json and manifest.json, so one input exercises both
// folder readers. The folder starts empty on each run because Fresh clears it, so no file of an
// earlier input can affect the result.
void pluginFolder(std::string_view text) {
  fs::path dir = Fresh("plugin") / "demo";
  fs::create_directories(dir);
  writeFile(dir / "package.json", text);
  writeFile(dir / "index.js", "module.exports = {};\n");
  writeFile(dir / "manifest.json", text);
  plugins::Community partial;
  if (auto c = plugins::ReadCommunity(dir.string(), &partial)) {
    FUZZ_CHECK(plugins::ValidPluginID(c->id), "accepted a plugin with the id " + c->id);
  }
  // An accepted manifest must carry an id that the separate id check accepts too.
  if (auto m = obsidian::ReadManifest(dir)) FUZZ_CHECK(obsidian::ValidatePluginID(m->id).has_value(), m->id);
}

}  // namespace

int FuzzManifests(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder makes every byte value a valid choice: 12 % 8 is 4, the skill market. Choices 0
  // to 3 hand over the raw text; 4 to 7 first need it to parse as JSON.
  switch (data[0] % 8) {
    case 0: pluginFolder(text); break;
    case 1: (void)obsidian::ParseManifest(text); break;
    case 2: {
      auto fm = skills::ParseFrontmatterFull(text);
      (void)fm;
      std::string id = skills::SanitizeID(text);
      // Joined to a folder path, a slash or ".." in the id could lead out of that folder.
      FUZZ_CHECK(id.find('/') == std::string::npos && id.find("..") == std::string::npos, "skill id " + id);
      (void)skills::normalizeNewlines(text);
      (void)skills::storedText(text);
      break;
    }
    case 3:
      if (auto idx = plugins::ParseMarketIndex(text, "https://market.example.com/plugins/index.json")) {
        (void)plugins::MarketIndexJSON(*idx);
      }
      break;
    default: {
      auto j = base::ParseJSON(text);
      if (!j) break;
      switch (data[0] % 8) {
        case 4: {
          market::Envelope env;
          (void)base::DecodeJSON(*j, env);
          decodeEach<skills::MarketSkill>(*j, "skills");
          break;
        }
        case 5: {
          market::Envelope env;
          (void)base::DecodeJSON(*j, env);
          decodeEach<obsidian::MarketIndexPlugin>(*j, "plugins");
          break;
        }
        case 6: {
          galleries::MarketIndex idx;
          if (base::DecodeJSON(*j, idx)) (void)base::EncodeJSON(idx);
          break;
        }
        default: {
          galleries::Meta meta;
          if (base::DecodeJSON(*j, meta)) (void)base::EncodeJSON(meta);
          decodeEach<galleries::Item>(*j, "items");
          break;
        }
      }
    }
  }
  return 0;
}

}  // namespace velmora::fuzz
