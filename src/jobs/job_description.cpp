#include "base/json_codec.h"
#include "base/strings.h"
#include "jobs/jobs.h"

namespace velmora::jobs {

namespace {

const base::FieldTable<Event>& eventTable() {
  static const base::FieldTable<Event> t("jobs.Event", {
      base::Field("type", &Event::Type).Lenient(),
      base::Field("runId", &Event::RunID).Lenient(),
      base::Field("imageId", &Event::ImageID).Lenient().OmitEmpty(),
      base::Field("status", &Event::Status).Lenient(),
      base::Field("error", &Event::Error).Lenient().OmitEmpty(),
  });
  return t;
}

}  // namespace

Json Event::ToJson() const { return eventTable().Encode(*this); }

Event Event::FromJson(const Json& j) {
  Event e;
  if (j.is_object()) (void)eventTable().Decode(j, e);  // every field is lenient
  return e;
}

namespace {

// Every key is lenient: a job description written by an older version, or edited by hand, still
// runs with what it holds.
const base::FieldTable<Spec>& specTable() {
  using base::Field;
  static const base::FieldTable<Spec> t("jobs.Spec", {
      Field("modelRef", &Spec::modelRef).Lenient(),
      Field("model", &Spec::model).Lenient(),
      Field("prompt", &Spec::prompt).Lenient(),
      Field("promptZh", &Spec::promptZh).Lenient(),
      Field("promptEn", &Spec::promptEn).Lenient(),
      Field("theme", &Spec::theme).Lenient(),
      Field("ratio", &Spec::ratio).Lenient(),
      Field("resolution", &Spec::resolution).Lenient(),
      Field("quality", &Spec::quality).Lenient(),
      Field("mode", &Spec::mode).Lenient(),
      Field("refs", &Spec::refs).Lenient(),
      Field("mask", &Spec::mask).Lenient().OmitEmpty(),
      Field("requestId", &Spec::requestId).Lenient(),
      Field("quoteId", &Spec::quoteId).Lenient().OmitEmpty(),
      Field("directPrompt", &Spec::directPrompt).Lenient(),
      Field("attempts", &Spec::attempts).Lenient().WholeFloat(),
  });
  return t;
}

}  // namespace

Json Spec::ToJson() const {
  Json j = specTable().Encode(*this);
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
  (void)specTable().Decode(*parsed, s);  // every key is lenient: nothing to refuse
  // Keys the table does not know are kept for the next write (the key list is the table's own:
  // a description with every key set names them all).
  static const Json known = [] {
    Spec all;
    all.quoteId.assign(1, '-');
    all.mask = all.quoteId;
    return specTable().Encode(all);
  }();
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (!known.contains(it.key())) s.extra[it.key()] = it.value();
  }
  return s;
}

}  // namespace velmora::jobs
