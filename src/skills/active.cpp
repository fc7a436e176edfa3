/*
 * Chooses the skills for one request and strips a leading "/id" from the message. An invoked skill
 * is added first, then the requested or enabled ones; the taken set, shared by both steps, drops
 * duplicates.
 */
#include "skills/active.h"

#include <map>
#include <set>

#include "base/strings.h"

namespace velmora::skills {

ActiveSkills resolveActiveSkills(const std::vector<Skill>& all, const std::optional<std::vector<std::string>>& requested,
                                 const std::string& text) {
  std::map<std::string, const Skill*> index;
  for (const auto& s : all) index[s.id] = &s;
  ActiveSkills out;
  out.text = text;
  std::set<std::string> taken;
  if (!text.empty() && text.front() == '/') {
    std::string_view rest = std::string_view(text).substr(1);
    size_t sp = rest.find(' ');
    std::string_view token = sp == std::string_view::npos ? rest : rest.substr(0, sp);
    std::string_view remainder = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    std::string id = SanitizeID(token);
    if (auto it = index.find(id); !id.empty() && it != index.end()) {
      out.invokedID = id;
      auto r = base::TrimSpace(remainder);
      // "/draw a cat" with a known skill "draw" leaves "a cat"; "/draw" alone gets a default
      // sentence. An unknown id leaves the text untouched.
      out.text = !r.empty() ? std::string(r) : "请按技能「" + it->second->name + "」的规范开始协助我。";
      out.skills.push_back(*it->second);
      taken.insert(id);
    }
  }
  auto take = [&](const std::string& raw) {
    std::string id = SanitizeID(raw);
    if (id.empty() || taken.count(id)) return;
    auto it = index.find(id);
    if (it == index.end()) return;
    taken.insert(id);
    out.skills.push_back(*it->second);
  };
  if (requested) {
    for (const auto& id : *requested) take(id);
  } else {
    for (const auto& s : all)
      if (s.enabled) take(s.id);
  }
  // Cutting from the end, after everything is added, means the invoked skill survives the limit.
  if (out.skills.size() > kMaxActiveSkills) out.skills.resize(kMaxActiveSkills);
  return out;
}

}  // namespace velmora::skills
