// The deterministic repair of a canvas workflow graph that an AI made from one sentence of the
// user. Models over-produce: they split one picture's description into several prompt items,
// repeat a style once per picture, put the picture count into an output's `repeat`, or leave a
// cartesian product where each picture was meant to get its own text. The sentence is read with
// a few detectors (count, single picture, series, comparison matrix, repeat per item) and the
// graph is rewritten in place so that what the canvas will produce matches it. Duplicate,
// self-referencing and incomplete edges are dropped. Nodes are never added or removed; it never
// fails, and runs in bounded time on any graph (cycles, long chains, many paths): output
// estimates stop at a visit budget and a depth cap.
#pragma once

#include <map>
#include <set>
#include <unordered_map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace velmora::planning {

// The entry point: repairs graph (and the graph inside `raw`) in place and returns it.
base::Json& normalizeCanvasAssistantResponse(std::string_view userRequest, base::Json& graph);
// Repairs the nodes in place; returns the repaired edge list.
base::Json normalizeCanvasNodesAndEdgesForIntent(std::string_view userRequest, base::Json& nodes, const base::Json& edges);
void normalizeParametersNodeForMultiSeries(base::Json& node, bool matrix);
base::Json dedupeCanvasEdges(const base::Json& edges);

// Nodes by id (a later node with the same id wins) and the sources of every node's incoming
// edges in edge order, as slots: estimates walk integers, not texts.
struct GraphIndex {
  std::unordered_map<std::string, int> slotOf;
  std::vector<const base::Json*> nodes;       // slot -> node
  std::vector<std::vector<int>> incoming;     // slot -> source slots (-1: no such node)
  static GraphIndex Build(const base::Json& nodes, const base::Json& edges);
  int slot(const std::string& id) const;      // -1 when no node has the id
};
// Bounds estimates: each node visit spends one unit; past the budget or the depth cap a node
// counts as 1, like a node met again on its own path. Results that no such cut touched are
// exact and are kept for later estimates over the same graph until forget() (a mode changed).
class EstimateBudget {
 public:
  explicit EstimateBudget(const GraphIndex& g, int64_t visits = 200000, int perEstimate = 5000, int maxDepth = 64);
  // How many items or pictures the node delivers (capped at 200).
  int estimate(const std::string& id);
  int estimate(int slot);
  void forget();

 private:
  int visit(int slot, int depth);
  int uncached(int slot, int depth);
  const GraphIndex& g_;
  int64_t visitsLeft_;
  int perEstimate_, maxDepth_, estimateLeft_ = 0;
  std::vector<int> memo_;      // -1: unknown
  std::vector<char> visiting_;
  bool cut_ = false;
};
// One estimate with a fresh budget.
int estimateNodeOutputCount(const std::string& id, const GraphIndex& g);

int requestedCanvasImageCount(std::string_view text);
int parseCanvasCountToken(std::string_view token);
bool hasMultiCanvasImageIntent(std::string_view text);
bool hasMatrixComparisonIntent(std::string_view text);
bool hasPerItemRepeatIntent(std::string_view text);
bool wantsSingleCanvasImage(std::string_view text);
bool isPromptModifierClause(std::string_view clause);
bool looksLikeSplitSinglePrompt(const std::vector<std::string>& clauses);
std::string joinPromptClauses(const std::vector<std::string>& clauses);

// The trimmed non-empty string elements of an array; ok is false when v is no array.
std::pair<std::vector<std::string>, bool> toNonEmptyStringSlice(const base::Json& v);
int64_t asIntCount(const base::Json& v, int64_t fallback);

}  // namespace velmora::planning
