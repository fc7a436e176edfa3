/*
 * Checks how a selection of style, layout, colour and theme becomes prompt text in Chinese and
 * English. Build takes one path when a layout is chosen and a sentence path otherwise, and the
 * tests compare whole strings, so order and punctuation are pinned too. Most of them use the small
 * hand-made pack below; the last loads the shipped pack to check its capability decisions.
 * ForGeneration, the JSON forms and the trait word check are covered in between.
 */
#include <gtest/gtest.h>

#include "prompt/prompt.h"
#include "support/tempdir.h"

namespace velmora::prompt {
namespace {

using resources::Pack;

// A pack with one entry per behaviour: FA-002 has reference images and a negative clause in its
// traits, FB-001 has neither.
std::shared_ptr<Pack> pack() {
  auto p = std::make_shared<Pack>();
  resources::Style a;
  a.Number = "FA-002";
  a.GenerationName = "Soft Ink";
  a.Reference = "ink masters";
  a.Traits = "水墨晕染；避免阴影";
  a.Image = "images/individual/FA/FA-002.webp";
  a.Grid = "images/individual/FA/FA-002_grid.webp";
  resources::Style b;
  b.Number = "FB-001";
  b.GenerationName = "Bold Pop";
  b.Reference = "pop posters";
  b.Traits = "粗线条";
  p->Styles = {a, b};
  resources::CapabilityProfile g;
  // Under this model traits are strong for styles in general, while FB-001 is known by name.
  // FA-002 is therefore activated by name+style+traits, and FB-001 by name+style with its traits
  // left out of the text.
  g.TraitsActivation = "strong";
  g.Styles["FB-001"] = {{"name_activation", "strong"}};
  p->Capabilities.Models["gpt-image-2"] = g;
  // An empty profile activates nothing by text, so styles fall back to their reference image.
  p->Capabilities.Models["ref-only"] = {};
  auto layout = [](std::string id, std::string cat, std::string name, std::string en) {
    resources::Layout l;
    l.ID = std::move(id);
    l.Category = std::move(cat);
    l.Name = std::move(name);
    l.NameEn = std::move(en);
    l.PromptZh = "四格排列。";
    l.PromptEn = "Four panels.";
    return l;
  };
  // LG-001 has no English name, and XX-001 has a logo category without the LG prefix; both cases
  // are tested below.
  p->Layouts = {layout("SB-001", "comic-storyboard", "四格漫画", "Four-panel comic"), layout("LG-001", "LOGO", "徽标", ""),
                layout("EC-001", "ecommerce", "商品主图", "Product hero"), layout("XX-001", "logo", "标志", "Mark")};
  resources::Color c;
  c.ID = "C-01";
  c.NameZh = "雾蓝";
  c.NameEn = "Mist Blue";
  c.PromptZh = "主题色：雾蓝。";
  c.PromptEn = "Theme color: mist blue.";
  p->Colors = {c};
  resources::Tone t;
  t.ID = "T-01";
  t.NameZh = "高调";
  t.NameEn = "High Key";
  t.DescZh = "明亮";
  t.DescEn = "Bright And Airy";
  p->Tones = {t};
  // The lists were filled by hand, so the index is rebuilt once they are complete.
  p->reindex();
  return p;
}

// Expected texts are taken from the same rules that Build receives, so rewording a rule does not
// break the comparisons.
const Rules& R() { return DefaultRules(); }

TEST(PromptBuild, ColourOnlyChinese) {
  Input in;
  in.Color = "C-01";
  in.Theme = "海边的清晨";
  auto r = Build(*pack(), R(), in);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Zh, "主题色：雾蓝。主题：海边的清晨。");
  // The theme goes into the English text untranslated; its Chinese characters are also what make
  // zh the language.
  EXPECT_EQ(r->En, "Theme color: mist blue. Theme: 海边的清晨.");
  EXPECT_EQ(r->Language, "zh");
  EXPECT_EQ(r->Primary, r->Zh);
  EXPECT_EQ(r->Labels, std::vector<std::string>{"主题色 C-01 雾蓝"});
  auto j = r->ToJson();
  EXPECT_FALSE(j.contains("styleId"));
  EXPECT_FALSE(j.contains("layoutId"));
  EXPECT_EQ(j["colorId"], "C-01");
  EXPECT_EQ(r->Tags, "");
}

TEST(PromptBuild, Requirements) {
  auto p = pack();
  // A tone and a second style only modify a prompt, so together they are still not enough to build
  // one.
  Input none;
  none.Tone = "T-01";
  none.Style2 = "FA-002";
  EXPECT_EQ(Build(*p, R(), none).error().message(), "请至少选择画风、图型或主题色之一");
  Input st;
  st.Style = " ZZ-9 ";
  // The message quotes the id as typed, blanks included.
  EXPECT_EQ(Build(*p, R(), st).error().message(), "找不到画风  ZZ-9 ");
  Input lay;
  lay.Layout = "SB-404";
  EXPECT_EQ(Build(*p, R(), lay).error().message(), "找不到图型 SB-404");
  Input col;
  col.Color = "c-99";
  col.Style = "ZZ-9";  // the colour is checked first
  EXPECT_EQ(Build(*p, R(), col).error().message(), "未知主题色编号：c-99");
}

TEST(PromptBuild, LayoutPathEnglishAuto) {
  Input in;
  in.Style = "FA-002";
  // Ids match in any case, and the tags and labels show the pack's spelling, SB-001.
  in.Layout = "sb-001";
  in.Theme = "a quiet harbour";
  in.Ratio = "3:4";
  auto r = Build(*pack(), R(), in);
  ASSERT_TRUE(r);
  // For an English theme the layout path leaves the Chinese text empty, whereas the sentence path
  // fills both languages.
  EXPECT_EQ(r->Zh, "");
  EXPECT_EQ(r->Language, "en");
  EXPECT_EQ(r->Primary, r->En);
  // The traits "水墨晕染；避免阴影" lose their second clause, the one that says what to avoid.
  EXPECT_EQ(r->En,
            "Layout: Four-panel comic. Theme: a quiet harbour. Layout instructions: Four panels. Style name: Soft Ink. "
            "Reference author/style name: ink masters. Core style traits: 水墨晕染. aspect ratio: 3:4. " +
                R().GraphicTextSuffix);
  EXPECT_TRUE(r->GraphicText);
  EXPECT_EQ(r->Activation, "name+style+traits");
  EXPECT_EQ(r->Tags, "【画风：FA-002 】【图型：SB-001 】");
  EXPECT_EQ(r->Labels, (std::vector<std::string>{"画风 FA-002 Soft Ink", "图型 SB-001 四格漫画"}));
}

TEST(PromptBuild, LayoutKindsEndings) {
  auto p = pack();
  struct Case {
    const char* layout;
    bool graphicText;
    std::string ending;
  } cases[] = {
      {"LG-001", false, R().LogoDesignInstruction},
      {"XX-001", false, R().LogoDesignInstruction},  // category decides too
      {"EC-001", false, "排版要求：四格排列。"},
      {"SB-001", true, R().GraphicTextSuffix},
  };
  for (const auto& c : cases) {
    Input in;
    in.Layout = c.layout;
    in.Theme = "猫";
    in.Mode = "pure-image";  // the mode plays no part in the layout path
    auto r = Build(*p, R(), in);
    ASSERT_TRUE(r) << c.layout;
    EXPECT_EQ(r->GraphicText, c.graphicText) << c.layout;
    // An ends-with test. The size check must come first, since the unsigned subtraction would wrap
    // for a shorter text and compare would throw.
    EXPECT_TRUE(r->Zh.size() >= c.ending.size() && r->Zh.compare(r->Zh.size() - c.ending.size(), c.ending.size(), c.ending) == 0)
        << c.layout << ": " << r->Zh;
    EXPECT_EQ(r->Primary, r->Zh);
  }
  Input chinese;
  chinese.Layout = "LG-001";
  chinese.Language = "en";
  chinese.Theme = "  ";
  auto r = Build(*p, R(), chinese);
  ASSERT_TRUE(r);
  // With no English name the layout's Chinese one is used, and a blank theme becomes the
  // placeholder. Searching backwards from position 0 makes this a starts-with test.
  EXPECT_EQ(r->En.rfind("Layout: 徽标. Theme: " + R().PlaceholderEn + ".", 0), 0u) << r->En;
}

TEST(PromptBuild, SentencePathReferenceAndForGeneration) {
  auto p = pack();
  Input in;
  in.Style = "FA-002";
  in.Model = "ref-only";
  in.Theme = "雨夜";
  auto r = Build(*p, R(), in);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->UseReference);
  // The grid is preferred to the single image when a style has both.
  EXPECT_EQ(r->ReferenceImage, "images/individual/FA/FA-002_grid.webp");
  const std::string local = "参考图：请上传本地参考图 images/individual/FA/FA-002_grid.webp。" + R().ReferenceIsolationZh;
  EXPECT_EQ(r->Zh, "风格名称：Soft Ink。主题：雨夜。参考作者/风格名称：ink masters。核心风格特征：水墨晕染。" + local);
  EXPECT_EQ(r->En, "Style name: Soft Ink. Theme: 雨夜. Reference author/style name: ink masters. Core style traits: 水墨晕染."
                   " Reference image: upload local reference image images/individual/FA/FA-002_grid.webp. " +
                       R().ReferenceIsolationEn);
  EXPECT_FALSE(r->GraphicText);
  std::string gen = ForGeneration(*r);
  // The order to upload a local file, with its path, is cut out, since it means nothing to the
  // model. The label and the isolation rule stay.
  EXPECT_EQ(gen, "风格名称：Soft Ink。主题：雨夜。参考作者/风格名称：ink masters。核心风格特征：水墨晕染。参考图：" + R().ReferenceIsolationZh);
  Result en = *r;
  // ForGeneration works on Primary, so switching it to the English text exercises the English
  // wording.
  en.Primary = r->En;
  EXPECT_NE(ForGeneration(en).find("ink masters. Core style traits: 水墨晕染. Reference image: Use the attached"), std::string::npos);

  in.Mode = "graphic-text";
  auto g = Build(*p, R(), in);
  ASSERT_TRUE(g);
  // Graphic-text mode drops the reference sentence from the prompt, yet UseReference and the image
  // path stay set, so a caller must read those fields rather than the text.
  EXPECT_EQ(g->Zh.find("参考图"), std::string::npos);
  EXPECT_TRUE(g->UseReference);
  EXPECT_EQ(g->ReferenceImage, "images/individual/FA/FA-002_grid.webp");
  EXPECT_TRUE(g->GraphicText);

  // A mode that is neither of the other two gives the same result as graphic-text.
  in.Mode = "poster";
  auto poster = Build(*p, R(), in);
  ASSERT_TRUE(poster);
  EXPECT_EQ(poster->Zh, g->Zh);
  EXPECT_TRUE(poster->GraphicText);
}

TEST(PromptBuild, SentencePathLanguageConstraintsAndTail) {
  auto p = pack();
  Input in;
  in.Style = "FB-001";
  in.Language = "zh";
  in.Theme = "city lights";
  in.Ratio = "3:4";
  in.Style2 = "FA-002";
  in.Tone = "t-01";
  in.Mood = "  ";
  in.Extra = "   ";
  in.Redraw = true;
  auto r = Build(*p, R(), in);
  ASSERT_TRUE(r);
  // The theme outweighs the requested language: zh was asked for, but "city lights" makes it
  // English.
  EXPECT_EQ(r->Language, "en");
  EXPECT_EQ(r->Primary, r->En);
  EXPECT_EQ(r->Activation, "name+style");
  // A mood of two blanks is kept as it is, while the blank extra adds nothing. The English tail
  // lowercases the tone's name and description.
  const std::string zhTail = "融合第二画风：Soft Ink（ink masters），两种画风的笔触与材质有机融合，不要拼贴。影调：高调，明亮。情绪：  。";
  EXPECT_EQ(r->Zh, "风格名称：Bold Pop。主题：city lights。参考作者/风格名称：pop posters。；画幅：3:4" + R().RedrawZh + zhTail);
  EXPECT_EQ(r->En, "Style name: Bold Pop. Theme: city lights. Reference author/style name: pop posters. aspect ratio: 3:4. " +
                       R().RedrawEn +
                       " Fuse with a second style: Soft Ink (ink masters); blend linework and materials organically, no collage."
                       " Tone: high key, bright and airy. Mood:   .");
  // The second style appears in the text but not in the tags.
  EXPECT_EQ(r->Tags, "【画风：FB-001 】");

  // An unknown second style or tone is skipped silently, unlike an unknown style, layout or
  // colour, which fails the build.
  Input missing;
  missing.Color = "C-01";
  missing.Style2 = "ZZ-404";
  missing.Tone = "T-99";
  auto m = Build(*p, R(), missing);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Zh, "主题色：雾蓝。主题：" + R().PlaceholderZh + "。");
}

TEST(PromptJSON, InputAndResultKeys) {
  auto in = Input::FromJson(base::Json::parse(R"({"style": "FA-002", "redraw": true, "unknown": 1})"));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Style, "FA-002");
  EXPECT_TRUE(in->Redraw);
  // Unknown keys are ignored, but a known key of the wrong type fails the parse.
  EXPECT_FALSE(Input::FromJson(base::Json::parse(R"({"style": 5})")));
  auto j = Input{}.ToJson();
  // An empty style2 is omitted, while layout is written even when empty.
  EXPECT_FALSE(j.contains("style2"));
  EXPECT_TRUE(j.contains("layout"));
  Result r;
  EXPECT_TRUE(r.ToJson()["labels"].is_array());
}

TEST(TraitPurity, CheckTraitViolations) {
  // Hits follow the order of the word list, not of the text: 连衣裙 comes first in the sentence but
  // second in the result. English words match in any case.
  EXPECT_EQ(CheckTraitViolations("连衣裙的女孩，girl in a Dress"),
            (std::vector<std::string>{"女孩", "连衣裙", "girl", "dress"}));
  // English terms match whole words only, so girls does not count as girl. A hyphen ends a word,
  // which is why cat-like is caught below.
  EXPECT_TRUE(CheckTraitViolations("girls everywhere").empty());
  EXPECT_EQ(CheckTraitViolations("three women"), std::vector<std::string>{"women"});
  EXPECT_EQ(CheckTraitViolations("COFFEE CUP_x coffee cup"), std::vector<std::string>{"coffee cup"});
  EXPECT_TRUE(CheckTraitViolations("   ").empty());
  EXPECT_TRUE(CheckTraitViolations("粗线条，平涂").empty());
  EXPECT_EQ(CheckTraitViolations("a cat-like line"), std::vector<std::string>{"cat"});
}

}  // namespace
}  // namespace velmora::prompt

namespace velmora::prompt {
namespace {

// The shipped pack, which brings no rules file: the program's own rules and the decisions its
// capability table asks for.
TEST(PromptBuiltin, DecisionsOfTheShippedPack) {
  testing::TempDir d;
  ASSERT_TRUE(resources::EnsureBuiltin(d.path().string()));
  auto lp = resources::Load(d.path().string());
  ASSERT_TRUE(lp);
  const auto& p = **lp;
  // The pack's own rules are empty, so RulesFrom must yield the defaults.
  Rules rules = RulesFrom(p.Rules);
  EXPECT_TRUE(p.Rules.empty());
  EXPECT_EQ(rules.KeepRawStyles, DefaultRules().KeepRawStyles);
  EXPECT_EQ(rules.GraphicTextSuffix, DefaultRules().GraphicTextSuffix);
  EXPECT_EQ(Resolve(p, "gpt-image-2", rules, *p.Style("FA-002")).Activation, "name+style");
  EXPECT_EQ(Resolve(p, "gpt-image-2", rules, *p.Style("FA-004")).Traits, "彩色铅笔细密排线；叠色柔和过渡；轻微纸面颗粒");
  EXPECT_TRUE(Resolve(p, "gpt-image-2", rules, *p.Style("FB-003")).UseReference);  // via legacy number 010
  // These styles keep their negative clauses, unlike FA-002 in the hand-made pack, because here
  // the ban is part of the look.
  EXPECT_NE(Resolve(p, "gpt-image-2", rules, *p.Style("FC-004")).Traits.find("不要阴影"), std::string::npos);
  EXPECT_NE(Resolve(p, "gpt-image-2", rules, *p.Style("FE-049")).Traits.find("禁止任何彩色"), std::string::npos);
  EXPECT_NE(Resolve(p, "gpt-image-2", rules, *p.Style("FB-007")).Traits.find("不要勾线"), std::string::npos);  // via 242
  // The style that gpt-image-2 activates by name goes through its grid image for this other model.
  auto other = Resolve(p, "some-model", rules, *p.Style("FA-002"));
  EXPECT_TRUE(other.UseReference);
  EXPECT_EQ(other.ReferencePath, "images/individual/FA/FA-002_grid.webp");

  Input in;
  in.Style = "2";  // legacy number
  in.Layout = "IG-036";
  in.Color = "C-01、C-09";
  in.Theme = "城市里的早餐摊";
  auto r = Build(p, rules, in);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->StyleID, "FA-002");
  // The layout was asked for as IG-036 and resolves to its current id, IP-002. The two colours,
  // separated by 、, are joined with a plus sign.
  EXPECT_EQ(r->LayoutID, "IP-002");
  EXPECT_EQ(r->ColorID, "C-01 + C-09");
  EXPECT_EQ(r->Language, "zh");
}

}  // namespace
}  // namespace velmora::prompt
