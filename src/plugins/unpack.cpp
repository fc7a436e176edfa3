/*
 * Turns a plugin archive into an installed plugin folder. The zip and tar.gz routes both unpack
 * into a randomly named hidden folder inside the plugins folder and end in CommitUnpackedDir,
 * which cleans, identifies and renames it into place. The zip route lists the names first, so it
 * can test them together for a wrapper; the tar route works while bytes arrive and has to settle
 * the wrapper at its first entry. A stream is driven by Feed until it returns false or the data
 * ends, then by one call of Finish. A scope object owns the working folder, so an early return
 * removes it.
 */
#include "plugins/unpack.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/strings.h"
#include "plugins/plugin_market.h"
#include "ziputil/ziputil.h"

namespace velmora::plugins {

namespace fs = std::filesystem;

namespace {

// Removes the folder when it is still there at the end of the scope.
struct RemoveLater {
  std::string path;
  ~RemoveLater() {
    std::error_code ec;
    // After a successful commit the folder has been renamed away, so this finds nothing. The
    // error_code form keeps a failed removal from throwing out of a destructor.
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The "name" of folder/package.json ("" when there is none).
std::string packageName(const std::string& folder) {
  // Reads at most 8 MiB (8 << 20 bytes); a file that cannot be read, is not a JSON object or has
  // no string "name" gives "" as well.
  auto text = base::ReadFileLimited(fs::path(folder) / "package.json", 8 << 20);
  if (!text) return {};
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return {};
  auto n = j->find("name");
  return n != j->end() && n->is_string() ? n->get<std::string>() : std::string();
}

base::Error extractError(const base::Error& e) {
  // The total-size failure is recognised by its message text, so a rewording in the extractor has
  // to be matched here and in tarError.
  if (base::Contains(e.message(), "总体积")) return base::Error("插件包解压体积超过 2 GB 上限", base::ErrorKind::kInvalidArgument);
  return e;
}

}  // namespace

std::string CleanRelSubdir(std::string_view text) {
  std::string t = base::ReplaceAll(base::TrimSpace(text), "\\", "/");
  std::vector<std::string> out;
  for (const auto& seg : base::Split(t, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." with nothing left to take back is dropped, which keeps the result below the root:
      // "a/../../b" pushes a, pops it, ignores the second ".." and gives "b".
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  return base::Join(out, "/");
}

std::string DetectZipSingleTopPrefix(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  const std::string& first = names[0];
  auto slash = first.find('/');
  // Without a slash the first name is a file at the root, and with a leading slash its folder name
  // would be empty; neither is a wrapper.
  if (slash == std::string::npos || slash == 0) return "";
  std::string prefix = first.substr(0, slash + 1);
  for (const auto& n : names) {
    // One name outside the folder is enough to refuse it: "top/a" and "top/b" give "top/", while
    // "top/a" and "readme" give "".
    if (!hasPrefix(n, prefix)) return "";
  }
  return prefix;
}

std::string TempPath(const std::string& pluginsDir, std::string_view prefix) {
  // The random part must stay at the 16 digits IsStagingName asks for, or RemoveStaging would pass
  // over these folders.
  return (fs::path(pluginsDir) / (std::string(prefix) + base::RandomHex(8))).string();
}

bool IsStagingName(std::string_view name) {
  for (std::string_view prefix : kStagingPrefixes) {
    // The exact length is tested first, so ".install-" (9 characters) needs a name of 25. A plugin
    // folder that merely starts with such a prefix is not taken for a working folder.
    if (name.size() != prefix.size() + 16 || name.substr(0, prefix.size()) != prefix) continue;
    std::string_view hex = name.substr(prefix.size());
    return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  }
  return false;
}

int RemoveStaging(const std::string& pluginsDir) {
  int n = 0;
  std::error_code ec;
  // Paths are gathered before anything is deleted, because changing a folder during iteration
  // leaves it open what the iterator still reports.
  std::vector<fs::path> found;
  for (fs::directory_iterator it(pluginsDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (IsStagingName(it->path().filename().string())) found.push_back(it->path());
  }
  for (const auto& p : found) {
    std::error_code rm;
    // remove_all takes a link itself away without following it.
    if (fs::remove_all(p, rm) > 0 && !rm) ++n;
  }
  return n;
}

bool IsBookkeepingPath(std::string_view rel) {
  while (rel.substr(0, 2) == "./") rel.remove_prefix(2);
  // With no slash, find gives npos and the whole path is the top name. For ".trust.bak/x" the top
  // is ".trust.bak", 6 + 4 characters, which matches; "lib/.trust" has the top "lib" and does not.
  std::string_view top = rel.substr(0, rel.find('/'));
  for (const char* name : kBookkeepingFiles) {
    std::string_view n(name);
    if (top == n || (top.size() == n.size() + 4 && top.substr(0, n.size()) == n && top.substr(n.size()) == ".bak")) return true;
  }
  return false;
}

void ScrubUnpacked(const std::string& folder) {
  std::error_code ec;
  for (const char* name : kBookkeepingFiles) {
    // remove_all also clears a folder that a package ships under one of these names.
    fs::remove_all(fs::path(folder) / name, ec);
    fs::remove_all(fs::path(folder) / (std::string(name) + ".bak"), ec);
  }
  std::vector<fs::path> links;
  // These options do not descend through links to folders, so the walk stays inside the unpacked
  // tree; the links are gathered first and removed after it.
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec)) links.push_back(it->path());
  }
  for (const auto& l : links) fs::remove(l, ec);
}

base::Result<Community> UnpackZipFile(const std::string& pluginsDir, const std::string& zipPath,
                                      const std::string& subdir, const std::string& source,
                                      const std::string& marketName) {
  std::error_code ec;
  fs::create_directories(pluginsDir, ec);
  auto archive = ziputil::Source::File(zipPath);
  auto entries = VTRY(ziputil::ListEntries(archive, kMaxZipFiles));
  // The wrapper test looks at names as stored, folder entries with their "/".
  std::vector<std::string> names;
  // Without the "/" a stored folder entry "top" would have no slash and would defeat the wrapper
  // test.
  for (const auto& e : entries) names.push_back(e.Dir ? e.Name + "/" : e.Name);
  std::string prefix = DetectZipSingleTopPrefix(names);
  // The subfolder is relative to the wrapper: "repo-1/" and subdir "plugins/x" give the prefix
  // "repo-1/plugins/x/".
  if (std::string sub = CleanRelSubdir(subdir); !sub.empty()) prefix += sub + "/";
  RemoveLater tmp{TempPath(pluginsDir, ".install-")};
  fs::create_directories(tmp.path, ec);
  if (ec) return base::Fail(base::Error(ec.message(), base::ErrorKind::kIO));
  ziputil::ExtractOptions o;
  o.Prefix = prefix;
  o.MaxFiles = kMaxZipFiles;
  o.MaxFileBytes = kMaxEntryBytes;
  o.MaxTotalBytes = kMaxArchiveTotalBytes;
  o.SkipMacOSMeta = true;
  auto res = ziputil::ExtractFiles(archive, tmp.path, o);
  if (!res.ok()) return base::Fail(extractError(res.status.error()));
  return CommitUnpackedDir(pluginsDir, tmp.path, source, marketName);
}

namespace {

constexpr std::string_view kGzipMagic = "\x1f\x8b";

base::Error notTarGz() { return base::InvalidArgument("插件包不是有效的 .tar.gz / .tgz 格式"); }

// The extraction's messages as a tar.gz install words them.
base::Error tarError(const base::Error& e) {
  // Cases are tried from specific to general; a read failure is wrapped so that its cause stays
  // attached, and a leading "ZIP " (4 bytes) is replaced because this archive is a tar.
  const std::string& m = e.message();
  if (base::Contains(m, "总体积")) return base::InvalidArgument("插件包解压体积超过 2 GB 上限");
  if (base::Contains(m, "单文件")) return base::InvalidArgument("插件包内有单个文件超过 256 MB 上限，已拒绝安装");
  if (e.As<ziputil::ReadFailure>()) {
    return base::Error::Wrap("解压插件 tar.gz 失败：下载的插件包不完整或已损坏，请重试安装（" + m + "）", e);
  }
  if (m.rfind("ZIP ", 0) == 0) return base::Error("插件包" + m.substr(4), e.kind());
  return e;
}

}  // namespace

TarGzStreamInstall::TarGzStreamInstall(std::string pluginsDir, const std::string& subdir, std::string source,
                                       std::string marketName)
    : pluginsDir_(std::move(pluginsDir)), source_(std::move(source)), marketName_(std::move(marketName)) {
  std::error_code ec;
  fs::create_directories(pluginsDir_, ec);
  folder_ = TempPath(pluginsDir_, ".install-");
  fs::create_directories(folder_, ec);
  if (ec) {
    // A constructor has no result to return, so the error is kept: extractor_ stays null, Feed
    // refuses at once and Finish reports it.
    failed_ = base::Error(ec.message(), base::ErrorKind::kIO);
    return;
  }
  ziputil::ExtractOptions o;
  o.MaxFiles = 100000;
  o.MaxFileBytes = kMaxEntryBytes;
  o.MaxTotalBytes = kMaxArchiveTotalBytes;
  // The first entry that gets this far fixes the top folder; MapName runs in archive order.
  auto top = std::make_shared<std::optional<std::string>>();
  // The lambda cannot change its own captures, so the top folder lives behind a shared pointer
  // that outlasts each call. If the first entry is "package/package.json", top becomes "package/"
  // and "package/index.js" maps to "index.js". A later "other/x" keeps its name, whereas in a zip
  // it would switch the wrapper off. A first entry at the root fixes top as "", which still counts
  // as set.
  o.MapName = [top, sub = CleanRelSubdir(subdir)](const std::string& raw, bool dir) -> std::string {
    std::string name = raw;
    if (!*top) {
      std::string n = dir ? name + "/" : name;
      auto slash = n.find('/');
      *top = slash != std::string::npos && slash > 0 ? n.substr(0, slash + 1) : std::string();
    }
    const std::string& t = **top;
    // The second test catches the wrapper's own folder entry when it is stored without a slash; it
    // maps to an empty name.
    if (!t.empty() && (hasPrefix(name, t) || name + "/" == t)) name = name.size() > t.size() ? name.substr(t.size()) : "";
    if (!sub.empty()) {
      if (!hasPrefix(name, sub + "/")) return "";
      name = name.substr(sub.size() + 1);
    }
    if (name.empty() || base::Contains(name, "..") || name[0] == '/') return "";
    return name;
  };
  extractor_ = std::make_unique<ziputil::PushExtractor>(folder_, std::move(o));
}

TarGzStreamInstall::~TarGzStreamInstall() {
  // The unpacking stops before its folder goes.
  extractor_.reset();
  std::error_code ec;
  if (!folder_.empty()) fs::remove_all(folder_, ec);
}

bool TarGzStreamInstall::Feed(std::string_view piece) {
  if (failed_) {
    refused_ = true;
    return false;
  }
  if (head_.size() < kGzipMagic.size()) {
    // The signature may be split between pieces. If the first piece is one byte, it is held in
    // head_ and nothing is pushed; the next piece gives up one byte, and the rest of it goes on
    // below.
    size_t take = std::min(piece.size(), kGzipMagic.size() - head_.size());
    head_.append(piece.substr(0, take));
    piece.remove_prefix(take);
    if (head_.size() < kGzipMagic.size()) return true;
    if (head_ != kGzipMagic) {
      failed_ = notTarGz();
      refused_ = true;
      return false;
    }
    // The held bytes belong to the stream and must reach the extractor before the remainder of
    // this piece.
    if (!extractor_->Push(head_)) {
      refused_ = true;
      return false;
    }
  }
  if (!extractor_->Push(piece)) {
    // failed_ stays unset here, because the reason lies with the extractor and Finish fetches it
    // from there.
    refused_ = true;
    return false;
  }
  return true;
}

base::Result<Community> TarGzStreamInstall::Finish(bool complete) {
  // A complete stream of fewer than two bytes never reached the signature check in Feed. One that
  // broke off is left to the extractor's error.
  if (!failed_ && complete && head_.size() < kGzipMagic.size()) failed_ = notTarGz();
  if (!extractor_) return base::Fail(failed_ ? *failed_ : base::Error("解压插件 tar.gz 失败", base::ErrorKind::kIO));
  // The extractor is finished even after a failure, with false, so that it does not treat the data
  // as whole; failed_ then takes precedence over its result.
  auto res = extractor_->Finish(complete && !failed_);
  if (failed_) return base::Fail(*failed_);
  if (!res.ok()) return base::Fail(tarError(res.status.error()));
  return CommitUnpackedDir(pluginsDir_, folder_, source_, marketName_);
}

base::Result<Community> UnpackTarGzFile(const std::string& pluginsDir, const std::string& path,
                                        const std::string& subdir, const std::string& source,
                                        const std::string& marketName) {
  TarGzStreamInstall unpack(pluginsDir, subdir, source, marketName);
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Error("无法读取插件包：" + path, base::ErrorKind::kIO));
  std::string buf(64 * 1024, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually falls short and sets eof, but gcount still holds the tail, which must
    // be fed before the loop ends.
    if (in.gcount() > 0 && !unpack.Feed(std::string_view(buf.data(), static_cast<size_t>(in.gcount())))) break;
  }
  return unpack.Finish(!in.bad());
}

base::Result<Community> CommitUnpackedDir(const std::string& pluginsDir, const std::string& folder,
                                          const std::string& source, const std::string& marketName) {
  // Scrubbing comes before reading, so the plugin is identified without bookkeeping files the
  // package brought along.
  ScrubUnpacked(folder);
  auto c = VTRY(ReadCommunity(folder));
  // The folder's package name is compared only if the id-based match fails; an empty market name
  // skips the check.
  if (!marketName.empty() && !MatchMarketName(marketName, c) && !base::EqualFold(packageName(folder), marketName)) {
    return base::Fail(base::InvalidArgument(fmt::format("插件包与所选的市场条目「{}」不符（包内插件 id 为 {}），已拒绝安装", marketName, c.id)));
  }
  fs::path target = fs::path(pluginsDir) / c.id;
  // Hidden, so that a backup left by a crash never lists as a second plugin.
  fs::path old = fs::path(pluginsDir) / ("." + c.id + ".old");
  std::error_code ec;
  fs::remove_all(old, ec);
  // symlink_status looks at the entry itself, so a linked plugin folder counts as present even
  // when its target is gone, and the rename moves the link.
  bool hadOld = fs::exists(fs::symlink_status(target, ec));
  if (hadOld) {
    fs::rename(target, old, ec);
    if (ec) return base::Fail(base::Error(ec.message(), base::ErrorKind::kIO));
  }
  fs::rename(folder, target, ec);
  if (ec) {
    std::error_code ec2;
    // Puts the previous copy back when the new folder cannot take its place; the error returned is
    // still that of the first rename.
    if (hadOld) fs::rename(old, target, ec2);
    return base::Fail(base::Error(ec.message(), base::ErrorKind::kIO));
  }
  // The trust record stays with the folder; it holds only for the same origin and files.
  if (hadOld && fs::is_regular_file(old / ".trust", ec)) fs::copy_file(old / ".trust", target / ".trust", ec);
  fs::remove_all(old, ec);
  (void)base::WriteFile(target / ".source", source);
  // Read again from the final place, since c was read from the working folder.
  auto out = ReadCommunity(target.string());
  if (!out) return base::Fail(out.error());
  out->dir = target.string();
  out->source = source;
  return out;
}

}  // namespace velmora::plugins
