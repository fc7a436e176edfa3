// Model probes: asking an installed agent tool which models it offers, where the tool has a way
// to tell (codex: the model configured in its config.toml; opencode: its `models` command). A
// non-empty answer is cached for 15 minutes (StoreProbedModels) and then served by
// CachedOrPresetModels; otherwise the driver's preset list stands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "harnesses/harnesses.h"

namespace velmora::harnesses {

// Runs the probe for this harness now; empty when the tool has no way to tell or fails.
std::vector<ModelOption> ProbeModels(const base::Context& ctx, const HarnessStatus& s);

struct ModelList {
  std::vector<ModelOption> models;
  std::string source;  // "probe" (a probed list is in force) or "preset"
};
// The harness's model choices: probes when asked to (refresh) or when the last probe of this
// harness and executable is older than 15 minutes, then answers CachedOrPresetModels.
ModelList ModelsFor(const base::Context& ctx, const HarnessStatus& s, bool refresh);

// The model named by a `model = "..."` line of a TOML text (the first such line), else empty.
std::string configuredModelLine(std::string_view toml);
// One model id per line of a tool's listing: escapes stripped, blank lines and lines with
// inner blanks (headings, notes) dropped, duplicates dropped.
std::vector<ModelOption> parseModelLines(std::string_view out);

}  // namespace velmora::harnesses
