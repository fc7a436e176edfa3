/*
 * Holds the prompt rules and works out, from them and the pack, how much of a style an image model
 * has to be told. RulesFrom reads override data in either of two shapes into a partly filled Rules
 * and lays it over the built-in defaults, so callers get a full set even from broken input.
 * Resolve filters a style's traits through PositiveTraits, then settles on name, traits or
 * reference picture. Colour texts take a separate path: resolveColor splits them and looks up each
 * part with resolveSingleColor. Only the defaults and field tables, built on first use, outlive a
 * call.
 */
#include "prompt/rules.h"

#include <re2/re2.h>

#include "base/json_codec.h"
#include "base/strings.h"

namespace velmora::prompt {

using base::Json;

namespace {

// Each rule needs a non-empty value here, because merge reads an empty override as "not given" and
// falls back on these.
Rules makeDefaults() {
  Rules r;
  r.ReferenceIsolationZh =
      "所附图片仅用于参考画风。只提取参考图的风格特征，例如线条、笔触、媒介、材质、色彩倾向和整体视觉语言；"
      "不要使用、复制或延续参考图中的任何主体、人物、动物、服装、道具、动作、姿态、场景、背景、构图、布局、文字或故事。"
      "最终画面内容完全以用户提供的主题为准。";
  r.ReferenceIsolationEn =
      "Use the attached image only as a style reference. Extract only its stylistic qualities, such as linework, "
      "brushwork, medium, material texture, color tendencies, and overall visual language. Do not use, copy, or carry "
      "over any subject, person, animal, clothing, prop, action, pose, setting, background, composition, layout, text, "
      "or story from the reference image. The user's written theme is the sole source for the image content.";
  r.GraphicTextSuffix =
      "【图片必须有文字。 如果主题直白包含画面元素那就按主题出图，文案由你来升华，但是不要直接描述画面。 "
      "如果主题比较概念化，那么文案和主题尽量保持一致，如果文案较长由你提炼，由你先设计画面隐喻（人类和非人类都行）再出图   。    "
      "文字参与构图，图文一体】";
  r.LogoDesignInstruction = "【高级logo设计，极具设计感】";
  r.RedrawZh = "【请只提取人物的五官特征和姿态，场景轮廓，在画风上严格按 选择的风格重新画，不要在原照片上加质感。】";
  r.RedrawEn =
      "[Extract only the character's facial features and posture, and the scene contours. Strictly redraw from "
      "scratch according to the selected style; do not add texture or filters onto the original photo.]";
  // Matched as plain substrings anywhere in a clause, so a word added here must not also occur
  // inside wanted wording.
  r.NegativeWords = {"避免", "不要", "不准", "禁止"};
  // The pattern fixes what follows 无: a clause with 无真实纹理 is dropped, while 无 before other words
  // gets past it.
  r.NegativeRegex = "无(?:写实纹理|精细材质|真实纹理)";
  // Compared as exact text with a style's number and its legacy numbers, so letter case and zeros
  // count.
  r.KeepRawStyles = {"FE-048", "FE-049", "FE-051", "FH-050", "FD-042", "240", "242", "257", "259", "260"};
  r.PlaceholderZh = "【请在此输入画面主题，或在生图模型中垫入你的照片】";
  r.PlaceholderEn = "[Enter theme here, or attach your photo in the image AI]";
  return r;
}

// The nested form of prompt_rules.json: {"reference_isolation": {"zh", "en"}, ...,
// "traits_filter": {...}}. The pairs are maps, so a pair with a value that is not text is a
// type error like any other.
using Pair = std::map<std::string, std::string>;

// A key absent from the data leaves its member empty, which merge later takes as "keep the
// default".
struct NestedTraits {
  std::vector<std::string> NegativeWords, KeepRawStyles, KeepRawLegacy;
  std::string NegativeRegex;
};

// This form has no key for the logo sentence, so LogoDesignInstruction keeps its default whenever
// the nested form is used.
struct NestedRules {
  std::optional<Pair> ReferenceIsolation;  // the mark of the nested form
  std::string GraphicTextSuffix;
  Pair Redraw, Placeholder;
  NestedTraits Traits;
};

// The unnamed pointer parameter only selects the overload for the type; it is never read.
const base::FieldTable<NestedTraits>& JsonTable(const NestedTraits*) {
  static const base::FieldTable<NestedTraits> t("prompt.traitsFilter", {
      base::Field("negative_words", &NestedTraits::NegativeWords),
      base::Field("negative_regex", &NestedTraits::NegativeRegex),
      base::Field("keep_raw_styles", &NestedTraits::KeepRawStyles),
      base::Field("keep_raw_legacy", &NestedTraits::KeepRawLegacy),
  });
  return t;
}

const base::FieldTable<NestedRules>& JsonTable(const NestedRules*) {
  // reference_isolation is bound to an optional so that RulesFrom can tell an absent key from an
  // empty pair.
  static const base::FieldTable<NestedRules> t("prompt.nestedRules", {
      base::Field("reference_isolation", &NestedRules::ReferenceIsolation),
      base::Field("graphic_text_suffix", &NestedRules::GraphicTextSuffix),
      base::Field("redraw_instruction", &NestedRules::Redraw),
      base::Field("theme_placeholder", &NestedRules::Placeholder),
      base::Field("traits_filter", &NestedRules::Traits),
  });
  return t;
}

// The flat form: one key per rule.
const base::FieldTable<Rules>& flatRules() {
  static const base::FieldTable<Rules> t("prompt.Rules", {
      base::Field("reference_isolation_zh", &Rules::ReferenceIsolationZh),
      base::Field("reference_isolation_en", &Rules::ReferenceIsolationEn),
      base::Field("graphic_text_suffix", &Rules::GraphicTextSuffix),
      base::Field("logo_design_instruction", &Rules::LogoDesignInstruction),
      base::Field("redraw_instruction_zh", &Rules::RedrawZh),
      base::Field("redraw_instruction_en", &Rules::RedrawEn),
      base::Field("negative_trait_words", &Rules::NegativeWords),
      base::Field("negative_trait_regex", &Rules::NegativeRegex),
      base::Field("keep_raw_styles", &Rules::KeepRawStyles),
      base::Field("theme_placeholder_zh", &Rules::PlaceholderZh),
      base::Field("theme_placeholder_en", &Rules::PlaceholderEn),
  });
  return t;
}

// A missing language leaves its target untouched. RulesFrom passes empty targets, so a pair
// holding just "zh" replaces the Chinese text while merge keeps the English default.
void fromPair(const Pair& p, std::string& zh, std::string& en) {
  if (auto it = p.find("zh"); it != p.end()) zh = it->second;
  if (auto it = p.find("en"); it != p.end()) en = it->second;
}

// Whether r is one of the characters trimmed off trait clauses.
bool isClauseTrim(char32_t r) {
  switch (r) {
    case U' ': case U'，': case U',': case U'、': case U'：': case U':': case U'。': case U'；': case U';': case U'\t':
      return true;
    default:
      return false;
  }
}

// Commas do not end a clause, so a clause stands or falls as a whole: "柔和，不要阴影" is dropped
// entirely because of 不要, 柔和 included.
bool isClauseBreak(char32_t r) { return r == U'；' || r == U';' || r == U'。' || r == U'\n'; }

// Works by whole UTF-8 characters, since full-width marks take three bytes and trimming single
// bytes could cut a character apart. The result is a view into s and lives no longer than the text
// behind it.
std::string_view trimClause(std::string_view s) {
  while (!s.empty()) {
    auto [r, w] = base::DecodeRune(s, 0);
    if (!isClauseTrim(r)) break;
    s.remove_prefix(w);
  }
  while (!s.empty()) {
    // Step back over one UTF-8 character.
    size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    auto [r, w] = base::DecodeRune(s, i);
    // The character must end exactly where the text ends. If it does not, the tail is malformed
    // UTF-8 and stays as it is.
    if (i + w != s.size() || !isClauseTrim(r)) break;
    s.remove_suffix(w);
  }
  return s;
}

bool isColorSplit(char32_t r) { return r == U',' || r == U'+' || r == U'、' || r == U'/'; }

// Lets numbers with different padding compare equal: "007" becomes "7". Zeros alone give an empty
// string, which resolveSingleColor does not accept as a number match.
std::string trimLeadingZeros(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == '0') ++i;
  return std::string(s.substr(i));
}

}  // namespace

// All callers share this one instance by reference; merge copies it before changing anything.
const Rules& DefaultRules() {
  static const Rules r = makeDefaults();
  return r;
}

// An override replaces a value whole. A list with one negative word therefore displaces all four
// built-in words instead of joining them.
Rules merge(const Rules& base, const Rules& over) {
  Rules r = base;
  auto text = [](std::string& dst, const std::string& src) {
    if (!src.empty()) dst = src;
  };
  auto list = [](std::vector<std::string>& dst, const std::vector<std::string>& src) {
    if (!src.empty()) dst = src;
  };
  text(r.ReferenceIsolationZh, over.ReferenceIsolationZh);
  text(r.ReferenceIsolationEn, over.ReferenceIsolationEn);
  text(r.GraphicTextSuffix, over.GraphicTextSuffix);
  text(r.LogoDesignInstruction, over.LogoDesignInstruction);
  text(r.RedrawZh, over.RedrawZh);
  text(r.RedrawEn, over.RedrawEn);
  list(r.NegativeWords, over.NegativeWords);
  text(r.NegativeRegex, over.NegativeRegex);
  list(r.KeepRawStyles, over.KeepRawStyles);
  text(r.PlaceholderZh, over.PlaceholderZh);
  text(r.PlaceholderEn, over.PlaceholderEn);
  return r;
}

Rules RulesFrom(std::string_view data) {
  const Rules& defaults = DefaultRules();
  if (data.empty()) return defaults;
  auto parsed = base::ParseJSON(data);
  // Broken JSON, an array or a bare value at the top level all yield the plain defaults.
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return defaults;
  const Json& j = *parsed;

  // Nested form, recognised by an object under reference_isolation.
  if (NestedRules n; base::DecodeJSON(j, n) && n.ReferenceIsolation) {
    // What the data leaves out stays empty in o, and merge fills it from the defaults.
    Rules o;
    fromPair(*n.ReferenceIsolation, o.ReferenceIsolationZh, o.ReferenceIsolationEn);
    o.GraphicTextSuffix = std::move(n.GraphicTextSuffix);
    fromPair(n.Redraw, o.RedrawZh, o.RedrawEn);
    fromPair(n.Placeholder, o.PlaceholderZh, o.PlaceholderEn);
    o.NegativeWords = std::move(n.Traits.NegativeWords);
    o.NegativeRegex = std::move(n.Traits.NegativeRegex);
    o.KeepRawStyles = std::move(n.Traits.KeepRawStyles);
    // Both lists become one because Resolve tests current and legacy numbers against it alike.
    // Giving either key replaces the built-in numbers.
    o.KeepRawStyles.insert(o.KeepRawStyles.end(), n.Traits.KeepRawLegacy.begin(), n.Traits.KeepRawLegacy.end());
    return merge(defaults, o);
  }

  Rules o;
  // Reached when the nested decode failed or found no reference_isolation. A failed decode here
  // discards the whole input, not just the field at fault.
  if (!flatRules().Decode(j, o)) return defaults;
  return merge(defaults, o);
}

std::string DetectLanguage(std::string_view text) { return base::ContainsHan(text) ? "zh" : "en"; }

// Cuts the text into clauses, drops the negative ones and joins the rest with ；. For "水彩；不要写实；柔和。"
// the second clause falls to 不要 and the empty piece after 。 is skipped, which leaves "水彩；柔和".
std::string Rules::PositiveTraits(std::string_view traits) const {
  if (traits.empty()) return {};
  // The pattern may come from a pack; one that does not compile filters nothing.
  RE2::Options opt;
  opt.set_log_errors(false);
  RE2 neg(NegativeRegex, opt);
  // An empty pattern would match every clause and drop all traits, so it counts as no pattern.
  const bool useRegex = !NegativeRegex.empty() && neg.ok();

  std::vector<std::string> kept;
  size_t start = 0, i = 0;
  // Judges the clause from start up to, but not including, end. Trimming comes first, so a piece
  // of mere spaces or punctuation adds no empty entry.
  auto flush = [&](size_t end) {
    std::string_view piece = trimClause(traits.substr(start, end - start));
    if (piece.empty()) return;
    for (const auto& w : NegativeWords) {
      if (piece.find(w) != std::string_view::npos) return;
    }
    if (useRegex && RE2::PartialMatch(re2::StringPiece(piece.data(), piece.size()), neg)) return;
    kept.emplace_back(piece);
  };
  while (i < traits.size()) {
    auto [r, w] = base::DecodeRune(traits, i);
    if (isClauseBreak(r)) {
      flush(i);
      i += w;
      start = i;
    } else {
      i += w;
    }
  }
  // The last clause may have no closing mark, so the loop has not judged it yet.
  flush(traits.size());
  return base::Join(kept, "；");
}

// Every key is written, even when its value is empty.
Json Decision::ToJson() const {
  Json j = Json::object();
  j["nameActivation"] = NameActivation;
  j["traitsActivation"] = TraitsActivation;
  j["activation"] = Activation;
  j["useReference"] = UseReference;
  j["traits"] = Traits;
  j["referencePath"] = ReferencePath;
  j["note"] = Note;
  return j;
}

// Settings are layered in act and the later layer wins: pack defaults, then the model's profile,
// then that profile's entry for this style. The result decides which parts of the style the prompt
// must carry.
Decision Resolve(const resources::Pack& pack, std::string_view model, const Rules& rules,
                 const resources::Style& style) {
  std::map<std::string, std::string> act;
  const Json& def = pack.Capabilities.Default;
  if (def.is_object()) {
    for (auto it = def.begin(); it != def.end(); ++it) {
      if (it.value().is_string()) act[it.key()] = it.value().get<std::string>();
    }
  }
  // Legacy numbers that the pack maps onto this style.
  std::vector<std::string> legacy;
  for (const auto& [from, to] : pack.Aliases) {
    if (to == style.Number) legacy.push_back(from);
  }
  const auto& models = pack.Capabilities.Models;
  // A model without a profile is no error; the pack defaults stay in force. An empty name stands
  // for one fixed model.
  auto prof = models.find(model.empty() ? std::string("gpt-image-2") : std::string(model));
  if (prof != models.end()) {
    const auto& p = prof->second;
    if (!p.NameActivation.empty()) act["name_activation"] = p.NameActivation;
    if (!p.TraitsActivation.empty()) act["traits_activation"] = p.TraitsActivation;
    if (!p.Note.empty()) act["note"] = p.Note;
    auto ov = p.Styles.find(style.Number);
    // The current number has priority; without an entry for it, only the first legacy number is
    // tried.
    if (ov == p.Styles.end() && !legacy.empty()) ov = p.Styles.find(legacy.front());
    if (ov != p.Styles.end()) {
      // Unlike the profile texts above, an empty value overwrites here too, and get then returns
      // its fallback, "unknown" for both activations.
      for (const auto& [k, v] : ov->second) act[k] = v;
    }
  }
  auto get = [&](const char* k, const char* dflt) {
    auto it = act.find(k);
    return (it == act.end() || it->second.empty()) ? std::string(dflt) : it->second;
  };
  Decision d;
  d.NameActivation = get("name_activation", "unknown");
  d.TraitsActivation = get("traits_activation", "unknown");
  d.Note = get("note", "");

  auto inKeepRaw = [&](const std::string& n) {
    return std::find(rules.KeepRawStyles.begin(), rules.KeepRawStyles.end(), n) != rules.KeepRawStyles.end();
  };
  bool keepRaw = inKeepRaw(style.Number);
  // One listed number, current or legacy, is enough to keep the traits unfiltered.
  for (const auto& l : legacy) keepRaw = keepRaw || inKeepRaw(l);
  std::string traits = keepRaw ? style.Traits : rules.PositiveTraits(style.Traits);

  // Only the exact text "strong" counts; "unknown" or anything else falls through. A strong name
  // needs no traits, so Traits stays empty. Strong traits of which the filter left nothing cannot
  // describe the style, so that case ends at the reference picture.
  if (d.NameActivation == "strong") {
    d.Activation = "name+style";
  } else if (d.TraitsActivation == "strong" && !traits.empty()) {
    d.Activation = "name+style+traits";
    d.Traits = traits;
  } else {
    d.UseReference = true;
    d.Traits = traits;
    // The grid picture is preferred; the single image serves only when there is no grid.
    d.ReferencePath = !style.Grid.empty() ? style.Grid : style.Image;
    d.Activation = traits.empty() ? "name+style+reference-image" : "name+style+traits+reference-image";
  }
  return d;
}

base::Result<colorInfo> resolveSingleColor(const resources::Pack& pack, std::string_view text) {
  const std::string trimmed(base::TrimSpace(text));
  const std::string q = base::ToLower(trimmed);
  // A leading "c-" in either case marks a colour code. "C-7" gives codeNum "7", and a pack id
  // "C-07" is reduced to "7" as well, so the two match.
  const bool codeQuery = q.size() >= 2 && q.rfind("c-", 0) == 0;
  const std::string codeNum = codeQuery ? trimLeadingZeros(std::string_view(q).substr(2)) : std::string();
  for (const auto& c : pack.Colors) {
    std::string id = base::ToLower(c.ID);
    std::string num = trimLeadingZeros(base::TrimPrefix(id, "c-"));
    // The first colour in pack order that passes any of these tests wins, so that order matters
    // when a word occurs in several names.
    bool match = q == id || (!codeNum.empty() && codeNum == num) ||
                 base::ToLower(c.NameZh).find(q) != std::string::npos ||
                 base::ToLower(c.NameEn).find(q) != std::string::npos;
    if (match) return colorInfo{c.ID, c.NameZh, c.NameEn, c.PromptZh, c.PromptEn};
  }
  // An unmatched code is an error; as free text it would reach the prompt as if it were a colour
  // name.
  if (codeQuery) return base::Fail(base::Errorf("未知主题色编号：{}", text));
  // Free text serves both languages untranslated, and the empty ID marks a colour that is not from
  // the pack.
  return colorInfo{"", trimmed, trimmed, "主题色：" + trimmed + "。", "Theme color: " + trimmed + "."};
}

base::Result<colorInfo> resolveColor(const resources::Pack& pack, std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0, i = 0;
  auto flush = [&](size_t end) {
    std::string_view p = base::TrimSpace(text.substr(start, end - start));
    if (!p.empty()) parts.emplace_back(p);
  };
  while (i < text.size()) {
    auto [r, w] = base::DecodeRune(text, i);
    if (isColorSplit(r)) {
      flush(i);
      // Separators differ in length, one byte for + and three for 、, so the next part starts after
      // the decoded width.
      start = i + w;
    }
    i += w;
  }
  flush(text.size());
  if (parts.size() < 2) return resolveSingleColor(pack, text);

  std::vector<colorInfo> cs;
  // The first part that fails ends the whole call; no partial combination is returned.
  for (const auto& p : parts) cs.push_back(VTRY(resolveSingleColor(pack, p)));
  std::vector<std::string> ids, zh, en, labels;
  for (const auto& c : cs) {
    // Free-text colours have no ID, so ID may list fewer colours than the names do.
    if (!c.ID.empty()) ids.push_back(c.ID);
    zh.push_back(c.NameZh);
    en.push_back(c.NameEn);
    labels.push_back(c.NameEn.empty() ? c.NameZh : c.NameZh + "（" + c.NameEn + "）");
  }
  colorInfo out;
  out.ID = base::Join(ids, " + ");
  out.NameZh = base::Join(zh, " 搭配 ");
  out.NameEn = base::Join(en, " + ");
  // With exactly two colours the position gives the role: the first is the main tone, the second
  // the accent. Three or more are listed as equals, so swapping parts changes the meaning only for
  // a pair.
  if (cs.size() == 2) {
    out.PromptZh = fmt::format("主题色：主色为{}（{}），点缀色为{}（{}）。", cs[0].NameZh, cs[0].NameEn, cs[1].NameZh, cs[1].NameEn);
    out.PromptEn = fmt::format("Theme color: {} as primary tone, accented with {}.", cs[0].NameEn, cs[1].NameEn);
  } else {
    out.PromptZh = "主题色：" + base::Join(labels, " 搭配 ") + "。";
    out.PromptEn = "Theme color: " + base::Join(en, " paired with ") + ".";
  }
  return out;
}

// Case and outer spaces do not matter: " lg-03 " passes.
bool IsLogoLayoutID(std::string_view id) {
  std::string s = base::ToUpper(base::TrimSpace(id));
  return base::RuneCount(s) >= 3 && s.rfind("LG-", 0) == 0;
}

// Either sign is enough, so an LG- id makes a logo layout whatever its category says.
bool IsLogoLayout(const resources::Layout& layout) {
  return base::EqualFold(base::TrimSpace(layout.Category), "logo") || IsLogoLayoutID(layout.ID);
}

}  // namespace velmora::prompt
