/*
 * Turns a choice of style, layout and colour plus free text into an image prompt. Build fills in
 * defaults, looks the choices up in the pack, and prepares the constraint and tail clauses in
 * Chinese and English. With a layout it assembles labelled segments in one language and returns;
 * without one it writes a sentence form in both languages and picks one as Primary. ForGeneration
 * works on that Result afterwards and relies on the exact wording Build used for the reference
 * image.
 */
#include "prompt/prompt.h"

#include "base/json_codec.h"
#include "base/strings.h"

namespace velmora::prompt {

using base::Json;

namespace {

// The optional tail clauses: second style, tone, mood, extra text.
std::pair<std::string, std::string> extensions(const resources::Pack& pack, const Input& in) {
  // Both lists grow in step, one clause each per option, so testing one for emptiness covers both.
  // An unknown second style or tone is left out silently, whereas Build fails on an unknown main
  // style or layout.
  std::vector<std::string> zh, en;
  if (!in.Style2.empty()) {
    if (auto s2 = pack.Style(in.Style2)) {
      zh.push_back(fmt::format("融合第二画风：{}（{}），两种画风的笔触与材质有机融合，不要拼贴。", s2->GenerationName, s2->Reference));
      en.push_back(fmt::format("Fuse with a second style: {} ({}); blend linework and materials organically, no collage.",
                               s2->GenerationName, s2->Reference));
    }
  }
  if (!in.Tone.empty()) {
    if (auto t = pack.Tone(in.Tone)) {
      zh.push_back(fmt::format("影调：{}，{}。", t->NameZh, t->DescZh));
      en.push_back(fmt::format("Tone: {}, {}.", base::ToLower(t->NameEn), base::ToLower(t->DescEn)));
    }
  }
  if (!in.Mood.empty()) {
    zh.push_back("情绪：" + in.Mood + "。");
    en.push_back("Mood: " + in.Mood + ".");
  }
  // The caller's text goes last and enters both languages untranslated.
  std::string extra(base::TrimSpace(in.Extra));
  if (!extra.empty()) {
    zh.push_back(extra);
    en.push_back(extra);
  }
  // Without this return the English tail would be a lone space.
  if (zh.empty()) return {"", ""};
  // Build appends the tails directly to finished text, so the English one brings its own leading
  // space. The Chinese clauses need no separator.
  return {base::Join(zh, ""), " " + base::Join(en, " ")};
}

// Reads the ids from the result, so Build calls it only after both are set. Style "12" with layout
// "L3" gives "【画风：12 】【图型：L3 】"; the colour gets no tag.
std::string tags(const Result& r) {
  std::string t;
  if (!r.StyleID.empty()) t += "【画风：" + r.StyleID + " 】";
  if (!r.LayoutID.empty()) t += "【图型：" + r.LayoutID + " 】";
  return t;
}

void replaceFirst(std::string& s, const std::string& from, const std::string& to) {
  // An empty search text would match at position 0 and insert the replacement there.
  if (from.empty()) return;
  if (auto pos = s.find(from); pos != std::string::npos) s.replace(pos, from.size(), to);
}

}  // namespace

namespace {

// Only style2, tone, mood and extra are dropped when empty; the other keys are written even when
// blank.
const base::FieldTable<Input> kInput("prompt.Input", {
    base::Field("style", &Input::Style),
    base::Field("style2", &Input::Style2).OmitEmpty(),
    base::Field("layout", &Input::Layout),
    base::Field("color", &Input::Color),
    base::Field("tone", &Input::Tone).OmitEmpty(),
    base::Field("mood", &Input::Mood).OmitEmpty(),
    base::Field("theme", &Input::Theme),
    base::Field("ratio", &Input::Ratio),
    base::Field("subject", &Input::Subject),
    base::Field("text", &Input::Text),
    base::Field("model", &Input::Model),
    base::Field("mode", &Input::Mode),
    base::Field("redraw", &Input::Redraw),
    base::Field("language", &Input::Language),
    base::Field("extra", &Input::Extra).OmitEmpty(),
});

// Both language keys are written even though the layout form fills just one, so a reader must
// expect an empty string or use primary.
const base::FieldTable<Result> kResult("prompt.Result", {
    base::Field("zh", &Result::Zh),
    base::Field("en", &Result::En),
    base::Field("primary", &Result::Primary),
    base::Field("language", &Result::Language),
    base::Field("styleId", &Result::StyleID).OmitEmpty(),
    base::Field("layoutId", &Result::LayoutID).OmitEmpty(),
    base::Field("colorId", &Result::ColorID).OmitEmpty(),
    base::Field("referenceImage", &Result::ReferenceImage).OmitEmpty(),
    base::Field("useReference", &Result::UseReference),
    base::Field("activation", &Result::Activation).OmitEmpty(),
    base::Field("graphicText", &Result::GraphicText),
    base::Field("labels", &Result::Labels),
    base::Field("tags", &Result::Tags),
});

}  // namespace

Json Input::ToJson() const { return kInput.Encode(*this); }

base::Result<Input> Input::FromJson(const Json& j) { return kInput.Parse(j); }

Json Result::ToJson() const { return kResult.Encode(*this); }

base::Result<Result> Build(const resources::Pack& pack, const Rules& rules, Input in) {
  if (in.Mode.empty()) in.Mode = "pure-image";
  // Folding this alias in early lets the later tests compare against a single name.
  if (in.Mode == "poster") in.Mode = "graphic-text";
  if (in.Language.empty()) in.Language = "auto";
  if (in.Model.empty()) in.Model = "gpt-image-2";
  std::string theme = in.Theme;
  // A blank theme takes the placeholder, Chinese unless the language is exactly "en". A theme with
  // content is used as given, surrounding spaces included.
  if (base::TrimSpace(theme).empty()) theme = in.Language == "en" ? rules.PlaceholderEn : rules.PlaceholderZh;

  // The end of the sentence form depends on this check: with neither layout nor style, a colour
  // must be present, and it is dereferenced there without a test.
  if (in.Style.empty() && in.Layout.empty() && in.Color.empty()) {
    return base::Fail(base::InvalidArgument("请至少选择画风、图型或主题色之一"));
  }

  Result res;
  std::optional<colorInfo> color;
  if (!in.Color.empty()) {
    // Colour comes before style and layout, which also fixes the order of the labels. A failed
    // lookup ends the build.
    color = VTRY(resolveColor(pack, in.Color));
    res.ColorID = color->ID;
    res.Labels.push_back("主题色 " + std::string(base::TrimSpace(color->ID + " " + color->NameZh)));
  }
  std::optional<resources::Style> style;
  if (!in.Style.empty()) {
    style = pack.Style(in.Style);
    if (!style) return base::Fail(base::NotFound("找不到画风 " + in.Style));
    res.StyleID = style->Number;
    res.Labels.push_back("画风 " + style->Number + " " + style->GenerationName);
  }

  // Filled in pairs, so both languages carry the same constraints. Ratio "3:4" with text "A" gives
  // "画幅：3:4；文字要求：A" and "aspect ratio: 3:4; text requirement: A".
  std::vector<std::string> zhC, enC;
  if (!in.Ratio.empty()) {
    zhC.push_back("画幅：" + in.Ratio);
    enC.push_back("aspect ratio: " + in.Ratio);
  }
  if (!in.Subject.empty()) {
    zhC.push_back("主体限制：" + in.Subject);
    enC.push_back("subject constraints: " + in.Subject);
  }
  if (!in.Text.empty()) {
    zhC.push_back("文字要求：" + in.Text);
    enC.push_back("text requirement: " + in.Text);
  }
  const std::string zhConstraints = base::Join(zhC, "；");
  const std::string enConstraints = base::Join(enC, "; ");
  const auto [zhTail, enTail] = extensions(pack, in);

  // Present exactly when a style is, which is why the sentence form reads it inside its style
  // branch without a test.
  std::optional<Decision> decision;
  if (style) {
    decision = Resolve(pack, in.Model, rules, *style);
    res.Activation = decision->Activation;
    res.UseReference = decision->UseReference;
    res.ReferenceImage = decision->ReferencePath;
  }

  if (!in.Layout.empty()) {
    auto layout = pack.Layout(in.Layout);
    if (!layout) return base::Fail(base::NotFound("找不到图型 " + in.Layout));
    res.LayoutID = layout->ID;
    res.Labels.push_back("图型 " + layout->ID + " " + layout->Name);
    // Detection runs only for "auto". Any value other than "zh" takes the English branch below.
    std::string lang = in.Language == "auto" ? DetectLanguage(theme) : in.Language;
    res.Language = lang;
    const bool zh = lang == "zh";
    // Searching backwards from position 0 tests the prefix alone: "EC-01" matches, "X-EC-1" does
    // not.
    const bool ecommerce = layout->Category == "ecommerce" || (base::RuneCount(layout->ID) >= 3 && layout->ID.rfind("EC-", 0) == 0);
    const bool logo = IsLogoLayout(*layout);

    std::vector<std::string> seg;
    if (zh) {
      seg.push_back("图型：" + layout->Name + "。");
      if (color) seg.push_back(color->PromptZh);
      seg.push_back("主题：" + theme + "。");
      seg.push_back("排版要求：" + layout->PromptZh);
      if (style) seg.push_back(fmt::format("风格名称：{}。参考作者/风格名称：{}。", style->GenerationName, style->Reference));
      if (decision && !decision->Traits.empty()) seg.push_back("核心风格特征：" + decision->Traits + "。");
      if (in.Redraw) seg.push_back(rules.RedrawZh);
      if (!zhConstraints.empty()) seg.push_back("；" + zhConstraints);
    } else {
      seg.push_back("Layout: " + (layout->NameEn.empty() ? layout->Name : layout->NameEn) + ".");
      if (color) seg.push_back(color->PromptEn);
      seg.push_back("Theme: " + theme + ".");
      seg.push_back("Layout instructions: " + layout->PromptEn);
      if (style) seg.push_back(fmt::format("Style name: {}. Reference author/style name: {}.", style->GenerationName, style->Reference));
      if (decision && !decision->Traits.empty()) seg.push_back("Core style traits: " + decision->Traits + ".");
      if (in.Redraw) seg.push_back(rules.RedrawEn);
      if (!enConstraints.empty()) seg.push_back(enConstraints + ".");
    }
    // The logo test comes first, so a logo layout in the ecommerce category still gets the logo
    // instruction. A plain ecommerce layout gets neither text and leaves GraphicText as it was.
    // The mode plays no part in this form.
    if (logo) {
      if (!base::TrimSpace(rules.LogoDesignInstruction).empty()) seg.push_back(rules.LogoDesignInstruction);
      res.GraphicText = false;
    } else if (!ecommerce) {
      seg.push_back(rules.GraphicTextSuffix);
      res.GraphicText = true;
    }
    // Only the chosen language is filled; the other stays empty.
    if (zh) {
      res.Zh = base::Join(seg, "") + zhTail;
      res.Primary = res.Zh;
    } else {
      res.En = base::Join(seg, " ") + enTail;
      res.Primary = res.En;
    }
    res.Tags = tags(res);
    return res;
  }

  // Sentence form: both languages, no layout.
  res.GraphicText = in.Mode == "graphic-text";
  const std::string suffix = res.GraphicText ? rules.GraphicTextSuffix : "";
  // Each optional piece brings its own leading separator, so the format strings below can set them
  // side by side and an empty piece leaves no gap.
  const std::string zhCons = zhConstraints.empty() ? "" : "；" + zhConstraints;
  const std::string enCons = enConstraints.empty() ? "" : " " + enConstraints + ".";
  const std::string zhRedraw = in.Redraw ? rules.RedrawZh : "";
  const std::string enRedraw = in.Redraw ? " " + rules.RedrawEn : "";
  if (style) {
    std::string zhTraits, enTraits, zhRef, enRef;
    if (!decision->Traits.empty()) {
      zhTraits = "核心风格特征：" + decision->Traits + "。";
      enTraits = " Core style traits: " + decision->Traits + ".";
    }
    // The reference wording appears only in pure-image mode. In graphic-text mode the result still
    // carries UseReference and the path, but the text does not mention them.
    if (decision->UseReference && in.Mode == "pure-image") {
      if (!decision->ReferencePath.empty()) {
        // ForGeneration searches for this wording and the English line below, path and full stop
        // included, so a change here must be made there too.
        zhRef = "参考图：请上传本地参考图 " + decision->ReferencePath + "。" + rules.ReferenceIsolationZh;
        enRef = " Reference image: upload local reference image " + decision->ReferencePath + ". " + rules.ReferenceIsolationEn;
      } else {
        zhRef = "参考图：" + rules.ReferenceIsolationZh;
        enRef = " Reference image: " + rules.ReferenceIsolationEn;
      }
    }
    const std::string zhColor = color ? color->PromptZh : "";
    const std::string enColor = color ? " " + color->PromptEn : "";
    res.Zh = fmt::format("风格名称：{}。{}主题：{}。参考作者/风格名称：{}。{}{}{}{}{}", style->GenerationName, zhColor, theme,
                         style->Reference, zhTraits, zhRef, zhCons, zhRedraw, suffix) + zhTail;
    res.En = fmt::format("Style name: {}.{} Theme: {}. Reference author/style name: {}.{}{}{}{}{}", style->GenerationName,
                         enColor, theme, style->Reference, enTraits, enRef, enCons, enRedraw, suffix) + enTail;
  } else {
    res.Zh = fmt::format("{}主题：{}。{}{}{}", color->PromptZh, theme, zhCons, zhRedraw, suffix) + zhTail;
    res.En = fmt::format("{} Theme: {}.{}{}{}", color->PromptEn, theme, enCons, enRedraw, suffix) + enTail;
  }
  // Here the theme's own language picks Primary, and both texts stay in the result. The requested
  // language has acted only through the placeholder.
  res.Language = DetectLanguage(theme);
  res.Primary = res.Language == "en" ? res.En : res.Zh;
  res.Tags = tags(res);
  return res;
}

std::string ForGeneration(const Result& r) {
  // Replaces the request to upload a local file with the bare label, leaving the same text Build
  // writes when it has no path. Primary holds one language, so normally just one of the two
  // replacements finds a match; the result itself is not changed.
  if (r.ReferenceImage.empty()) return r.Primary;
  std::string out = r.Primary;
  replaceFirst(out, "参考图：请上传本地参考图 " + r.ReferenceImage + "。", "参考图：");
  replaceFirst(out, " Reference image: upload local reference image " + r.ReferenceImage + ".", " Reference image:");
  return out;
}

}  // namespace velmora::prompt
