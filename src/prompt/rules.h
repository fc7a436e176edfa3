// Prompt rules (the fixed sentences prompts are made of and the trait filter) and the
// capability decision: how one image model is told one style.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "resources/resources.h"

namespace velmora::prompt {

struct Rules {
  std::string ReferenceIsolationZh;   // reference_isolation_zh
  std::string ReferenceIsolationEn;   // reference_isolation_en
  std::string GraphicTextSuffix;      // graphic_text_suffix
  std::string LogoDesignInstruction;  // logo_design_instruction
  std::string RedrawZh;               // redraw_instruction_zh
  std::string RedrawEn;               // redraw_instruction_en
  std::vector<std::string> NegativeWords;  // negative_trait_words
  std::string NegativeRegex;               // negative_trait_regex (RE2 syntax)
  std::vector<std::string> KeepRawStyles;  // keep_raw_styles: current and legacy numbers
  std::string PlaceholderZh;               // theme_placeholder_zh
  std::string PlaceholderEn;               // theme_placeholder_en

  // The trait text without clauses that speak against something (negative words or pattern).
  std::string PositiveTraits(std::string_view traits) const;
};

// The rules built into the program.
const Rules& DefaultRules();
// Rules from the bytes of prompt_rules.json (flat or nested form) over the defaults. Never fails.
Rules RulesFrom(std::string_view data);
// Override texts and lists win when non-empty; an override never empties a default.
Rules merge(const Rules& base, const Rules& over);

// "zh" when the text holds a CJK ideograph (U+3400..U+9FFF), else "en".
std::string DetectLanguage(std::string_view text);

struct Decision {
  std::string NameActivation;    // nameActivation
  std::string TraitsActivation;  // traitsActivation
  std::string Activation;        // name+style, name+style+traits, ...+reference-image
  bool UseReference = false;     // useReference
  std::string Traits;            // traits
  std::string ReferencePath;     // referencePath
  std::string Note;              // note

  base::Json ToJson() const;
};

// Never fails: missing profiles leave the defaults in force.
Decision Resolve(const resources::Pack& pack, std::string_view model, const Rules& rules,
                 const resources::Style& style);

struct colorInfo {
  std::string ID, NameZh, NameEn, PromptZh, PromptEn;
};
// One colour or several ("C-01、C-07", "蓝+橙"); fails only for an unknown colour code.
base::Result<colorInfo> resolveColor(const resources::Pack& pack, std::string_view text);
base::Result<colorInfo> resolveSingleColor(const resources::Pack& pack, std::string_view text);

// The one test for logo layouts: category "logo", or an id beginning "LG-".
bool IsLogoLayoutID(std::string_view id);
bool IsLogoLayout(const resources::Layout& layout);

}  // namespace velmora::prompt
