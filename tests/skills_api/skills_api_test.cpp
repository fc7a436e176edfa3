// Listing, installs, changes, removal, import, discovery and updates through the route table.
#include <gtest/gtest.h>

#include "base/files.h"
#include "fixture.h"

namespace velmora::server {
namespace {

namespace fs = std::filesystem;

// Takes the skill routes through installs, uploads, patches, removal, discovery, local import and
// update checks, all by way of the fixture's call. This function builds a form body with one file
// by hand, and put writes the folders that discovery scans. To test one request's events, a test
// first empties the queue with skillEvents and then compares what the request added. A changed or
// broken link is played by serving new content under the same address.
std::string multipart(const std::string& field, const std::string& filename, const std::string& data) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--XyZ--\r\n";
}
// The boundary must match the one written by multipart, where each delimiter adds two dashes in
// front.
constexpr const char* kMultipart = "multipart/form-data; boundary=XyZ";

bool put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  return bool(base::WriteFile(p, text));
}

TEST_F(SkillsAPI, InstallsByJSONAndUpload) {
  // Without a body, call sends no Content-Type either, so this is the barest request the route can
  // get.
  auto [code, body] = call("POST", "/api/skills/install");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(body["error"], "Skill 指令内容不能为空");

  std::tie(code, body) = call("POST", "/api/skills/install", R"({"name":"Poster Copy","content":"Write titles."})");
  ASSERT_EQ(code, 200) << body.dump();
  EXPECT_EQ(body["skill"]["id"], "poster-copy");
  EXPECT_EQ(body["skill"]["source"], "inline");
  // The whole list is compared, which also shows that the refused request before sent no event.
  EXPECT_EQ(skillEvents(), (std::vector<Json>{Json{{"updated", true}, {"id", "poster-copy"}}}));

  std::tie(code, body) = call("POST", "/api/skills/install", multipart("file", "notes.md", "plain line\n"), kMultipart);
  ASSERT_EQ(code, 200) << body.dump();
  // The text has no front matter or heading, so the id comes from the file name without its
  // extension.
  EXPECT_EQ(body["skill"]["id"], "notes");
  EXPECT_EQ(body["skill"]["source"], "upload:notes.md");

  // The file is only looked for in the form field "file".
  std::tie(code, body) = call("POST", "/api/skills/install", multipart("other", "a.md", "x"), kMultipart);
  EXPECT_EQ(code, 400);
  EXPECT_EQ(body["error"], "请选择要上传的 SKILL.md 或 .zip 文件");

  skillEvents();
  std::tie(code, body) =
      call("POST", "/api/skills/install", multipart("file", "big.md", std::string(20 << 20, 'a')), kMultipart);
  EXPECT_EQ(code, 400);
  EXPECT_EQ(body["error"], "文件大小超过 16MB 限制");
  EXPECT_TRUE(skillEvents().empty());
  EXPECT_FALSE(fs::exists(srv->Skills->Dir() / "big"));

  std::tie(code, body) = call("GET", "/api/skills");
  ASSERT_EQ(code, 200);
  EXPECT_EQ(body["dir"], srv->Skills->Dir().string());
  // The built-in skill, poster-copy and notes; the refused uploads left nothing behind.
  ASSERT_EQ(body["items"].size(), 3u);
  EXPECT_EQ(body["items"][0]["id"], "velmora-skill");
}

TEST_F(SkillsAPI, PatchAndRemove) {
  ASSERT_EQ(call("POST", "/api/skills/install", R"({"id":"a","content":"text"})").first, 200);
  skillEvents();
  // An empty patch is accepted, leaves the skill enabled and still sends one event.
  auto [code, body] = call("PATCH", "/api/skills/a", "{}");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(body["skill"]["enabled"], true);
  EXPECT_EQ(skillEvents().size(), 1u);

  // An empty content is not the same as a missing one: it is taken as a change and refused.
  std::tie(code, body) = call("PATCH", "/api/skills/a", R"({"content":""})");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(body["error"], "SKILL.md 内容不能为空");

  std::tie(code, body) = call("PATCH", "/api/skills/a", R"({"content":"new text","enabled":false})");
  ASSERT_EQ(code, 200);
  EXPECT_EQ(body["skill"]["content"], "new text\n");
  EXPECT_EQ(body["skill"]["enabled"], false);

  // For an unknown id the status depends on the body: 400 when a change is asked for, 404 when the
  // patch is empty.
  EXPECT_EQ(call("PATCH", "/api/skills/nope", R"({"enabled":true})").first, 400);
  EXPECT_EQ(call("PATCH", "/api/skills/nope", "{}").first, 404);

  skillEvents();
  std::tie(code, body) = call("DELETE", "/api/skills/velmora-skill");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(body["error"], "内置官方Velmora Skill 不可删除，如需停用请将其关闭或取消勾选");
  EXPECT_TRUE(skillEvents().empty());
  EXPECT_EQ(call("DELETE", "/api/skills/a").first, 200);
  // A removal names the skill under "removed", where the other changes use "id".
  EXPECT_EQ(skillEvents(), (std::vector<Json>{Json{{"updated", true}, {"removed", "a"}}}));
}

TEST_F(SkillsAPI, DiscoverThenImport) {
  fs::path home = tmp.path() / "home";
  // The two skills of the first client lie in different places, its skills folder and its plugin
  // cache. The .codex folder holds no SKILL.md and .cursor is empty, so neither adds to the total
  // of 2.
  ASSERT_TRUE(put(home / ".claude/skills/Writer/SKILL.md", "---\nname: Writer\nversion: 1.0\n---\n# W\n"));
  ASSERT_TRUE(put(home / ".claude/plugins/cache/m/p/1.0/skills/Drawer/SKILL.md", "# Drawer\n"));
  ASSERT_TRUE(put(home / ".codex/skills/notes.txt", "x"));
  fs::create_directories(home / ".cursor");
  // Points the scan at the made-up home. The guards must live to the end of the test, since
  // discovery runs twice.
  testing::ScopedEnv h("VELMORA_SKILL_DISCOVER_HOME", home.string());
  // Held without a value, so that the settings of the machine running the test do not lead the
  // scan to other folders.
  testing::ScopedEnv c1("CLAUDE_CONFIG_DIR", std::nullopt), c2("CODEX_HOME", std::nullopt),
      c3("XDG_CONFIG_HOME", std::nullopt);

  auto [code, body] = call("GET", "/api/skills/discover");
  ASSERT_EQ(code, 200) << body.dump();
  ASSERT_GE(body["clients"].size(), 3u);
  EXPECT_EQ(body["clients"][0]["id"], "claude");
  EXPECT_EQ(body["clients"][0]["skillCount"], 2);
  EXPECT_EQ(body["totalSkills"], 2);
  std::string writerDir = (home / ".claude/skills/Writer").string();
  Json writer;
  // Searched by id, so the test does not depend on the order of the skills found.
  for (auto& s : body["clients"][0]["skills"])
    if (s["id"] == "writer") writer = s;
  ASSERT_FALSE(writer.is_null());
  EXPECT_EQ(writer["dir"], writerDir);
  EXPECT_EQ(writer["installed"], false);

  skillEvents();
  // One folder to import, one without SKILL.md, and one blank path. The blank one is skipped and
  // appears in neither list, which leaves one imported and one failed.
  std::string items = Json{{"items", Json::array({Json{{"dir", writerDir}, {"clientId", "claude"}},
                                                   Json{{"dir", (home / ".codex/skills").string()}},
                                                   Json{{"dir", "  "}}})}}
                          .dump();
  std::tie(code, body) = call("POST", "/api/skills/import-local", items);
  ASSERT_EQ(code, 200) << body.dump();
  // One failed folder does not make the whole request fail.
  EXPECT_EQ(body["ok"], true);
  ASSERT_EQ(body["imported"].size(), 1u);
  EXPECT_EQ(body["imported"][0]["source"], "harness:claude:" + writerDir);
  ASSERT_EQ(body["failed"].size(), 1u);
  EXPECT_EQ(body["failed"][0]["error"], "目录中未找到 SKILL.md 文件");
  // A batch sends a single event with the number imported, not one for each skill.
  EXPECT_EQ(skillEvents(), (std::vector<Json>{Json{{"updated", true}, {"importedCount", 1}}}));

  // Found again, it now shows as installed under its folder.
  std::tie(code, body) = call("GET", "/api/skills/discover");
  for (auto& s : body["clients"][0]["skills"])
    if (s["id"] == "writer") {
      EXPECT_EQ(s["installedId"], "writer");
    }
  EXPECT_EQ(call("POST", "/api/skills/import-local", "{}").second["error"], "请先勾选要导入的 Skill");
}

TEST_F(SkillsAPI, ChecksAndUpdatesOfLinkedSkills) {
  std::string url = host.RawFile("o", "r", "main", "tool/SKILL.md", "---\nversion: 1.0.0\n---\n# Tool\n");
  ASSERT_EQ(call("POST", "/api/skills/install", Json{{"source", url}}.dump()).first, 200);
  // The same address now serves a newer version, so the installed skill's link stays valid and
  // finds 1.1.0.
  host.RawFile("o", "r", "main", "tool/SKILL.md", "---\nversion: 1.1.0\n---\n# Tool\nbetter\n");

  skillEvents();
  auto [code, body] = call("POST", "/api/skills/check-updates");
  ASSERT_EQ(code, 200);
  Json tool, builtin;
  // The store holds just these two skills, so whatever is not "tool" is the built-in one.
  for (auto& it : body["items"]) (it["id"] == "tool" ? tool : builtin) = it;
  EXPECT_EQ(tool["updateAvailable"], true);
  EXPECT_EQ(tool["latestVersion"], "1.1.0");
  // No update address in this build: the check could not run, and says so apart from a failure.
  EXPECT_EQ(builtin["error"], "未配置远端版本镜像");
  EXPECT_EQ(builtin["notConfigured"], true);
  EXPECT_FALSE(tool.contains("notConfigured"));
  EXPECT_EQ(skillEvents(), (std::vector<Json>{Json{{"checked", true}}}));
  // The check's result is kept for the listing. The built-in skill is always first, so "tool" is
  // at index 1.
  EXPECT_EQ(call("GET", "/api/skills").second["items"][1]["updateAvailable"], true);

  // Switched off first to show that an update replaces the text but leaves the switch alone.
  ASSERT_EQ(call("PATCH", "/api/skills/tool", R"({"enabled":false})").first, 200);
  std::tie(code, body) = call("POST", "/api/skills/tool/update");
  ASSERT_EQ(code, 200) << body.dump();
  EXPECT_EQ(body["updated"], true);
  EXPECT_EQ(body["previousVersion"], "1.0.0");
  EXPECT_EQ(body["version"], "1.1.0");
  EXPECT_EQ(body["skill"]["enabled"], false);

  ASSERT_EQ(call("POST", "/api/skills/install", R"({"id":"local","content":"x"})").first, 200);
  EXPECT_EQ(call("POST", "/api/skills/local/update").second["error"], "该 Skill 为本地创建，没有配置远程更新源");

  // A link that now fails is a failed check, not one that could not run.
  host.Serve("/o/r/main/tool/SKILL.md", testing::FakeReply::Bytes("gone", "text/plain", 404));
  std::tie(code, body) = call("POST", "/api/skills/check-updates");
  ASSERT_EQ(code, 200);
  // Reset, so that values from the first check cannot satisfy the tests below if the reply lacks
  // the skill.
  tool = Json();
  for (auto& it : body["items"])
    if (it["id"] == "tool") tool = it;
  EXPECT_EQ(tool["error"], "HTTP 404");
  EXPECT_FALSE(tool.contains("notConfigured"));
}

// A skill published as a bare Markdown file (no front matter, written on Windows) gets a front
// matter when installed; its checks still compare the link with what it served last time.
TEST_F(SkillsAPI, LinkedSkillWithoutFrontMatterIsCurrentUntilItsLinkChanges) {
  std::string url = host.RawFile("o", "r", "main", "prompts/prompt-polish.md",
                                 "# 提示词润色\r\n\r\n把用户的一句话扩写成完整的画面描述。\r\n");
  auto [code, body] = call("POST", "/api/skills/install", Json{{"source", url}}.dump());
  ASSERT_EQ(code, 200) << body.dump();
  std::string id = body["skill"]["id"];
  ASSERT_EQ(std::string(body["skill"]["content"]).rfind("---\n", 0), 0u);  // the install wrote one

  // Asks for a new check and returns this skill's entry. It uses ADD_FAILURE because the ASSERT
  // macros need a function that returns void.
  auto check = [&] {
    auto [c, b] = call("POST", "/api/skills/check-updates");
    EXPECT_EQ(c, 200);
    for (auto& it : b["items"])
      if (it["id"] == id) return it;
    ADD_FAILURE() << "no check of " << id << ": " << b.dump();
    return Json();
  };
  auto listed = [&] {
    // Copied into a variable first, since the reply is a temporary that a loop over a part of it
    // could outlive.
    Json items = call("GET", "/api/skills").second["items"];
    for (auto& s : items)
      if (s["id"] == id) return s["updateAvailable"] == true;
    return false;
  };

  // Nothing has changed at the link, yet the stored text already differs from it by the added
  // front matter. Comparing those two would report an update after every install.
  Json r = check();
  EXPECT_EQ(r["updateAvailable"], false) << r.dump();
  EXPECT_TRUE(r["error"].is_null());
  EXPECT_FALSE(listed());

  // Same address and still no version number, so only the text can reveal the change.
  host.RawFile("o", "r", "main", "prompts/prompt-polish.md",
               "# 提示词润色\r\n\r\n把用户的一句话扩写成完整的画面描述，并给出三种构图。\r\n");
  EXPECT_EQ(check()["updateAvailable"], true);
  EXPECT_TRUE(listed());

  std::tie(code, body) = call("POST", "/api/skills/" + id + "/update");
  ASSERT_EQ(code, 200) << body.dump();
  EXPECT_EQ(body["updated"], true);
  EXPECT_NE(std::string(body["skill"]["content"]).find("三种构图"), std::string::npos);
  // The update must also renew the record of what the link served, or this check would go on
  // reporting the same change.
  EXPECT_EQ(check()["updateAvailable"], false);
  EXPECT_FALSE(listed());
  std::tie(code, body) = call("POST", "/api/skills/" + id + "/update");
  EXPECT_EQ(body["updated"], false);  // nothing new: the update says so, and so does the check
  EXPECT_EQ(check()["updateAvailable"], false);

  // An edited copy differs from what the link serves: an update would replace the edit.
  ASSERT_EQ(call("PATCH", "/api/skills/" + id, Json{{"content", "# 我的润色\n自己改过\n"}}.dump()).first, 200);
  EXPECT_EQ(check()["updateAvailable"], true);

  // A link that fails is reported with its error, never as current.
  host.Serve("/o/r/main/prompts/prompt-polish.md", testing::FakeReply::Bytes("not found", "text/plain", 404));
  r = check();
  EXPECT_EQ(r["error"], "HTTP 404");
  // The check before this one had found an update; a failed check does not repeat that answer.
  EXPECT_EQ(r["updateAvailable"], false);
}

}  // namespace
}  // namespace velmora::server
