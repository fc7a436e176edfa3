// The canvas graph repair: the sentence detectors, output estimates, edge clean-up and the
// rewrites of series and single-picture graphs, on any graph in bounded time.
#include <gtest/gtest.h>

#include "planning/graph_repair.h"

namespace velmora::planning {
namespace {

using base::Json;

// The default id is the one the edges in most tests point from. Tests with several parameter nodes
// must pass their own ids, since edges find nodes by id.
Json params(Json fields, const std::string& mode = "cartesian", const std::string& id = "params") {
  return Json{{"id", id}, {"type", "parameters"}, {"mode", mode}, {"fields", std::move(fields)}};
}
Json output(int repeat, const std::string& id = "output") {
  return Json{{"id", id}, {"type", "output"}, {"mode", "cartesian"}, {"repeat", repeat}};
}
Json edge(const std::string& from, const std::string& to) { return Json{{"from", from}, {"to", to}}; }
// Values count from 1, so list(3, "p") is p1, p2, p3. All are distinct, which keeps the removal of
// repeats from shortening a list by accident.
Json list(int n, const std::string& stem) {
  Json a = Json::array();
  for (int i = 1; i <= n; ++i) a.push_back(stem + std::to_string(i));
  return a;
}

TEST(CanvasIntent, DetectorsReadTheSentence) {
  // The count is 0 when no number of pictures is found. A number of styles is not one: the style
  // comparison is a series and a matrix with count 0. The five in "5images" is not read, since no
  // space parts it from the word, while "five slides" gives 5.
  struct Case {
    const char* text;
    bool single, series, matrix, perItem;
    int count;
  } cases[] = {
      {"画一张海报", true, false, false, false, 0},
      {"一组 3 张", false, true, false, false, 3},
      {"画 1 张图", true, false, false, false, 1},
      {"十二张", false, true, false, false, 2},
      {"12 张", false, true, false, false, 12},
      {"five slides", false, true, false, false, 5},
      {"5images", false, false, false, false, 0},
      {"三种画风对比", false, true, true, false, 0},
      {"每张生成 2 张", false, true, false, true, 2},
      {"single poster for a fair", true, false, false, false, 0},
      {"只要1张 小猫", true, false, false, false, 1},
      {"  ", false, false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wantsSingleCanvasImage(c.text), c.single);
    EXPECT_EQ(hasMultiCanvasImageIntent(c.text), c.series);
    EXPECT_EQ(hasMatrixComparisonIntent(c.text), c.matrix);
    EXPECT_EQ(hasPerItemRepeatIntent(c.text), c.perItem);
    EXPECT_EQ(requestedCanvasImageCount(c.text), c.count);
  }
  EXPECT_EQ(parseCanvasCountToken(" Three "), 3);
  EXPECT_EQ(parseCanvasCountToken("单"), 1);
  // A negative or unknown token gives 0, the same answer as no count, so callers have one value to
  // test for.
  EXPECT_EQ(parseCanvasCountToken("-2"), 0);
  EXPECT_EQ(parseCanvasCountToken("x"), 0);
}

TEST(CanvasIntent, SplitSinglePromptsAndJoining) {
  // The first clause names the scene and the other two only describe its look, so the three are
  // one picture cut into pieces.
  std::vector<std::string> split{"城市夜景，主体居中", "水彩质感", "暖色调"};
  EXPECT_TRUE(looksLikeSplitSinglePrompt(split));
  EXPECT_EQ(joinPromptClauses(split), "城市夜景，主体居中，水彩质感，暖色调");
  // Page labels mark separate pictures, even where the clauses are short.
  EXPECT_FALSE(looksLikeSplitSinglePrompt({"封面：海边日出", "第2页：沙滩"}));
  EXPECT_FALSE(looksLikeSplitSinglePrompt({"a", "水彩", "b", "c", "d", "e", "f"}));
  // The first clause already ends in a full stop, so no comma is put after it. Only b and c are
  // joined by one.
  EXPECT_EQ(joinPromptClauses({"a。", "b", "c"}), "a。b，c");
  EXPECT_EQ(joinPromptClauses({" ", "only"}), "only");
  EXPECT_TRUE(isPromptModifierClause("整体构图留白，色调统一"));
  // The page label outweighs the watercolour word, which would otherwise make this a modifier.
  EXPECT_FALSE(isPromptModifierClause("第2页：水彩"));
}

TEST(CanvasEdges, DuplicatesSelfLoopsAndLooseEndsAreDropped) {
  // Of the five entries one is left: a repeat, a self-loop, an edge without a target and a plain
  // string are dropped.
  Json edges = Json::array({edge("a", "b"), edge("a", "b"), edge("b", "b"), Json{{"from", "a"}}, "junk"});
  EXPECT_EQ(dedupeCanvasEdges(edges), Json::array({edge("a", "b")}));
  Json lone = Json::array({edge("b", "b")});
  // When the clean-up would leave nothing, the list is returned as it came.
  EXPECT_EQ(dedupeCanvasEdges(lone), lone);
}

TEST(CanvasEstimate, CountsPicturesPerNode) {
  // A cartesian node multiplies its lists, 3 x 2 = 6, while a zip node pairs them and counts the
  // longest, 3. The third node would give 15 x 15 = 225 and is held at the limit of 200.
  Json nodes = Json::array({params(Json{{"prompt", list(3, "p")}, {"style1", Json::array({"A", "B"})}}, "cartesian", "c"),
                            params(Json{{"prompt", list(3, "p")}, {"style1", Json::array({"A", "B"})}}, "zip", "z"),
                            params(Json{{"prompt", list(15, "p")}, {"style1", list(15, "s")}}, "cartesian", "big"),
                            output(1, "cart"), Json{{"id", "zipout"}, {"type", "output"}, {"mode", "zip"}},
                            output(1, "lonely")});
  // The cartesian output combines 6 and 200, which again meets the limit. The zip output takes the
  // larger of 6 and 3.
  Json edges = Json::array({edge("c", "cart"), edge("big", "cart"), edge("c", "zipout"), edge("z", "zipout")});
  auto g = GraphIndex::Build(nodes, edges);
  auto est = [&](const std::string& id) { return estimateNodeOutputCount(id, g); };
  EXPECT_EQ(est("c"), 6);
  EXPECT_EQ(est("z"), 3);
  EXPECT_EQ(est("big"), 200);
  EXPECT_EQ(est("cart"), 200);
  EXPECT_EQ(est("zipout"), 6);
  // An output with no source delivers nothing, but an id that is not in the graph counts as 1.
  EXPECT_EQ(est("lonely"), 0);
  EXPECT_EQ(est("missing"), 1);

  Json two = Json::array({params(Json{{"prompt", list(6, "p")}}, "cartesian", "a"),
                          params(Json{{"prompt", list(6, "q")}}, "cartesian", "b"), output(1)});
  auto g2 = GraphIndex::Build(two, Json::array({edge("a", "output"), edge("b", "output")}));
  // Two sources of six multiply to 36. The result is below the limit, so it tells a product from a
  // sum, which would be 12.
  EXPECT_EQ(estimateNodeOutputCount("output", g2), 36);
}

// Repairs one parameters node of a series request and returns it.
Json repairedSeries(Json fields, const std::string& mode = "cartesian", const char* request = "画一组小红书图文") {
  Json nodes = Json::array({params(std::move(fields), mode)});
  (void)normalizeCanvasNodesAndEdgesForIntent(request, nodes, Json::array());
  // The repair changes the nodes in place and returns the edges, so the node is read back from the
  // array and the returned edges are ignored.
  return nodes[0];
}

TEST(CanvasRepair, SeriesParametersArePairedNotMultiplied) {
  // Multiplied, six prompts and six texts would make 36 pictures. Paired, they make the six that
  // belong together.
  auto six = repairedSeries(Json{{"prompt", list(6, "p")}, {"text", list(6, "t")}});
  EXPECT_EQ(six["mode"], "zip");

  // Six equal styles are one choice. Cut to a single value, they multiply by 1, so the mode need
  // not change.
  auto sameStyle = repairedSeries(Json{{"prompt", list(6, "p")}, {"style1", Json::array({"A", "A", "A", "A", "A", "A"})}});
  EXPECT_EQ(sameStyle["fields"]["style1"], Json::array({"A"}));
  EXPECT_EQ(sameStyle["mode"], "cartesian");

  // Layouts may recur within a series, so a short list is repeated in turn until it is as long as
  // the prompts, and can then be paired.
  auto layouts = repairedSeries(Json{{"prompt", list(4, "p")}, {"layout", Json::array({"L1", "L2"})}});
  EXPECT_EQ(layouts["fields"]["layout"], Json::array({"L1", "L2", "L1", "L2"}));
  EXPECT_EQ(layouts["mode"], "zip");

  auto longText = repairedSeries(Json{{"prompt", list(4, "p")}, {"text", list(6, "t")}});
  EXPECT_EQ(longText["fields"]["text"], list(4, "t"));
  EXPECT_EQ(longText["mode"], "zip");

  // Missing texts are filled with blanks and not repeated, since each text belongs to one picture.
  // Repeating t1 would put it on the third picture as well.
  auto shortText = repairedSeries(Json{{"prompt", list(4, "p")}, {"text", list(2, "t")}});
  EXPECT_EQ(shortText["fields"]["text"], Json::array({"t1", "t2", "", ""}));
  EXPECT_EQ(shortText["mode"], "zip");

  // A series keeps one look: of two styles the first stays, and 4 x 2 = 8 pictures become 4.
  auto twoStyles = repairedSeries(Json{{"prompt", list(4, "p")}, {"style1", Json::array({"A", "B"})}});
  EXPECT_EQ(twoStyles["fields"]["style1"], Json::array({"A"}));
  EXPECT_EQ(twoStyles["mode"], "cartesian");

  // A comparison keeps its matrix, only without repeats; a zip node is left alone.
  auto matrix = repairedSeries(Json{{"prompt", list(1, "p")}, {"style1", Json::array({"A", "A", "B"})}}, "cartesian", "三种画风对比");
  EXPECT_EQ(matrix["fields"]["style1"], Json::array({"A", "B"}));
  EXPECT_EQ(matrix["mode"], "cartesian");
  // Removing the repeated A from a zip node would shift B to another partner, so the list keeps
  // its length.
  auto zipMatrix = repairedSeries(Json{{"prompt", list(1, "p")}, {"style1", Json::array({"A", "A", "B"})}}, "zip", "三种画风对比");
  EXPECT_EQ(zipMatrix["fields"]["style1"], Json::array({"A", "A", "B"}));
}

TEST(CanvasRepair, SeriesOutputRepeat) {
  // The repeat drops only when the sources already deliver the number asked for. Six prompts with
  // repeat 6 would make 36 pictures for a request of 6, so it becomes 1. One prompt with repeat 3
  // does make the three requested and stays. A per-picture wish, a missing count or an output
  // without a source also leaves the repeat alone.
  struct Case {
    const char* request;
    int prompts;  // 0: the output has no incoming edge
    int repeat, want;
  } cases[] = {
      {"画 6 张小红书图文", 6, 6, 1},
      {"画 6 张小红书图文，每张生成 2 张", 6, 6, 6},
      {"系列海报 1 张", 1, 3, 1},
      {"系列海报 3 张", 1, 3, 3},
      {"系列海报", 1, 3, 3},
      {"系列海报 1 张", 0, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Json nodes = Json::array({params(Json{{"prompt", list(c.prompts ? c.prompts : 1, "p")}}), output(c.repeat)});
    Json edges = c.prompts ? Json::array({edge("params", "output")}) : Json::array();
    (void)normalizeCanvasNodesAndEdgesForIntent(c.request, nodes, edges);
    EXPECT_EQ(nodes[1]["repeat"], c.want);
  }
}

TEST(CanvasRepair, TwoEqualSourcesOfAnOutputArePaired) {
  // Prompts and texts sit in different nodes here, so pairing has to happen at the output. Left
  // cartesian it would deliver 4 x 4 = 16 pictures for a request of four.
  Json nodes = Json::array({params(Json{{"prompt", list(4, "p")}}, "cartesian", "a"),
                            params(Json{{"text", list(4, "t")}}, "cartesian", "b"), output(1)});
  (void)normalizeCanvasNodesAndEdgesForIntent("一组四张", nodes, Json::array({edge("a", "output"), edge("b", "output")}));
  EXPECT_EQ(nodes[2]["mode"], "zip");
}

TEST(CanvasRepair, SinglePictureRequestsCollapseToOnePicture) {
  Json nodes = Json::array(
      {params(Json{{"prompt", Json::array({"海边日出", "金色光线", "远处灯塔"})}, {"style1", Json::array({"A", "B"})}}),
       output(4), Json{{"id", "st"}, {"type", "styles"}, {"data", Json{{"items", Json::array({"A", "B"})}}}},
       Json{{"id", "pp"}, {"type", "parameter"}, {"parameter", "ratio"}, {"values", Json::array({"1:1", "3:4"})}}});
  Json out = normalizeCanvasNodesAndEdgesForIntent("画一张海报", nodes, Json::array({edge("params", "output")}));
  // The prompt clauses are joined so that no part of the description is lost. Styles and ratios
  // are alternatives, and joining them makes no sense, so their first value is kept.
  EXPECT_EQ(nodes[0]["fields"]["prompt"], Json::array({"海边日出，金色光线，远处灯塔"}));
  EXPECT_EQ(nodes[0]["fields"]["style1"], Json::array({"A"}));
  EXPECT_EQ(nodes[1]["repeat"], 1);
  EXPECT_EQ(nodes[2]["data"]["items"], Json::array({"A"}));
  EXPECT_EQ(nodes[3]["values"], Json::array({"1:1"}));
  EXPECT_EQ(out, Json::array({edge("params", "output")}));

  // Without single intent only a prompt that is one picture cut into clauses is joined.
  Json plain = Json::array({params(Json{{"prompt", Json::array({"城市夜景", "水彩质感"})}, {"style1", Json::array({"A", "B"})}})});
  (void)normalizeCanvasNodesAndEdgesForIntent("城市夜景", plain, Json::array());
  EXPECT_EQ(plain[0]["fields"]["prompt"], Json::array({"城市夜景，水彩质感"}));
  // The request does not ask for one picture, so both styles stay although the prompt was joined.
  EXPECT_EQ(plain[0]["fields"]["style1"], Json::array({"A", "B"}));
}

TEST(CanvasRepair, EntryRepairsRawAndKeepsOddValues) {
  Json g = Json::object();
  g["source"] = "site";
  // The raw graph arrives as unparsed JSON text. The repair has to parse it and store an object in
  // its place, or the changes to its nodes and edges would be lost.
  g["raw"] = base::RawJSON(R"({"nodes":[{"id":"o","type":"output","repeat":5}],"edges":[{"from":"x","to":"x"},{"from":"a","to":"b"}]})");
  normalizeCanvasAssistantResponse("画一张海报", g);
  ASSERT_TRUE(g["raw"].is_object());
  EXPECT_EQ(g["raw"]["nodes"][0]["repeat"], 1);
  EXPECT_EQ(g["raw"]["edges"], Json::array({edge("a", "b")}));

  Json arr = Json::object();
  // An array has no nodes to repair, so the raw text is kept unparsed.
  arr["raw"] = base::RawJSON("[1,2]");
  normalizeCanvasAssistantResponse("画一张海报", arr);
  EXPECT_TRUE(base::IsRawJSON(arr["raw"]));

  // Wrong kinds of values pass through untouched; a graph without edges gets none.
  Json odd = Json{{"nodes", Json::array({"x", 3, Json{{"type", 7}}, Json{{"type", "output"}, {"repeat", "many"}}})}};
  normalizeCanvasAssistantResponse("画一张海报", odd);
  EXPECT_FALSE(odd.contains("edges"));
  // A repeat that is not a number is no reason to skip the output: single intent sets it to 1 all
  // the same.
  EXPECT_EQ(odd["nodes"][3]["repeat"], 1);
  // A number too large for an int gives the fallback instead of an undefined conversion. Fractions
  // are cut, 2.9 to 2, and digits in a string are not read.
  EXPECT_EQ(asIntCount(Json(1e300), 1), 1);
  EXPECT_EQ(asIntCount(Json(2.9), 1), 2);
  EXPECT_EQ(asIntCount(Json("3"), 1), 1);
}

// Long chains, cycles and graphs with very many paths end: estimates are bounded, and exact
// wherever no cycle or bound cut them.
TEST(CanvasRepair, AnyGraphEndsInBoundedTime) {
  // Forty layers of two nodes, each fed by both nodes of the layer before: 2^40 paths.
  Json layered = Json::array({params(Json{{"prompt", list(6, "p")}}, "cartesian", "n0")});
  Json layeredEdges = Json::array();
  for (int l = 0; l < 40; ++l) {
    for (int k = 0; k < 2; ++k) {
      std::string id = "L" + std::to_string(l) + "_" + std::to_string(k);
      // Zip nodes take the largest input, so the six prompts stay six through all forty layers.
      // Cartesian nodes would multiply them at each layer and run into the limit.
      layered.push_back(Json{{"id", id}, {"type", "combine"}, {"mode", "zip"}});
      // In the first layer both rounds add the same edge from n0, so the graph also holds
      // duplicates for the clean-up. From the second layer on the two sources differ.
      for (int p = 0; p < 2; ++p) layeredEdges.push_back(edge(l ? "L" + std::to_string(l - 1) + "_" + std::to_string(p) : "n0", id));
    }
  }
  layered.push_back(output(6));
  layeredEdges.push_back(edge("L39_0", "output"));
  (void)normalizeCanvasNodesAndEdgesForIntent("画 6 张小红书图文", layered, layeredEdges);
  EXPECT_EQ(layered.back()["repeat"], 1);  // the output delivers the 6 prompts exactly

  // A chain of 10,000 nodes closed into a cycle, feeding an output.
  Json chain = Json::array({params(Json{{"prompt", list(6, "p")}}, "cartesian", "n0")});
  Json chainEdges = Json::array();
  for (int i = 1; i < 10000; ++i) {
    chain.push_back(Json{{"id", "n" + std::to_string(i)}, {"type", "combine"}, {"mode", "cartesian"}});
    chainEdges.push_back(edge("n" + std::to_string(i - 1), "n" + std::to_string(i)));
  }
  // This edge leads back into the middle of the chain, so the walk from the output meets a cycle
  // of 5,000 nodes, and n5000 has two sources.
  chainEdges.push_back(edge("n9999", "n5000"));
  chain.push_back(output(6));
  chainEdges.push_back(edge("n9999", "output"));
  Json out = normalizeCanvasNodesAndEdgesForIntent("画 6 张小红书图文", chain, chainEdges);
  // None of the 10,001 edges is a duplicate or a self-loop, so the clean-up must keep them all,
  // the one that closes the cycle included.
  EXPECT_EQ(out.size(), chainEdges.size());
  EXPECT_EQ(chain[1]["mode"], "cartesian");
}

}  // namespace
}  // namespace velmora::planning
