// The fake provider as the workbench sees it: an enabled OpenAI-style provider in the settings.
// Header-only, for the tests that link the settings.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "settings/settings.h"

namespace velmora::testing {

// Provider "fakep" at baseURL with the given models (id and kind each), enabled.
inline settings::Provider FakeProviderSetting(const std::string& baseURL, const std::string& purpose,
                                              const std::vector<std::pair<std::string, std::string>>& models) {
  settings::Provider p;
  p.id = "fakep";
  p.name = "测试接口";
  p.kind = "openai";
  p.purpose = purpose;
  p.baseUrl = baseURL;
  p.enabled = true;
  for (const auto& [id, kind] : models) {
    settings::Model m;
    m.id = id;
    m.kind = kind;
    p.models.push_back(m);
  }
  return p;
}

// Makes p the only provider; the saved settings, or why they were not saved.
inline base::Result<settings::Settings> UseOnlyProvider(const settings::Provider& p) {
  return settings::Update([&](settings::Settings& s) {
    s.providers = std::vector<settings::Provider>{p};
    return base::Status{};
  });
}

}  // namespace velmora::testing
