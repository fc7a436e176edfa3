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

// Nodes by id and the sources of every node's incoming edges (in edge order).
struct GraphIndex {
  std::map<std::string, const base::Json*> byId;
  std::map<std::string, std::vector<std::string>> incoming;
  static GraphIndex Build(const base::Json& nodes, const base::Json& edges);
};
// Bounds one estimate: each node visit spends one unit; past the budget or the depth cap a node
// counts as 1, like a node met again on its own path. Results that no such cut touched are
// exact and may be kept in `memo` for later estimates over the same graph (drop it when a
// node's mode changes).
struct EstimateBudget {
  int visitsLeft = 20000;
  int maxDepth = 64;
  std::map<std::string, int>* memo = nullptr;
  bool cut = false;  // set when a part of the estimate was answered by a cut
};
// How many items or pictures the node delivers (capped at 200).
int estimateNodeOutputCount(const std::string& id, const GraphIndex& g, std::set<std::string>& visiting,
                            EstimateBudget& budget, int depth = 0);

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
