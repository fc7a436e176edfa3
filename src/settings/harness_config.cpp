#include "settings/harness_config.h"

#include "base/json_fields.h"
#include "settings/decode.h"

namespace velmora::settings {

using base::Json;

Json ToJson(const HarnessConfig& c) {
  Json j = Json::object();
  j["id"] = c.id;
  base::PutStr(j, "name", c.name);
  base::PutStr(j, "driver", c.driver);
  if (c.enabled) j["enabled"] = *c.enabled;
  base::PutStr(j, "command", c.command);
  base::PutStr(j, "model", c.model);
  base::PutList(j, "extraArgs", c.extraArgs);
  base::PutStr(j, "workDir", c.workDir);
  base::PutInt(j, "timeoutSec", c.timeoutSec);
  base::PutFlag(j, "custom", c.custom);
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
