/*
 * Installs gallery packs into one galleries folder and removes them again. The public entry points
 * take the lock, work out what kind of source they have and hand bytes or a folder to an
 * installer. The installer decodes the manifest into a Registration, settles and checks the id,
 * fills blank fields, rewrites picture paths, writes "<id>.json" and then saves an install record.
 * Packs that carry their pictures are first built in a staging folder inside the galleries folder
 * and renamed into place. The id names the pack's JSON file, its picture folder and its cache
 * folder, so it has to pass the id check before it is joined to a path.
 */
#include "galleries/market_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/strings.h"
#include "fmt/format.h"
#include "galleries/install_records.h"
#include "galleries/remote.h"
#include "market/market.h"
#include "netutil/http.h"
#include "netutil/url.h"
#include "store/util.h"
#include "ziputil/ziputil.h"

namespace velmora::galleries {

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool isHTTP(std::string_view s) { return s.rfind("https://", 0) == 0 || s.rfind("http://", 0) == 0; }

std::shared_ptr<netutil::Client> defaultClient() {
  netutil::GuardOptions g;
  // Matches the largest download an installer asks for; downloadBytes sets a tighter limit per
  // request where the type is already known to be JSON.
  g.max_body = kMaxPackDownloadBytes;
  return netutil::NewGuardedClient(std::chrono::seconds(25), g);
}

const std::set<std::string, std::less<>>& reservedPackIDs() {
  // The built-in galleries, and the galleries folder's own entries: a pack with such an id (or
  // its removal) would replace or delete the picture cache of every pack.
  static const std::set<std::string, std::less<>> ids = {"styles", "layouts", "colors", "tones", "characters",
                                                         "props", "scenes", "assets", "cache", "tamsel-poseatlas"};
  return ids;
}

// Accepts an id that is already in normal form instead of silently normalising it, because the
// caller goes on to use this exact string in file names. invalidTail is appended to the first
// message, so a caller can spell out the permitted characters.
base::Status checkID(const std::string& id, std::string_view invalidTail) {
  if (!NormalizeID(id) || *NormalizeID(id) != id) {
    return base::Fail(base::InvalidArgument(fmt::format("图库标识 {} 无效{}", store::goQuote(id), invalidTail)));
  }
  if (reservedPackIDs().count(id)) {
    return base::Fail(base::InvalidArgument(fmt::format("图库标识 {} 为系统内置画廊，不能覆盖", store::goQuote(id))));
  }
  return base::Ok();
}

std::string normMirror(std::string_view m) { return market::NormalizeMirror(m); }

// The process id keeps two running programs apart and the counter keeps calls within one process
// apart, so leftovers of an interrupted install do not clash with a new one while the process id
// differs. The leading dot marks the folder as hidden.
std::string uniqueName(std::string_view prefix) {
  static std::atomic<uint64_t> seq{0};
  return fmt::format(".{}-{}-{}", prefix, ::getpid(), seq++);
}

// Puts a complete folder in place of the pack's folder: the old one is moved aside first and
// removed only once the new one is there.
base::Status swapInto(const fs::path& staged, const fs::path& target) {
  std::error_code ec;
  fs::path old;
  if (fs::exists(target, ec)) {
    // The old folder is parked beside the target, so the move is a plain rename within one parent
    // folder rather than a copy.
    old = target.parent_path() / uniqueName("old");
    fs::rename(target, old, ec);
    if (ec) return base::Fail(base::Error("rename " + target.string() + ": " + ec.message()));
  }
  fs::rename(staged, target, ec);
  if (ec) {
    std::error_code e2;
    // Puts the previous folder back when the new one could not be moved in. It uses its own error
    // code because ec still holds the reason that is reported below.
    if (!old.empty()) fs::rename(old, target, e2);
    return base::Fail(base::Error("rename " + staged.string() + ": " + ec.message()));
  }
  // By now the new folder is in place, so trouble deleting the old one does not turn the install
  // into a failure.
  if (!old.empty()) fs::remove_all(old, ec);
  return base::Ok();
}

// Overlays what was really installed on the status the install started from. Fields not set here,
// such as the market's name and source, pass through from st. The cache figures are counted from
// disk, so this has to run after the pack's files are in place.
MarketPackStatus installedStatus(const std::string& dir, MarketPackStatus st, const Registration& reg,
                                 const std::string& version, std::string_view mirror) {
  st.id = reg.ID;
  st.name = reg.Name;
  st.nameEn = reg.NameEn;
  st.description = reg.Description;
  st.license = reg.License;
  st.installed = true;
  st.installedVersion = version;
  st.hasUpdate = false;
  st.itemCount = static_cast<int64_t>(reg.Items.size());
  st.mirror = std::string(mirror);
  auto [n, b] = genericPackCacheStats(dir, reg.ID);
  st.cachedFiles = n;
  st.cachedBytes = b;
  return st;
}

// Parsing and mapping onto the Registration are separate steps, and both put the caller's prefix
// before the error. An empty prefix suits a caller that only probes whether the content is a
// gallery.
base::Result<Registration> decodeGallery(std::string_view content, std::string_view prefix) {
  auto j = base::ParseJSON(content);
  if (!j) return base::Fail(base::Error::Prefix(prefix, j.error()));
  Registration reg;
  if (auto st = base::DecodeJSON(*j, reg); !st) return base::Fail(base::Error::Prefix(prefix, st.error()));
  return reg;
}

std::string extOfRemote(std::string_view remote) {
  auto u = netutil::ParseURL(remote);
  std::string path = u ? u->path : std::string();
  if (!u) {
    // A relative reference reads as a path.
    std::string_view r = remote.substr(0, remote.find_first_of("?#"));
    path = std::string(r);
  }
  std::string last = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string::npos) return ".webp";
  std::string ext = base::AsciiLower(last.substr(dot));
  for (const char* ok : {".gif", ".jpg", ".png", ".jpeg", ".webp"}) {
    if (ext == ok) return ext;
  }
  return ".webp";
}

// Chooses the address that relative picture references are resolved against. The manifest's own
// mirror table comes first, tried in the order for the chosen mirror, then any non-blank entry in
// it. After that come the manifest's base, the market entry's base and finally the folder the
// manifest was fetched from.
std::string pickImageBase(const std::string& sourceURL, std::string_view mirror, const Registration& reg,
                          const MarketGallerySource& src) {
  if (!reg.ImageMirrors.empty()) {
    for (const auto& name : market::MirrorOrder(mirror)) {
      auto it = reg.ImageMirrors.find(name);
      if (it != reg.ImageMirrors.end() && !base::TrimSpace(it->second).empty()) return trimmed(it->second);
    }
    for (const auto& [_, v] : reg.ImageMirrors) {
      if (!base::TrimSpace(v).empty()) return trimmed(v);
    }
  }
  return base::FirstNonBlankTrimmed({reg.ImageBaseURL, src.baseUrl, dirOfURL(sourceURL)});
}

// The remote fields of one item or view resolved against the base, with cache paths for the
// pictures that have no local path.
template <class T>
void remoteToCache(T& x, const std::string& id, const std::string& key, const std::string& base) {
  // The values as written are kept because the cache path is derived from them and not from the
  // resolved address. Installing the same pack through another mirror changes the base but leaves
  // the cache paths, and so the pictures already cached, valid.
  std::string keptImage = trimmed(x.RemoteImage), keptThumb = trimmed(x.RemoteThumb);
  x.RemoteImage = resolveRemoteURL(base, keptImage);
  x.RemoteThumb = resolveRemoteURL(base, keptThumb);
  if (!x.RemoteImage.empty() && base::TrimSpace(x.Image).empty()) x.Image = cacheRelPath(id, key, "full", keptImage);
  if (!x.RemoteThumb.empty() && base::TrimSpace(x.Thumb).empty()) x.Thumb = cacheRelPath(id, key, "thumb", keptThumb);
}

// Copies src into dst (which exists), skipping VCS and desktop metadata and links, within the
// per-file and total limits.
base::Status copyFolder(const fs::path& src, const fs::path& dst) {
  int64_t total = 0;
  std::error_code ec;
  std::vector<fs::path> entries;
  // Listing finishes before any copying starts. When increment fails it sets ec and the loop ends,
  // so the check after the loop is what tells a broken listing from a complete one.
  for (auto it = fs::recursive_directory_iterator(src, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name == ".git" || name == "__MACOSX" || name == ".DS_Store") {
      // Skipping the entry alone would still walk into the folder, so recursion is switched off
      // for it as well.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) continue;
    entries.push_back(it->path());
  }
  if (ec) return base::Fail(base::Error(ec.message()));
  // Sorting puts a folder before its contents ("a" before "a/b.png") and makes the copy order, and
  // therefore the file that first hits a limit, the same on each run.
  std::sort(entries.begin(), entries.end());
  for (const auto& p : entries) {
    fs::path rel = fs::relative(p, src, ec);
    if (ec) return base::Fail(base::Error(ec.message()));
    fs::path out = dst / rel;
    if (fs::is_directory(fs::symlink_status(p))) {
      if (!base::MkdirAll(out)) return base::Fail(base::Error("mkdir " + out.string() + " failed"));
      continue;
    }
    auto size = static_cast<int64_t>(fs::file_size(p, ec));
    if (ec) return base::Fail(base::Error(ec.message()));
    std::string lower = base::AsciiLower(p.filename().string());
    bool json = lower.size() >= 5 && lower.compare(lower.size() - 5, 5, ".json") == 0;
    // JSON files are exempt from the 25 MB limit per file but still count towards the 300 MB
    // total: a 30 MB picture fails here, while a 30 MB .json file goes on to the total check.
    if (size > kMaxPackFileBytes && !json) {
      return base::Fail(base::InvalidArgument(fmt::format("图库文件 {} 体积超过单文件上限", rel.generic_string())));
    }
    total += size;
    // The total is tested before the file is copied, so the staging folder does not grow past the
    // limit. The caller deletes the partial copy on failure.
    if (total > kMaxPackFolderBytes) return base::Fail(base::InvalidArgument("本地图库目录总大小超过上限（300 MB）"));
    if (!base::MkdirAll(out.parent_path())) return base::Fail(base::Error("mkdir " + out.parent_path().string() + " failed"));
    fs::copy_file(p, out, fs::copy_options::overwrite_existing, ec);
    if (ec) return base::Fail(base::Error(ec.message()));
  }
  return base::Ok();
}

// Needs reg.ID to be final, since the id becomes the leading folder of the paths. Running it twice
// does no harm, because packRelativeImage leaves a path that already has the prefix alone.
void packImages(Registration& reg) {
  for (auto& it : reg.Items) {
    it.Image = packRelativeImage(reg.ID, it.Image);
    it.Thumb = packRelativeImage(reg.ID, it.Thumb);
    for (auto& v : it.Variants) {
      v.Image = packRelativeImage(reg.ID, v.Image);
      v.Thumb = packRelativeImage(reg.ID, v.Thumb);
    }
  }
}

// The file name comes from reg.ID, so the checked id must be stored there first. The atomic write
// means a reader finds either the old gallery or the new one, not half of it.
base::Status writeGallery(const std::string& dir, const Registration& reg) {
  return writeAtomicFile((fs::path(dir) / (reg.ID + ".json")).string(), base::Marshal(base::EncodeJSON(reg)));
}

// Builds the starting status for a source the user typed, in the shape a market entry would have,
// so the byte installers can treat both alike. With a blank hint the id stays empty and the
// installer takes it from the manifest.
MarketPackStatus manualStatus(std::string_view idHint, const std::string& source, const char* type) {
  MarketPackStatus st;
  st.id = base::ToLower(base::TrimSpace(idHint));
  st.localOnly = true;
  st.marketName = "手动安装";
  st.upstreamUrl = st.source.url = source;
  st.sourceType = st.source.type = type;
  return st;
}

}  // namespace

bool installablePackID(std::string_view raw) {
  auto id = NormalizeID(raw);
  return id && !reservedPackIDs().count(*id);
}

std::string cacheRelPath(std::string_view packID, std::string_view key, std::string_view kind, std::string_view remote) {
  // The trimmed reference is hashed, so stray spaces around it do not change the file name.
  // Changing the digest's inputs or its length would orphan the pictures cached so far and the
  // paths stored in installed galleries.
  std::string digest = base::Sha256Hex(std::string(key) + "|" + std::string(kind) + "|" + trimmed(remote)).substr(0, 16);
  return fmt::format("cache/{}/{}_{}{}", packID, digest, kind, extOfRemote(trimmed(remote)));
}

// Backslashes become slashes first, so the later tests see one form. With id "cats", ".\img\a.png"
// turns into "./img/a.png", then "img/a.png", then "cats/img/a.png". Blank and absolute values
// come back without a prefix, and a value that already starts with "cats/" is not prefixed again.
std::string packRelativeImage(std::string_view id, std::string_view value) {
  std::string v(value);
  std::replace(v.begin(), v.end(), '\\', '/');
  if (v.rfind("./", 0) == 0) v = v.substr(2);
  v = trimmed(v);
  if (v.empty() || fs::path(v).is_absolute()) return v;
  std::string prefix = std::string(id) + "/";
  if (v.rfind(prefix, 0) == 0) return v;
  return prefix + v;
}

std::string dirOfURL(std::string_view url) {
  auto u = netutil::ParseURL(trimmed(url));
  if (!u || u->host.empty()) return {};
  std::string path = u->path;
  size_t slash = path.rfind('/');
  path = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
  std::string clean = base::Clean(fs::path(path.empty() ? "/" : path)).generic_string();
  if (clean.empty() || clean.back() != '/') clean += "/";
  u->path = clean;
  u->fragment.clear();
  return u->String();
}

std::vector<std::string> candidateSourceURLs(const MarketGallerySource& src, std::string_view mirror) {
  std::vector<std::string> out;
  auto take = [&](const std::string& raw) {
    std::string u = trimmed(raw);
    // Blank, non-http and repeated addresses are dropped. This lets the steps below overlap
    // freely: an address offered twice keeps its first, higher place and is not downloaded again
    // after failing.
    if (u.empty() || !isHTTP(u) || std::find(out.begin(), out.end(), u) != out.end()) return;
    out.push_back(u);
  };
  std::string m(mirror);
  if (!m.empty()) {
    if (auto it = src.mirrors.find(m); it != src.mirrors.end()) take(it->second);
  }
  take(src.url);
  for (const char* name : {"gitee", "github"}) {
    if (auto it = src.mirrors.find(name); it != src.mirrors.end()) take(it->second);
  }
  for (const auto& [_, v] : src.mirrors) take(v);
  return out;
}

PackInstaller::PackInstaller(std::shared_ptr<netutil::Client> http) : http_(http ? std::move(http) : defaultClient()) {}

base::Result<std::pair<std::string, std::string>> PackInstaller::downloadBytes(const base::Context& ctx,
                                                                               const std::string& url, int64_t limit) {
  netutil::Request req;
  req.url = url;
  req.headers = {{"User-Agent", "velmora-client"}};
  req.max_body = limit;
  auto resp = http_->Do(ctx, std::move(req));
  if (!resp) {
    const auto* te = resp.error().As<netutil::TransportError>();
    // Shifting by 20 turns bytes into whole megabytes: a limit of 150 << 20 is reported as 150.
    if (te && te->body_too_large) return base::Fail(fmt::format("文件体积超过上限（{} MB）", limit >> 20));
    return base::Fail(resp.error());
  }
  if (resp->status != 200) return base::Fail(fmt::format("HTTP {}", resp->status));
  // The content type travels with the body because InstallGalleryFromSource uses it to recognise
  // an archive whose address does not end in ".zip".
  return std::make_pair(std::move(resp->body), resp->Header("Content-Type"));
}

base::Result<MarketPackStatus> PackInstaller::installJSONBytes(const std::string& dir, std::string_view content,
                                                               const std::string& sourceURL, std::string_view mirror,
                                                               MarketPackStatus start) {
  Registration reg = VTRY(decodeGallery(content, "图库 JSON 无法解析："));
  // The id from the market entry or the user's hint beats the one in the file, the reverse of the
  // descriptive fields below, where the file's value wins and start only fills blanks.
  std::string id = base::ToLower(base::FirstNonBlankTrimmed({start.id, reg.ID}));
  if (id.empty()) {
    auto u = netutil::ParseURL(sourceURL);
    std::string path = u ? u->path : sourceURL;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::string last = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    std::string decoded;
    if (netutil::PathUnescape(last, &decoded)) last = decoded;
    if (size_t dot = last.rfind('.'); dot != std::string::npos) last = last.substr(0, dot);
    std::replace(last.begin(), last.end(), ' ', '-');
    id = base::ToLower(last.empty() ? "." : last);
  }
  VTRY(checkID(id, "（仅允许小写字母、数字、短横线、下划线）"));
  if (reg.Format == 0) reg.Format = 1;
  reg.ID = id;
  reg.Version = base::FirstNonBlankTrimmed({reg.Version, start.version, "1.0.0"});
  reg.Name = base::FirstNonBlankTrimmed({reg.Name, start.name, id});
  reg.NameEn = base::FirstNonBlankTrimmed({reg.NameEn, start.nameEn});
  reg.Description = base::FirstNonBlankTrimmed({reg.Description, start.description});
  reg.Author = base::FirstNonBlankTrimmed({reg.Author, start.author});
  reg.License = base::FirstNonBlankTrimmed({reg.License, start.license});
  reg.PromptRole = base::FirstNonBlankTrimmed({reg.PromptRole, start.promptRole});
  reg.UpstreamURL = base::FirstNonBlankTrimmed({reg.UpstreamURL, start.upstreamUrl, sourceURL});
  reg.LocalOnly = true;
  if (reg.Source.empty()) reg.Source = "third-party";
  if (!mirror.empty()) reg.Mirror = std::string(mirror);
  std::string base = pickImageBase(sourceURL, mirror, reg, start.source);
  for (auto& it : reg.Items) {
    remoteToCache(it, id, it.ID, base);
    // The item's id is part of the variant's key, so variants with the same key in two items get
    // different digests even when their remote reference is the same.
    for (auto& v : it.Variants) remoteToCache(v, id, it.ID + "_" + v.Key, base);
  }
  VTRY(writeGallery(dir, reg));
  // The market compares its version with the recorded one, so a market install records the
  // market's version (as archives do), whatever version the file itself states.
  std::string installed = base::FirstNonBlankTrimmed({start.version, reg.Version});
  // The record comes after the gallery file, so a failed write returns before anything is
  // recorded. The initialiser is positional and its fields are mostly strings, so a swapped pair
  // would still compile.
  saveInstallMeta(dir, {id, installed, "json", sourceURL, start.marketId,
                        base::FirstNonBlankTrimmed({start.marketName, "手动安装"}), std::string(mirror), ""});
  return installedStatus(dir, std::move(start), reg, installed, mirror);
}

base::Result<MarketPackStatus> PackInstaller::installZipBytes(const std::string& dir, std::string_view content,
                                                              const std::string& sourceURL, std::string_view mirror,
                                                              MarketPackStatus start) {
  const auto src = ziputil::Source::Memory(content);
  // Folder entries count too, so the listing allows more than the files extracted.
  auto entries = ziputil::ListEntries(src, 2 * kMaxPackZipFiles, true);
  if (!entries) {
    if (entries.error().kind() == base::ErrorKind::kInvalidArgument) return base::Fail(entries.error());
    return base::Fail(base::InvalidArgument("ZIP 压缩包无法解析：" + entries.error().message()));
  }
  std::string startID = base::ToLower(base::TrimSpace(start.id));
  std::string manifest;
  for (const auto& e : *entries) {
    if (e.Dir) continue;
    // The scan stops at the manifest, so entries listed after it are not looked at here.
    // RejectUnsafe in the extraction options below asks for the same refusal while unpacking.
    if (e.Unsafe) return base::Fail(base::InvalidArgument("ZIP 包含不安全路径，已拒绝安装"));
    // At most one slash is allowed: "gallery.json" and "pack/gallery.json" qualify,
    // "pack/old/gallery.json" does not. The first match in listing order wins.
    if (std::count(e.Name.begin(), e.Name.end(), '/') > 1) continue;
    std::string last = base::AsciiLower(e.Name.substr(e.Name.rfind('/') == std::string::npos ? 0 : e.Name.rfind('/') + 1));
    if (last == "gallery.json" || (!startID.empty() && last == startID + ".json")) {
      manifest = e.Name;
      break;
    }
  }
  if (manifest.empty()) return base::Fail(base::InvalidArgument("ZIP 包内未找到 gallery.json 清单文件"));
  // For "pack/gallery.json" the prefix is "pack/", which limits extraction to that folder; a
  // manifest at the top gives an empty prefix.
  std::string prefix = manifest.find('/') == std::string::npos ? "" : manifest.substr(0, manifest.find('/') + 1);
  std::string text = VTRY(ziputil::ReadEntry(src, manifest, kMaxPackJSONBytes));
  Registration reg = VTRY(decodeGallery(text, "gallery.json 解析失败："));
  std::string id = base::ToLower(base::FirstNonBlankTrimmed({startID, reg.ID}));
  // Must come before the swap, which replaces the folder named by this id. Unlike the JSON
  // installer, no id is derived from the address when both sources are blank.
  VTRY(checkID(id, ""));

  // The pictures go to a fresh folder beside the pack's, swapped in once complete.
  std::error_code ec;
  // Staging inside the galleries folder lets swapInto finish with a rename beside the target
  // instead of a second copy.
  fs::path staged = fs::path(dir) / uniqueName("staging");
  ziputil::ExtractOptions opt;
  opt.Prefix = prefix;
  opt.MaxFiles = kMaxPackZipFiles;
  opt.MaxFileBytes = kMaxPackFileBytes;
  opt.MaxTotalBytes = kMaxPackFolderBytes;
  opt.SkipMacOSMeta = true;
  opt.RejectUnsafe = true;
  auto res = ziputil::ExtractFiles(src, staged, opt);
  if (!res.ok()) {
    fs::remove_all(staged, ec);
    return base::Fail(res.status.error());
  }
  // The installed pack is untouched up to this point, so a damaged or oversized archive leaves it
  // as it was.
  if (auto st = swapInto(staged, fs::path(dir) / id); !st) {
    fs::remove_all(staged, ec);
    return base::Fail(st.error());
  }
  // packImages and writeGallery both build paths from reg.ID, so the checked id is stored before
  // either runs.
  reg.ID = id;
  reg.Name = base::FirstNonBlankTrimmed({reg.Name, start.name, id});
  reg.NameEn = base::FirstNonBlankTrimmed({reg.NameEn, start.nameEn});
  reg.Description = base::FirstNonBlankTrimmed({reg.Description, start.description});
  reg.License = base::FirstNonBlankTrimmed({reg.License, start.license});
  reg.UpstreamURL = base::FirstNonBlankTrimmed({reg.UpstreamURL, start.upstreamUrl, sourceURL});
  reg.LocalOnly = true;
  if (reg.Source.empty()) reg.Source = "third-party";
  packImages(reg);
  VTRY(writeGallery(dir, reg));
  std::string version = base::FirstNonBlankTrimmed({start.version, "1.0.0"});
  saveInstallMeta(dir, {id, version, "zip", sourceURL, start.marketId, base::FirstNonBlankTrimmed({start.marketName, "手动安装"}),
                        std::string(mirror), ""});
  return installedStatus(dir, std::move(start), reg, version, mirror);
}

base::Result<MarketPackStatus> PackInstaller::installLocalGalleryDir(const std::string& dir, const std::string& sourceDir,
                                                                     const std::string& manifestIn,
                                                                     std::string_view idHint, std::string_view mirror) {
  fs::path src = base::Resolve(sourceDir);
  std::string manifest = trimmed(manifestIn);
  std::error_code ec;
  auto isFile = [&](const fs::path& p) { return fs::exists(p, ec) && !fs::is_directory(p, ec); };
  std::string hint = base::ToLower(base::TrimSpace(idHint));
  // The search goes from the surest name to the weakest: "gallery.json", then "<hint>.json", then
  // a lone visible .json file. Two or more such files are ambiguous, so the search finds nothing
  // and the install fails.
  if (manifest.empty()) {
    if (isFile(src / "gallery.json")) manifest = (src / "gallery.json").string();
    else if (!hint.empty() && isFile(src / (hint + ".json"))) manifest = (src / (hint + ".json")).string();
    else {
      std::vector<fs::path> found;
      for (const auto& de : fs::directory_iterator(src, ec)) {
        std::string n = de.path().filename().string();
        std::string lower = base::AsciiLower(n);
        if (!de.is_directory(ec) && n[0] != '.' && lower.size() >= 5 && lower.compare(lower.size() - 5, 5, ".json") == 0) {
          found.push_back(de.path());
        }
      }
      if (found.size() == 1) manifest = found[0].string();
    }
  }
  if (manifest.empty()) return base::Fail(base::InvalidArgument("本地目录中未找到 gallery.json 清单文件"));
  auto text = base::ReadFileLimited(manifest, static_cast<size_t>(kMaxPackJSONBytes));
  if (!text) {
    // Asks for the size only to explain the failed read. On error file_size returns the largest
    // uintmax_t, which would pass as too big, so ec is tested after the call has set it.
    if (fs::file_size(manifest, ec) > static_cast<uintmax_t>(kMaxPackJSONBytes) && !ec) {
      return base::Fail(base::InvalidArgument("图库 JSON 体积超过上限（24 MB）"));
    }
    return base::Fail(base::Error::Prefix("读取图库清单失败：", text.error()));
  }
  Registration reg = VTRY(decodeGallery(*text, "图库清单解析失败："));
  std::string id = base::ToLower(base::FirstNonBlankTrimmed({hint, reg.ID}));
  VTRY(checkID(id, "（仅支持小写字母、数字、连字符和下划线）"));
  fs::path target = base::Resolve(fs::path(dir) / id);
  // A source that is the pack's folder, lies inside it or holds it would be deleted or copied
  // into itself.
  if (base::IsWithinOrEqual(target, src) || base::IsWithinOrEqual(src, target)) {
    return base::Fail(base::InvalidArgument("所选目录已是目标安装目录，请选择外部图库目录"));
  }
  fs::path staged = fs::path(dir) / uniqueName("staging");
  if (!base::MkdirAll(staged)) return base::Fail(base::Error("mkdir " + staged.string() + " failed"));
  if (auto st = copyFolder(src, staged); !st) {
    fs::remove_all(staged, ec);
    return base::Fail(st.error());
  }
  if (auto st = swapInto(staged, fs::path(dir) / id); !st) {
    fs::remove_all(staged, ec);
    return base::Fail(st.error());
  }
  if (reg.Format == 0) reg.Format = 1;
  reg.ID = id;
  reg.Version = base::FirstNonBlankTrimmed({reg.Version, "1.0.0"});
  reg.Name = base::FirstNonBlankTrimmed({reg.Name, id});
  reg.UpstreamURL = base::FirstNonBlankTrimmed({reg.UpstreamURL, src.string()});
  reg.LocalOnly = true;
  if (reg.Source.empty()) reg.Source = "third-party";
  // The copied folder keeps the layout of the source, so "img/a.png" beside the manifest is now
  // "<id>/img/a.png" seen from the galleries folder.
  packImages(reg);
  VTRY(writeGallery(dir, reg));
  saveInstallMeta(dir, {id, reg.Version, "local", src.string(), "", "手动安装", std::string(mirror), ""});
  MarketPackStatus st;
  st.localOnly = true;
  st.sourceType = "local";
  st.marketName = "手动安装";
  st.upstreamUrl = src.string();
  return installedStatus(dir, std::move(st), reg, reg.Version, mirror);
}

base::Result<MarketPackStatus> PackInstaller::InstallMarketPack(const base::Context& ctx, const std::string& dir,
                                                                std::string_view mirrorIn, MarketPackStatus pack) {
  // Held through the downloads as well, so a second install or removal waits until this one ends.
  // The mutex is not recursive; the installers called from here must not lock it again.
  std::lock_guard<std::mutex> l(mu_);
  if (!base::MkdirAll(dir)) return base::Fail(base::Error("mkdir " + dir + " failed"));
  std::string mirror = normMirror(mirrorIn);
  std::string type = base::ToLower(base::TrimSpace(pack.sourceType));
  if (type == "tamsel-poseatlas") return installPoseAtlas(ctx, dir, mirror, std::move(pack));
  // Any type other than the pose-atlas one and "zip" is handled as gallery JSON, a blank type
  // included.
  const bool zip = type == "zip";
  auto urls = candidateSourceURLs(pack.source, mirror);
  if (urls.empty()) {
    return base::Fail(base::InvalidArgument(zip ? "图库条目缺少有效的 ZIP 下载地址" : "图库条目缺少有效的 JSON 下载地址"));
  }
  std::vector<base::Error> tried;
  // Only a failed download moves on to the next address. Once a body arrives, its installer's
  // result is returned whether good or bad, which is also why moving pack inside the loop is
  // sound.
  for (const auto& u : urls) {
    auto got = downloadBytes(ctx, u, zip ? kMaxPackDownloadBytes : kMaxPackJSONBytes);
    if (!got) {
      tried.push_back(got.error());
      continue;
    }
    if (zip) return installZipBytes(dir, got->first, u, mirror, std::move(pack));
    return installJSONBytes(dir, got->first, u, mirror, std::move(pack));
  }
  return base::Fail(netutil::AttemptsFailed(zip ? "下载图库 ZIP 失败：" : "下载图库 JSON 失败：", tried));
}

base::Result<MarketPackStatus> PackInstaller::installPoseAtlas(const base::Context& ctx, const std::string& dir,
                                                               const std::string& mirror, MarketPackStatus pack) {
  std::string id = base::FirstNonBlankTrimmed({pack.source.packId, pack.id});
  // The callback is asked at each install, so changed mirror settings take effect without building
  // a new installer.
  auto mirrors = poseAtlasMirrors ? poseAtlasMirrors() : PoseAtlasMirrors();
  ExternalPack row = VTRY(InstallExternalPack(ctx, *http_, dir, id, mirror, mirrors));
  std::string version = base::FirstNonBlankTrimmed({pack.version, "1.0.0"});
  saveInstallMeta(dir, {row.ID, version, "tamsel-poseatlas", pack.upstreamUrl, pack.marketId, pack.marketName,
                        row.Mirror, ""});
  pack.installed = true;
  pack.installedVersion = version;
  pack.hasUpdate = false;
  // The mirror comes from the returned row and not from the request, so status and record agree on
  // what the install reported.
  pack.mirror = row.Mirror;
  pack.itemCount = row.ItemCount;
  pack.cachedFiles = row.CachedFiles;
  pack.cachedBytes = row.CachedBytes;
  return pack;
}

base::Result<MarketPackStatus> PackInstaller::InstallGalleryFromSource(const base::Context& ctx, const std::string& dir,
                                                                       std::string_view sourceIn, std::string_view idHint,
                                                                       std::string_view mirror) {
  std::lock_guard<std::mutex> l(mu_);
  std::string text = trimmed(sourceIn);
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.erase(0, 1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.pop_back();
  // Trimmed again because removing the quotes can expose spaces that stood inside them, as in "'
  // /home/me/cats '".
  text = trimmed(text);
  if (text.empty()) return base::Fail(base::InvalidArgument("请输入图库插件路径或链接"));
  if (!base::MkdirAll(dir)) return base::Fail(base::Error("mkdir " + dir + " failed"));
  if (isHTTP(text)) {
    // The type is not known until the body is here, so the larger archive limit applies to the
    // download and the JSON limit is checked afterwards.
    auto got = downloadBytes(ctx, text, kMaxPackDownloadBytes);
    if (!got) return base::Fail(base::Error::Prefix("下载图库失败：", got.error()));
    std::string lowerPath = base::AsciiLower(text.substr(0, text.find('?')));
    bool zip = (lowerPath.size() >= 4 && lowerPath.compare(lowerPath.size() - 4, 4, ".zip") == 0) ||
               base::AsciiLower(got->second).find("zip") != std::string::npos || got->first.rfind("PK\x03\x04", 0) == 0;
    if (zip) return installZipBytes(dir, got->first, text, normMirror(mirror), manualStatus(idHint, text, "zip"));
    if (static_cast<int64_t>(got->first.size()) > kMaxPackJSONBytes) {
      return base::Fail(base::InvalidArgument("图库 JSON 体积超过上限（24 MB）"));
    }
    return installJSONBytes(dir, got->first, text, normMirror(mirror), manualStatus(idHint, text, "json"));
  }
  std::string path = text;
  if ((path.rfind("~/", 0) == 0 || path.rfind("~\\", 0) == 0) && !base::HomeDir().empty()) {
    path = (fs::path(base::HomeDir()) / path.substr(2)).string();
  }
  if (base::HasControlBytes(path)) return base::Fail(base::InvalidArgument("无效的本地路径：" + path));
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return base::Fail(base::InvalidArgument("无效的本地路径：" + ec.message()));
  if (!fs::exists(abs, ec)) {
    return base::Fail(base::InvalidArgument("找不到本地图库路径（支持 http(s):// 链接或本机目录/.json/.zip）：" + abs.string()));
  }
  if (fs::is_directory(abs, ec)) return installLocalGalleryDir(dir, abs.string(), "", idHint, mirror);
  // If the size cannot be read, file_size returns the largest uintmax_t, which casts to -1 and
  // passes this test; the read below then deals with the file.
  if (static_cast<int64_t>(fs::file_size(abs, ec)) > kMaxPackDownloadBytes) {
    return base::Fail(base::InvalidArgument("本地图库文件体积超过上限（150 MB）"));
  }
  auto content = base::ReadFileLimited(abs, static_cast<size_t>(kMaxPackDownloadBytes));
  if (!content) return base::Fail(base::Error::Prefix("读取本地图库文件失败：", content.error()));
  std::string lower = base::AsciiLower(abs.string());
  if ((lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".zip") == 0) || content->rfind("PK\x03\x04", 0) == 0) {
    return installZipBytes(dir, *content, abs.string(), normMirror(mirror), manualStatus(idHint, abs.string(), "zip"));
  }
  if (static_cast<int64_t>(content->size()) > kMaxPackJSONBytes) {
    return base::Fail(base::InvalidArgument("图库 JSON 体积超过上限（24 MB）"));
  }
  // A gallery file whose pictures lie beside it is installed with its folder.
  if (auto reg = decodeGallery(*content, ""); reg && base::Clean(abs.parent_path()) != base::Clean(fs::absolute(dir))) {
    for (const auto& it : reg->Items) {
      for (auto [rel, remote] : {std::pair{&it.Image, &it.RemoteImage}, std::pair{&it.Thumb, &it.RemoteThumb}}) {
        // The empty id makes packRelativeImage tidy the path and put just "/" in front:
        // "./img/a.png" becomes "/img/a.png", and the next line makes it "img/a.png" again.
        std::string p = packRelativeImage("", *rel);
        if (p.rfind("/", 0) == 0) p = p.substr(1);
        if (base::TrimSpace(*remote).empty() && !p.empty() && !isHTTP(p) && !fs::path(p).is_absolute()) {
          fs::path f = abs.parent_path() / p;
          // One existing picture without a remote address is enough to choose the folder install.
          // The file is passed on as the manifest, so no search by name takes place.
          if (fs::exists(f, ec) && !fs::is_directory(f, ec)) {
            return installLocalGalleryDir(dir, abs.parent_path().string(), abs.string(), idHint, mirror);
          }
        }
      }
    }
  }
  return installJSONBytes(dir, *content, abs.string(), normMirror(mirror), manualStatus(idHint, abs.string(), "json"));
}

base::Status PackInstaller::UninstallAnyPack(const std::string& dir, std::string_view idIn, bool purgeCache) {
  std::lock_guard<std::mutex> l(mu_);
  std::string id = base::ToLower(base::TrimSpace(idIn));
  // installablePackID goes first because it proves NormalizeID has a value before it is
  // dereferenced. The comparison then insists on the normal form, as this string is joined to
  // paths that are deleted recursively below.
  if (!installablePackID(id) || *NormalizeID(id) != id) {
    return base::Fail(base::InvalidArgument(fmt::format("无法卸载内置或无效图库 {}", store::goQuote(idIn))));
  }
  // The pose-atlas packs' pictures live in the shared picture folder, not in a folder of their own.
  if (findExternalPack(id)) (void)UninstallExternalPack(dir, id, purgeCache);
  std::error_code ec;
  fs::path file = fs::path(dir) / (id + ".json");
  // A gallery file that is already gone is no error, so a removal that stopped halfway can be
  // repeated. Any other failure returns here, before the picture folder and the install record are
  // touched.
  if (!fs::remove(file, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    return base::Fail(base::Error("remove " + file.string() + ": " + ec.message()));
  }
  fs::remove_all(fs::path(dir) / id, ec);
  // When the cache is kept, a later install of the same pack can find its pictures again, because
  // cacheRelPath gives the same names for the same id, keys and references.
  if (purgeCache) fs::remove_all(fs::path(dir) / "cache" / id, ec);
  deleteInstallMeta(dir, id);
  return base::Ok();
}

}  // namespace velmora::galleries
