// The chat agent's system prompt: who the model is, what its tools do and which rules bind it;
// in the normal mode a compact catalogue of the codes generate_images accepts, and in every mode
// the instructions of the active skills. Lists are sorted, so the same inputs give the same text
// and a provider's prompt cache can reuse it from turn to turn.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "catalog/community.h"
#include "resources/resources.h"
#include "skills/format.h"

namespace velmora::chat {

std::string buildChatSystemPrompt(const resources::Pack* pack, const std::vector<skills::Skill>& active,
                                  std::string_view invokedID, bool direct, const catalog::CommunitySnapshot& snap);

// Styles, layouts, colours and tones as "code:label" entries joined by "|", one section per kind;
// empty when there is no pack and the snapshot lists nothing.
std::string buildCompactCatalogBlock(const resources::Pack* pack, const catalog::CommunitySnapshot& snap);

}  // namespace velmora::chat
