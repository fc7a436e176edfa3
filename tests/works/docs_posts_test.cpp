// Generic documents, canvas synchronisation and posts through the running server.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/raw_http.h"
#include "base/files.h"
#include "support/tempdir.h"
#include "works_env.h"

namespace velmora::testing {
namespace {

using base::Json;

// Exercises the document, canvas and post routes over HTTP on top of the WorksServer fixture.
// Tests reach the same records from two sides: requests go through call, while db plants records
// beforehand and shows what was really stored afterwards. Runs made with seed supply the images
// that canvases list and posts collect. The export tests go one step further and look at the files
// and folders written under works.
class DocsAPI : public WorksServer {};

TEST_F(DocsAPI, DocumentCrud) {
  // The name is sent with spaces around it and must come back trimmed.
  auto put = call("PUT", "/api/docs/series/s1", Json{{"name", " 系列一 "}, {"data", {{"items", {1, 2}}}}});
  ASSERT_EQ(put.status, 200) << put.body.dump();
  EXPECT_EQ(put.body["kind"], "series");
  EXPECT_EQ(put.body["name"], "系列一");
  // The extra parentheses keep the preprocessor from splitting the braced value at its commas into
  // several macro arguments.
  EXPECT_EQ(put.body["data"], (Json{{"items", {1, 2}}}));
  EXPECT_EQ(put.body["dirty"], true);
  std::string created = put.body["createdAt"];

  // A body without "data" is the document itself; the name stays when not given.
  auto whole = call("PUT", "/api/docs/series/s1", Json{{"title", "t"}, {"steps", Json::array()}});
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body["data"], (Json{{"title", "t"}, {"steps", Json::array()}}));
  EXPECT_EQ(whole.body["name"], "系列一");
  // Overwriting a document replaces its data but keeps the creation time of the first PUT.
  EXPECT_EQ(whole.body["createdAt"], created);

  // A document of another kind is added so that the total of 1 below proves the list is limited to
  // "series".
  ASSERT_EQ(call("PUT", "/api/docs/chat_session/c1", Json{{"data", {{"messages", Json::array()}}}}).status, 200);
  auto list = call("GET", "/api/docs/series");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["total"], 1);
  EXPECT_EQ(list.body["items"][0]["id"], "s1");
  EXPECT_EQ(call("GET", "/api/docs/series/s1").body["data"]["title"], "t");
  EXPECT_EQ(call("GET", "/api/docs/series/nope").status, 404);

  // Synchronisation fields of an existing document survive a local edit.
  store::Doc remote{.Kind = "article", .ID = "a1", .Data = "{}", .RemoteID = "r-9", .RemoteRev = 4};
  // The remote fields are planted through the store, and the PUT that follows mentions neither.
  // They can only survive if the handler starts from the existing record.
  ASSERT_TRUE(db->PutDoc(remote));
  auto edited = call("PUT", "/api/docs/article/a1", Json{{"data", {{"body", "x"}}}});
  EXPECT_EQ(edited.body["remoteId"], "r-9");
  EXPECT_EQ(edited.body["remoteRev"], 4);

  // A soft-deleted document reads as missing.
  store::Doc gone{.Kind = "template", .ID = "t1", .Deleted = true};
  ASSERT_TRUE(db->PutDoc(gone));
  EXPECT_EQ(call("GET", "/api/docs/template/t1").status, 404);
  // The list has to leave the deleted document out as well, not only the single read.
  EXPECT_EQ(call("GET", "/api/docs/template").body["total"], 0);

  ASSERT_EQ(call("DELETE", "/api/docs/series/s1").status, 200);
  EXPECT_EQ(call("GET", "/api/docs/series/s1").status, 404);
  EXPECT_EQ(call("DELETE", "/api/docs/series/s1").status, 200);  // already gone: fine
}

// A stored document holds its data as the writer writes it, whatever form the body had, and the
// answer is the stored record; the body's first value counts, later keys of a repeated one win.
TEST_F(DocsAPI, StoredInTheWritersForm) {
  // Each row gives the body as sent, the exact stored text and the stored name. In the first row
  // 1.0 becomes 1, 1e21 becomes 1e+21, the escaped é is decoded, and <, & and > are escaped. Keys
  // stay in the order they were sent, and a repeated key keeps its first place with its last
  // value. The invalid UTF-8 literals are split before "b" because b is a hex digit and would
  // otherwise join the \xff escape.
  struct Case {
    std::string body, data, name;
  } cases[] = {
      {R"( { "name" : " 草图 " , "data" : { "a" : 1.0, "h" : "<&>", "u" : "\u00e9", "e" : 1e21 } } )",
       R"({"a":1,"h":"\u003c\u0026\u003e","u":"é","e":1e+21})", "草图"},
      {R"({"title":"t","name":"n"})", R"({"title":"t","name":"n"})", "n"},
      {R"({"data":null,"name":"x"})", "{}", "x"},
      {R"({"data":{"a":1,"b":2,"a":3}})", R"({"a":3,"b":2})", ""},
      {R"({"data":[1,{"k":"v"}]} trailing)", R"([1,{"k":"v"}])", ""},
      {"{\"data\":\"a\xff" "b\"}", "\"a\xef\xbf\xbd" "b\"", ""},  // invalid UTF-8: U+FFFD
      {"", "{}", ""},
      {"null", "{}", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new id for each row matters: a PUT without a name keeps the old one, so a shared id would
    // carry an earlier name into the rows that expect an empty one.
    std::string id = "d" + std::to_string(n++);
    // The request is sent raw because some bodies are not valid JSON and must arrive byte for
    // byte.
    RawResponse r = Request(port, "PUT", "/api/docs/note/" + id,
                            {{"X-Velmora-Token", srv->Token}, {"Content-Type", "application/json"}}, c.body);
    ASSERT_EQ(r.status, 200) << c.body << " " << r.body;
    auto stored = db->GetDoc("note", id);
    ASSERT_TRUE(stored) << c.body;
    EXPECT_EQ(stored->Data, c.data) << c.body;
    EXPECT_EQ(stored->Name, c.name) << c.body;
    // The answer is compared with the stored record written out again, plus one closing newline.
    EXPECT_EQ(r.body, base::Marshal(store::ToJson(*stored)) + "\n") << c.body;
  }
}

TEST_F(DocsAPI, KindsAndBodiesRefused) {
  store::Doc insp{.Kind = "inspiration", .ID = "i1", .Data = R"({"secret":1})"};
  // The record exists, so the 400 for reading it comes from its kind and not from a failed lookup.
  ASSERT_TRUE(db->PutDoc(insp));
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"GET", "/api/docs/inspiration", ""},       // owned by the inspiration library
      {"GET", "/api/docs/inspiration/i1", ""},
      {"PUT", "/api/docs/style/s1", "{}"},         // personal resources have their own sync
      {"DELETE", "/api/docs/recipe/r1", ""},
      {"GET", "/api/docs/Series", ""},             // kinds are lower-case names
      {"GET", "/api/docs/a%20b", ""},
      {"PUT", "/api/docs/series/s1", "[1]"},       // not an object
      {"PUT", "/api/docs/series/s1", "{\"name\":3}"},
      {"PUT", "/api/docs/series/s1", "{"},
  };
  // Ids such as r1 were never stored, yet 400 is expected rather than 404: the kind is judged
  // before the document is looked up.
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.target << " " << r.body.dump();
  }
  EXPECT_EQ(db->GetDoc("inspiration", "i1")->Data, R"({"secret":1})");
}

TEST_F(DocsAPI, CanvasSyncStoresGraphAndListsItsRuns) {
  store::Doc old{.Kind = "canvas", .ID = "cv1", .Name = "画布", .Data = R"({"zoom":2,"nodes":[]})"};
  // The stored canvas has a key of its own, zoom, and an empty node list, so the sync must replace
  // one and leave the other.
  ASSERT_TRUE(db->PutDoc(old));
  auto mine = seed({.groupId = "cv1"});
  // A run of another group, which must not appear among the runs of cv1.
  seed({.groupId = "other"});
  Json nodes = Json::array({{{"id", "n1"}, {"type", "parameter"}, {"x", 10}, {"y", 20}, {"parameter", "prompt"},
                             {"values", {"猫"}}},
                            {{"id", "n2"}, {"type", "output"}, {"x", 0}, {"y", 0}, {"repeat", 1}}});
  Json edges = Json::array({{{"id", "e1"}, {"from", "n1"}, {"to", "n2"}}});
  // No name is sent, so the stored one has to remain.
  auto r = call("POST", "/api/canvas/sync", Json{{"id", "cv1"}, {"nodes", nodes}, {"edges", edges}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["doc"]["data"]["nodes"], nodes);
  EXPECT_EQ(r.body["doc"]["data"]["edges"], edges);
  EXPECT_EQ(r.body["doc"]["data"]["zoom"], 2);  // the canvas's own keys stay
  EXPECT_EQ(r.body["doc"]["name"], "画布");
  ASSERT_EQ(r.body["runs"].size(), 1u);
  EXPECT_EQ(r.body["runs"][0]["id"], mine.ID);

  auto fresh = call("POST", "/api/canvas/sync", Json{{"name", "新画布"}});
  ASSERT_EQ(fresh.status, 200);
  // rfind with position 0 can match only at the start, which makes this a prefix test. Without an
  // id in the request the server makes one.
  EXPECT_EQ(fresh.body["doc"]["id"].get<std::string>().rfind("canvas_", 0), 0u);
  EXPECT_EQ(fresh.body["doc"]["data"], (Json{{"nodes", Json::array()}, {"edges", Json::array()}}));

  // Refused in turn: nodes that are not a list, an edge that is not an object, and a body that is
  // not an object.
  for (const char* bad : {R"({"id":"cv1","nodes":{}})", R"({"id":"cv1","edges":[1]})", R"([])"}) {
    EXPECT_EQ(call("POST", "/api/canvas/sync", bad).status, 400) << bad;
  }
  EXPECT_EQ(db->GetDoc("canvas", "cv1")->Name, "画布");
}

TEST_F(DocsAPI, PostsStoreAssembleAndExport) {
  // The middle image failed, so assembling must take images 0 and 2 and skip 1.
  auto run = seed({.images = {SeedImage{}, SeedImage{.status = "failed"}, SeedImage{}}});
  auto asm_ = call("POST", "/api/posts/assemble",
                   Json{{"title", "周末"}, {"platform", "xiaohongshu"}, {"copy", "文案"}, {"runIds", {run.ID}}});
  ASSERT_EQ(asm_.status, 200) << asm_.body.dump();
  Json post = asm_.body["post"];
  EXPECT_EQ(post["text"], "文案");
  EXPECT_EQ(post["images"], (Json{run.Images[0].Path, run.Images[2].Path}));
  EXPECT_EQ(call("GET", "/api/posts").body["items"].size(), 0u);  // assembling stores nothing
  EXPECT_EQ(call("POST", "/api/posts/assemble", Json{{"runIds", {"run_missing"}}}).status, 404);

  // The assembled post is sent back unchanged, which shows that the output of assemble is valid
  // input for storing.
  auto created = call("POST", "/api/posts", post);
  ASSERT_EQ(created.status, 200) << created.body.dump();
  std::string id = created.body["id"];
  EXPECT_EQ(id.rfind("post_", 0), 0u);
  EXPECT_EQ(created.body["name"], "周末");
  EXPECT_EQ(call("GET", "/api/posts").body["items"].size(), 1u);
  EXPECT_EQ(call("GET", "/api/posts/" + id).body["data"]["platform"], "xiaohongshu");

  // The slash is there for the export below: the stored name keeps it, while the folder name must
  // not.
  post["title"] = "周末/改";
  ASSERT_EQ(call("PUT", "/api/posts/" + id, post).status, 200);
  EXPECT_EQ(call("GET", "/api/posts/" + id).body["name"], "周末/改");

  auto ex = call("POST", "/api/posts/" + id + "/export");
  ASSERT_EQ(ex.status, 200) << ex.body.dump();
  fs::path dir = ex.body["path"].get<std::string>();
  // The slash turns into "-" and the id is added at the end, so posts with equal titles still get
  // different folders.
  EXPECT_EQ(dir, works / "posts" / ("周末-改-" + id));
  // Title, an empty line, the text and a final newline.
  EXPECT_EQ(ReadAll(dir / "post.txt"), "周末/改\n\n文案\n");
  EXPECT_EQ(ReadAll(dir / "01.png"), SmallPNG());
  // Files are numbered by their place in the post, not in the run: the run's third image becomes
  // 02.png.
  EXPECT_TRUE(fs::is_regular_file(dir / "02.png"));
  EXPECT_EQ(ex.body["images"], 2);

  // Both bodies are refused when storing: a platform the server does not accept, and images given
  // as a string instead of a list.
  EXPECT_EQ(call("POST", "/api/posts", Json{{"platform", "myspace"}}).status, 400);
  EXPECT_EQ(call("POST", "/api/posts", Json{{"images", "a.png"}}).status, 400);
  ASSERT_EQ(call("DELETE", "/api/posts/" + id).status, 200);
  EXPECT_EQ(call("GET", "/api/posts/" + id).status, 404);
  EXPECT_EQ(call("POST", "/api/posts/" + id + "/export").status, 404);
}

TEST_F(DocsAPI, PostExportRefusesPathsOutsideAllowedRoots) {
  TempDir outside;
  // A real PNG, so its content gives no reason for a refusal; only its location does.
  auto secret = outside.Write("secret.png", SmallPNG());
  // One path in a foreign temporary folder, one system file, and one that begins inside works but
  // climbs out through "..".
  for (const std::string& img : {secret.string(), std::string("/etc/hostname"),
                                 (works / ".." / ".." / "x.png").string()}) {
    auto created = call("POST", "/api/posts", Json{{"title", "t"}, {"images", {img}}});
    // Storing such a post succeeds. The paths are checked at export, so that check must not rely
    // on an earlier one.
    ASSERT_EQ(created.status, 200);
    auto ex = call("POST", "/api/posts/" + created.body["id"].get<std::string>() + "/export");
    // Either status counts as a refusal, as the three paths may fail at different checks.
    EXPECT_TRUE(ex.status == 403 || ex.status == 400) << img << " " << ex.body.dump();
  }
  // A refused export must not even leave the posts folder behind.
  EXPECT_FALSE(fs::exists(works / "posts"));
}

TEST_F(DocsAPI, PostNamesCannotEscapeTheExportFolder) {
  auto run = seed({});
  // Ids holding "/" or ".." never reach a handler: the router answers the cleaned path instead.
  EXPECT_NE(call("PUT", "/api/posts/..%2F..%2Fescaped", Json{{"title", "x"}}).status, 200);
  EXPECT_NE(call("POST", "/api/posts/..%2F..%2Fescaped/export").status, 200);
  // A title that climbs becomes one folder name inside the posts folder.
  auto created = call("POST", "/api/posts", Json{{"title", "../../escaped"}, {"images", {run.Images[0].Path}}});
  ASSERT_EQ(created.status, 200);
  auto ex = call("POST", "/api/posts/" + created.body["id"].get<std::string>() + "/export");
  ASSERT_EQ(ex.status, 200) << ex.body.dump();
  fs::path dir = ex.body["path"].get<std::string>();
  // The parent being exactly works/posts proves that the whole title became a single path
  // component.
  EXPECT_EQ(dir.parent_path(), works / "posts");
  EXPECT_TRUE(fs::is_regular_file(dir / "01.png"));
  // These are places where a climbing title or id could have ended up.
  EXPECT_FALSE(fs::exists(scratch / "escaped"));
  EXPECT_FALSE(fs::exists(works / "escaped"));
}

}  // namespace
}  // namespace velmora::testing
