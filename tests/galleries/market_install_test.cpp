// Pack installs and removal: cache paths, picture paths of folder packs, download candidates,
// JSON and ZIP packs from a loopback market host, local folders and archives, pose-atlas packs, reserved ids, swapping a reinstalled
// folder in, and concurrent installs that keep every record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "fixture.h"
#include "galleries/install_records.h"
#include "galleries/market_install.h"
#include "support/fake_http.h"
#include "support/zip_writer.h"

namespace velmora::galleries {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::FakeHttpServer;
using testing::FakeReply;

// These helpers decide where a pack's pictures end up, so their results must stay stable: the same
// input has to give the same cache path on every call, and different spellings of one picture path
// must meet in one form.
TEST(PackPaths, CachePathsImagePathsAndFolderAddresses) {
  std::string a = cacheRelPath("poses", "p1", "full", "img/a.PNG");
  EXPECT_EQ(a.rfind("cache/poses/", 0), 0u);
  // The file name is 16 characters, then the size and the extension: 12 + 16 + 9 = 37 characters
  // in all for this path. The extension is lower-cased, so .PNG becomes .png.
  EXPECT_EQ(a.size(), std::string("cache/poses/").size() + 16 + std::string("_full.png").size());
  EXPECT_EQ(a.substr(a.size() - 9), "_full.png");
  EXPECT_EQ(cacheRelPath("poses", "p1", "full", " img/a.PNG "), a);  // the value as written, trimmed
  EXPECT_NE(cacheRelPath("poses", "p1", "thumb", "img/a.PNG"), a);
  // An address without an extension falls back to .webp, and so does one like .bmp that isn't
  // kept, as the next check shows.
  EXPECT_EQ(cacheRelPath("x", "k", "thumb", "https://h.test/pic").substr(cacheRelPath("x", "k", "thumb", "https://h.test/pic").size() - 11), "_thumb.webp");
  EXPECT_EQ(cacheRelPath("x", "k", "full", "a.bmp").substr(cacheRelPath("x", "k", "full", "a.bmp").size() - 10), "_full.webp");

  // Backslashes, a leading ./, surrounding blanks and an already present pack folder all lead to
  // the same path; the folder must not be added twice. Empty and absolute values come back
  // unchanged.
  for (const char* in : {"images\\a.png", "./images/a.png", "poses/images/a.png", "  images/a.png "}) {
    EXPECT_EQ(packRelativeImage("poses", in), "poses/images/a.png") << in;
  }
  EXPECT_EQ(packRelativeImage("poses", ""), "");
  EXPECT_EQ(packRelativeImage("poses", "/abs/a.png"), "/abs/a.png");

  // The file name and the fragment go, but the query stays behind the folder. Text that isn't an
  // address gives an empty string.
  EXPECT_EQ(dirOfURL("https://h.test/p/q/gallery.json?v=2#frag"), "https://h.test/p/q/?v=2");
  EXPECT_EQ(dirOfURL("not a url"), "");

  MarketGallerySource src;
  src.url = "https://a.test/p.json";
  // Of the five addresses two remain: the github mirror repeats the main address, ftp is not
  // accepted and a blank one is dropped. The preferred mirror then only changes the order, so the
  // other address stays as a fallback.
  src.mirrors = {{"gitee", "https://b.test/p.json"}, {"github", "https://a.test/p.json"}, {"x", "ftp://c.test/p.json"}, {"y", " "}};
  EXPECT_EQ(candidateSourceURLs(src, "github"), (std::vector<std::string>{"https://a.test/p.json", "https://b.test/p.json"}));
  EXPECT_EQ(candidateSourceURLs(src, "gitee"), (std::vector<std::string>{"https://b.test/p.json", "https://a.test/p.json"}));
}

// Here the temporary folder is itself the galleries folder that packs are installed into, so
// manifests, pack folders, the cache and the install records all appear directly below it. The
// host plays the market, reached through the loopback client.
class Installs : public ::testing::Test {
 protected:
  std::string d() const { return dir.path().string(); }
  testing::TempDir dir;
  FakeHttpServer host;
  PackInstaller installer{testing::LoopbackClient()};
};

// Covers three cases of picture handling: p1 has only a relative remote picture, p2 already has a
// local path that must survive, and p3 has only a remote thumbnail inside a view.
Json poseGallery() {
  return Json{{"name", "姿态"},
              {"items", Json::array({Json{{"id", "p1"}, {"remoteImage", "img/a.PNG"}},
                                     Json{{"id", "p2"}, {"image", "kept.png"}, {"remoteImage", "https://cdn.test/b.png"}},
                                     Json{{"id", "p3"}, {"variants", Json::array({Json{{"key", "front"}, {"remoteThumb", "t/f.jpg"}}})}}})}};
}

// The unknown mirror "abc" is treated as gitee, so that address is tried first. Its 404 sends the
// installer on to the main address, which delivers the pack. The result still reports gitee: it
// names the preference, not the host that answered.
TEST_F(Installs, MarketJSONPackFromTheSecondCandidateWithCachePaths) {
  host.Reply("GET", "/gitee/poses.json", FakeReply::Json("{}", 404));
  host.Reply("GET", "/github/packs/poses.json", FakeReply::Json(base::Marshal(poseGallery())));
  MarketPackStatus pack;
  pack.id = "poses";
  pack.version = "2.0";
  pack.marketId = "m1";
  pack.sourceType = "json";
  pack.source.url = host.URL() + "/github/packs/poses.json";
  pack.source.mirrors = {{"gitee", host.URL() + "/gitee/poses.json"}};
  auto got = installer.InstallMarketPack(base::Context::Background(), d(), "abc", pack);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->installed);
  EXPECT_EQ(got->mirror, "gitee");
  EXPECT_EQ(got->itemCount, 3);
  EXPECT_EQ(got->installedVersion, "2.0");
  auto rec = readAllInstallMeta(d())["poses"];
  EXPECT_EQ(rec.sourceUrl, host.URL() + "/github/packs/poses.json");
  // The pack has a market id but no market name, so the record gets the label of a manual install.
  EXPECT_EQ(rec.marketName, "手动安装");
  EXPECT_EQ(rec.sourceType, "json");
  std::string text = testing::ReadAll(dir / "poses.json");
  EXPECT_NE(text.back(), '\n');
  auto j = base::ParseJSON(text);
  ASSERT_TRUE(j);
  const auto& items = (*j)["items"];
  // The relative address is resolved against /github/packs/, the folder of the file that was
  // really fetched; the folder of the failed gitee address would give a wrong link.
  EXPECT_EQ(items[0]["remoteImage"], host.URL() + "/github/packs/img/a.PNG");  // against the file's folder
  // The cache path is derived from the address as the pack wrote it, not from the absolute one now
  // stored in remoteImage. A change that rewrites the address first would give different cache
  // names.
  EXPECT_EQ(items[0]["image"], cacheRelPath("poses", "p1", "full", "img/a.PNG"));
  EXPECT_EQ(items[1]["image"], "kept.png");
  // A view's cache key is the item id and the view key joined by an underscore, which keeps the
  // views of one item apart.
  EXPECT_EQ(items[2]["variants"][0]["thumb"], cacheRelPath("poses", "p3_front", "thumb", "t/f.jpg"));
  EXPECT_EQ((*j)["localOnly"], true);
  EXPECT_EQ((*j)["source"], "third-party");
}

// Only a failed download moves on to the next address. A file that arrives but can't be parsed
// ends the install, which the zero requests for good.json prove.
TEST_F(Installs, ADownloadedPackThatDoesNotDecodeEndsTheInstallAndOversizeFails) {
  host.Reply("GET", "/bad.json", FakeReply::Json("{nope"));
  host.Reply("GET", "/good.json", FakeReply::Json(base::Marshal(poseGallery())));
  MarketPackStatus pack;
  pack.id = "poses";
  pack.source.url = host.URL() + "/bad.json";
  pack.source.mirrors = {{"gitee", host.URL() + "/good.json"}};
  auto got = installer.InstallMarketPack(base::Context::Background(), d(), "github", pack);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("图库 JSON 无法解析：", 0), 0u);
  EXPECT_EQ(host.Count("/good.json"), 0u);

  // One byte over the cap, and all blanks, so the size message shows that the limit is applied
  // before any parsing.
  host.Reply("GET", "/big.json", FakeReply::Json(std::string(static_cast<size_t>(kMaxPackJSONBytes) + 1, ' ')));
  // Clears the mirrors as well; otherwise the working good.json would be a second candidate and
  // could turn the expected failure into a success.
  pack.source = {};
  pack.source.url = host.URL() + "/big.json";
  got = installer.InstallMarketPack(base::Context::Background(), d(), "", pack);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "下载图库 JSON 失败：文件体积超过上限（24 MB）");
  pack.source = {};
  EXPECT_EQ(installer.InstallMarketPack(base::Context::Background(), d(), "", pack).error().message(),
            "图库条目缺少有效的 JSON 下载地址");
  EXPECT_FALSE(fs::exists(dir / "poses.json"));
}

TEST_F(Installs, TypedAddressesNameThePackAndReservedIdsAreRefused) {
  host.Reply("GET", "/packs/My%20Poses.json", FakeReply::Json(base::Marshal(Json{{"items", Json::array()}})));
  // Blanks and quotes around a typed address are stripped. With no id hint the file name supplies
  // the id: My%20Poses.json is decoded, lower-cased and joined with a hyphen to my-poses.
  auto got = installer.InstallGalleryFromSource(base::Context::Background(), d(), " '" + host.URL() + "/packs/My%20Poses.json' ", "", "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->id, "my-poses");
  EXPECT_EQ(readAllInstallMeta(d())["my-poses"].marketName, "手动安装");
  // The same address has just been installed, so only the id can cause the refusal. Ids are
  // checked without regard to case, as "Styles" shows. The install check leaves out the start of
  // the message because the id there is normalized, while the removal message repeats it as typed.
  for (const char* id : {"cache", "tamsel-poseatlas", "Styles", "assets"}) {
    auto r = installer.InstallGalleryFromSource(base::Context::Background(), d(), host.URL() + "/packs/My%20Poses.json", id, "");
    ASSERT_FALSE(r) << id;
    EXPECT_NE(r.error().message().find("为系统内置画廊，不能覆盖"), std::string::npos) << id;
    auto u = installer.UninstallAnyPack(d(), id, true);
    ASSERT_FALSE(u) << id;
    EXPECT_EQ(u.error().message(), std::string("无法卸载内置或无效图库 \"") + id + "\"");
  }
  EXPECT_EQ(installer.InstallGalleryFromSource(base::Context::Background(), d(), " \"\" ", "", "").error().message(),
            "请输入图库插件路径或链接");
}

TEST_F(Installs, LocalFoldersAreCopiedWithoutMetadataAndSwappedInWhole) {
  testing::TempDir src;
  // The manifest isn't called gallery.json, yet it is accepted as the only JSON file in the
  // folder. Its id "other" loses to the id hint, which is trimmed and lower-cased to my-pack.
  src.Write("pack.json", base::Marshal(Json{{"id", "other"}, {"items", Json::array({Json{{"id", "a"}, {"image", "images\\a.png"}}})}}));
  src.Write("images/a.png", testing::Png());
  // Metadata is skipped by whole name and at any depth that occurs here, so .git and sub/.DS_Store
  // are left out while .gitignore is still copied.
  src.Write(".git/config", "x");
  src.Write("sub/.DS_Store", "x");
  src.Write("__MACOSX/x", "x");
  src.Write(".gitignore", "x");
  auto got = installer.InstallGalleryFromSource(base::Context::Background(), d(), src.path().string(), " My-Pack ", "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->id, "my-pack");
  EXPECT_EQ(got->sourceType, "local");
  EXPECT_TRUE(fs::exists(dir / "my-pack/images/a.png"));
  EXPECT_TRUE(fs::exists(dir / "my-pack/.gitignore"));
  EXPECT_FALSE(fs::exists(dir / "my-pack/.git"));
  EXPECT_FALSE(fs::exists(dir / "my-pack/sub/.DS_Store"));
  EXPECT_FALSE(fs::exists(dir / "my-pack/__MACOSX"));
  auto j = base::ParseJSON(testing::ReadAll(dir / "my-pack.json"));
  EXPECT_EQ((*j)["items"][0]["image"], "my-pack/images/a.png");

  // A reinstall whose copy fails leaves the installed pack as it was.
  {
    // Seeking past the cap and writing one byte makes a file of kMaxPackFileBytes + 2 bytes
    // without producing its content. The enclosing block closes the stream, so the full size is on
    // disk before the install reads it.
    std::ofstream big(src / "images/huge.png", std::ios::binary);
    big.seekp(kMaxPackFileBytes + 1);
    big.put('x');
  }
  auto failed = installer.InstallGalleryFromSource(base::Context::Background(), d(), src.path().string(), "my-pack", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "图库文件 images/huge.png 体积超过单文件上限");
  EXPECT_TRUE(fs::exists(dir / "my-pack/images/a.png"));
  // A failed copy must also clear away its staging folder, or leftovers would pile up beside the
  // installed packs.
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_NE(e.path().filename().string().rfind(".staging", 0), 0u);

  // The pack's own folder, or one around it, is never the source.
  auto self = installer.InstallGalleryFromSource(base::Context::Background(), d(), (dir / "my-pack").string(), "my-pack", "");
  EXPECT_EQ(self.error().message(), "所选目录已是目标安装目录，请选择外部图库目录");
  auto around = installer.InstallGalleryFromSource(base::Context::Background(), d(), d(), "my-pack", "");
  EXPECT_EQ(around.error().message(), "所选目录已是目标安装目录，请选择外部图库目录");
  EXPECT_TRUE(fs::exists(dir / "my-pack/images/a.png"));

  // With two possible manifests and neither named gallery.json, the installer refuses instead of
  // picking one.
  testing::TempDir two;
  two.Write("a.json", "{}");
  two.Write("b.json", "{}");
  two.Write(".meta.json", "{}");
  EXPECT_EQ(installer.InstallGalleryFromSource(base::Context::Background(), d(), two.path().string(), "", "").error().message(),
            "本地目录中未找到 gallery.json 清单文件");
}

// The pictures use a backslash, a leading ./ and a path that already starts with "zipped/". The
// last is the pack id of the market ZIP test, where all three must come out below zipped/ exactly
// once.
std::string zipManifest(const std::string& id, const std::string& version) {
  return base::Marshal(Json{{"id", id}, {"version", version}, {"name", "压缩包图库"},
                            {"items", Json::array({Json{{"id", "a"}, {"image", "img\\a.png"}},
                                                   Json{{"id", "b"}, {"image", "./img/b.png"}, {"thumb", "zipped/img/b.png"}}})}});
}

TEST_F(Installs, MarketZipPackExtractsUnderItsManifestFolderAndSwapsIn) {
  // The folder that holds the manifest becomes the root of the pack: pack/img/a.png lands at
  // zipped/img/a.png, and readme.txt, lying outside that folder, is dropped. The extra file name
  // tells the first install from the second.
  auto archive = [](const std::string& extra) {
    return testing::MakeZip({{"readme.txt", "outside the pack"},
                             {"pack/gallery.json", zipManifest("other", "3.0")},
                             {"pack/img/a.png", testing::Png()},
                             {"pack/img/b.png", testing::Png()},
                             {"pack/" + extra, "x"},
                             {"__MACOSX/pack/img/._a.png", "meta"}});
  };
  host.Reply("GET", "/packs/zipped.zip", FakeReply::Bytes(archive("first.txt"), "application/zip"));
  MarketPackStatus pack;
  pack.id = "zipped";
  pack.version = "2.1";
  pack.marketId = "m1";
  pack.marketName = "测试市场";
  // Must be trimmed and lower-cased before it selects the ZIP path; the record later holds plain
  // "zip".
  pack.sourceType = " ZIP ";
  pack.source.url = host.URL() + "/packs/zipped.zip";
  auto got = installer.InstallMarketPack(base::Context::Background(), d(), "GitHub", pack);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->id, "zipped");
  EXPECT_EQ(got->mirror, "github");
  EXPECT_EQ(got->itemCount, 2);
  EXPECT_EQ(got->installedVersion, "2.1");
  EXPECT_GE(got->cachedFiles, 3);
  for (const char* f : {"zipped/img/a.png", "zipped/img/b.png", "zipped/gallery.json", "zipped/first.txt"}) {
    EXPECT_TRUE(fs::is_regular_file(dir / f)) << f;
  }
  EXPECT_FALSE(fs::exists(dir / "zipped/readme.txt"));
  EXPECT_FALSE(fs::exists(dir / "zipped/__MACOSX"));
  EXPECT_FALSE(fs::exists(dir / "__MACOSX"));
  auto j = base::ParseJSON(testing::ReadAll(dir / "zipped.json"));
  ASSERT_TRUE(j);
  // The manifest calls itself "other", but the installed copy has to carry the id it was installed
  // under.
  EXPECT_EQ((*j)["id"], "zipped");
  EXPECT_EQ((*j)["version"], "3.0");  // the manifest's own, while the record keeps the market's
  EXPECT_EQ((*j)["items"][0]["image"], "zipped/img/a.png");
  EXPECT_EQ((*j)["items"][1]["image"], "zipped/img/b.png");
  EXPECT_EQ((*j)["items"][1]["thumb"], "zipped/img/b.png");
  auto rec = readAllInstallMeta(d())["zipped"];
  EXPECT_EQ(rec.version, "2.1");
  EXPECT_EQ(rec.sourceType, "zip");
  EXPECT_EQ(rec.marketName, "测试市场");
  EXPECT_EQ(rec.sourceUrl, pack.source.url);

  // A reinstall replaces the folder whole; a failing one leaves the installed pack as it was.
  host.Reply("GET", "/packs/zipped.zip", FakeReply::Bytes(archive("second.txt"), "application/zip"));
  // Only the new archive holds second.txt and only the old one first.txt, so finding the one
  // without the other shows that the folder was swapped, not merged.
  ASSERT_TRUE(installer.InstallMarketPack(base::Context::Background(), d(), "", pack));
  EXPECT_TRUE(fs::exists(dir / "zipped/second.txt"));
  EXPECT_FALSE(fs::exists(dir / "zipped/first.txt"));
  // This archive has its manifest at the top level and a picture one byte over the limit for a
  // single file, so the install fails on the content after a successful download.
  host.Reply("GET", "/packs/zipped.zip",
             FakeReply::Bytes(testing::MakeZip({{"gallery.json", zipManifest("zipped", "4")},
                                                {"img/huge.png", std::string(static_cast<size_t>(kMaxPackFileBytes) + 1, 'p')}}),
                              "application/zip"));
  auto big = installer.InstallMarketPack(base::Context::Background(), d(), "", pack);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "ZIP 内单文件超过体积限制");
  EXPECT_TRUE(fs::exists(dir / "zipped/second.txt"));
  EXPECT_EQ(readAllInstallMeta(d())["zipped"].version, "2.1");
  // Apart from the install records, a name beginning with a dot would be something a finished or
  // failed install forgot to remove.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    std::string n = e.path().filename().string();
    if (n != kInstallRecordsFile) {
      EXPECT_NE(n[0], '.') << "left behind: " << e.path();
    }
  }

  pack.source = {};
  EXPECT_EQ(installer.InstallMarketPack(base::Context::Background(), d(), "", pack).error().message(),
            "图库条目缺少有效的 ZIP 下载地址");
  pack.source.url = host.URL() + "/packs/missing.zip";
  EXPECT_EQ(installer.InstallMarketPack(base::Context::Background(), d(), "", pack).error().message(),
            "下载图库 ZIP 失败：HTTP 404");
}

TEST_F(Installs, TypedZipSourcesByNameTypeOrHeaderAndBadArchives) {
  std::string zip = testing::MakeZip({{"gallery.json", zipManifest("typed-pack", "3.0")}, {"img/a.png", testing::Png()}});
  // A local file without the .zip name is known by its header; the record has no market version.
  testing::TempDir src;
  // The .bin name says nothing, so the file's first bytes must mark it as a ZIP. Without a hint
  // the manifest's id is used, but its version 3.0 isn't: the record falls back to 1.0.0.
  auto file = src.Write("pack.bin", zip);
  auto got = installer.InstallGalleryFromSource(base::Context::Background(), d(), file.string(), "", "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->id, "typed-pack");
  EXPECT_EQ(got->sourceType, "zip");
  EXPECT_EQ(readAllInstallMeta(d())["typed-pack"].version, "1.0.0");
  EXPECT_EQ(readAllInstallMeta(d())["typed-pack"].marketName, "手动安装");
  EXPECT_TRUE(fs::is_regular_file(dir / "typed-pack/img/a.png"));
  // An address whose name says nothing is a ZIP by its answer's type; the id hint names the pack.
  host.Reply("GET", "/download", FakeReply::Bytes(zip, "application/x-zip-compressed"));
  got = installer.InstallGalleryFromSource(base::Context::Background(), d(), host.URL() + "/download?file=pack", " Hinted ", "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->id, "hinted");
  EXPECT_TRUE(fs::is_regular_file(dir / "hinted/img/a.png"));

  struct Case {
    const char* what;
    std::string bytes;
    const char* idHint;
    std::string message;  // the whole message, or its beginning when it ends in "："
  };
  // Each archive stops at a different check. One unsafe name refuses the whole archive despite a
  // valid manifest after it. A manifest is found at the top or one folder down, not two. mine.json
  // counts as the manifest because it matches the hint, so it fails on parsing, not on being
  // missing. The reserved id is reported in lower case, and an id containing a blank is invalid.
  const Case cases[] = {
      {"an unsafe name before the manifest", testing::MakeZip({{"../x.png", "x"}, {"gallery.json", zipManifest("p", "1")}}), "",
       "ZIP 包含不安全路径，已拒绝安装"},
      {"a manifest two folders down", testing::MakeZip({{"a/b/gallery.json", zipManifest("p", "1")}}), "",
       "ZIP 包内未找到 gallery.json 清单文件"},
      {"the id's own manifest name", testing::MakeZip({{"pack/mine.json", "{nope"}}), "mine", "gallery.json 解析失败："},
      {"a reserved id", testing::MakeZip({{"gallery.json", zipManifest("Styles", "1")}}), "",
       "图库标识 \"styles\" 为系统内置画廊，不能覆盖"},
      {"an invalid id", testing::MakeZip({{"gallery.json", zipManifest("bad id", "1")}}), "", "图库标识 \"bad id\" 无效"},
      {"no archive at all", std::string("PK\x03\x04 not really", 16), "", "ZIP 压缩包无法解析："},
  };
  for (const auto& c : cases) {
    auto f = src.Write("case.zip", c.bytes);
    auto r = installer.InstallGalleryFromSource(base::Context::Background(), d(), f.string(), c.idHint, "");
    ASSERT_FALSE(r) << c.what;
    if (c.message.ends_with("：")) {
      EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << c.what << ": " << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.message) << c.what;
    }
  }
  // p is the id in the first two archives and mine the hint of the third; a refused archive must
  // not leave a pack folder behind.
  EXPECT_FALSE(fs::exists(dir / "p"));
  EXPECT_FALSE(fs::exists(dir / "mine"));
}

// The installed state is built by hand, so removal is tested without the installer's own output.
// Removal takes the manifest, the folder and the record, and leaves the cached pictures unless the
// last argument is true.
TEST_F(Installs, RemovalAndItsCache) {
  testing::WriteGallery(dir, "my-pack.json", Json{{"items", Json::array()}});
  dir.Write("my-pack/a.png", testing::Png());
  dir.Write("cache/my-pack/1_full.png", testing::Png());
  saveInstallMeta(d(), {"my-pack", "1", "json", "", "", "", "", ""});
  ASSERT_TRUE(installer.UninstallAnyPack(d(), " My-Pack ", false));
  EXPECT_FALSE(fs::exists(dir / "my-pack.json"));
  EXPECT_FALSE(fs::exists(dir / "my-pack"));
  EXPECT_TRUE(fs::exists(dir / "cache/my-pack/1_full.png"));
  EXPECT_TRUE(readAllInstallMeta(d()).empty());
  // The pack is already gone, yet its cache is still cleared: cleaning up must not depend on the
  // pack being installed. Only its own subfolder goes, and removing a pack that never existed
  // counts as success.
  ASSERT_TRUE(installer.UninstallAnyPack(d(), "my-pack", true));
  EXPECT_FALSE(fs::exists(dir / "cache/my-pack"));
  EXPECT_TRUE(fs::exists(dir / "cache"));
  EXPECT_TRUE(installer.UninstallAnyPack(d(), "never-there", true));
}

// Eight installs with separate sources and ids share one installer and one set of records. If two
// of them read the records, each added its own entry and wrote back, the later write would erase
// the earlier entry and fewer than eight would remain.
TEST_F(Installs, ConcurrentInstallsKeepEveryRecord) {
  testing::TempDir src;
  std::vector<std::string> files;
  for (int i = 0; i < 8; i++) files.push_back(src.Write("g" + std::to_string(i) + ".json", base::Marshal(Json{{"items", Json::array()}})).string());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    // i is copied because the loop goes on changing it. The rest is shared by reference, which
    // holds because files is complete before the first thread starts and every thread is joined
    // before the test returns.
    threads.emplace_back([&, i] {
      auto r = installer.InstallGalleryFromSource(base::Context::Background(), d(), files[size_t(i)], "pack-" + std::to_string(i), "");
      EXPECT_TRUE(r) << (r ? "" : r.error().message());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(readAllInstallMeta(d()).size(), 8u);
}

}  // namespace
}  // namespace velmora::galleries
