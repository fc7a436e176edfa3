// The typed request decoders of the routes fed arbitrary JSON, the way a handler reads its body
// (the first JSON value only). The first byte picks the record. A decode never throws, and what
// a record encodes to reads back to the same record (encoding twice gives the same text).
#include <functional>

#include "article/edit.h"
#include "article/export.h"
#include "article/plan.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/support.h"
#include "inspirations/library.h"
#include "obsidian/shim.h"
#include "obsidian/vault_adapter.h"
#include "planning/canvas_assistant.h"
#include "planning/canvas_copy.h"
#include "planning/chat_plan.h"
#include "planning/series.h"
#include "plugins/plugin_market.h"
#include "plugins/submissions.h"
#include "vault/frontmatter.h"
#include "vault/links.h"
#include "vault/notes.h"

namespace velmora::fuzz {

namespace {

template <class T>
void roundTrip(const base::Json& j) {
  const auto& table = JsonTable(static_cast<const T*>(nullptr));
  T first{};
  if (!table.Decode(j, first)) return;  // a refused body is a 400, nothing more
  std::string once = base::Marshal(table.Encode(first));
  auto again = base::ParseJSON(once);
  FUZZ_CHECK(again.has_value(), once);
  T second{};
  FUZZ_CHECK(table.Decode(*again, second).has_value(), once);
  std::string twice = base::Marshal(table.Encode(second));
  FUZZ_CHECK(once == twice, std::string(table.Type()) + "\n" + once + "\n" + twice);
}

using Decoder = void (*)(const base::Json&);
constexpr Decoder kDecoders[] = {
    roundTrip<vault::SaveNoteRequest>,         roundTrip<vault::LinkifyRequest>,
    roundTrip<vault::FrontmatterPatch>,        roundTrip<article::EditRequest>,
    roundTrip<article::ExportRequest>,         roundTrip<article::PlanRequest>,
    roundTrip<planning::SeriesRequest>,        roundTrip<planning::ExpandRequest>,
    roundTrip<planning::CanvasCopyRequest>,    roundTrip<planning::ChatPlanRequest>,
    roundTrip<planning::CanvasAssistantRequest>, roundTrip<inspirations::CreateRequest>,
    roundTrip<inspirations::PatchRequest>,     roundTrip<inspirations::ClipPayload>,
    roundTrip<obsidian::VaultWriteRequest>,    roundTrip<obsidian::ProxyRequest>,
    roundTrip<obsidian::DesktopFSRequest>,     roundTrip<obsidian::SpawnRequest>,
    roundTrip<plugins::SubmissionRequest>,     roundTrip<plugins::MarketInstallRequest>,
};

}  // namespace

int FuzzFieldTable(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Decoder decode = kDecoders[data[0] % std::size(kDecoders)];
  auto j = base::ParseFirstJSON(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!j) return 0;
  decode(*j);
  return 0;
}

}  // namespace velmora::fuzz
