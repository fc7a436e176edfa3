// The user's settings for one agent command-line tool ("harness"), kept as the list `harnesses`
// of the settings file. It lives here because the harness registry builds on the settings, not the
// other way round; the registry uses this record as its Config.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"

namespace velmora::settings {

struct HarnessConfig {
  std::string id;                  // matched after trimming and lower-casing
  std::string name;                // display label override
  std::string driver;              // dialect override
  std::optional<bool> enabled;     // unset: a built-in follows detection, a custom harness is on
  std::string command;             // explicit executable (path or name)
  std::string model;               // default model
  std::vector<std::string> extraArgs;
  std::string workDir;
  int64_t timeoutSec = 0;
  bool custom = false;             // set by the harness API for ids that are not built in
};

const base::FieldTable<HarnessConfig>& JsonTable(const HarnessConfig*);

// JSON keys in record order: id, name, driver, enabled, command, model, extraArgs, workDir,
// timeoutSec, custom; empty values of the optional keys are left out.
base::Json ToJson(const HarnessConfig& c);
// Decodes the keys present in obj over c with Go's rules: unknown keys ignored, a null leaves a
// text or number as it is and clears a list or `enabled`, a wrong type is an error. A null obj
// changes nothing; anything else that is not an object is an error.
base::Status Decode(const base::Json& obj, HarnessConfig& c);

}  // namespace velmora::settings
