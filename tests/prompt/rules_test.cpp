/*
 * Checks how prompt rules load from JSON, how negative clauses are cut from a style's traits, how
 * a style and a model's capability profile decide what goes into the prompt, and how theme colour
 * input is resolved. The loading tests compare against DefaultRules(), because a field that is
 * blank or missing must keep its default. The decision and colour tests build small packs in
 * memory and call reindex() once the pack is filled, before the first lookup.
 */
#include <gtest/gtest.h>

#include "prompt/rules.h"

namespace velmora::prompt {
namespace {

using resources::Pack;
using resources::Style;

// Compares field by field, so a field added to Rules must be added here too, or the fallback
// checks below will not notice when it differs.
bool sameRules(const Rules& a, const Rules& b) {
  return a.ReferenceIsolationZh == b.ReferenceIsolationZh && a.ReferenceIsolationEn == b.ReferenceIsolationEn &&
         a.GraphicTextSuffix == b.GraphicTextSuffix && a.LogoDesignInstruction == b.LogoDesignInstruction &&
         a.RedrawZh == b.RedrawZh && a.RedrawEn == b.RedrawEn && a.NegativeWords == b.NegativeWords &&
         a.NegativeRegex == b.NegativeRegex && a.KeepRawStyles == b.KeepRawStyles && a.PlaceholderZh == b.PlaceholderZh &&
         a.PlaceholderEn == b.PlaceholderEn;
}

TEST(PromptRules, DefaultsTexts) {
  const Rules& d = DefaultRules();
  // The blanks inside the suffix belong to the text.
  EXPECT_NE(d.GraphicTextSuffix.find("文字。 如果"), std::string::npos);
  EXPECT_NE(d.GraphicTextSuffix.find("描述画面。 如果"), std::string::npos);
  EXPECT_NE(d.GraphicTextSuffix.find("再出图   。    文字参与构图"), std::string::npos);
  EXPECT_NE(d.RedrawZh.find("严格按 选择"), std::string::npos);
  EXPECT_EQ(d.KeepRawStyles.size(), 10u);
  EXPECT_EQ(d.NegativeWords, (std::vector<std::string>{"避免", "不要", "不准", "禁止"}));
}

TEST(PromptRules, RulesFromForms) {
  // None of these inputs may change anything: unparsable text, blank or empty values, an array at
  // the top level and a number where text belongs all give the complete default set.
  for (const char* in : {"", "{not json", R"({"graphic_text_suffix": ""})", R"({"negative_trait_words": []})", "[1,2]",
                         R"({"graphic_text_suffix": 5})"}) {
    EXPECT_TRUE(sameRules(RulesFrom(in), DefaultRules())) << in;
  }
  // The flat form has its keys at the top level. Keys that are absent, such as the Chinese
  // placeholder, keep their defaults.
  Rules flat = RulesFrom(R"({"graphic_text_suffix": "S", "keep_raw_styles": ["FA-001"], "theme_placeholder_en": "P"})");
  EXPECT_EQ(flat.GraphicTextSuffix, "S");
  EXPECT_EQ(flat.KeepRawStyles, std::vector<std::string>{"FA-001"});
  EXPECT_EQ(flat.PlaceholderEn, "P");
  EXPECT_EQ(flat.PlaceholderZh, DefaultRules().PlaceholderZh);

  // The nested form groups its keys. The blank "en" counts as not given, and the legacy list is
  // appended to the style list, giving FA-001 and then 007.
  Rules nested = RulesFrom(R"({
    "reference_isolation": {"zh": "隔离", "en": ""},
    "redraw_instruction": {"en": "R"},
    "traits_filter": {"negative_words": ["别"], "keep_raw_styles": ["FA-001"], "keep_raw_legacy": ["007"]},
    "logo_design_instruction": "ignored in this form"
  })");
  EXPECT_EQ(nested.ReferenceIsolationZh, "隔离");
  EXPECT_EQ(nested.ReferenceIsolationEn, DefaultRules().ReferenceIsolationEn);
  EXPECT_EQ(nested.RedrawEn, "R");
  EXPECT_EQ(nested.NegativeWords, std::vector<std::string>{"别"});
  EXPECT_EQ(nested.KeepRawStyles, (std::vector<std::string>{"FA-001", "007"}));
  EXPECT_EQ(nested.LogoDesignInstruction, DefaultRules().LogoDesignInstruction);

  // A wrong type in the nested form sends the bytes to the flat form.
  Rules fallback = RulesFrom(R"({"reference_isolation": {"zh": 1}, "redraw_instruction_zh": "flat"})");
  EXPECT_EQ(fallback.RedrawZh, "flat");
  EXPECT_EQ(fallback.ReferenceIsolationZh, DefaultRules().ReferenceIsolationZh);
}

TEST(PromptRules, PositiveTraits) {
  const Rules& r = DefaultRules();
  // The text is split into clauses at punctuation and line breaks, clauses with a negative word
  // are dropped, and the rest are joined again with "；". Here 避免阴影 goes and the final "。" goes
  // with it.
  EXPECT_EQ(r.PositiveTraits("粗线条；平涂色块。\n避免阴影"), "粗线条；平涂色块");
  // The dropped clause holds none of the four default negative words, so it is the regular
  // expression that removes it.
  EXPECT_EQ(r.PositiveTraits("粗线条；平涂色块。无精细材质"), "粗线条；平涂色块");
  // Separators with nothing between them leave no empty clauses behind.
  EXPECT_EQ(r.PositiveTraits(" ，粗线条：；；\t"), "粗线条");
  EXPECT_EQ(r.PositiveTraits(""), "");
  // A pattern from a pack that does not compile filters nothing and never throws.
  Rules bad = r;
  // The group is never closed. The input below has no negative word either, so both clauses stay.
  bad.NegativeRegex = "无(?:写实";
  EXPECT_EQ(bad.PositiveTraits("无写实纹理；线条"), "无写实纹理；线条");
}

TEST(PromptRules, DetectLanguageAndLogo) {
  // Chinese characters decide the result even when Latin text comes first; blank text counts as
  // English.
  EXPECT_EQ(DetectLanguage("hello 世界"), "zh");
  EXPECT_EQ(DetectLanguage("hello"), "en");
  EXPECT_EQ(DetectLanguage(""), "en");
  EXPECT_TRUE(IsLogoLayoutID(" lg-001"));
  EXPECT_FALSE(IsLogoLayoutID("LG"));
  EXPECT_FALSE(IsLogoLayoutID("SB-001"));
  resources::Layout l;
  l.ID = "SB-001";
  // The category alone is enough, whatever the ID, and is compared without regard to case or outer
  // blanks.
  l.Category = " LoGo ";
  EXPECT_TRUE(IsLogoLayout(l));
  l.Category = "ecommerce";
  EXPECT_FALSE(IsLogoLayout(l));
}

// One model profile sits over an all-unknown default. Its override for "005" is keyed by the old
// number on purpose, so that it can be reached only through the alias to FB-005.
std::shared_ptr<Pack> capPack() {
  auto p = std::make_shared<Pack>();
  p->Capabilities.Default = base::Json::parse(R"({"name_activation": "unknown", "traits_activation": "unknown", "note": "默认", "use_reference_image": true})");
  resources::CapabilityProfile g;
  g.TraitsActivation = "strong";
  g.Note = "gpt";
  g.Styles["FA-001"] = {{"name_activation", "strong"}};
  g.Styles["005"] = {{"traits_activation", "none"}};
  p->Capabilities.Models["gpt-image-2"] = g;
  p->Aliases = {{"005", "FB-005"}, {"240", "FC-240"}};
  p->reindex();
  return p;
}

// The image path is filled by default and the grid is blank, so a test that needs the grid has to
// pass one.
Style st(std::string number, std::string traits, std::string grid = "", std::string image = "images/i.webp") {
  Style s;
  s.Number = std::move(number);
  s.Traits = std::move(traits);
  s.Grid = std::move(grid);
  s.Image = std::move(image);
  return s;
}

TEST(PromptDecision, Resolve) {
  auto p = capPack();
  const Rules& r = DefaultRules();
  // A blank model name uses the gpt-image-2 profile, as the note shows. A strong name activation
  // is enough by itself, so the traits are left out even though they are strong too.
  auto byName = Resolve(*p, "", r, st("FA-001", "线条"));
  EXPECT_EQ(byName.Activation, "name+style");
  EXPECT_FALSE(byName.UseReference);
  EXPECT_EQ(byName.Traits, "");
  EXPECT_EQ(byName.Note, "gpt");

  // FA-002 has no override, so the model's strong traits apply and the negative clause is filtered
  // out.
  auto byTraits = Resolve(*p, "gpt-image-2", r, st("FA-002", "线条；避免阴影"));
  EXPECT_EQ(byTraits.Activation, "name+style+traits");
  EXPECT_EQ(byTraits.Traits, "线条");

  // Strong traits activation is no help when the traits text is blank, so the reference image
  // steps in, and the grid is preferred to the single image.
  auto emptyTraits = Resolve(*p, "gpt-image-2", r, st("FA-003", "", "images/g.webp"));
  EXPECT_EQ(emptyTraits.Activation, "name+style+reference-image");
  EXPECT_TRUE(emptyTraits.UseReference);
  EXPECT_EQ(emptyTraits.ReferencePath, "images/g.webp");

  // The legacy number's override applies when the style has none of its own.
  auto legacy = Resolve(*p, "gpt-image-2", r, st("FB-005", "线条"));
  EXPECT_EQ(legacy.TraitsActivation, "none");
  EXPECT_EQ(legacy.Activation, "name+style+traits+reference-image");
  EXPECT_EQ(legacy.ReferencePath, "images/i.webp");

  // FA-001's strong name belongs to gpt-image-2 only; another model gets the default profile,
  // which asks for the reference image.
  auto unknownModel = Resolve(*p, "other-model", r, st("FA-001", "线条"));
  EXPECT_EQ(unknownModel.NameActivation, "unknown");
  EXPECT_EQ(unknownModel.TraitsActivation, "unknown");
  EXPECT_EQ(unknownModel.Note, "默认");
  EXPECT_TRUE(unknownModel.UseReference);

  // Keep-raw through a legacy number keeps negative clauses.
  auto raw = Resolve(*p, "gpt-image-2", r, st("FC-240", "线条；避免阴影"));
  EXPECT_EQ(raw.Traits, "线条；避免阴影");
  EXPECT_EQ(base::Marshal(byName.ToJson()),
            R"({"nameActivation":"strong","traitsActivation":"strong","activation":"name+style","useReference":false,"traits":"","referencePath":"","note":"gpt"})");
}

std::shared_ptr<Pack> colorPack() {
  auto p = std::make_shared<Pack>();
  // The prompts read the names back from x, because zh and en have already been moved from.
  auto c = [](std::string id, std::string zh, std::string en) {
    resources::Color x;
    x.ID = std::move(id);
    x.NameZh = std::move(zh);
    x.NameEn = std::move(en);
    x.PromptZh = "主题色：" + x.NameZh + "。";
    x.PromptEn = "Theme color: " + x.NameEn + ".";
    return x;
  };
  p->Colors = {c("C-01", "雾蓝", "Mist Blue"), c("C-07", "赭石", "Ochre"), c("C-12", "墨绿", "")};
  p->reindex();
  return p;
}

TEST(PromptColor, Resolution) {
  auto p = colorPack();
  EXPECT_EQ(resolveColor(*p, "C-7")->ID, "C-07");
  EXPECT_EQ(resolveColor(*p, "ochre")->ID, "C-07");
  // Text shaped like a colour number must exist in the pack; other unknown text becomes a free
  // colour with a blank ID.
  auto bad = resolveColor(*p, "c-99");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "未知主题色编号：c-99");
  auto free = resolveColor(*p, " Coral ");
  ASSERT_TRUE(free);
  EXPECT_EQ(free->ID, "");
  EXPECT_EQ(free->NameZh, "Coral");
  EXPECT_EQ(free->PromptZh, "主题色：Coral。");
  EXPECT_EQ(free->PromptEn, "Theme color: Coral.");

  // Exactly two colours take the roles of primary and accent.
  auto two = resolveColor(*p, "C-01、C-07");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->ID, "C-01 + C-07");
  EXPECT_EQ(two->NameZh, "雾蓝 搭配 赭石");
  EXPECT_EQ(two->PromptZh, "主题色：主色为雾蓝（Mist Blue），点缀色为赭石（Ochre）。");
  EXPECT_EQ(two->PromptEn, "Theme color: Mist Blue as primary tone, accented with Ochre.");

  // Three colours are simply listed. The ID names pack colours only, so coral is missing from it,
  // and 墨绿 gets no brackets because its English name is blank.
  auto three = resolveColor(*p, "C-01 + coral / C-12");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->ID, "C-01 + C-12");
  EXPECT_EQ(three->PromptZh, "主题色：雾蓝（Mist Blue） 搭配 coral（coral） 搭配 墨绿。");
  EXPECT_EQ(three->PromptEn, "Theme color: Mist Blue paired with coral paired with .");

  EXPECT_FALSE(resolveColor(*p, "C-01,c-77"));  // the first error is returned
  EXPECT_FALSE(resolveColor(*p, "C-01,"));      // one part: resolved as a whole text
  EXPECT_EQ(resolveColor(*p, "   ")->ID, "C-01");
}

}  // namespace
}  // namespace velmora::prompt
