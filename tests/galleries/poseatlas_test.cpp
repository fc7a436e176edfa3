// The packs converted from the pose-atlas data set: the three converters over small data files,
// installs from a loopback host standing in for the data set's two mirrors (order, fallbacks,
// empty answers), the market install and its record, picture statistics and removal.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "fixture.h"
#include "galleries/install_records.h"
#include "galleries/market_install.h"
#include "galleries/market_list.h"
#include "galleries/poseatlas.h"
#include "support/fake_http.h"

namespace velmora::galleries {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::FakeHttpServer;
using testing::FakeReply;

// The base ends in a slash, and the expected remote addresses are this text followed directly by
// the relative path.
const std::string kBase = "https://mirror.test/atlas/";

Json posesData() {
  // The thumbnail path starts with a slash and the full one does not, so both spellings pass
  // through the path join with each view.
  auto view = [](const char* angle, const char* path) {
    return Json{{"angle", angle}, {"thumb", std::string("/thumbs/") + path}, {"full", std::string("img/") + path}};
  };
  return Json{
      {"angles", Json::array({Json{{"key", "back"}, {"names", Json{{"zh", " 背面 "}}}}, Json{{"key", "front"}, {"names", Json{{"en", "Face on"}}}}})},
      {"series", Json::array({Json{{"key", "s1"}, {"names", Json{{"zh", "站姿系列"}}}, {"short", Json{{"zh", "站姿"}}}}})},
      {"poses", Json::array({
          Json{{"id", "p1"}, {"series", "s1"}, {"category", "日常"}, {"no", "07"}, {"names", Json{{"zh", "叉腰"}, {"en", "Hands on hips"}}},
               {"variants", Json::array({view("side", "p1s.png"), view("front", "p1f.png"), view(" low ", "p1l.png"),
                                         view("diagonal", "p1d.png"), view("back", "p1b.png"), view("odd", "p1o.png"), view(" ", "x.png")})}},
          Json{{"id", "p2"}, {"series", "s9"}, {"names", Json::object()}, {"variants", Json::array({view("front", "p2.png")})}},
          Json{{"id", "p3"}, {"variants", Json::array({view("", "a.png"), view("  ", "b.png")})}},
          Json{{"id", " "}, {"variants", Json::array({view("front", "c.png")})}},
          Json{{"id", "p4"}, {"variants", Json::array()}},
      })}};
}

TEST(PoseAtlasConvert, PosesOrderTheirViewsAndNameThem) {
  auto reg = convertTamselPoses(base::Marshal(posesData()), kBase, "gitee");
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_EQ(reg->ID, "tamsel-poses");
  EXPECT_EQ(reg->Mirror, "gitee");
  EXPECT_TRUE(reg->MultiVariant);
  EXPECT_EQ(reg->PromptRole, "pose");
  ASSERT_EQ(reg->Items.size(), 2u);  // p3 has no usable view, the blank id and p4 none at all

  const Item& p1 = reg->Items[0];
  std::vector<std::string> keys, labels;
  for (const auto& v : p1.Variants) {
    keys.push_back(v.Key);
    labels.push_back(v.Label + "/" + v.LabelEn);
  }
  // Known angles are put in a fixed order whatever the order in the data, which was side, front,
  // low, diagonal, back. The unknown "odd" comes after them, and " low " is trimmed before it is
  // matched.
  EXPECT_EQ(keys, (std::vector<std::string>{"front", "diagonal", "side", "low", "back", "odd"}));
  EXPECT_EQ(labels, (std::vector<std::string>{"正面/Face on", "斜侧/Three-quarter", "侧面/Side", "仰视/Low angle", "背面/back", "odd/odd"}));
  // The item's picture is that of the first view after sorting, so it is the front picture
  // although the data lists the side view first.
  EXPECT_EQ(p1.Image, "tamsel-poseatlas/img/p1f.png");
  EXPECT_EQ(p1.Thumb, "tamsel-poseatlas/thumbs/p1f.png");  // the leading "/" is dropped
  EXPECT_EQ(p1.RemoteThumb, kBase + "thumbs/p1f.png");
  EXPECT_EQ(p1.RemoteImage, kBase + "img/p1f.png");
  EXPECT_EQ(p1.Name, "叉腰");
  EXPECT_EQ(p1.NameEn, "Hands on hips");
  EXPECT_EQ(p1.PromptEn, "Hands on hips");
  // The tags use the short series name and the prompt below uses the full one, 站姿 against 站姿系列.
  EXPECT_EQ(p1.Tags, (std::vector<std::string>{"站姿", "日常", "07"}));
  // The number counts the views that were kept. The data has seven, and the one with a blank angle
  // is dropped, which leaves 6.
  EXPECT_EQ(p1.Traits, "站姿 · 日常 · 6视角");
  EXPECT_EQ(p1.PromptZh, "参考人物姿态：叉腰（站姿系列，日常）");
  EXPECT_EQ(p1.Author, "Tamsel-PoseAtlas (MIT)");
  EXPECT_EQ(p1.Meta.at("seriesShort"), "站姿");
  EXPECT_EQ(p1.Meta.at("no"), "07");
  EXPECT_EQ(p1.Meta.at("localOnly"), true);

  const Item& p2 = reg->Items[1];
  EXPECT_EQ(p2.Name, "p2");
  EXPECT_EQ(p2.Category, "其他");
  EXPECT_EQ(p2.Tags, (std::vector<std::string>{"s9", "其他"}));  // no number: two tags
  EXPECT_EQ(p2.PromptZh, "参考人物姿态：p2（s9，其他）");

  // A value of the wrong type makes the conversion fail as a whole instead of giving an empty
  // pack.
  auto bad = convertTamselPoses("{\"poses\": 3}", kBase, "gitee");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("解析 poses.json 失败：", 0), 0u);
}

TEST(PoseAtlasConvert, CostumesAndFaces) {
  Json tags = Json::array();
  // Twelve tags are enough to show where the tag list is cut. c1 keeps its four fixed fields and
  // t1 to t4, eight in all, while both prompts carry the whole twelve.
  for (int i = 1; i <= 12; i++) tags.push_back("t" + std::to_string(i));
  Json costumes{{"categories", Json::array({Json{{"key", "spring"}, {"names", Json{{"zh", "春季"}}}}})},
                {"groups", Json::array({Json{{"key", "coat"}, {"names", Json{{"en", "Coat"}}}}})},
                {"costumes", Json::array({Json{{"id", "c1"}, {"cat", "spring"}, {"group", "coat"}, {"color", "红"}, {"main", "羊毛"},
                                               {"tags", tags}, {"thumb", "/costume/t/c1.png"}, {"image", "costume/c1.png"}},
                                          Json{{"id", "c2"}, {"tags", Json::array({"a", " ", "b"})}},
                                          Json{{"id", ""}}})}};
  auto reg = convertTamselCostumes(base::Marshal(costumes), kBase, "github");
  ASSERT_TRUE(reg) << reg.error().message();
  ASSERT_EQ(reg->Items.size(), 2u);
  const Item& c1 = reg->Items[0];
  EXPECT_EQ(c1.Tags, (std::vector<std::string>{"春季", "Coat", "红", "羊毛", "t1", "t2", "t3", "t4"}));
  EXPECT_EQ(c1.Traits, "春季 · Coat · 红 · 羊毛");
  // The name is the group's name followed by the id, since a costume in this data has no name of
  // its own.
  EXPECT_EQ(c1.Name, "Coat · c1");
  EXPECT_EQ(c1.PromptZh, "参考服装穿搭：Coat（春季，t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12）");
  EXPECT_EQ(c1.PromptEn, "t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12");
  EXPECT_EQ(c1.Thumb, "tamsel-poseatlas/costume/t/c1.png");
  EXPECT_EQ(c1.RemoteImage, kBase + "costume/c1.png");
  EXPECT_TRUE(c1.Variants.empty());
  const Item& c2 = reg->Items[1];
  EXPECT_EQ(c2.Category, "other");
  EXPECT_EQ(c2.CategoryName, "其他");
  EXPECT_EQ(c2.Name, "服饰 · c2");
  // The blank tag is left out of the tag list, while the prompt text below still contains it
  // between two commas.
  EXPECT_EQ(c2.Tags, (std::vector<std::string>{"其他", "服饰", "a", "b"}));
  EXPECT_EQ(c2.PromptZh, "参考服装穿搭：服饰（其他，a,  , b）");  // every tag as written

  Json faces{{"hairs", Json::array({Json{{"key", "long"}, {"names", Json{{"zh", "及腰长发"}}}}})},
             {"images", Json::array({Json{{"id", "abcdefgh"}, {"thumb", "portrait/t/a.jpg"}},
                                     Json{{"id", "f2"}, {"sec", "styling"}, {"hair", "long"}, {"style", " 复古 "},
                                          {"thumb", "/portrait/t/b.jpg"}, {"full", "portrait/b.jpg"}, {"full_remote", "https://cdn.test/b.jpg"}}})}};
  auto fr = convertTamselFaces(base::Marshal(faces), kBase, "gitee");
  ASSERT_TRUE(fr) << fr.error().message();
  ASSERT_EQ(fr->Items.size(), 2u);
  const Item& f1 = fr->Items[0];
  EXPECT_EQ(f1.Category, "face_short");
  EXPECT_EQ(f1.CategoryName, "脸部 · 短发");
  EXPECT_EQ(f1.Name, "脸部 · 短发 · abcdef");
  EXPECT_EQ(f1.Image, "tamsel-poseatlas/portrait/t/a.jpg");  // no full picture: the thumbnail
  EXPECT_EQ(f1.RemoteImage, f1.RemoteThumb);
  EXPECT_EQ(f1.RemoteThumb, kBase + "portrait/t/a.jpg");
  EXPECT_EQ(f1.PromptZh, "参考人物面部与发型气质（脸部 · 短发）");
  const Item& f2 = fr->Items[1];
  EXPECT_EQ(f2.CategoryName, "造型 · 及腰长发");
  EXPECT_EQ(f2.Tags, (std::vector<std::string>{"造型", "及腰长发", "复古"}));
  // The local path is derived from full and the download address from full_remote, so the two need
  // not share a host or a base.
  EXPECT_EQ(f2.Image, "tamsel-poseatlas/portrait/b.jpg");
  EXPECT_EQ(f2.RemoteImage, "https://cdn.test/b.jpg");
  EXPECT_EQ(f2.Meta.at("hair"), "long");

  // An array and an empty text both fail as parse errors, and each message names the data file of
  // its own converter.
  EXPECT_EQ(convertTamselFaces("[1]", kBase, "gitee").error().message().rfind("解析 faces.json 失败：", 0), 0u);
  EXPECT_EQ(convertTamselCostumes("", kBase, "gitee").error().message().rfind("解析 costumes.json 失败：", 0), 0u);
}

// The framework builds a new fixture for each test, so every test starts with an empty folder and
// a host without replies or counts.
class PoseAtlasInstalls : public ::testing::Test {
 protected:
  std::string d() const { return dir.path().string(); }
  // Both mirrors are folders of one host, so the request count of a path tells which mirror was
  // asked. The bases end in a slash because the data path is appended to them.
  std::map<std::string, std::string> mirrors() const {
    return {{"gitee", host.URL() + "/gitee/"}, {"github", host.URL() + "/github/"}};
  }
  testing::TempDir dir;
  FakeHttpServer host;
  std::shared_ptr<netutil::Client> http = testing::LoopbackClient();
};

TEST_F(PoseAtlasInstalls, MirrorsInOrderWithFallbacksAndEmptyAnswers) {
  std::string data = base::Marshal(posesData());
  host.Reply("GET", "/github/data/poses.json", FakeReply::Json("{}", 404));
  host.Reply("GET", "/gitee/data/poses.json", FakeReply::Json(data));
  // The pack id is trimmed and lowered and the mirror name is matched without case, as both are
  // given here in mixed spelling.
  auto got = InstallExternalPack(base::Context::Background(), *http, d(), " Tamsel-Poses ", "GitHub", mirrors());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(host.Count("/github/data/poses.json"), 1u);  // asked first, then the other mirror
  EXPECT_EQ(got->ID, "tamsel-poses");
  // The pack carries the mirror that answered, not the one that was asked for. The picture
  // addresses written to the file follow the same mirror.
  EXPECT_EQ(got->Mirror, "gitee");
  EXPECT_EQ(got->ItemCount, 2);
  auto j = base::ParseJSON(testing::ReadAll(dir / "tamsel-poses.json"));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["mirror"], "gitee");
  EXPECT_EQ((*j)["items"][0]["remoteImage"], host.URL() + "/gitee/img/p1f.png");

  // Any other mirror name asks gitee first.
  host.Reply("GET", "/gitee/data/faces.json", FakeReply::Json("{}", 500));
  // This reply succeeds but has no bytes. An empty body counts as a failure with its own wording,
  // and as the last mirror's result it is the one reported.
  host.Reply("GET", "/github/data/faces.json", FakeReply::Bytes("", "application/json"));
  auto empty = InstallExternalPack(base::Context::Background(), *http, d(), "tamsel-faces", "abc", mirrors());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "下载图库索引失败：空响应");
  EXPECT_EQ(host.Count("/gitee/data/faces.json"), 1u);
  // Nothing is registered for the costumes, so both mirrors answer 404. The blank mirror name asks
  // gitee first, which makes github the last one and puts its failure in the headline.
  auto none = InstallExternalPack(base::Context::Background(), *http, d(), "tamsel-costumes", "", mirrors());
  ASSERT_FALSE(none);
  // The last mirror's failure in words, every mirror tried in the detail.
  EXPECT_EQ(none.error().message(), "下载图库索引失败：HTTP 404 from " + host.URL() + "/github/data/costumes.json" +
                                        std::string(netutil::kDetailSeparator) + "HTTP 404 from " + host.URL() +
                                        "/gitee/data/costumes.json；HTTP 404 from " + host.URL() + "/github/data/costumes.json");
  EXPECT_EQ(InstallExternalPack(base::Context::Background(), *http, d(), "tamsel-hats", "", mirrors()).error().message(),
            "未知的扩展图库 \"tamsel-hats\"");
  // The body is one byte over the limit. Gitee's answer is refused for its size and github still
  // has none, so the install fails and leaves no gallery file behind.
  host.Reply("GET", "/gitee/data/costumes.json",
             FakeReply::Json(std::string(static_cast<size_t>(kMaxPoseAtlasDataBytes) + 1, ' ')));
  auto big = InstallExternalPack(base::Context::Background(), *http, d(), "tamsel-costumes", "", mirrors());
  ASSERT_FALSE(big);
  EXPECT_FALSE(fs::exists(dir / "tamsel-costumes.json"));
  EXPECT_FALSE(fs::exists(dir / "tamsel-faces.json"));
}

TEST_F(PoseAtlasInstalls, MarketInstallRecordsStatisticsAndRemoval) {
  host.Reply("GET", "/github/data/poses.json", FakeReply::Json(base::Marshal(posesData())));
  PackInstaller installer(http);
  // The hook points the installer at the loopback host. The lambda refers to the fixture, which
  // outlives this local installer.
  installer.poseAtlasMirrors = [this] { return mirrors(); };
  // The pack's two pictures hold 5 and 3 bytes, which gives the 2 files and 8 bytes expected
  // below. The costume picture lies in the same root but belongs to another pack.
  dir.Write("tamsel-poseatlas/thumbs/p1f.png", "12345");
  dir.Write("tamsel-poseatlas/img/p1f.png", "123");
  dir.Write("tamsel-poseatlas/costume/c1.png", "1");
  MarketPackStatus pack;
  // The market id differs from the pack id in the source. The record is looked up below under
  // tamsel-poses, so the trimmed packId decides what is installed and recorded.
  pack.id = "poses-from-market";
  pack.sourceType = "tamsel-poseatlas";
  pack.source.packId = " tamsel-poses ";
  pack.upstreamUrl = "https://up.test/atlas";
  pack.marketId = "m1";
  auto got = installer.InstallMarketPack(base::Context::Background(), d(), "github", pack);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->mirror, "github");
  // The pack status sets no version, so this value is supplied during the install.
  EXPECT_EQ(got->installedVersion, "1.0.0");
  EXPECT_EQ(got->itemCount, 2);
  // The pictures were there before the install, so the figures come from looking at the folders
  // and not from counting downloads.
  EXPECT_EQ(got->cachedFiles, 2);
  EXPECT_EQ(got->cachedBytes, 8);
  auto rec = readAllInstallMeta(d())["tamsel-poses"];
  EXPECT_EQ(rec.sourceType, "tamsel-poseatlas");
  EXPECT_EQ(rec.sourceUrl, "https://up.test/atlas");
  EXPECT_EQ(rec.marketId, "m1");
  EXPECT_EQ(rec.mirror, "github");
  // Packs share one picture root, so the statistics have to go by each pack's own folders. The
  // costumes pack sees its one file of one byte and none of the pose pictures.
  EXPECT_EQ(genericPackCacheStats(d(), "tamsel-poses"), (std::pair<int64_t, int64_t>{2, 8}));
  EXPECT_EQ(genericPackCacheStats(d(), "tamsel-costumes"), (std::pair<int64_t, int64_t>{1, 1}));

  // Without purging the pictures stay and still count; with it only this pack's folders go.
  ASSERT_TRUE(installer.UninstallAnyPack(d(), "tamsel-poses", false));
  EXPECT_FALSE(fs::exists(dir / "tamsel-poses.json"));
  EXPECT_EQ(packCacheStats(d(), "tamsel-poses"), (std::pair<int64_t, int64_t>{2, 8}));
  // The gallery file is already gone at this point. Purging must still succeed, or pictures kept
  // by an earlier removal could not be cleared this way.
  ASSERT_TRUE(installer.UninstallAnyPack(d(), "tamsel-poses", true));
  EXPECT_FALSE(fs::exists(dir / "tamsel-poseatlas/thumbs"));
  EXPECT_FALSE(fs::exists(dir / "tamsel-poseatlas/img"));
  EXPECT_TRUE(fs::exists(dir / "tamsel-poseatlas/costume/c1.png"));
  EXPECT_TRUE(readAllInstallMeta(d()).empty());
  // This function takes only the ids of the converted packs, so an ordinary gallery id is refused
  // even with purging asked for.
  EXPECT_EQ(UninstallExternalPack(d(), "poses", true).error().message(), "未知的扩展图库 \"poses\"");
}

TEST(PoseAtlasMirrorTable, BlanksTakeTheBuiltInBases) {
  // The first argument is the gitee base and the second the github one. Both are plain texts, so
  // exchanging them would compile without complaint.
  auto m = PoseAtlasMirrors(" ", "https://own.test/atlas");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m["github"], "https://own.test/atlas/");
  // Only the form of the built-in bases is checked, a secure address ending in a slash, so the
  // test survives a change of the address itself.
  EXPECT_EQ(m["gitee"].rfind("https://", 0), 0u);
  EXPECT_EQ(m["gitee"].back(), '/');
  EXPECT_EQ(PoseAtlasMirrors()["github"].back(), '/');
}

}  // namespace
}  // namespace velmora::galleries
