/*
 * Describes the harness record once, as a table of keys and fields that both the encoder and the
 * decoder follow.
 */
#include "settings/harness_config.h"

namespace velmora::settings {

using base::Json;

// The pointer argument is unused; its type alone selects the overload.
const base::FieldTable<HarnessConfig>& JsonTable(const HarnessConfig*) {
  using base::Field;
  using C = HarnessConfig;
  // Built on the first call and shared afterwards. id has no OmitEmpty, so it is written even when
  // empty.
  static const base::FieldTable<C> t("harnesses.Config", {
      Field("id", &C::id),
      Field("name", &C::name).OmitEmpty(),
      Field("driver", &C::driver).OmitEmpty(),
      Field("enabled", &C::enabled).OmitEmpty(),
      Field("command", &C::command).OmitEmpty().PathText(),
      Field("model", &C::model).OmitEmpty(),
      Field("extraArgs", &C::extraArgs).OmitEmpty(),
      Field("workDir", &C::workDir).OmitEmpty().PathText(),
      Field("timeoutSec", &C::timeoutSec).OmitEmpty(),
      Field("custom", &C::custom).OmitEmpty(),
  });
  return t;
}

Json ToJson(const HarnessConfig& c) { return base::EncodeJSON(c); }

base::Status Decode(const Json& obj, HarnessConfig& c) { return base::DecodeJSON(obj, c); }

}  // namespace velmora::settings
