// The prompt builder: one picture request (style, layout, colours, tone, theme, constraints)
// becomes the Chinese and/or English text an image model receives. Pure functions of the pack,
// the rules and the input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "prompt/rules.h"
#include "resources/resources.h"

namespace velmora::prompt {

// One prompt request; also the JSON body of the prompt preview.
struct Input {
  std::string Style;     // style
  std::string Style2;    // style2, omitted when empty
  std::string Layout;    // layout
  std::string Color;     // color: one colour or several
  std::string Tone;      // tone, omitted when empty
  std::string Mood;      // mood, omitted when empty
  std::string Theme;     // theme
  std::string Ratio;     // ratio
  std::string Subject;   // subject
  std::string Text;      // text
  std::string Model;     // model
  std::string Mode;      // mode: pure-image, graphic-text (poster)
  bool Redraw = false;   // redraw
  std::string Language;  // language: zh, en, auto
  std::string Extra;     // extra, omitted when empty

  base::Json ToJson() const;
  static base::Result<Input> FromJson(const base::Json& j);
};

struct Result {
  std::string Zh;
  std::string En;
  std::string Primary;
  std::string Language;
  std::string StyleID;         // styleId, omitted when empty
  std::string LayoutID;        // layoutId, omitted when empty
  std::string ColorID;         // colorId, omitted when empty
  std::string ReferenceImage;  // referenceImage, omitted when empty
  bool UseReference = false;
  std::string Activation;      // omitted when empty
  bool GraphicText = false;
  std::vector<std::string> Labels;  // never null
  std::string Tags;

  base::Json ToJson() const;
};

base::Result<Result> Build(const resources::Pack& pack, const Rules& rules, Input in);
// The text sent to the image model: the local reference path is taken out of the prompt.
std::string ForGeneration(const Result& r);
// Subject words (people, clothing, poses, objects, animals, places) found in a trait text.
std::vector<std::string> CheckTraitViolations(std::string_view traits);

}  // namespace velmora::prompt
