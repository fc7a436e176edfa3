#include "base/strings.h"
#include "jobs/jobs.h"

namespace velmora::jobs {

Json Event::ToJson() const {
  Json j{{"type", Type}, {"runId", RunID}};
  if (!ImageID.empty()) j["imageId"] = ImageID;
  j["status"] = Status;
  if (!Error.empty()) j["error"] = Error;
  return j;
}

namespace {
const char* const kSpecKeys[] = {"modelRef", "model",    "prompt",    "promptZh",  "promptEn",
                                 "theme",    "ratio",    "resolution", "quality",  "mode",
                                 "refs",     "mask",     "requestId", "quoteId",   "directPrompt",
                                 "attempts"};
}

Json Spec::ToJson() const {
  Json j{{"modelRef", modelRef}, {"model", model},       {"prompt", prompt},         {"promptZh", promptZh},
         {"promptEn", promptEn}, {"theme", theme},       {"ratio", ratio},           {"resolution", resolution},
         {"quality", quality},   {"mode", mode},         {"refs", Json(refs)}};
  if (!mask.empty()) j["mask"] = mask;
  j["requestId"] = requestId;
  if (!quoteId.empty()) j["quoteId"] = quoteId;
  j["directPrompt"] = directPrompt;
  j["attempts"] = attempts;
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      if (!j.contains(it.key())) j[it.key()] = it.value();
    }
  }
  return j;
}

Spec Spec::FromJson(std::string_view meta) {
  Spec s;
  auto parsed = base::ParseJSON(meta.empty() ? std::string_view("{}") : meta);
  if (!parsed || !parsed->is_object()) return s;
  const Json& j = *parsed;
  s.modelRef = base::JsonString(j, "modelRef");
  s.model = base::JsonString(j, "model");
  s.prompt = base::JsonString(j, "prompt");
  s.promptZh = base::JsonString(j, "promptZh");
  s.promptEn = base::JsonString(j, "promptEn");
  s.theme = base::JsonString(j, "theme");
  s.ratio = base::JsonString(j, "ratio");
  s.resolution = base::JsonString(j, "resolution");
  s.quality = base::JsonString(j, "quality");
  s.mode = base::JsonString(j, "mode");
  if (auto it = j.find("refs"); it != j.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string()) s.refs.push_back(v.get<std::string>());
    }
  }
  s.mask = base::JsonString(j, "mask");
  s.requestId = base::JsonString(j, "requestId");
  s.quoteId = base::JsonString(j, "quoteId");
  s.directPrompt = base::JsonBool(j, "directPrompt");
  s.attempts = base::JsonInt(j, "attempts");
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = false;
    for (const char* k : kSpecKeys) known = known || it.key() == k;
    if (!known) s.extra[it.key()] = it.value();
  }
  return s;
}

}  // namespace velmora::jobs
