// The skills one AI request works with, and the "/skill-id text" form of the user's message.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "skills/format.h"

namespace velmora::skills {

inline constexpr size_t kMaxActiveSkills = 6;

struct ActiveSkills {
  std::vector<Skill> skills;  // at most six; an invoked skill first
  std::string invokedID;      // the id after "/", when it names a skill
  std::string text;           // the user's text with the slash form applied
};

// all: every skill in listing order. requested: absent = the enabled skills; present (even empty)
// = exactly those ids (enabled or not).
ActiveSkills resolveActiveSkills(const std::vector<Skill>& all, const std::optional<std::vector<std::string>>& requested,
                                 const std::string& text);

}  // namespace velmora::skills
