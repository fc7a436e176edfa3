// The user's settings for one harness are part of the settings record; the registry reads them
// under the name Config.
#pragma once

#include "settings/harness_config.h"

namespace velmora::harnesses {

using Config = settings::HarnessConfig;

}  // namespace velmora::harnesses
