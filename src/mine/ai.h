// AI drafting of own styles and layouts: the description (and a name) extracted from reference
// pictures, distilled from an image prompt, or a name suggested for a description. Nothing is
// stored; the editor shows the suggestion and saves it through the Manager.
//
// Back ends follow the model reference (airoute): the web service, a provider or an agent tool.
// The automatic choice (no reference) tries the web service when signed in, then a provider; it
// never starts an agent tool on its own — the user names one to use it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "resources/resources.h"

namespace velmora::site {
class Client;
}

namespace velmora::mine {

struct AIEnv {
  const site::Client* site = nullptr;  // null: no web service
  std::function<bool()> signedIn;
  std::function<resources::PackPtr()> pack;
  // The JSON object or list inside a model's free reply.
  std::function<std::string(std::string_view)> extractJSON;
  // Style numbers resolved through the community catalogue; unresolved ones are left out.
  std::function<std::vector<resources::Style>(const std::vector<std::string>& numbers)> resolveStyles;
  // A local picture reference (path, /files/local address, pack path) as a file inside the
  // allowed roots; anything else is refused.
  std::function<base::Result<std::string>(std::string_view ref)> localPicture;
};

struct AnalyzeRequest {
  std::vector<std::string> images;  // data:image/... URLs or local references
  std::string sourceText, mode, kind, purpose, modelRef;
};
const base::FieldTable<AnalyzeRequest>& JsonTable(const AnalyzeRequest*);

struct SuggestNameRequest {
  std::string kind, description, modelRef;
};
const base::FieldTable<SuggestNameRequest>& JsonTable(const SuggestNameRequest*);

// Pictures (or, in prompt mode, a prompt text) to a suggestion {source, kind, name, description,
// traitsZh, traitsEn, ... matches, violations}.
base::Result<base::Json> Analyze(const base::Context& ctx, const AIEnv& env, const AnalyzeRequest& req);
// kind: "style" or "layout".
base::Result<base::Json> DistillFromPrompt(const base::Context& ctx, const AIEnv& env, const std::string& kind,
                                           std::string_view text, std::string_view modelRef);
base::Result<base::Json> SuggestName(const base::Context& ctx, const AIEnv& env, const SuggestNameRequest& req);

// A model's free reply as a usable name: the JSON name/title when there is one, the first line,
// quotes and brackets stripped, at most 24 characters. Empty when nothing is left.
std::string CleanSuggestedResourceName(std::string_view reply, const std::function<std::string(std::string_view)>& extractJSON);

}  // namespace velmora::mine
