// Installs: inline text, file bytes, archives, local files and folders, links.
#include <algorithm>
#include <mutex>

#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "netutil/url.h"
#include "skills/archive.h"
#include "skills/manager.h"
#include "ziputil/ziputil.h"

namespace velmora::skills {

namespace {

// Pages on the web host are HTML, so expandSkillURLCandidates rewrites their links to the raw
// host.
constexpr std::string_view kGitHubWeb = "github.com";
constexpr std::string_view kGitHubRaw = "raw.githubusercontent.com";

// The built-in id belongs to the built-in skill's own write path.
std::string reserveID(std::string id) {
  // Must run after SanitizeID: "Velmora Skill" equals the reserved id only once sanitized, and
  // then becomes velmora-skill-imported.
  if (id == kBuiltinID) id += "-imported";
  return id;
}

// substr clamps to the length of s, so a text shorter than the prefix simply compares unequal.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Cuts at either kind of slash, since an uploaded name may come from Windows: C:\a\b.zip gives
// b.zip. A trailing slash gives an empty name.
std::string baseName(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

// Only the last extension goes: a.tar.gz becomes a.tar.
std::string stripExt(const std::string& base) {
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

std::string lowerExt(std::string_view fileName) {
  // The folder part is dropped first, so a dot in a folder name is not taken for an extension. The
  // result keeps its dot: X.ZIP gives .zip.
  std::string b = baseName(fileName);
  size_t dot = b.rfind('.');
  return dot == std::string::npos ? "" : base::AsciiLower(b.substr(dot));
}

// Leaves version, updatedAt and contentSha unset. Callers that know them fill them in; for the
// rest readSkillDir falls back to the skill file.
MetaFile freshMeta(const std::string& id, std::string_view source) {
  MetaFile m;
  m.id = id;
  m.enabled = true;
  m.source = std::string(source);
  m.installedAt = nowMillis();
  return m;
}

// Checked at every depth of copyTree; the match is exact, including case.
bool skippedFolder(const std::string& n) { return n == ".git" || n == "node_modules" || n == "__pycache__"; }

// Copies the first 64 files (each at most 2 MiB) of root into dest, depth first in name order,
// never following a symbolic link. The skill file is written as SKILL.md.
base::Status copyTree(const fs::path& root, const fs::path& dest, const fs::path& rel, int& written) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(root / rel, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  // Directory order is unspecified, so sorting decides predictably which files fall within the
  // limit.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    std::string name = e.path().filename().string();
    fs::path r = rel / name;
    std::error_code e2;
    // symlink_status looks at the entry itself. Following links could copy files from outside the
    // folder or recurse without end.
    auto st = e.symlink_status(e2);
    if (e2 || fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      if (skippedFolder(name)) continue;
      fs::create_directories(dest / r, e2);
      if (e2) return base::Fail(base::Error(e2.message(), base::ErrorKind::kIO));
      // The same counter goes down the recursion, so the limit covers the whole tree and not each
      // folder.
      VTRY(copyTree(root, dest, r, written));
      continue;
    }
    // Past the limit the remaining files are passed over without an error, while folders are still
    // walked and created.
    if (!fs::is_regular_file(st) || written >= kMaxPackageFiles) continue;
    auto size = fs::file_size(e.path(), e2);
    if (e2 || int64_t(size) > kMaxPackageFileBytes) continue;
    auto data = base::ReadFileLimited(e.path(), size_t(kMaxPackageFileBytes));
    if (!data) continue;
    fs::path out = dest / r;
    // Compares the whole relative path, so only a file at the root is renamed; docs/skill.md keeps
    // its name.
    if (base::EqualFold(r.generic_string(), "skill.md")) out = dest / "SKILL.md";
    fs::create_directories(out.parent_path(), e2);
    if (base::WriteFile(out, *data)) ++written;
  }
  return {};
}

}  // namespace

// The caller must hold mu_. Writing to an id that already exists replaces its skill file and
// meta.json, which also enables it again, but leaves its other files in place.
base::Result<Skill> Manager::inlineLocked(std::string id, std::string_view name, std::string_view description,
                                          std::string_view content, std::string_view source) {
  std::string text(base::TrimSpace(normalizeNewlines(content)));
  std::string nm(base::TrimSpace(name)), desc(base::TrimSpace(description));
  if (text.empty()) return base::Fail(base::InvalidArgument("Skill 指令内容不能为空"));
  Frontmatter fm = ParseFrontmatterFull(text);
  std::string display = nm.empty() ? fm.name : nm;
  // An id given by the caller wins over the names. If it holds nothing usable, the generated id
  // follows, not the name.
  if (!base::TrimSpace(id).empty()) id = SanitizeID(id);
  else id = SanitizeID(base::FirstNonBlankTrimmed({nm, fm.name}));
  if (id.empty()) id = freshFallbackIDLocked();
  id = reserveID(id);
  // Text that already opens with front matter is stored as it is, and the name and description
  // arguments do not alter it. Otherwise "# Notes\nUse it." gets a head with name Notes and
  // description "Use it.", taken from the heading and the first plain line.
  if (!hasPrefix(text, "---\n")) {
    std::string head = "---\nname: " + yamlQuote(display.empty() ? id : display) + "\n";
    std::string d = desc.empty() ? fm.description : desc;
    if (!d.empty()) head += "description: " + yamlQuote(d) + "\n";
    text = head + "---\n\n" + text;
  }
  fs::path dir = dir_ / id;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(base::Error(ec.message(), base::ErrorKind::kIO));
  // The digest below is taken over exactly these bytes, so text and contentSha must come from the
  // same string.
  std::string stored = text + "\n";
  VTRY(base::WriteFile(dir / "SKILL.md", stored));
  // Done after SKILL.md is written, so the folder is at no point left without a skill file. A
  // missing variant is not an error.
  for (const char* other : {"skill.md", "Skill.md"}) fs::remove(dir / other, ec);
  MetaFile m = freshMeta(id, source.empty() ? std::string_view("inline") : source);
  m.version = fm.version;
  m.updatedAt = m.installedAt;
  m.contentSha = base::Sha256Hex(stored);
  VTRY(writeMeta(dir, m));
  // Read back from disk so that the caller gets the same record as any later reader.
  return readSkillDir(dir_, id);
}

base::Result<Skill> Manager::InstallInline(std::string_view id, std::string_view name, std::string_view description,
                                           std::string_view content, std::string_view source) {
  // Code that already holds mu_ has to call inlineLocked instead.
  std::unique_lock lock(mu_);
  return inlineLocked(std::string(id), name, description, content, source);
}

// Call without holding mu_: both the archive path and the text path take it themselves.
base::Result<Skill> Manager::InstallFromBytes(std::string_view fileName, std::string_view bytes,
                                              std::string_view source) {
  if (bytes.empty()) return base::Fail(base::InvalidArgument("上传文件内容为空"));
  if (int64_t(bytes.size()) > kMaxPackageBytes) return base::Fail(base::InvalidArgument("文件大小超过 16MB 限制"));
  std::string stem = stripExt(baseName(fileName));
  // Either sign is enough: the extension, or the content for an archive under another name.
  if (lowerExt(fileName) == ".zip" || looksLikeZip(bytes)) return installZipBytes(bytes, stem, source);
  Frontmatter fm = ParseFrontmatterFull(bytes);
  std::string hint = fm.name;
  // A file called SKILL.md says nothing about its skill, so its stem is not used and a nameless
  // one gets a generated id. A nameless pdf-notes.md becomes pdf-notes.
  if (base::TrimSpace(hint).empty() && !base::EqualFold(stem, "skill")) hint = stem;
  return InstallInline(hint, hint, fm.description, bytes, source);
}

base::Result<Skill> Manager::installZipBytes(std::string_view bytes, std::string_view nameHint,
                                             std::string_view source) {
  ArchiveSkillFile f = VTRY(findArchiveSkillFile(bytes));
  Frontmatter fm = ParseFrontmatterFull(f.text);
  std::string folder;
  // The prefix ends with a slash, which is dropped first because baseName would otherwise return
  // an empty name: a/pdf/ gives pdf.
  if (!f.prefix.empty()) folder = baseName(std::string_view(f.prefix).substr(0, f.prefix.size() - 1));
  // The archive is extracted beside the skills before the lock is taken: a slow archive never
  // holds a listing waiting, and the skill it replaces stays until the new one is complete.
  fs::path staged = stagingDirLocked();
  ziputil::ExtractOptions o;
  o.Prefix = f.prefix;
  o.MaxFiles = kMaxPackageFiles;
  o.MaxFileBytes = kMaxPackageFileBytes;
  o.MaxTotalBytes = kMaxPackageTotalBytes;
  o.SkipMacOSMeta = true;
  // rel is compared as a whole, so only the skill file at the top of the chosen folder gets the
  // standard spelling.
  o.MapName = [](const std::string& rel, bool) { return base::EqualFold(rel, "skill.md") ? std::string("SKILL.md") : rel; };
  auto res = ziputil::ExtractFiles(ziputil::Source::Memory(bytes), staged, o);
  std::error_code ec;
  if (!res.ok()) {
    // Nothing has touched the live skill yet, so dropping the staged folder undoes the attempt
    // completely.
    fs::remove_all(staged, ec);
    return base::Fail(res.status.error());
  }
  std::unique_lock lock(mu_);
  // The front matter name goes first, then the folder inside the archive, then the uploaded file's
  // name. A generated id is chosen under the same lock as the commit, so no other install can take
  // it in between.
  std::string id = SanitizeID(base::FirstNonBlankTrimmed({fm.name, folder, nameHint}));
  if (id.empty()) id = freshFallbackIDLocked();
  id = reserveID(id);
  // Tests the extracted result, since the earlier search only looked into the archive.
  if (findSkillMD(staged).empty()) {
    fs::remove_all(staged, ec);
    return base::Fail(base::InvalidArgument("压缩包中未找到 SKILL.md"));
  }
  // Written after extraction so that it replaces a meta.json the package brought along, which
  // could otherwise set its own flags and source.
  if (auto st = writeMeta(staged, freshMeta(id, source)); !st) {
    fs::remove_all(staged, ec);
    return base::Fail(st.error());
  }
  VTRY(commitLocked(staged, id));
  return readSkillDir(dir_, id);
}

base::Result<Skill> Manager::InstallFromSource(const base::Context& ctx, std::string_view raw) {
  std::string source(base::TrimSpace(raw));
  if (source.empty()) return base::Fail(base::InvalidArgument("请提供 Skill 路径、链接或目录"));
  if (hasPrefix(source, "http://") || hasPrefix(source, "https://")) return installFromURL(ctx, source);
  // The path is also recorded as the source; DiscoverHarnessSkills later matches it against the
  // tools' folders to mark a skill as installed.
  return InstallFromLocalWithSource(source, source);
}

base::Result<Skill> Manager::InstallFromLocalWithSource(const fs::path& path, std::string_view source) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return base::Fail(base::NotFound("找不到本地路径：" + path.string()));
  // Callers can record another origin than the path, such as the harness: form that discovery
  // takes apart.
  std::string src = base::TrimSpace(source).empty() ? path.string() : std::string(source);
  if (!fs::is_directory(st)) {
    auto data = base::ReadFileLimited(path, size_t(kMaxPackageBytes) + 1);
    if (!data) {
      // The size is looked up only after a failed read, to tell an oversized file from one that
      // cannot be read.
      auto sz = fs::file_size(path, ec);
      if (!ec && int64_t(sz) > kMaxPackageBytes) return base::Fail(base::InvalidArgument("文件大小超过 16MB 限制"));
      return base::Fail(data.error());
    }
    return InstallFromBytes(path.filename().string(), *data, src);
  }
  fs::path root;
  // A skill file in the folder itself wins over those in its subfolders.
  if (!findSkillMD(path).empty()) {
    root = path;
  } else {
    std::vector<fs::path> subs;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (it->is_directory(e2)) subs.push_back(it->path());
    }
    // Of several subfolders with a skill file only the first by name is installed, so the order
    // has to be fixed. Deeper levels are not searched.
    std::sort(subs.begin(), subs.end());
    for (const auto& s : subs) {
      if (!findSkillMD(s).empty()) {
        root = s;
        break;
      }
    }
  }
  if (root.empty()) return base::Fail(base::InvalidArgument("目录中未找到 SKILL.md 文件"));
  fs::path file = findSkillMD(root);
  // Read before the staging folder is made, so a failure here leaves nothing to remove.
  std::string raw = VTRY(base::ReadFileLimited(file, size_t(kMaxPackageBytes)));
  Frontmatter fm = ParseFrontmatterFull(raw);
  std::string folderName = base::Clean(root).filename().string();
  // Read the source into a hidden folder beside the skills before taking the lock.
  fs::path staged = stagingDirLocked();
  fs::create_directories(staged, ec);
  if (ec) return base::Fail(base::Error(ec.message(), base::ErrorKind::kIO));
  int written = 0;
  if (auto cp = copyTree(root, staged, {}, written); !cp) {
    fs::remove_all(staged, ec);
    return base::Fail(cp.error());
  }
  // The skill file found is the one installed, whatever other case variants the folder held.
  fs::path chosenRel = fs::relative(file, root, ec);
  if (chosenRel.generic_string() != "SKILL.md") {
    fs::remove(staged / "SKILL.md", ec);
    if (auto w = base::WriteFile(staged / "SKILL.md", raw); !w) {
      fs::remove_all(staged, ec);
      return base::Fail(w.error());
    }
  }
  for (const char* other : {"skill.md", "Skill.md"}) fs::remove(staged / other, ec);
  std::unique_lock lock(mu_);
  // The folder that holds the skill file gives the fallback name, which may be a subfolder of the
  // path the caller named.
  std::string id = SanitizeID(base::FirstNonBlankTrimmed({fm.name, folderName}));
  if (id.empty()) id = freshFallbackIDLocked();
  id = reserveID(id);
  MetaFile m = freshMeta(id, src);
  m.version = fm.version;
  m.updatedAt = m.installedAt;
  m.contentSha = base::Sha256Hex(raw);
  // The record goes into the staged folder, over one copied from the source, so that files and
  // record arrive together at the commit.
  if (auto w = writeMeta(staged, m); !w) {
    fs::remove_all(staged, ec);
    return base::Fail(w.error());
  }
  VTRY(commitLocked(staged, id));
  return readSkillDir(dir_, id);
}

// Derives a file name whose stem InstallFromBytes can use as a name. /o/r/main/pdf/SKILL.md gives
// pdf.md, because the file's own name says nothing and its folder does.
std::string fileNameFromURLPath(std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return ".";
  bool onlySlashes = p.find_first_not_of('/') == std::string::npos;
  std::string last = baseName(p);
  if (!onlySlashes && !base::EqualFold(last, "SKILL.md")) return last;
  std::string parent;
  if (!onlySlashes) {
    size_t cut = p.rfind('/');
    parent = cut == std::string::npos ? "" : p.substr(0, cut);
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    parent = baseName(parent);
  }
  // A branch name describes the skill no better, so /o/r/main/SKILL.md stays SKILL.md, a stem that
  // InstallFromBytes ignores.
  if (parent.empty() || parent == "." || parent == "/" || parent == "main" || parent == "master") return "SKILL.md";
  return parent + ".md";
}

// Returns the links to try, in order, and at least one. Links to other hosts, or without both
// owner and repository, pass through unchanged.
std::vector<std::string> expandSkillURLCandidates(std::string_view link) {
  auto u = netutil::ParseURL(link);
  if (!u || !base::EqualFold(u->host, kGitHubWeb)) return {std::string(link)};
  std::string path(base::Trim(u->path, "/"));
  auto parts = base::Split(path, "/");
  if (path.empty() || parts.size() < 2) return {std::string(link)};
  std::string owner = parts[0];
  // Clone links end in .git, which is not part of the repository's path on the raw host.
  std::string repo(base::TrimSuffix(parts[1], ".git"));
  std::string raw = "https://" + std::string(kGitHubRaw);
  auto rest = [&](size_t from) {
    std::vector<std::string> r(parts.begin() + long(from), parts.end());
    return base::Join(r, "/");
  };
  // The path o/r/blob/main/a/SKILL.md splits into six parts; dropping "blob" gives
  // o/r/main/a/SKILL.md on the raw host.
  if (parts.size() >= 5 && parts[2] == "blob") return {raw + "/" + owner + "/" + repo + "/" + parts[3] + "/" + rest(4)};
  // A tree link names a folder, so the skill file's name is appended.
  if (parts.size() >= 5 && parts[2] == "tree")
    return {raw + "/" + owner + "/" + repo + "/" + parts[3] + "/" + rest(4) +
            "/SKILL.md"};
  // A bare repository link does not tell the default branch, so both common names are tried.
  return {raw + "/" + owner + "/" + repo + "/main/SKILL.md", raw + "/" + owner + "/" + repo + "/master/SKILL.md"};
}

// Call without holding mu_: the download runs unlocked, and InstallFromBytes takes the lock
// itself. A candidate that cannot be fetched or is a web page leads to the next one, and the last
// such error is reported.
base::Result<Skill> Manager::installFromURL(const base::Context& ctx, std::string_view link) {
  std::optional<base::Error> last;
  for (const auto& cand : expandSkillURLCandidates(link)) {
    netutil::Request req;
    req.url = cand;
    req.max_body = kMaxPackageBytes;
    netutil::SetHeader(req.headers, "User-Agent", "velmora-client");
    auto resp = opts_.http->Do(ctx, req);
    if (!resp) {
      // An oversized package ends the search at once, because the link was found and another
      // candidate would hide the reason.
      if (auto* te = resp.error().As<netutil::TransportError>(); te && te->body_too_large)
        return base::Fail(base::InvalidArgument("远程 Skill 包超过 16MB 限制"));
      last = resp.error();
      continue;
    }
    if (resp->status >= 400) {
      last = base::InvalidArgument(fmt::format("下载失败（HTTP {}）：{}", resp->status, cand));
      continue;
    }
    if (int64_t(resp->body.size()) > kMaxPackageBytes)
      return base::Fail(base::InvalidArgument("远程 Skill 包超过 16MB 限制"));
    // A web page can arrive with a success status, for instance a login form. Text that opens with
    // dashes is accepted despite the header, since it looks like front matter.
    if (base::Contains(base::AsciiLower(resp->Header("Content-Type")), "text/html") &&
        !hasPrefix(base::TrimSpace(resp->body), "---")) {
      last = base::InvalidArgument("链接返回了网页而非 SKILL.md：" + cand);
      continue;
    }
    auto u = netutil::ParseURL(cand);
    std::string name = fileNameFromURLPath(u ? u->path : "");
    // The link as given is recorded, not the candidate, so a later update can expand it again; its
    // scheme is what makes readSkillDir report the skill as updatable. A failure here is final and
    // no further candidate is tried.
    Skill s = VTRY(InstallFromBytes(name, resp->body, link));
    std::unique_lock lock(mu_);
    fs::path dir = dir_ / s.id;
    // InstallFromBytes has released the lock, so the record is read afresh and only one field is
    // changed. The returned Skill stays accurate because it does not carry fetchedSha.
    MetaFile m = readMeta(dir, s.id);
    m.fetchedSha = base::Sha256Hex(storedText(resp->body));
    (void)writeMeta(dir, m);  // without it a later check compares with the stored text instead
    return s;
  }
  if (last) return base::Fail(*last);
  return base::Fail(base::InvalidArgument("请提供 Skill 路径、链接或目录"));
}

}  // namespace velmora::skills
