// Which skills one AI request gets, and the slash form of the user's text.
#include <gtest/gtest.h>

#include "skills/active.h"

namespace velmora::skills {
namespace {

std::vector<Skill> skillsOf(std::initializer_list<std::pair<const char*, bool>> l) {
  std::vector<Skill> out;
  for (auto [id, on] : l) {
    Skill s;
    s.id = id;
    s.name = std::string("N-") + id;
    s.enabled = on;
    out.push_back(s);
  }
  return out;
}
std::vector<std::string> ids(const ActiveSkills& a) {
  std::vector<std::string> out;
  for (auto& s : a.skills) out.push_back(s.id);
  return out;
}

TEST(ActiveSkills, SlashFormAndEnabledSkills) {
  auto all = skillsOf({{"velmora-skill", true}, {"a", true}, {"b", false}, {"c", true}, {"d", true},
                       {"e", true}, {"f", true}, {"g", true}, {"Odd Name", true}});
  // The id after the slash matches in any letter case, and naming a skill works even when it is
  // disabled, as b is. The rest of the text keeps its tab.
  auto r = resolveActiveSkills(all, std::nullopt, "/B draw\ta cat");
  EXPECT_EQ(r.invokedID, "b");
  EXPECT_EQ(r.text, "draw\ta cat");
  // The named skill comes first, then enabled ones in list order. The result stops at six entries,
  // so f and g drop out.
  EXPECT_EQ(ids(r), (std::vector<std::string>{"b", "velmora-skill", "a", "c", "d", "e"}));

  // With nothing after the id, a standard request naming the skill replaces the empty text.
  r = resolveActiveSkills(all, std::nullopt, "/c");
  EXPECT_EQ(r.text, "请按技能「N-c」的规范开始协助我。");

  r = resolveActiveSkills(all, std::nullopt, "/nothing here");
  EXPECT_EQ(r.invokedID, "");
  EXPECT_EQ(r.text, "/nothing here");
  // A folder name that is not in sanitized form is never picked automatically.
  for (auto& id : ids(resolveActiveSkills(skillsOf({{"Odd Name", true}}), std::nullopt, "x"))) EXPECT_NE(id, "Odd Name");
}

TEST(ActiveSkills, RequestedList) {
  auto all = skillsOf({{"a", true}, {"b", false}});
  // An empty list means no skills, unlike nullopt, which picks automatically.
  EXPECT_TRUE(resolveActiveSkills(all, std::vector<std::string>{}, "x").skills.empty());
  // B and b collapse into one, the unknown zz is dropped, and request order is kept.
  auto r = resolveActiveSkills(all, std::vector<std::string>{"B", "b", "zz", "a"}, "x");
  EXPECT_EQ(ids(r), (std::vector<std::string>{"b", "a"}));
}

}  // namespace
}  // namespace velmora::skills
