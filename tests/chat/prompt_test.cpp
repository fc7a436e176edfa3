// The system prompt and its catalogue: what is listed, in which order, with which marks and
// cuts, and the skill section.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "chat/prompt.h"
#include "support/catalog_fixture.h"

namespace velmora::chat {
namespace {

using testing::PackLayout;
using testing::PackStyle;

// Checks the system prompt by searching for exact pieces of text and comparing their positions.
// One part is the catalogue, built from a pack merged with a community snapshot; the other is the
// section for active skills. This helper makes those skills with a name that differs from the id,
// so a heading that swapped the two would not match.
skills::Skill skill(std::string id, std::string body, std::string description = {}, bool builtin = false) {
  skills::Skill s;
  s.id = id;
  s.name = "名" + id;
  s.body = std::move(body);
  s.description = std::move(description);
  s.builtin = builtin;
  return s;
}

TEST(ChatPrompt, NoCatalogueWithoutPackOrSnapshot) {
  catalog::CommunitySnapshot empty;
  std::string p = buildChatSystemPrompt(nullptr, {}, "", false, empty);
  EXPECT_EQ(buildCompactCatalogBlock(nullptr, empty), "");
  EXPECT_EQ(p.find("## Velmora 本地视觉资源目录"), std::string::npos);
  EXPECT_NE(p.find("generate_images"), std::string::npos);
  EXPECT_NE(p.find("重要约定："), std::string::npos);

  // Pass-through mode: its own role text, never the catalogue, even with a pack.
  auto pack = testing::SmallPack();
  // The pack is filled, so a missing catalogue can only come from the mode.
  std::string d = buildChatSystemPrompt(pack.get(), {}, "", true, empty);
  EXPECT_NE(d.find("⚡ 提示词直出模式（未调用Velmora Skill）"), std::string::npos);
  EXPECT_NE(d.find("重要约定（提示词直出模式）："), std::string::npos);
  EXPECT_NE(d.find("items[].prompt"), std::string::npos);
  EXPECT_EQ(d.find("可选画风编号"), std::string::npos);
}

TEST(ChatPrompt, CatalogueMergesSortsMarksAndCuts) {
  resources::Pack pack;
  // FA-001 is dropped in favour of the snapshot's "fa-001 ", so ids match regardless of case and
  // outer blanks. The bar in the second name becomes a space because bars separate the entries.
  pack.Styles = {PackStyle("FA-001", "FA", "包里的同号画风"), PackStyle("AA-009", "AA", "包|画风")};
  pack.Layouts = {PackLayout("SC-002", "scene")};
  resources::Color c;
  c.ID = "C-02";
  // Fourteen characters, of which the first twelve are kept; the cut counts characters, not bytes.
  c.NameZh = "一二三四五六七八九十一二三四";
  resources::Color c1 = c;
  c1.ID = "C-01";
  c1.NameZh = "红";
  // Given in reverse, so the expected C-01 before C-02 proves the sorting.
  pack.Colors = {c, c1};
  resources::Tone t;
  t.ID = "T-01";
  t.NameZh = "柔";
  pack.Tones = {t};

  catalog::CommunitySnapshot snap;
  // The winning entry is listed under its id as written, trailing blank included.
  auto community = PackStyle("fa-001 ", "FA", "社区画风");
  community.Source = "community";
  auto unlocked = PackStyle("CS-002", "CS", "已解锁");
  unlocked.Source = "exclusive";
  // Being unlocked keeps the mark off this one, while the two community styles carry it.
  unlocked.Unlocked = true;
  // Thirty letters are cut to 24, and the mark is added after the cut.
  auto longName = PackStyle("CS-003", "CS", std::string(30, 'x'));
  longName.Source = "community";
  auto blank = PackStyle("CS-004", "CS", "");
  // With both names blank the entry stays, with nothing after its colon.
  blank.NameZh = "";
  blank.GenerationName = "";
  snap.Styles = {community, unlocked, longName, blank};
  snap.Layouts = {PackLayout("SC-001", "scene")};

  std::string block = buildCompactCatalogBlock(&pack, snap);
  auto sections = base::Split(block, "\n\n");
  ASSERT_EQ(sections.size(), 4u) << block;
  EXPECT_EQ(sections[0],
            "可选画风编号（generate_images 的 style 必须从此目录挑选；未指定时优先选免费画风，不要默认挑标有「需解锁」的画风）：\n"
            "AA-009:包 画风|CS-002:已解锁|CS-003:" + std::string(24, 'x') + "(需解锁)|CS-004:|fa-001 :社区画风(需解锁)");
  EXPECT_EQ(sections[1], "可选图型编号（layout，纯意境自由构图或纯图模式可留空）：\nSC-001:版式 SC-001|SC-002:版式 SC-002");
  EXPECT_EQ(sections[2], "可选主题色编号（color，可选）：\nC-01:红|C-02:一二三四五六七八九十一二");
  EXPECT_EQ(sections[3], "可选影调编号：\nT-01:柔");

  std::string p = buildChatSystemPrompt(&pack, {}, "", false, snap);
  EXPECT_NE(p.find("\n\n## Velmora 本地视觉资源目录（直接选编号即可）\n\n" + block), std::string::npos);
}

TEST(ChatPrompt, SkillSectionSortedWithCutsAndInvocation) {
  // The order given is b, a, velmora. The plain body of 3000 is cut to 2600 and the built-in one
  // of 7000 to 6000, while the short body only loses its outer blanks.
  std::vector<skills::Skill> active = {skill("b-skill", std::string(3000, 'b'), "乙"), skill("a-skill", "  正文 A  "),
                                       skill("velmora-skill", std::string(7000, 'v'), "", true)};
  // Pass-through mode is on and there is no pack, yet the skill section is still written.
  std::string p = buildChatSystemPrompt(nullptr, active, "b-skill", true, {});
  size_t head = p.find("\n\n## 当前会话已启用的 Skills\n注意：用户本次消息通过 `/b-skill` 显式调用了该 Skill，请优先严格遵循其指令。\n");
  ASSERT_NE(head, std::string::npos) << p;
  size_t a = p.find("\n### Skill: 名a-skill (id: a-skill)\n正文 A\n");
  size_t b = p.find("\n### Skill: 名b-skill (id: b-skill)\n简介：乙\n" + std::string(2600, 'b') + "\n...(已截断)\n");
  size_t v = p.find("\n### Skill: 名velmora-skill (id: velmora-skill)\n" + std::string(6000, 'v') + "\n...(已截断)\n");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(v, std::string::npos);
  // b-skill was invoked by the user but still follows a-skill: the call adds a note and does not
  // change the order.
  EXPECT_LT(a, b);
  EXPECT_LT(b, v);
  EXPECT_EQ(p.find("简介：\n"), std::string::npos);  // an empty description has no line
}

}  // namespace
}  // namespace velmora::chat
