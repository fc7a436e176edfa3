#include "settings/harness_config.h"

#include "settings/decode.h"

namespace velmora::settings {

using base::Json;

Json ToJson(const HarnessConfig& c) {
  Json j = Json::object();
  j["id"] = c.id;
  if (!c.name.empty()) j["name"] = c.name;
  if (!c.driver.empty()) j["driver"] = c.driver;
  if (c.enabled) j["enabled"] = *c.enabled;
  if (!c.command.empty()) j["command"] = c.command;
  if (!c.model.empty()) j["model"] = c.model;
  if (!c.extraArgs.empty()) j["extraArgs"] = c.extraArgs;
  if (!c.workDir.empty()) j["workDir"] = c.workDir;
  if (c.timeoutSec != 0) j["timeoutSec"] = c.timeoutSec;
  if (c.custom) j["custom"] = true;
  return j;
}

base::Status Decode(const Json& obj, HarnessConfig& c) {
  if (obj.is_null()) return {};
  if (!obj.is_object()) return internal::NotAnObject(obj, "harnesses.Config");
  internal::Decoder d(obj, "Config");
  d.Str("id", c.id);
  d.Str("name", c.name);
  d.Str("driver", c.driver);
  d.OptBool("enabled", c.enabled);
  d.Str("command", c.command);
  d.Str("model", c.model);
  d.Strs("extraArgs", c.extraArgs);
  d.Str("workDir", c.workDir);
  d.Int("timeoutSec", c.timeoutSec);
  d.Bool("custom", c.custom);
  return d.Finish();
}

}  // namespace velmora::settings
