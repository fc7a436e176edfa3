// Version order of the workbench's own releases (semantic versions, a leading "v" allowed,
// build metadata ignored, prerelease identifiers ranked as semver ranks them).
#pragma once

#include <string>
#include <string_view>

namespace velmora::updater {

// Whether candidate is newer than current. An empty candidate never is; anything but "dev" is
// newer than "dev" or an empty current version.
bool Newer(std::string_view candidate, std::string_view current);
// Ranks two prerelease texts: negative when a ranks below b, 0 when equal, positive above.
int comparePrerelease(std::string_view a, std::string_view b);
// The text without one leading "v".
std::string TrimV(std::string_view v);

}  // namespace velmora::updater
