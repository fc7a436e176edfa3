/*
 * Installs, removes and measures three picture packs whose data files are turned into gallery
 * records. InstallExternalPack finds the pack in packTable, downloads its data file from the first
 * mirror that delivers one, runs the converter for that pack and writes the result as <id>.json.
 * The pictures are not downloaded here: the converters store a local path under kPoseAtlasFolder
 * and a remote address for them. The same table tells UninstallExternalPack and packCacheStats
 * which picture folders belong to a pack.
 */
#include "galleries/poseatlas.h"

#include <filesystem>
#include <tuple>

#include "base/files.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "base/strings.h"
#include "fmt/format.h"
#include "galleries/install_records.h"
#include "market/market.h"
#include "netutil/http.h"
#include "store/util.h"

namespace velmora::galleries {

namespace fs = std::filesystem;
using base::Field;

namespace {

constexpr char kUpstreamPage[] = "https://github.com/tamsel/Tamsel-PoseAtlas";
constexpr char kMirrorPage[] = "https://gitee.com/tamsel/Tamsel-PoseAtlas";
// Both base addresses end in a slash because the converters and InstallExternalPack append
// relative paths directly.
constexpr char kGiteeBase[] = "https://gitee.com/tamsel/Tamsel-PoseAtlas/raw/main/";
constexpr char kGithubBase[] = "https://raw.githubusercontent.com/tamsel/Tamsel-PoseAtlas/main/";
constexpr char kItemAuthor[] = "Tamsel-PoseAtlas (MIT)";

// The data files' own records; only the keys the converters read.
struct Names {
  std::string zh, en;
};
const base::FieldTable<Names>& JsonTable(const Names*) {
  static const base::FieldTable<Names> t("poseatlas.Names", {Field("zh", &Names::zh), Field("en", &Names::en)});
  return t;
}

// One entry of a lookup list: other records refer to it by key, and the converters replace that
// key with a readable name.
struct Keyed {
  std::string key;
  Names names, shortNames;
};
const base::FieldTable<Keyed>& JsonTable(const Keyed*) {
  // The JSON key is "short", a reserved word in C++, so the member has another name.
  static const base::FieldTable<Keyed> t("poseatlas.Keyed", {
      Field("key", &Keyed::key), Field("names", &Keyed::names), Field("short", &Keyed::shortNames)});
  return t;
}

struct PoseView {
  std::string angle, thumb, full;
};
const base::FieldTable<PoseView>& JsonTable(const PoseView*) {
  static const base::FieldTable<PoseView> t("poseatlas.PoseView", {
      Field("angle", &PoseView::angle), Field("thumb", &PoseView::thumb), Field("full", &PoseView::full)});
  return t;
}

// The series field holds a key into PosesFile::series, while category is used directly as the text
// to show.
struct Pose {
  std::string id, series, category, no;
  Names names;
  std::vector<PoseView> variants;
};
const base::FieldTable<Pose>& JsonTable(const Pose*) {
  static const base::FieldTable<Pose> t("poseatlas.Pose", {
      Field("id", &Pose::id), Field("series", &Pose::series), Field("category", &Pose::category), Field("no", &Pose::no),
      Field("names", &Pose::names), Field("variants", &Pose::variants)});
  return t;
}

struct PosesFile {
  std::vector<Keyed> angles, series;
  std::vector<Pose> poses;
};
const base::FieldTable<PosesFile>& JsonTable(const PosesFile*) {
  static const base::FieldTable<PosesFile> t("poseatlas.PosesFile", {
      Field("angles", &PosesFile::angles), Field("series", &PosesFile::series), Field("poses", &PosesFile::poses)});
  return t;
}

// Here cat and group are keys into the two lists of CostumesFile; color, main and tags are used as
// text.
struct Costume {
  std::string id, cat, group, color, main;
  std::vector<std::string> tags;
  std::string thumb, image;
};
const base::FieldTable<Costume>& JsonTable(const Costume*) {
  static const base::FieldTable<Costume> t("poseatlas.Costume", {
      Field("id", &Costume::id), Field("cat", &Costume::cat), Field("group", &Costume::group),
      Field("color", &Costume::color), Field("main", &Costume::main), Field("tags", &Costume::tags),
      Field("thumb", &Costume::thumb), Field("image", &Costume::image)});
  return t;
}

struct CostumesFile {
  std::vector<Keyed> categories, groups;
  std::vector<Costume> costumes;
};
const base::FieldTable<CostumesFile>& JsonTable(const CostumesFile*) {
  static const base::FieldTable<CostumesFile> t("poseatlas.CostumesFile", {
      Field("categories", &CostumesFile::categories), Field("groups", &CostumesFile::groups),
      Field("costumes", &CostumesFile::costumes)});
  return t;
}

// The paths in thumb and full are relative to the mirror's base, but fullRemote is used as a
// complete address.
struct FaceImage {
  std::string id, sec, hair, style, thumb, full, thumbRemote, fullRemote;
};
const base::FieldTable<FaceImage>& JsonTable(const FaceImage*) {
  static const base::FieldTable<FaceImage> t("poseatlas.FaceImage", {
      Field("id", &FaceImage::id), Field("sec", &FaceImage::sec), Field("hair", &FaceImage::hair),
      Field("style", &FaceImage::style), Field("thumb", &FaceImage::thumb), Field("full", &FaceImage::full),
      Field("thumb_remote", &FaceImage::thumbRemote), Field("full_remote", &FaceImage::fullRemote)});
  return t;
}

struct FacesFile {
  std::vector<Keyed> sections, hairs;
  std::vector<FaceImage> images;
};
const base::FieldTable<FacesFile>& JsonTable(const FacesFile*) {
  static const base::FieldTable<FacesFile> t("poseatlas.FacesFile", {
      Field("sections", &FacesFile::sections), Field("hairs", &FacesFile::hairs), Field("images", &FacesFile::images)});
  return t;
}

// Reads the text into a T. Broken JSON and JSON that does not fit T both fail with the same prefix
// naming the file, and the converters pass that error on.
template <class T>
base::Result<T> parseData(std::string_view data, const char* file) {
  std::string prefix = fmt::format("解析 {} 失败：", file);
  auto j = base::ParseJSON(data);
  if (!j) return base::Fail(base::Error::Prefix(prefix, j.error()));
  T out;
  if (auto st = base::DecodeJSON(*j, out); !st) return base::Fail(base::Error::Prefix(prefix, st.error()));
  return out;
}

// Removes every leading slash, so "/img/a.png" becomes "img/a.png". Joined to a base that ends in
// a slash, the result then has no doubled slash.
std::string stripped(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return std::string(p);
}

// The result is relative to the galleries folder, and the same kPoseAtlasFolder is used when
// pictures are counted or deleted.
std::string localPath(std::string_view p) { return std::string(kPoseAtlasFolder) + "/" + stripped(p); }

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// One pack's fixed data. The row is what callers get back, while description goes into the
// installed gallery. The picture folders are deleted whole on uninstall, so two packs must not
// share one.
struct PackDef {
  ExternalPack row;
  const char* description;  // of the converted gallery
  const char* icon;
  const char* promptRole;
  std::vector<const char*> pictureFolders;
};

// The table is built once and not changed, so pointers into it, such as those from findDef, stay
// valid.
const std::vector<PackDef>& packTable() {
  auto row = [](const char* id, const char* name, const char* nameEn, const char* description, const char* badge,
                const char* dataPath, bool multi) {
    ExternalPack r;
    r.ID = id;
    r.Name = name;
    r.NameEn = nameEn;
    r.Description = description;
    r.Badge = badge;
    r.DataPath = dataPath;
    r.MultiVariant = multi;
    r.LocalOnly = true;
    r.License = "MIT";
    r.UpstreamURL = kUpstreamPage;
    r.MirrorURL = kMirrorPage;
    return r;
  };
  static const std::vector<PackDef> t = {
      {row("tamsel-poses", "姿态图鉴", "Tamsel Poses",
           "288 组人体姿态 × 5 视角（正面/斜侧/侧面/俯视/仰视）共 1,439 张人台线稿参考，支持精确选角度入图。",
           "288组 × 5视角", "data/poses.json", true),
       "Tamsel-PoseAtlas 姿态参考（288 组 × 5 视角线稿 · 仅本机缓存，不同步至网站）", "🧍", "pose", {"thumbs", "img"}},
      {row("tamsel-costumes", "衣装图鉴", "Tamsel Costumes",
           "1,407 套无人物服饰单品图鉴 × 8 季节与风格分类，适合固定穿搭、服饰材质与廓形参考。", "1,407 套服饰",
           "data/costumes.json", false),
       "Tamsel-PoseAtlas 衣装参考（1,407 套无人物服饰 · 仅本机缓存，不同步至网站）", "👗", "costume", {"costume"}},
      {row("tamsel-faces", "人像图鉴", "Tamsel Faces",
           "1,499 张正面脸部与造型参考，按脸部/造型与 4 种发长分类，适合固定角色颜值与发型气质。", "1,499 张人像",
           "data/faces.json", false),
       "Tamsel-PoseAtlas 人像参考（1,499 张脸部与造型参考 · 仅本机缓存，不同步至网站）", "🙂", "face", {"portrait"}},
  };
  return t;
}

// Forgiving lookup: " Tamsel-Poses " finds "tamsel-poses". Null means the id is not in the table.
const PackDef* findDef(std::string_view id) {
  std::string key = base::ToLower(base::TrimSpace(id));
  for (const auto& d : packTable()) {
    if (d.row.ID == key) return &d;
  }
  return nullptr;
}

// The id must be in packTable, since the lookup result is used without a null test. The converters
// pass fixed ids from that table.
Registration startRecord(const std::string& id, const std::string& mirror) {
  const PackDef* d = findDef(id);
  Registration r;
  r.ID = d->row.ID;
  r.Name = d->row.Name;
  r.NameEn = d->row.NameEn;
  r.Description = d->description;
  r.Icon = d->icon;
  r.PromptRole = d->promptRole;
  r.MultiVariant = d->row.MultiVariant;
  r.Source = "third-party";
  r.LocalOnly = true;
  r.SupportsRefImage = true;
  r.License = "MIT";
  r.UpstreamURL = kUpstreamPage;
  r.Mirror = mirror;
  return r;
}

Item startItem(std::string id) {
  Item it;
  it.ID = std::move(id);
  it.Source = "third-party";
  it.Author = kItemAuthor;
  return it;
}

// An empty string stays empty, so a missing base does not turn into a lone "/".
std::string withSlash(std::string s) {
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}

// At most n bytes, cut back to the start of a UTF-8 sequence so the name stays valid text.
std::string headBytes(const std::string& s, size_t n) {
  // Reading s[n] below is in range because the text is longer than n here. For n = 6 and one ASCII
  // letter followed by three-byte characters, bytes 6 and 5 continue a character and byte 4 starts
  // it, so 4 bytes are kept.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return s.substr(0, n);
}

}  // namespace

// Returns a copy of the table row, so the install state and cache numbers are not filled in.
std::optional<ExternalPack> findExternalPack(std::string_view id) {
  if (const PackDef* d = findDef(id)) return d->row;
  return std::nullopt;
}

// A blank argument selects the built-in base for that mirror. InstallExternalPack looks mirrors up
// by these two names.
std::map<std::string, std::string> PoseAtlasMirrors(std::string_view gitee, std::string_view github) {
  return {{"gitee", withSlash(base::FirstNonBlankTrimmed({gitee, kGiteeBase}))},
          {"github", withSlash(base::FirstNonBlankTrimmed({github, kGithubBase}))}};
}

// Turns each pose into one item with a variant per view. The base must end in a slash, since
// remote addresses are made by plain joining; the mirror name is just recorded.
base::Result<Registration> convertTamselPoses(std::string_view data, const std::string& base, const std::string& mirror) {
  PosesFile f = VTRY(parseData<PosesFile>(data, "poses.json"));
  struct Angle {
    std::string zh, en;
    int rank = 99;
  };
  // The rank sets the display order of the views. Names may be replaced by the data file, but the
  // ranks come from here alone.
  std::map<std::string, Angle> angles = {{"front", {"正面", "Front", 0}},
                                         {"diagonal", {"斜侧", "Three-quarter", 1}},
                                         {"side", {"侧面", "Side", 2}},
                                         {"high", {"俯视", "High angle", 3}},
                                         {"low", {"仰视", "Low angle", 4}}};
  for (const auto& a : f.angles) {
    // Indexing adds an angle the table does not know, with rank 99, which places it after the five
    // known ones. Blank names in the file leave the existing ones in place.
    Angle& slot = angles[a.key];
    if (!blank(a.names.zh)) slot.zh = std::string(base::TrimSpace(a.names.zh));
    if (!blank(a.names.en)) slot.en = std::string(base::TrimSpace(a.names.en));
  }
  auto rankOf = [&](const std::string& key) {
    auto it = angles.find(key);
    return it == angles.end() ? 99 : it->second.rank;
  };
  std::map<std::string, std::pair<std::string, std::string>> series;  // key -> full, short
  for (const auto& s : f.series) {
    // The pair holds the long name first and the short one second. Each falls back to the other
    // and then to the key, so a series with just one of them still fills both.
    series[s.key] = {base::FirstNonBlankTrimmed({s.names.zh, s.shortNames.zh, s.key}), base::FirstNonBlankTrimmed({s.shortNames.zh, s.names.zh, s.key})};
  }
  Registration reg = startRecord("tamsel-poses", mirror);
  for (const auto& p : f.poses) {
    if (blank(p.id) || p.variants.empty()) continue;
    std::string name = base::FirstNonBlankTrimmed({p.names.zh, p.names.en, p.id});
    std::string nameEn(base::TrimSpace(p.names.en));
    auto sit = series.find(p.series);
    // A series that is not listed in the file shows its key, and the long name below then falls
    // back to the short one.
    std::string seriesShort = base::FirstNonBlankTrimmed({sit == series.end() ? "" : sit->second.second, p.series});
    std::string seriesName = base::FirstNonBlankTrimmed({sit == series.end() ? "" : sit->second.first, seriesShort});
    std::string category = base::FirstNonBlankTrimmed({p.category, "其他"});
    std::vector<Variant> views;
    for (const auto& v : p.variants) {
      std::string angle(base::TrimSpace(v.angle));
      // The angle becomes the variant's key, so a view without one is left out.
      if (angle.empty()) continue;
      auto ait = angles.find(angle);
      Variant out;
      out.Key = angle;
      out.Label = base::FirstNonBlankTrimmed({ait == angles.end() ? "" : ait->second.zh, angle});
      out.LabelEn = base::FirstNonBlankTrimmed({ait == angles.end() ? "" : ait->second.en, angle});
      out.Image = localPath(v.full);
      out.Thumb = localPath(v.thumb);
      out.RemoteImage = base + stripped(v.full);
      out.RemoteThumb = base + stripped(v.thumb);
      views.push_back(std::move(out));
    }
    // Front first, then by the angles' fixed order; unknown angles after them.
    for (size_t i = 0; i < views.size(); i++) {
      for (size_t j = i + 1; j < views.size(); j++) {
        // A lower rank moves forward by swapping. Views low, side, front (4, 2, 0) become side,
        // low, front, then front, low, side, and at last front, side, low.
        if (rankOf(views[j].Key) < rankOf(views[i].Key)) std::swap(views[i], views[j]);
      }
    }
    // A pose can have variants and still end up without views if their angles are blank. It is
    // skipped, because views[0] is read below.
    if (views.empty()) continue;
    Item it = startItem(p.id);
    it.Name = name;
    it.NameEn = it.PromptEn = nameEn;
    it.Category = it.CategoryName = category;
    it.Tags = {seriesShort, category};
    if (!p.no.empty()) it.Tags.push_back(p.no);
    // The number in the text counts the views that were kept, not the variants in the file.
    it.Traits = fmt::format("{} · {} · {}视角", seriesShort, category, views.size());
    it.PromptZh = fmt::format("参考人物姿态：{}（{}，{}）", name, seriesName, category);
    // The first view after sorting also serves as the item's own picture. These copies have to be
    // made before views is moved into the item.
    it.Image = views[0].Image;
    it.Thumb = views[0].Thumb;
    it.RemoteImage = views[0].RemoteImage;
    it.RemoteThumb = views[0].RemoteThumb;
    it.Variants = std::move(views);
    it.Meta = {{"series", Json(p.series)}, {"seriesName", Json(seriesName)}, {"seriesShort", Json(seriesShort)},
               {"no", Json(p.no)}, {"localOnly", Json(true)}};
    reg.Items.push_back(std::move(it));
  }
  return reg;
}

// Turns each costume into one item, with its category and group keys replaced by names. A costume
// without an id is skipped.
base::Result<Registration> convertTamselCostumes(std::string_view data, const std::string& base,
                                                 const std::string& mirror) {
  CostumesFile f = VTRY(parseData<CostumesFile>(data, "costumes.json"));
  std::map<std::string, std::string> cats, groups;
  for (const auto& c : f.categories) cats[c.key] = base::FirstNonBlankTrimmed({c.names.zh, c.names.en, c.key});
  for (const auto& g : f.groups) groups[g.key] = base::FirstNonBlankTrimmed({g.names.zh, g.names.en, g.key});
  // An unknown key gives an empty string, which lets FirstNonBlankTrimmed go on to the next
  // choice.
  auto nameOf = [](const std::map<std::string, std::string>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
  Registration reg = startRecord("tamsel-costumes", mirror);
  for (const auto& c : f.costumes) {
    if (blank(c.id)) continue;
    // The name from the file comes first, then the raw key, then a fixed word, so the text is not
    // blank even for an unlisted or missing category.
    std::string catName = base::FirstNonBlankTrimmed({nameOf(cats, c.cat), c.cat, "其他"});
    std::string groupName = base::FirstNonBlankTrimmed({nameOf(groups, c.group), c.group, "服饰"});
    Item it = startItem(c.id);
    it.Tags = {catName, groupName};
    std::vector<std::string> traits = {catName, groupName};
    // Color and main go into both lists when present; the loose tags below are added to Tags
    // alone.
    for (const std::string* v : {&c.color, &c.main}) {
      if (v->empty()) continue;
      it.Tags.push_back(*v);
      traits.push_back(*v);
    }
    for (const auto& t : c.tags) {
      // Tags stops at eight entries. Category and group take two, and color and main up to two
      // more, so four to six places remain for the file's tags.
      if (it.Tags.size() >= 8) break;
      if (!blank(t)) it.Tags.emplace_back(base::TrimSpace(t));
    }
    // The prompts use the full tag list, without the limit of eight.
    std::string allTags = base::Join(c.tags, ", ");
    it.Name = fmt::format("{} · {}", groupName, c.id);
    // Category keeps the key for grouping, while CategoryName holds the text to show.
    it.Category = base::FirstNonBlankTrimmed({c.cat, "other"});
    it.CategoryName = catName;
    it.Traits = base::Join(traits, " · ");
    it.PromptZh = fmt::format("参考服装穿搭：{}（{}，{}）", groupName, catName, allTags);
    it.PromptEn = allTags;
    it.Image = localPath(c.image);
    it.Thumb = localPath(c.thumb);
    it.RemoteImage = base + stripped(c.image);
    it.RemoteThumb = base + stripped(c.thumb);
    it.Meta = {{"group", Json(c.group)}, {"color", Json(c.color)}, {"main", Json(c.main)},
               {"groupName", Json(groupName)}, {"localOnly", Json(true)}};
    reg.Items.push_back(std::move(it));
  }
  return reg;
}

// Turns each face picture into one item, grouped by section and hair length together. A picture
// without an id is skipped.
base::Result<Registration> convertTamselFaces(std::string_view data, const std::string& base, const std::string& mirror) {
  FacesFile f = VTRY(parseData<FacesFile>(data, "faces.json"));
  // Built-in names for sections and hair lengths the data file does not list. A listed key
  // replaces its entry, using the key itself if the file gives no name.
  std::map<std::string, std::string> sections = {{"face", "脸部"}, {"styling", "造型"}};
  std::map<std::string, std::string> hairs = {{"short", "短发"}, {"medium", "中发"}, {"semilong", "中长发"}, {"long", "长发"}};
  for (const auto& s : f.sections) sections[s.key] = base::FirstNonBlankTrimmed({s.names.zh, s.names.en, s.key});
  for (const auto& h : f.hairs) hairs[h.key] = base::FirstNonBlankTrimmed({h.names.zh, h.names.en, h.key});
  auto nameOf = [](const std::map<std::string, std::string>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
  Registration reg = startRecord("tamsel-faces", mirror);
  for (const auto& img : f.images) {
    if (blank(img.id)) continue;
    // A missing section counts as "face" and a missing hair length as "short", so the combined
    // category below has both halves.
    std::string sec = base::FirstNonBlankTrimmed({img.sec, "face"});
    std::string hair = base::FirstNonBlankTrimmed({img.hair, "short"});
    std::string secName = base::FirstNonBlankTrimmed({nameOf(sections, sec), sec});
    std::string hairName = base::FirstNonBlankTrimmed({nameOf(hairs, hair), hair});
    Item it = startItem(img.id);
    // Section "face" with hair "long" gives the key "face_long" and, with the built-in names, the
    // label "脸部 · 长发".
    it.Category = sec + "_" + hair;
    it.CategoryName = it.Traits = secName + " · " + hairName;
    it.Thumb = localPath(img.thumb);
    // A picture without a full-size path uses its thumbnail path here as well.
    it.Image = localPath(base::FirstNonBlankTrimmed({img.full, img.thumb}));
    it.RemoteThumb = base + stripped(img.thumb);
    // Without its own address the full picture falls back to the thumbnail's.
    it.RemoteImage = base::FirstNonBlankTrimmed({img.fullRemote, it.RemoteThumb});
    it.Tags = {secName, hairName};
    if (!blank(img.style)) it.Tags.emplace_back(base::TrimSpace(img.style));
    // The data has no names for faces, so the label is followed by the first six bytes of the id
    // to tell items apart.
    it.Name = fmt::format("{} · {}", it.CategoryName, headBytes(img.id, 6));
    it.PromptZh = fmt::format("参考人物面部与发型气质（{}）", it.CategoryName);
    it.Meta = {{"section", Json(sec)}, {"hair", Json(hair)}, {"localOnly", Json(true)}};
    reg.Items.push_back(std::move(it));
  }
  return reg;
}

// Tries the mirrors in turn until one delivers the data file, then converts and saves it. Values
// in mirrors must end in a slash, as those from PoseAtlasMirrors do.
base::Result<ExternalPack> InstallExternalPack(const base::Context& ctx, netutil::Client& http, const std::string& dir,
                                               std::string_view id, std::string_view mirror,
                                               const std::map<std::string, std::string>& mirrors) {
  const PackDef* d = findDef(id);
  if (!d) return base::Fail(base::InvalidArgument(fmt::format("未知的扩展图库 {}", store::goQuote(id))));
  if (!base::MkdirAll(dir)) return base::Fail(base::Error("mkdir " + dir + " failed"));
  std::optional<base::Error> last;
  std::vector<base::Error> tried;  // every mirror's failure, for the message
  std::string body, usedMirror, usedBase;
  for (const auto& name : market::MirrorOrder(mirror)) {
    auto it = mirrors.find(name);
    // A mirror without a configured base is passed over and does not count as a failed attempt.
    if (it == mirrors.end() || blank(it->second)) continue;
    std::string url = it->second + d->row.DataPath;
    netutil::Request req;
    req.url = url;
    req.headers = {{"User-Agent", "Velmora-Client/1.0"}};
    // Limits the download; going over it comes back as a transport error with body_too_large set,
    // which is turned into a readable message below.
    req.max_body = kMaxPoseAtlasDataBytes;
    auto resp = http.Do(ctx, std::move(req));
    if (!resp) {
      const auto* te = resp.error().As<netutil::TransportError>();
      // The shift by 20 bits turns bytes into MB: 33554432 would be shown as 32.
      last = te && te->body_too_large ? base::Error(fmt::format("文件体积超过上限（{} MB）", kMaxPoseAtlasDataBytes >> 20))
                                      : resp.error();
      tried.push_back(*last);
      continue;
    }
    if (resp->status < 200 || resp->status > 299) {
      last = base::Error(fmt::format("HTTP {} from {}", resp->status, url));
      tried.push_back(*last);
      continue;
    }
    last.reset();
    // An empty body is of no use even with a good status, so the next mirror gets its turn.
    if (resp->body.empty()) continue;
    body = std::move(resp->body);
    usedMirror = name;
    usedBase = it->second;
    break;
  }
  // The name is set together with the body, so an empty one means that no mirror delivered data.
  if (usedMirror.empty()) {
    if (!last) return base::Fail(base::Error("下载图库索引失败：空响应", base::ErrorKind::kUnavailable));
    return base::Fail(netutil::AttemptsFailed("下载图库索引失败：", tried));
  }
  // The converter gets the base and name of the mirror that answered, so joined picture addresses
  // lead to that same mirror. The last branch takes whatever is not one of the first two, so a new
  // pack in the table needs its own branch here.
  base::Result<Registration> reg = d->row.ID == "tamsel-poses"      ? convertTamselPoses(body, usedBase, usedMirror)
                                   : d->row.ID == "tamsel-costumes" ? convertTamselCostumes(body, usedBase, usedMirror)
                                                                    : convertTamselFaces(body, usedBase, usedMirror);
  if (!reg) return base::Fail(reg.error());
  // Download and conversion errors return before this write, so they leave an earlier install's
  // file untouched. The name is built from the table's id, not from the caller's spelling.
  VTRY(writeAtomicFile((fs::path(dir) / (d->row.ID + ".json")).string(), base::Marshal(base::EncodeJSON(*reg))));
  ExternalPack out = d->row;
  out.Installed = true;
  out.Mirror = usedMirror;
  out.ItemCount = static_cast<int64_t>(reg->Items.size());
  // Pictures left from an earlier install are counted, so the numbers need not be zero right after
  // installing.
  std::tie(out.CachedFiles, out.CachedBytes) = packCacheStats(dir, out.ID);
  return out;
}

// The id has to match exactly here, without the trimming and lowercasing of findDef; any other id
// is refused before something is deleted.
base::Status UninstallExternalPack(const std::string& dir, std::string_view id, bool deletePictures) {
  const PackDef* d = nullptr;
  for (const auto& def : packTable()) {
    if (def.row.ID == id) d = &def;
  }
  if (!d) return base::Fail(base::InvalidArgument(fmt::format("未知的扩展图库 {}", store::goQuote(id))));
  std::error_code ec;
  // A file that is already gone is not an error, so uninstalling twice also ends in Ok.
  fs::remove(fs::path(dir) / (d->row.ID + ".json"), ec);
  if (deletePictures) {
    // Removes the pack's own picture folders and leaves the rest of kPoseAtlasFolder, where the
    // other packs keep theirs.
    for (const char* sub : d->pictureFolders) fs::remove_all(fs::path(dir) / kPoseAtlasFolder / sub, ec);
  }
  return base::Ok();
}

// Adds up the pack's picture folders, so poses cover both "thumbs" and "img". An id that does not
// match a table entry exactly gives zeros.
std::pair<int64_t, int64_t> packCacheStats(const std::string& dir, std::string_view id) {
  int64_t files = 0, bytes = 0;
  for (const auto& def : packTable()) {
    if (def.row.ID != id) continue;
    for (const char* sub : def.pictureFolders) base::AddFolderUsage(fs::path(dir) / kPoseAtlasFolder / sub, files, bytes);
  }
  return {files, bytes};
}

}  // namespace velmora::galleries
