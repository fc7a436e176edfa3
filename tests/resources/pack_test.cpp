/*
 * Tests how a resource pack is read from disk into records, and how the copy embedded in the
 * program is written to a folder and kept up to date. Load picks the references folder, derives
 * fields the records leave out and passes over a broken optional file, while a bad styles.json
 * makes it fail. EnsureBuiltin writes the embedded files together with a marker holding version
 * and content digest, and later calls compare that marker to decide whether to write again. The
 * closing tests extract the shipped pack, load it and check its catalogue record by record.
 */
#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "resources/resources.h"
#include "support/tempdir.h"

namespace velmora::embedded {
// Declared here so that a test can walk the embedded files itself and compare its result with
// BuiltinContentSha256().
const base::EmbeddedFS& builtin_references();
}

namespace velmora::resources {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::TempDir;

// One record per way of getting the group: a text in the form "code Chinese / English", a text
// without that form, and a number too short to yield a code. The raw string leaves the backslashes
// to the JSON parser, so the image path arrives with single ones.
const char* kStyles = R"([
  {"number": "FA-002", "group": "FA  手绘插画 / Hand-drawn", "reference": "ink and wash", "generation_name": "Soft Ink", "traits": "水彩晕染；柔和线条"},
  {"number": "FB-010", "group": "no pattern here", "reference": "r", "generation_name": "Odd", "traits": ""},
  {"number": "X", "group": "lower case", "groupCode": "QQ", "groupZh": "keep", "groupEn": "kept", "generation_name": "One", "image": "..\\..\\..\\images\\x.webp"}
])";

TEST(PackLoad, RecordsDerivedFieldsAndGroups) {
  TempDir d;
  d.Write("references/styles.json", kStyles);
  // Each layout is one case for prompt_file: both languages read, prompt_zh already filled,
  // prompt_zh present but empty, file absent, and a path that leads out of the references folder.
  d.Write("references/layouts.json", R"([
    {"id": "sb-001", "category": "comic-storyboard", "name": "四格", "name_en": "Four panels", "image": "./images/layouts/a.webp", "prompt_file": "layouts/SB-001.md"},
    {"id": "IG-002", "name": "图表", "prompt_zh": "已有", "prompt_file": "layouts/IG-002.md"},
    {"id": "EC-003", "name": "商品", "prompt_zh": "", "prompt_en": "old en", "prompt_file": "layouts/EC-003.md"},
    {"id": "SC-004", "name": "卡片", "prompt_en": "stays", "prompt_file": "layouts/missing.md"},
    {"id": "SC-005", "name": "逃逸", "prompt_en": "stays", "prompt_file": "../outside.md"}
  ])");
  // Text before the first marker belongs to no language, and the blanks and line breaks around
  // each section are trimmed.
  d.Write("references/layouts/SB-001.md", "intro\n<!-- zh -->\n 中文一 \n<!--en-->\nfirst\n<!-- en -->\n second \n");
  d.Write("references/layouts/IG-002.md", "<!-- zh -->不读");
  d.Write("references/layouts/EC-003.md", "<!-- en -->only english");
  // This file does exist where ../outside.md leads from references/, so an empty prompt later
  // proves a refusal and not a missing file.
  d.Write("outside.md", "<!-- zh -->outside");
  // The records are out of order and one names the wrong kind, to show that assets are sorted by
  // id across the files and that the stored kind is overruled.
  d.Write("references/characters.json", R"([{"id": "CH-002", "kind": "scene", "name": "b"}, {"id": "CH-001", "name": "a", "image": "../../../images/ch.webp"}])");
  d.Write("references/scenes.json", R"([{"id": "AA-001", "name": "s"}])");
  // Only styles.json is essential; text that can't be parsed here must cost the props alone, not
  // the whole load.
  d.Write("references/props.json", "not json");
  d.Write("references/colors.json", R"([{"id": "c-01", "name_zh": "蓝", "image": "images\\colors\\C-01.webp"}])");
  d.Write("images/individual/FA/FA-002_grid.webp", "grid");

  auto p = Load(d.path().string());
  ASSERT_TRUE(p) << p.error().message();
  // The first star opens the result, the second the shared pointer in it. pk is only a reference,
  // so p has to outlive it.
  const Pack& pk = **p;
  // Neither manifest.json nor references/version.json was written, which leaves the fallback name.
  EXPECT_EQ(pk.Version, "dev");
  ASSERT_EQ(pk.Styles.size(), 3u);
  const Style& a = pk.Styles[0];
  EXPECT_EQ(a.GroupCode, "FA");
  EXPECT_EQ(a.GroupZh, "手绘插画");
  EXPECT_EQ(a.GroupEn, "Hand-drawn");
  EXPECT_EQ(a.Source, "official");
  // The record names no image, so the path is built from group code and number. No such file was
  // written: unlike the grid, the path is set without looking at the disk.
  EXPECT_EQ(a.Image, "images/individual/FA/FA-002.webp");
  EXPECT_EQ(a.Grid, "images/individual/FA/FA-002_grid.webp");
  const Style& b = pk.Styles[1];
  // Without the expected form the code comes from the first two letters of FB-010, and the whole
  // group text becomes the Chinese name.
  EXPECT_EQ(b.GroupCode, "FB");
  EXPECT_EQ(b.GroupZh, "no pattern here");
  EXPECT_EQ(b.Grid, "");  // no file, no grid
  const Style& x = pk.Styles[2];  // one-byte number: file values kept
  EXPECT_EQ(x.GroupCode, "QQ");
  EXPECT_EQ(x.GroupZh, "keep");
  EXPECT_EQ(x.GroupEn, "kept");
  EXPECT_EQ(x.Image, "images/x.webp");

  // Three styles with three different codes give three groups of one style each.
  ASSERT_EQ(pk.Groups.size(), 3u);
  EXPECT_EQ(pk.Groups[0].Code, "FA");
  EXPECT_EQ(pk.Groups[0].Count, 1);
  EXPECT_EQ(pk.Groups[2].Code, "QQ");

  ASSERT_EQ(pk.Layouts.size(), 5u);
  EXPECT_EQ(pk.Layouts[0].ID, "SB-001");
  EXPECT_EQ(pk.Layouts[0].Image, "images/layouts/a.webp");
  EXPECT_EQ(pk.Layouts[0].PromptZh, "中文一");
  EXPECT_EQ(pk.Layouts[0].PromptEn, "second");  // later marker of a language wins
  EXPECT_EQ(pk.Layouts[1].PromptZh, "已有");     // a non-empty prompt_zh never reads the file
  EXPECT_EQ(pk.Layouts[2].PromptZh, "");
  // The file has no Chinese section, so prompt_zh stays empty, while its English section replaces
  // "old en".
  EXPECT_EQ(pk.Layouts[2].PromptEn, "only english");
  EXPECT_EQ(pk.Layouts[3].PromptEn, "stays");
  EXPECT_EQ(pk.Layouts[4].PromptZh, "");  // ../ never leaves the pack
  EXPECT_EQ(pk.Layouts[4].PromptEn, "stays");

  ASSERT_EQ(pk.Assets.size(), 3u);  // props.json is broken and skipped
  EXPECT_EQ(pk.Assets[0].ID, "AA-001");
  EXPECT_EQ(pk.Assets[0].Kind, "scene");
  EXPECT_EQ(pk.Assets[1].ID, "CH-001");
  EXPECT_EQ(pk.Assets[1].Image, "images/ch.webp");
  EXPECT_EQ(pk.Assets[2].Kind, "character");  // the file decides the kind
  // The file has "c-01", so this also shows that case doesn't matter.
  ASSERT_TRUE(pk.Color("C-01"));
  EXPECT_EQ(pk.Colors[0].Image, "images/colors/C-01.webp");
}

TEST(PackLoad, ReferenceFolderChoiceAndFailures) {
  TempDir d;
  d.Write("references/styles.json", R"([{"number": "FA-001"}])");
  // Both places hold a styles.json. One style in the result, not two, shows that the pack's own
  // references folder is preferred to the nested one.
  d.Write("skills/velmora-style-prompter/references/styles.json", R"([{"number": "FA-009"}, {"number": "FA-010"}])");
  auto p = Load(d.path().string());
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Styles.size(), 1u);

  TempDir skill;
  skill.Write("skills/velmora-style-prompter/references/styles.json", "[]");
  fs::create_directories(skill / "references/styles.json");  // a folder does not count
  auto s = Load(skill.path().string());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE((*s)->Styles.empty());

  TempDir empty;
  auto e = Load(empty.path().string());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), empty.path().string() + " has no references/styles.json");

  TempDir broken;
  broken.Write("references/styles.json", "[{\"number\": ");
  auto b = Load(broken.path().string());
  ASSERT_FALSE(b);
  // rfind with position 0 tests for a prefix. The rest of the message comes from the JSON parser
  // and is left open.
  EXPECT_EQ(b.error().message().rfind("styles.json: ", 0), 0u);

  TempDir wrongType;
  // A number of the wrong type fails the whole load; the record is not quietly dropped.
  wrongType.Write("references/styles.json", R"([{"number": 12}])");
  EXPECT_FALSE(Load(wrongType.path().string()));

  // Candidates are tried in order. The empty string and the folder without styles.json are passed
  // over, and the first folder that qualifies is returned as it was given.
  auto loc = Locate({"", empty.path().string(), d.path().string()});
  ASSERT_TRUE(loc);
  EXPECT_EQ(*loc, d.path().string());
  auto none = Locate({"", empty.path().string()});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no resource pack found");
}

TEST(PackLoad, VersionSources) {
  // A null entry means that the file isn't written at all. A non-empty manifest version is taken
  // as it is; otherwise version.json supplies it behind "skill-", even when its version is empty;
  // with neither usable the result is "dev".
  struct Case {
    const char* manifest;
    const char* version;
    const char* want;
  } cases[] = {
      {R"({"version": "3.0.1"})", R"({"version": "2.1.0"})", "3.0.1"},
      {R"({"version": ""})", R"({"version": "2.1.0"})", "skill-2.1.0"},
      {R"({})", R"({"version": ""})", "skill-"},
      {"broken", nullptr, "dev"},
      {nullptr, nullptr, "dev"},
  };
  for (const auto& c : cases) {
    TempDir d;
    d.Write("references/styles.json", "[]");
    if (c.manifest) d.Write("manifest.json", c.manifest);
    if (c.version) d.Write("references/version.json", c.version);
    auto p = Load(d.path().string());
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->Version, c.want) << (c.manifest ? c.manifest : "(none)");
  }
}

TEST(PackLoad, OptionalFilesAndImageRoot) {
  TempDir repo;
  // The pack lies two folders deep in a repository whose images are at the top. Load has to find
  // that upper folder as ImageRoot, and the grid file is looked up there too.
  const std::string root = (repo / "skills/velmora-style-prompter").string();
  repo.Write("skills/velmora-style-prompter/references/styles.json", R"([{"number": "FA-001"}])");
  // new_to_legacy has a useless type on purpose: it must not spoil legacy_to_new beside it.
  repo.Write("skills/velmora-style-prompter/references/style_alias_map.json",
             R"({"legacy_to_new": {"001": "FA-001"}, "new_to_legacy": 5})");
  repo.Write("skills/velmora-style-prompter/similarity.json", R"({"FA-001": ["FA-002"]})");
  repo.Write("skills/velmora-style-prompter/prompt_rules.json", "{\"a\": 1}");
  // The boolean among the default values and the unknown key "other" must not keep the remaining
  // capabilities from loading.
  repo.Write("skills/velmora-style-prompter/references/model_capabilities.json",
             R"({"default": {"name_activation": "unknown", "use_reference_image": true},
                 "models": {"m": {"traits_activation": "strong", "styles": {"FA-001": {"name_activation": "strong"}}}}, "other": 1})");
  repo.Write("images/individual/FA/FA-001_grid.webp", "g");
  auto p = Load(root);
  ASSERT_TRUE(p) << p.error().message();
  const Pack& pk = **p;
  EXPECT_EQ(pk.ImageRoot, repo.path().string());
  EXPECT_EQ(pk.Styles[0].Grid, "images/individual/FA/FA-001_grid.webp");
  EXPECT_EQ(pk.Aliases.at("001"), "FA-001");
  EXPECT_EQ(pk.Similar.at("FA-001"), std::vector<std::string>{"FA-002"});
  // The rules are kept as the text of the file, blanks included, not parsed and written out again.
  EXPECT_EQ(pk.Rules, "{\"a\": 1}");
  EXPECT_EQ(pk.Capabilities.Default["name_activation"], "unknown");
  EXPECT_EQ(pk.Capabilities.Models.at("m").Styles.at("FA-001").at("name_activation"), "strong");
  ASSERT_TRUE(pk.ImagePath("images/individual/FA/FA-001_grid.webp"));
}

TEST(PackFormat, NormImage) {
  EXPECT_EQ(detail::normImage("..\\..\\..\\images\\x.webp"), "images/x.webp");
  EXPECT_EQ(detail::normImage("./images/x.webp"), "images/x.webp");
  // Only leading ./ and ../ steps are removed. An inner .. stays in the text, and ImagePath
  // refuses such a path later.
  EXPECT_EQ(detail::normImage("images/../x"), "images/../x");
  EXPECT_EQ(detail::normImage("../.././images/a"), "images/a");
  EXPECT_EQ(detail::normImage(""), "");
}

TEST(PackFormat, SimilarityForms) {
  // The object form carries scores. They are dropped and the entries stay in the order FA-003,
  // FA-002, which is not the order of their numbers.
  auto obj = detail::parseSimilarity(R"({"styles": {"FA-001": [{"number": "FA-003", "score": 0.9}, {"number": "FA-002", "score": 0.5}]}})");
  EXPECT_EQ(obj.at("FA-001"), (std::vector<std::string>{"FA-003", "FA-002"}));
  // An empty object form is read again as the plain form.
  auto plain = detail::parseSimilarity(R"({"styles": {}, "FA-001": ["FA-002"]})");
  EXPECT_TRUE(plain.empty());  // "styles" holds an object, not a list: the plain form fails too
  auto plain2 = detail::parseSimilarity(R"({"FA-001": ["FA-002", "FA-004"]})");
  EXPECT_EQ(plain2.at("FA-001").size(), 2u);
  EXPECT_TRUE(detail::parseSimilarity("garbage").empty());
  // A list with an element of the wrong type gives an empty map, just like text that is no JSON,
  // so callers see no error.
  EXPECT_TRUE(detail::parseSimilarity(R"({"FA-001": [1]})").empty());
}

TEST(PackFormat, SplitLangs) {
  EXPECT_EQ(detail::splitLangs("no markers"), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(detail::splitLangs("<!-- ZH -->x"), std::make_pair(std::string(), std::string()));  // case-sensitive
  // The result is the Chinese text followed by the English one, whatever their order in the file.
  // The second zh section replaces the first, so 甲 is lost, not joined to 乙.
  EXPECT_EQ(detail::splitLangs("<!--zh-->甲<!--en-->b<!--zh-->乙"), std::make_pair(std::string("乙"), std::string("b")));
}

TEST(PackFormat, VersionComparisonAndLegacyManifest) {
  // The result is -1, 0 or 1. A missing part counts as 0, a leading v and a suffix such as -beta
  // are ignored, and parts compare as numbers, so 2.10 is above 2.9. A part that isn't a number
  // counts as 0 too, which makes x.1 equal to 0.1.
  EXPECT_EQ(detail::compareBuiltinSemver("2.1", "2.1.0"), 0);
  EXPECT_EQ(detail::compareBuiltinSemver("v2.1.0-beta", "2.1.0"), 0);
  EXPECT_EQ(detail::compareBuiltinSemver("2.10.0", "2.9.0"), 1);
  EXPECT_EQ(detail::compareBuiltinSemver("2.0.9", "2.1.0"), -1);
  EXPECT_EQ(detail::compareBuiltinSemver("x.1", "0.1"), 0);
  TempDir d;
  // A first part that looks like a recent year marks a legacy manifest: 2024 and 2025 do, 2019 and
  // 2100 don't. Text that can't be parsed, like an absent file, is not legacy, so it is no ground
  // for replacing a pack.
  struct Case {
    const char* body;
    bool legacy;
  } cases[] = {{R"({"version": "2024.05.01"})", true}, {R"({"version": "v2025.1"})", true},
               {R"({"version": "2019.1"})", false},    {R"({"version": "2100.1"})", false},
               {R"({"version": "2.1.0"})", false},     {R"({"version": ""})", false},
               {"nope", false}};
  for (const auto& c : cases) {
    auto f = d.Write("manifest.json", c.body);
    EXPECT_EQ(detail::isLegacyDateManifest(f.string()), c.legacy) << c.body;
  }
  EXPECT_FALSE(detail::isLegacyDateManifest((d / "absent.json").string()));
}

// builtin_version.json as the extraction writes it.
std::string markerOf(const std::string& version, const std::string& sum) {
  // Tests compare this with the whole file, so the indent, the key order and the last newline all
  // count.
  return "{\n  \"version\": \"" + version + "\",\n  \"contentSha256\": \"" + sum + "\"\n}\n";
}

// The pack's digest comes from the digests the build gave its files: it must be the one a read
// of every byte gives, or every start would rewrite (or never refresh) an extracted pack.
TEST(BuiltinPack, DigestFromTheBuildIsTheDigestOfTheBytes) {
  const auto& tree = embedded::builtin_references();
  ASSERT_FALSE(tree.Files().empty());
  std::vector<base::EmbeddedFile> bare;
  for (const auto& f : tree.Files()) {
    // A SHA-256 digest is 32 bytes, hence 64 hex digits.
    EXPECT_EQ(f.sha256.size(), 64u) << f.path;
    // Only path and data are copied. With sha256 left empty, contentSha256 can't reuse the stored
    // digest and has to hash the bytes.
    bare.push_back({f.path, f.data});
  }
  EXPECT_EQ(BuiltinContentSha256(), detail::contentSha256(base::EmbeddedFS(bare.data(), bare.size())));
}

TEST(BuiltinPack, EmbeddedVersionAndExtraction) {
  EXPECT_EQ(BuiltinVersion(), "2.1.0");
  // A path of blanks counts as empty and is refused with an error.
  EXPECT_FALSE(EnsureBuiltin("  "));
  EXPECT_EQ(EnsureBuiltin(" ").error().message(), "empty resource pack directory");

  TempDir d;
  const std::string dir = (d / "resources").string();
  // The folder doesn't exist yet. That must read as "no marker", and the extraction below has to
  // create the folder itself.
  EXPECT_FALSE(HasBuiltinMarker(dir));
  ASSERT_TRUE(EnsureBuiltin(dir));
  EXPECT_TRUE(HasBuiltinMarker(dir));
  EXPECT_EQ(ReadAll(d / "resources/builtin_version.json"), markerOf("2.1.0", BuiltinContentSha256()));
  EXPECT_EQ(BuiltinContentSha256().size(), 64u);
  auto p = Load(dir);
  ASSERT_TRUE(p) << p.error().message();
  // The "skill-" prefix shows that the version was read from references/version.json, as the
  // extracted copy has no manifest.
  EXPECT_EQ((*p)->Version, "skill-2.1.0");
  EXPECT_TRUE((*p)->Style("FA-002"));
  // No temporary file may be left beside the finished one.
  EXPECT_FALSE(fs::exists(d / "resources/references/styles.json.tmp"));
}

TEST(BuiltinPack, RefreshRules) {
  // Each case plants "[]" as its style list. The built-in list is different, so any other text
  // afterwards means that the copy was rewritten.
  auto stylesOf = [](const TempDir& d) { return ReadAll(d / "references/styles.json"); };
  {  // a copy without manifest or marker is left alone
    TempDir d;
    d.Write("references/styles.json", "[]");
    ASSERT_TRUE(EnsureBuiltin(d.path().string()));
    EXPECT_EQ(stylesOf(d), "[]");
  }
  {  // an older marker is refreshed, a newer one is not; an equal one only when it names
     // other content (or none: it was written before the content was checked)
    const std::string same = BuiltinContentSha256(), other(64, '0');
    // Version is compared first, digest second. 2.0.9 is refreshed even with the right digest, and
    // 9.0 is kept even with a different one. 2.1 equals 2.1.0, so there the digest decides: the
    // same one keeps the copy, another or none replaces it.
    struct Case {
      std::string version, sum;
      bool refreshed;
    } cases[] = {
        {"2.0.9", "", true}, {"2.0.9", same, true}, {"2.1", "", true},   {"2.1", same, false},
        {"2.1.0", other, true}, {"9.0", "", false}, {"9.0", other, false},
    };
    for (const auto& c : cases) {
      TempDir d;
      d.Write("references/styles.json", "[]");
      // The built-in pack has no file of this name, so a refresh must leave it as it is.
      d.Write("references/extra.json", "keep");
      Json marker{{"version", c.version}};
      // The key is left out altogether, not written empty, to match a marker that holds a version
      // alone.
      if (!c.sum.empty()) marker["contentSha256"] = c.sum;
      d.Write("builtin_version.json", marker.dump());
      ASSERT_TRUE(EnsureBuiltin(d.path().string()));
      EXPECT_EQ(stylesOf(d) != "[]", c.refreshed) << marker.dump();
      EXPECT_EQ(ReadAll(d / "references/extra.json"), "keep");
      if (c.refreshed) {
        EXPECT_EQ(ReadAll(d / "builtin_version.json"), markerOf("2.1.0", same));
      }
    }
  }
  {  // an undecodable marker counts as older
    TempDir d;
    d.Write("references/styles.json", "[]");
    d.Write("builtin_version.json", "{{");
    ASSERT_TRUE(EnsureBuiltin(d.path().string()));
    EXPECT_NE(stylesOf(d), "[]");
  }
  {  // an installed pack is never touched, even with an old marker
    TempDir d;
    d.Write("references/styles.json", "[]");
    d.Write("manifest.json", R"({"version": "3.0.0"})");
    d.Write("builtin_version.json", R"({"version": "1.0"})");
    ASSERT_TRUE(EnsureBuiltin(d.path().string()));
    EXPECT_EQ(stylesOf(d), "[]");
    // builtin_version.json is still there, but beside an installed manifest it no longer marks the
    // folder as a built-in copy.
    EXPECT_FALSE(HasBuiltinMarker(d.path().string()));
  }
  {  // a legacy date manifest is replaced by the built-in copy
    TempDir d;
    d.Write("references/styles.json", "[]");
    d.Write("manifest.json", R"({"version": "2024.11.02"})");
    ASSERT_TRUE(EnsureBuiltin(d.path().string()));
    EXPECT_NE(stylesOf(d), "[]");
    // The old manifest has to go: the case above shows that a manifest beside the marker can make
    // HasBuiltinMarker false, and later refreshes would then pass the folder by.
    EXPECT_FALSE(fs::exists(d / "manifest.json"));
    EXPECT_TRUE(HasBuiltinMarker(d.path().string()));
  }
}

TEST(BuiltinPack, ChangedContentOfTheSameVersionReplacesTheOldCopy) {
  // Both trees claim version 2.1.0 and differ in content only, so the digest alone can trigger the
  // rewrite. dropped.json is in the old tree only and shows what happens to files a newer build no
  // longer has.
  static const base::EmbeddedFile oldFiles[] = {
      {"styles.json", R"([{"number": "FA-001"}])"}, {"version.json", R"({"version": "2.1.0"})"},
      {"dropped.json", "old only"}, {"images/styles/FA-001.webp", "old picture"}};
  static const base::EmbeddedFile newFiles[] = {
      {"styles.json", R"([{"number": "FA-001"}, {"number": "FA-002"}])"}, {"version.json", R"({"version": "2.1.0"})"},
      {"images/styles/FA-001.webp", "new picture"}};
  const base::EmbeddedFS oldTree(oldFiles, std::size(oldFiles)), newTree(newFiles, std::size(newFiles));
  // With equal digests the second extraction would be skipped, and the checks after it would test
  // nothing.
  ASSERT_NE(detail::contentSha256(oldTree), detail::contentSha256(newTree));

  TempDir d;
  const std::string dir = d.path().string();
  // This form takes the tree and the version as arguments, so that two builds can be played
  // through in one process.
  ASSERT_TRUE(detail::ensureBuiltin(dir, oldTree, "2.1.0"));
  EXPECT_EQ(ReadAll(d / "references/styles.json"), R"([{"number": "FA-001"}])");
  // What the user keeps in the folder: own pictures, a similarity list, own reference files.
  d.Write("images/mine.webp", "mine");
  d.Write("similarity.json", R"({"FA-001": ["FA-002"]})");
  d.Write("references/notes.md", "my notes");

  ASSERT_TRUE(detail::ensureBuiltin(dir, newTree, "2.1.0"));
  EXPECT_EQ(ReadAll(d / "references/styles.json"), R"([{"number": "FA-001"}, {"number": "FA-002"}])");
  // Embedded paths under images/ go to the root of the pack, the others under references/.
  EXPECT_EQ(ReadAll(d / "images/styles/FA-001.webp"), "new picture");
  EXPECT_EQ(ReadAll(d / "builtin_version.json"), markerOf("2.1.0", detail::contentSha256(newTree)));
  EXPECT_EQ(ReadAll(d / "images/mine.webp"), "mine");
  EXPECT_EQ(ReadAll(d / "similarity.json"), R"({"FA-001": ["FA-002"]})");
  EXPECT_EQ(ReadAll(d / "references/notes.md"), "my notes");
  EXPECT_EQ(ReadAll(d / "references/dropped.json"), "old only");  // files are never removed

  // The same content again leaves the folder alone, an edited built-in file included.
  d.Write("references/styles.json", "[]");
  ASSERT_TRUE(detail::ensureBuiltin(dir, newTree, "2.1.0"));
  EXPECT_EQ(ReadAll(d / "references/styles.json"), "[]");
  ASSERT_TRUE(detail::ensureBuiltin(dir, oldTree, "2.0.0"));  // an older build leaves it too
  EXPECT_EQ(ReadAll(d / "references/styles.json"), "[]");
}

TEST(PackRecords, JsonKeysAndOmission) {
  Style s;
  s.Number = "FA-002";
  s.Source = "official";
  auto j = s.ToJson();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The keys are compared in order, so a reordered writer fails here. Empty texts such as image
  // are written out, while grid, tags and the unlock fields are absent until they are set.
  EXPECT_EQ(keys, (std::vector<std::string>{"number", "group", "groupCode", "groupZh", "groupEn", "reference",
                                             "generation_name", "traits", "image", "source"}));
  s.UnlockCost = 5;
  s.IsMine = true;
  s.Tags = {"a"};
  j = s.ToJson();
  EXPECT_EQ(j["unlockCost"], 5);
  EXPECT_EQ(j["isMine"], true);
  // The field was never set, and a false value is left out, not written.
  EXPECT_FALSE(j.contains("unlocked"));
  auto back = Style::FromJson(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Tags, s.Tags);
  EXPECT_EQ(back->UnlockCost, 5);

  Layout l;
  l.ID = "SB-001";
  auto lj = l.ToJson();
  // Keywords are written as an empty array even without entries, whereas an empty prompt_file is
  // left out.
  EXPECT_TRUE(lj.contains("keywords"));
  EXPECT_TRUE(lj["keywords"].is_array());
  EXPECT_FALSE(lj.contains("prompt_file"));
  EXPECT_EQ(base::Marshal(Group{"FA", "甲", "A", 3}.ToJson()), R"({"code":"FA","zh":"甲","en":"A","count":3})");
  // The values are matched to the fields by position, so a new or moved field in Asset changes
  // their meaning. The last two are empty and don't appear in the JSON.
  Asset a{"CH-001", "character", "n", "e", "images/a.webp", "", {}};
  EXPECT_EQ(base::Marshal(a.ToJson()), R"({"id":"CH-001","kind":"character","name":"n","name_en":"e","image":"images/a.webp"})");
  // A keyword list of the wrong type comes back as a failed result, not as an exception.
  EXPECT_FALSE(Layout::FromJson(base::Json::parse(R"({"keywords": "x"})")));
}

TEST(CurrentPack, SetAndReplace) {
  // Other tests in the process share this pack, so it is kept and put back at the end.
  auto before = Current();
  auto p = std::make_shared<Pack>();
  p->Version = "one";
  SetCurrent(p);
  auto held = Current();
  SetCurrent(nullptr);
  EXPECT_EQ(Current(), nullptr);
  EXPECT_EQ(held->Version, "one");  // a replaced pack stays valid for its holders
  SetCurrent(before);
}

}  // namespace
}  // namespace velmora::resources

namespace velmora::resources {
namespace {

// The shipped pack: every record resolves, every layout has both prompt texts, and every
// image the records name is in the extracted copy.
TEST(BuiltinPack, ContentIsComplete) {
  TempDir d;
  ASSERT_TRUE(EnsureBuiltin(d.path().string()));
  auto lp = Load(d.path().string());
  ASSERT_TRUE(lp) << lp.error().message();
  const Pack& p = **lp;
  EXPECT_GE(p.Styles.size(), 24u);
  EXPECT_GE(p.Groups.size(), 4u);
  for (const char* code : {"FA-002", "FA-006", "FA-018"}) EXPECT_TRUE(p.Style(code)) << code;
  EXPECT_EQ(p.Layouts.size(), 188u);
  std::set<std::string> cats;
  for (const auto& l : p.Layouts) {
    cats.insert(l.Category);
    EXPECT_FALSE(l.PromptZh.empty()) << l.ID;
    EXPECT_FALSE(l.PromptEn.empty()) << l.ID;
    // ImagePath answers only for an existing regular file, so this checks the extracted picture
    // and not just the text of the path.
    EXPECT_TRUE(p.ImagePath(l.Image)) << l.Image;
  }
  EXPECT_EQ(cats, (std::set<std::string>{"comic-storyboard", "infographic", "ecommerce", "social-card", "logo", "ip-character"}));
  EXPECT_EQ(p.Colors.size(), 36u);
  EXPECT_EQ(p.Tones.size(), 16u);
  EXPECT_GE(p.Assets.size(), 3u);
  for (const auto& s : p.Styles) {
    EXPECT_TRUE(p.ImagePath(s.Image)) << s.Image;
    // Shipped numbers must already be in canonical form, otherwise the stored form and the
    // looked-up form would differ.
    EXPECT_EQ(p.CanonicalStyle(s.Number), s.Number);
  }
  for (const auto& c : p.Colors) EXPECT_TRUE(p.ImagePath(c.Image)) << c.Image;
  for (const auto& t : p.Tones) EXPECT_TRUE(p.ImagePath(t.Image)) << t.Image;
  for (const auto& a : p.Assets) EXPECT_TRUE(p.ImagePath(a.Image)) << a.Image;
  EXPECT_FALSE(p.Style("FA-002")->Grid.empty());
  EXPECT_FALSE(p.Capabilities.Models.empty());
  EXPECT_EQ(p.Aliases.size(), 372u);
  EXPECT_TRUE(p.Rules.empty());  // the program's own prompt rules apply
  EXPECT_FALSE(p.SimilarStyles("FA-002", 5).empty());
}

// The shipped catalogue itself: nine groups of distinct styles that a Chinese search finds, each
// layout category with its own id prefix and a prompt file in both languages, and complete
// colour and tone records.
TEST(BuiltinPack, CatalogueShape) {
  TempDir d;
  ASSERT_TRUE(EnsureBuiltin(d.path().string()));
  auto lp = Load(d.path().string());
  ASSERT_TRUE(lp) << lp.error().message();
  const Pack& p = **lp;
  auto hasCJK = [](const std::string& s) {
    // Writing i + 2 < size, not i < size - 2, avoids wrapping round on strings shorter than two
    // bytes. A character in this range takes three bytes, so nothing is missed at the end.
    for (size_t i = 0; i + 2 < s.size(); ++i) {
      // char may be signed, and then 0xE6 would be negative and fail the comparison. 水 is E6 B0 B4
      // in UTF-8: its first byte lies in the range, while following bytes stay below 0xC0 and
      // can't match.
      auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0xE3 && c <= 0xE9) return true;  // lead bytes of U+3000..U+9FFF
    }
    return false;
  };
  // Takes a copy because it sorts; equal values then lie side by side and adjacent_find needs one
  // pass.
  auto distinct = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return std::adjacent_find(v.begin(), v.end()) == v.end();
  };

  ASSERT_EQ(p.Styles.size(), 221u);
  std::vector<std::string> codes;
  for (const auto& g : p.Groups) {
    codes.push_back(g.Code);
    EXPECT_GE(g.Count, 10) << g.Code;
    EXPECT_LE(g.Count, 43) << g.Code;
    EXPECT_TRUE(hasCJK(g.Zh)) << g.Code;
    EXPECT_FALSE(g.En.empty()) << g.Code;
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"FA", "FB", "FC", "FD", "FE", "FF", "FG", "FH", "FI"}));
  std::vector<std::string> numbers, names, refs, traits;
  for (const auto& s : p.Styles) {
    // regex_match needs the whole number to fit, so a fourth digit or a trailing blank fails.
    EXPECT_TRUE(std::regex_match(s.Number, std::regex("F[A-I]-[0-9]{3}"))) << s.Number;
    EXPECT_EQ(s.Number.substr(0, 2), s.GroupCode) << s.Number;
    EXPECT_FALSE(s.GenerationName.empty()) << s.Number;
    EXPECT_FALSE(s.Reference.empty()) << s.Number;
    EXPECT_TRUE(hasCJK(s.Traits)) << s.Number;
    numbers.push_back(s.Number);
    // Lower-cased first, so names that differ only in case count as duplicates.
    names.push_back(base::ToLower(s.GenerationName));
    refs.push_back(base::ToLower(s.Reference));
    traits.push_back(s.Traits);
  }
  EXPECT_TRUE(distinct(numbers));
  EXPECT_TRUE(distinct(names));
  EXPECT_TRUE(distinct(refs));
  EXPECT_TRUE(distinct(traits));

  // A Chinese word finds the styles that carry it in their traits, and only those.
  std::set<std::string> found;
  // The limit of 300 exceeds the 221 styles, so no hit is cut off and a missing number really
  // wasn't found.
  for (const auto& s : p.SearchStyles("水彩", 300)) found.insert(s.Number);
  for (const char* w : {"FA-002", "FA-007", "FA-008", "FA-011", "FA-042", "FE-020", "FG-003"}) {
    EXPECT_TRUE(found.count(w)) << w;
  }
  for (const char* w : {"FB-001", "FE-004", "FF-008", "FH-004"}) EXPECT_FALSE(found.count(w)) << w;
  EXPECT_GE(found.size(), 10u);
  EXPECT_LT(found.size(), 40u);

  // Styles whose negative clauses are part of the look keep them under the program's rules.
  for (const char* n : {"FE-048", "FE-049", "FE-051", "FH-050", "FD-042"}) EXPECT_TRUE(p.Style(n)) << n;
  // No stored number is made of digits alone, as checked above, so these are found only through
  // the alias table.
  for (const char* n : {"240", "242", "257", "259", "260"}) EXPECT_TRUE(p.Style(n)) << n;
  // An assertion that stops the test, because at() below would throw if the model were missing.
  ASSERT_TRUE(p.Capabilities.Models.count("gpt-image-2"));
  const auto& overrides = p.Capabilities.Models.at("gpt-image-2").Styles;
  EXPECT_EQ(overrides.size(), 132u);
  for (const auto& [number, values] : overrides) {
    EXPECT_TRUE(p.Style(number)) << number;
    EXPECT_FALSE(values.empty()) << number;
  }

  // For each category the id prefix and the number of layouts. The counts add up to 188, the total
  // that ContentIsComplete expects, so the two must be changed together.
  const std::map<std::string, std::pair<std::string, size_t>> cats = {
      {"comic-storyboard", {"SB-", 71}}, {"infographic", {"IG-", 38}}, {"ecommerce", {"EC-", 24}},
      {"social-card", {"SC-", 24}},      {"logo", {"LG-", 18}},        {"ip-character", {"IP-", 13}}};
  std::map<std::string, size_t> perCat;
  std::vector<std::string> ids, zhNames, enNames, zhPrompts, enPrompts;
  for (const auto& l : p.Layouts) {
    auto c = cats.find(l.Category);
    // Stops the test on an unknown category, since c is dereferenced below.
    ASSERT_NE(c, cats.end()) << l.ID << " " << l.Category;
    perCat[l.Category]++;
    EXPECT_EQ(l.ID.rfind(c->second.first, 0), 0u) << l.ID;
    EXPECT_TRUE(hasCJK(l.Name)) << l.ID;
    EXPECT_FALSE(l.NameEn.empty()) << l.ID;
    EXPECT_FALSE(hasCJK(l.NameEn)) << l.ID;
    EXPECT_FALSE(l.Keywords.empty()) << l.ID;
    EXPECT_EQ(l.PromptFile, "layouts/" + l.ID + ".md");
    EXPECT_TRUE(fs::is_regular_file(d / "references" / l.PromptFile)) << l.ID;
    EXPECT_TRUE(hasCJK(l.PromptZh)) << l.ID;
    // Chinese text in the English prompt would point to a wrong or lost language marker in the
    // layout's file.
    EXPECT_FALSE(hasCJK(l.PromptEn)) << l.ID;
    EXPECT_GT(l.PromptEn.size(), 40u) << l.ID;
    ids.push_back(l.ID);
    zhNames.push_back(l.Name);
    enNames.push_back(base::ToLower(l.NameEn));
    zhPrompts.push_back(l.PromptZh);
    enPrompts.push_back(l.PromptEn);
  }
  // Indexing creates a zero for a category without layouts, so a missing one fails on its count.
  for (const auto& [cat, want] : cats) EXPECT_EQ(perCat[cat], want.second) << cat;
  EXPECT_TRUE(distinct(ids));
  EXPECT_TRUE(distinct(zhNames));
  EXPECT_TRUE(distinct(enNames));
  EXPECT_TRUE(distinct(zhPrompts));
  EXPECT_TRUE(distinct(enPrompts));
  // The two ids that moved to the character category answer with their new layouts.
  EXPECT_EQ(p.Layout("IG-036")->ID, "IP-002");
  EXPECT_EQ(p.Layout("SC-023")->ID, "IP-001");

  std::map<std::string, int> colorCats;
  std::vector<std::string> colorNames, hexes;
  for (size_t i = 0; i < p.Colors.size(); ++i) {
    const auto& c = p.Colors[i];
    // The ids must run without gaps in file order: index 0 is C-01 and index 35 is C-36. Inserting
    // a colour means renumbering those after it.
    EXPECT_EQ(c.ID, fmt::format("C-{:02}", i + 1));
    EXPECT_TRUE(std::regex_match(c.Hex, std::regex("#[0-9A-F]{6}"))) << c.ID;
    EXPECT_NE(c.PromptZh.find(c.NameZh), std::string::npos) << c.ID;
    EXPECT_NE(c.PromptEn.find(c.NameEn), std::string::npos) << c.ID;
    // One empty text among the four is enough to fail.
    EXPECT_FALSE(c.QuoteZh.empty() || c.QuoteEn.empty() || c.CategoryZh.empty() || c.CategoryEn.empty()) << c.ID;
    colorCats[c.Category]++;
    colorNames.push_back(c.NameZh);
    hexes.push_back(c.Hex);
  }
  // Six categories of six colours make the 36 of the shipped pack, so a new colour also changes
  // this map.
  EXPECT_EQ(colorCats, (std::map<std::string, int>{{"blue", 6}, {"green", 6}, {"neutral", 6}, {"purple", 6}, {"red", 6}, {"warm", 6}}));
  EXPECT_TRUE(distinct(colorNames));
  EXPECT_TRUE(distinct(hexes));

  std::map<std::string, int> toneCats;
  std::vector<std::string> toneNames;
  for (size_t i = 0; i < p.Tones.size(); ++i) {
    const auto& t = p.Tones[i];
    // Same rule as for colours: T-01 to T-16 without a gap, and the category counts below, 8, 5
    // and 3, add up to 16.
    EXPECT_EQ(t.ID, fmt::format("T-{:02}", i + 1));
    EXPECT_FALSE(t.NameEn.empty() || t.DescZh.empty() || t.DescEn.empty()) << t.ID;
    toneCats[t.Category]++;
    toneNames.push_back(t.NameZh);
  }
  EXPECT_EQ(toneCats, (std::map<std::string, int>{{"atmosphere", 8}, {"contrast", 5}, {"key", 3}}));
  EXPECT_TRUE(distinct(toneNames));
}

}  // namespace
}  // namespace velmora::resources
