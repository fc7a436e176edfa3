/*
 * Turns a repository address or plain link into a prefilled submission form, and a filled form
 * into the JSON body sent on. InspectSubmission drives the work: the address is normalized,
 * repository metadata and a fixed set of manifest files are fetched, and their fields are merged
 * into one InspectedInfo in a set order, so later sources either override or only fill gaps. An
 * optional AI call may then refine the result, and its answer counts only if it decodes
 * completely. Failed reads of a repository are tolerated and leave defaults taken from the
 * address, whereas an unreadable direct link is an error.
 */
#include "plugins/submissions.h"

#include <chrono>
#include <map>
#include <mutex>
#include <re2/re2.h>
#include <set>
#include <thread>

#include "base/strings.h"
#include "netutil/url.h"

namespace velmora::plugins {

using base::Field;
using base::Json;

// The unnamed pointer only selects the overload by type and is never read. The table is a
// function-local static, so it is built once, on the first call, and the returned reference stays
// valid afterwards.
const base::FieldTable<InspectedInfo>& JsonTable(const InspectedInfo*) {
  static const base::FieldTable<InspectedInfo> t("plugins.InspectedInfo", {
      Field("channel", &InspectedInfo::channel),
      Field("name", &InspectedInfo::name),
      Field("slug", &InspectedInfo::slug).OmitEmpty(),
      Field("repoUrl", &InspectedInfo::repoUrl),
      Field("homepageUrl", &InspectedInfo::homepageUrl).OmitEmpty(),
      Field("description", &InspectedInfo::description),
      Field("authorName", &InspectedInfo::authorName).OmitEmpty(),
      Field("version", &InspectedInfo::version).OmitEmpty(),
      Field("tags", &InspectedInfo::tags).OmitEmpty(),
  });
  return t;
}
const base::FieldTable<InspectResult>& JsonTable(const InspectResult*) {
  static const base::FieldTable<InspectResult> t("plugins.InspectResult", {
      Field("ok", &InspectResult::ok),
      Field("parsedBy", &InspectResult::parsedBy),
      Field("detectedFiles", &InspectResult::detectedFiles),
      Field("info", &InspectResult::info),
  });
  return t;
}
const base::FieldTable<SubmissionRequest>& JsonTable(const SubmissionRequest*) {
  static const base::FieldTable<SubmissionRequest> t("plugins.SubmissionRequest", {
      Field("channel", &SubmissionRequest::channel),
      Field("name", &SubmissionRequest::name),
      Field("slug", &SubmissionRequest::slug),
      Field("repoUrl", &SubmissionRequest::repoUrl),
      Field("homepageUrl", &SubmissionRequest::homepageUrl),
      Field("description", &SubmissionRequest::description),
      Field("authorName", &SubmissionRequest::authorName),
      Field("version", &SubmissionRequest::version),
      Field("category", &SubmissionRequest::category),
      Field("tags", &SubmissionRequest::tags),
      Field("contact", &SubmissionRequest::contact),
      Field("notes", &SubmissionRequest::notes),
  });
  return t;
}

namespace {

base::Error bad(std::string msg) { return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument); }
std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Returns a reference either into h or to the shared fallback, so h must outlive its use. The
// fallback client is created once, on the first call, and reused by later inspections that bring
// no client.
const std::shared_ptr<netutil::Client>& clientOf(const SubmissionHosts& h) {
  static const std::shared_ptr<netutil::Client> fallback = netutil::NewGuardedClient(std::chrono::seconds(8));
  return h.http ? h.http : fallback;
}

// The text (at most limit bytes) and the status; status 0 when the request failed, no text for
// a status outside 200-299.
std::pair<std::string, int> fetchLimitedText(const base::Context& ctx, const SubmissionHosts& h, const std::string& url,
                                             int64_t limit) {
  netutil::Request req;
  req.url = url;
  req.timeout = std::chrono::seconds(8);
  req.max_body = limit;
  req.truncate_body = true;
  req.headers = {{"User-Agent", "velmora-client-inspector/1.0"}, {"Accept", "application/json, text/plain, */*"}};
  auto resp = clientOf(h)->Do(ctx, req);
  if (!resp) return {"", 0};
  if (resp->status < 200 || resp->status > 299) return {"", resp->status};
  return {std::move(resp->body), resp->status};
}

// Absent file, broken JSON and a JSON value that is not an object all give nullopt, so callers
// treat a damaged manifest exactly like a missing one.
std::optional<Json> decode(const std::map<std::string, std::string>& files, const std::string& name) {
  auto it = files.find(name);
  if (it == files.end()) return std::nullopt;
  auto j = base::ParseJSON(it->second);
  if (!j || !j->is_object()) return std::nullopt;
  return *j;
}

// A text value of the record, "" when absent; nullopt when present with another type (the
// record then "does not decode as a whole").
std::optional<std::string> textOf(const Json& j, const char* key) {
  auto* v = base::FindKey(j, key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return v->get<std::string>();
}
// Follows the rule of textOf for lists: absent or null gives an empty list, while a value that is
// not an array, or a single element that is not a string, rejects the whole list.
std::optional<std::vector<std::string>> listOf(const Json& j, const char* key) {
  auto* v = base::FindKey(j, key);
  if (!v || v->is_null()) return std::vector<std::string>{};
  if (!v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}
// Reads the named text keys; false when one of them has the wrong type.
bool readTexts(const Json& j, std::initializer_list<const char*> keys, std::map<std::string, std::string>& out) {
  // On failure out may already hold the keys read before the bad one, so callers must use it only
  // after a true result. After success every requested key is present, with "" for the absent
  // ones.
  for (const char* k : keys) {
    auto v = textOf(j, k);
    if (!v) return false;
    out[k] = *v;
  }
  return true;
}

// Counts characters rather than bytes, so multi-byte text is not split. The suffix comes on top of
// n: a cut at 120 with a one-character suffix gives 121 characters.
std::string cutRunes(std::string_view s, size_t n, std::string_view suffix) {
  if (base::RuneCount(s) <= n) return std::string(s);
  return base::TruncateRunes(s, n) + std::string(suffix);
}

}  // namespace

std::vector<std::string> FilterTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : tags) {
    std::string t = trim(raw);
    // Overlong tags are dropped, not shortened.
    if (t.empty() || base::RuneCount(t) > 20) continue;
    // Duplicates are compared in lower case but the first spelling is kept: {" AI ", "ai", "",
    // "Tool"} gives {"AI", "Tool"}.
    if (!seen.insert(base::ToLower(t)).second) continue;
    out.push_back(t);
    if (out.size() == 5) break;
  }
  return out;
}

// The first argument that names a known channel wins, after trimming and lowercasing, so callers
// pass the preferred value first and the fallback second. ("Foo", " Skill ") gives "skill"; with
// neither known the result is "plugin".
std::string NormalizeValidChannel(std::string_view first, std::string_view second) {
  for (auto c : {first, second}) {
    std::string v = base::ToLower(base::TrimSpace(c));
    if (v == "skill" || v == "plugin" || v == "gallery" || v == "obsidian") return v;
  }
  return "plugin";
}

// A line-based reader for flat "key: value" pairs, not a YAML parser. Both results are empty when
// the text does not start with a "---" line or the block is never closed.
std::pair<std::string, std::string> ParseSkillFrontmatterBasic(std::string_view raw) {
  std::string text = base::ReplaceAll(raw, "\r\n", "\n");
  if (text.rfind("---\n", 0) != 0) return {};
  // The search starts after the 4 characters of the opening line. For "---\nname: Foo\n---" it
  // finds end = 13, and the 9 characters from index 4 are "name: Foo".
  auto end = text.find("\n---", 4);
  if (end == std::string::npos) return {};
  std::string name, desc;
  for (const auto& line : base::Split(text.substr(4, end - 4), "\n")) {
    // Splitting at the first colon keeps later ones in the value, so "description: Use: x" gives
    // "Use: x".
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = base::ToLower(base::TrimSpace(line.substr(0, colon)));
    std::string val(base::Trim(base::TrimSpace(line.substr(colon + 1)), "\"'"));
    if (key == "name" && name.empty()) name = val;
    if (key == "description" && desc.empty()) desc = val;
  }
  return {name, desc};
}

std::string FirstNonEmptyReadmeSummary(std::string_view raw) {
  std::string text = base::ReplaceAll(raw, "\r\n", "\n");
  for (const auto& l : base::Split(text, "\n")) {
    std::string line = trim(l);
    if (line.empty()) continue;
    bool skip = false;
    // Headings, images, badges, HTML and rules say nothing about the purpose of the project, so
    // the summary is the first line of prose with at least 8 characters.
    for (const char* p : {"#", "!", "[![", "<", "---"}) skip = skip || line.rfind(p, 0) == 0;
    if (skip || base::RuneCount(line) <= 7) continue;
    return cutRunes(line, 120, "…");
  }
  return "";
}

// Accepts owner/repo, a code host address without a scheme, or a full http(s) address. Links to a
// repository on a known host are reduced to its root address, with branch and folder kept apart;
// other links pass through as "direct" with owner, repo, ref and subPath empty.
base::Result<SubmissionRepo> NormalizeSubmissionRepoURL(std::string_view raw, const SubmissionHosts& hosts) {
  std::string t = trim(raw);
  if (t.empty()) return base::Fail(bad("请输入仓库地址或资源链接"));
  static const RE2 shortForm(R"([A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+)");
  // The pattern allows exactly one slash, so "github.com/a/b" does not match here and gets its
  // scheme further down.
  if (RE2::FullMatch(t, shortForm)) t = "https://" + hosts.githubHost + "/" + t;
  // The lowercase copy serves only for comparing; t keeps its case because paths can be
  // case-sensitive.
  std::string lower = base::ToLower(t);
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0) {
    if (lower.rfind(base::ToLower(hosts.githubHost) + "/", 0) == 0 || lower.rfind(base::ToLower(hosts.giteeHost) + "/", 0) == 0) {
      t = "https://" + t;
    } else {
      return base::Fail(bad("请输入有效的 http(s) 仓库地址或 GitHub 的 owner/repo"));
    }
  }
  auto u = netutil::ParseURL(t);
  if (!u || u->host.empty()) return base::Fail(bad("仓库地址格式不正确"));
  std::string host = base::ToLower(u->host);
  std::vector<std::string> segs;
  for (const auto& s : base::Split(base::Trim(u->path, "/"), "/")) {
    if (!s.empty()) segs.push_back(s);
  }
  SubmissionRepo r;
  auto codeHost = [&](const std::string& name, const char* kind) {
    std::string h = base::ToLower(name);
    if ((host != h && host != "www." + h) || segs.size() < 2) return false;
    r.owner = segs[0];
    r.repo = std::string(base::TrimSuffix(segs[1], ".git"));
    // Four segments are required before segs[3] and begin() + 4 are used; with exactly four,
    // subPath is simply empty.
    if (segs.size() >= 4 && (segs[2] == "tree" || segs[2] == "blob")) {
      r.ref = segs[3];
      std::vector<std::string> rest(segs.begin() + 4, segs.end());
      r.subPath = base::Join(rest, "/");
    }
    r.url = "https://" + name + "/" + r.owner + "/" + r.repo;
    r.kind = kind;
    return true;
  };
  if (codeHost(hosts.githubHost, "github") || codeHost(hosts.giteeHost, "gitee")) return r;
  r.kind = "direct";
  r.url = t;
  return r;
}

// The JSON keys named in this prompt are the ones InspectSubmission reads from the answer, so both
// have to change together.
const std::string& SubmissionSystemPrompt() {
  static const std::string p =
      "你是「Velmora」扩展市场收录审核助手。请阅读提供的仓库元信息、清单文件与 README，提炼出给用户确认的基础收录信息。\n\n"
      "严格只输出一个 JSON 对象，不要包含额外文字，字段如下：\n"
      "{\n"
      "  \"channel\": \"plugin | gallery | skill | obsidian（plugin=工作台插件/CLI/生图服务，gallery=图库/姿势/服装/画风参考图包，skill=AI Agent Skill/SKILL.md，obsidian=Obsidian/Markdown写作插件）\",\n"
      "  \"name\": \"简洁清晰的展示名称（保留知名英文原名或给中文名，不超过 32 字）\",\n"
      "  \"description\": \"1~2 句通俗中文简介（20~90 字），直接说明核心用途与亮点，不要空泛套话\",\n"
      "  \"authorName\": \"作者或组织名称\",\n"
      "  \"version\": \"版本号（如 1.2.0，未找到则留空）\",\n"
      "  \"tags\": [\"2到4个简短中文或常用技术标签\"]\n"
      "}";
  return p;
}

// Merges sources from weakest to strongest: the address, the repository metadata, the files, then
// the AI answer. The caller's channel is only a hint that detected files can override. Blocks
// until the fetches and the optional AI call are done.
base::Result<InspectResult> InspectSubmission(const base::Context& parent, const SubmissionHosts& hosts,
                                              const std::string& repoUrl, const std::string& channel,
                                              const AskAI& ask) {
  SubmissionRepo repo = VTRY(NormalizeSubmissionRepoURL(repoUrl, hosts));
  // One 12-second budget covers all fetches together, on top of the 8-second limit of each
  // request.
  auto timed = base::WithTimeout(parent, std::chrono::seconds(12));
  const base::Context ctx = timed.first;
  // Calls the cancel function on every way out, including the early return for an unreadable link.
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } guard{timed.second};
  InspectResult out;
  InspectedInfo& info = out.info;
  // Defaults from the address come first, so a repository whose reads all fail still yields a
  // usable form. For a direct link name, slug and author start empty.
  info.channel = NormalizeValidChannel("", channel);
  info.name = repo.repo;
  info.slug = base::ToLower(repo.repo);
  info.repoUrl = repo.url;
  info.homepageUrl = repo.url;
  info.authorName = repo.owner;
  std::map<std::string, std::string> files;
  std::vector<std::string> tags, topics;
  std::string repoDesc;
  std::mutex mu;
  std::string ref = repo.ref;
  if (repo.kind == "github" || repo.kind == "gitee") {
    std::string api = repo.kind == "github" ? hosts.githubAPI : hosts.giteeAPI;
    auto [text, status] = fetchLimitedText(ctx, hosts, api + "/repos/" + repo.owner + "/" + repo.repo, 64 * 1024);
    // Metadata is optional: a failed request, or an answer cut at 64 KiB that no longer parses,
    // just leaves the defaults in place.
    if (status == 200 && !text.empty()) {
      if (auto j = base::ParseJSON(text); j && j->is_object()) {
        std::map<std::string, std::string> m;
        auto tp = listOf(*j, "topics");
        const Json* owner = base::FindKey(*j, "owner");
        // A missing owner counts as an empty login; only a login of the wrong type makes this
        // nullopt and discards the metadata.
        std::optional<std::string> login = std::string();
        if (owner && owner->is_object()) login = textOf(*owner, "login");
        if (readTexts(*j, {"name", "description", "homepage", "default_branch"}, m) && tp && login) {
          // A branch named in the link wins over the default branch of the repository.
          if (ref.empty() && !m["default_branch"].empty()) ref = m["default_branch"];
          if (!m["name"].empty()) {
            info.name = m["name"];
            info.slug = base::ToLower(m["name"]);
          }
          if (!login->empty()) info.authorName = *login;
          if (!blank(m["homepage"]) && base::ToLower(trim(m["homepage"])).rfind("http", 0) == 0) info.homepageUrl = trim(m["homepage"]);
          repoDesc = trim(m["description"]);
          // Kept twice because tags grows with entries from the files, while the AI prompt quotes
          // the repository's own topics.
          topics = *tp;
          tags = *tp;
          out.detectedFiles.push_back("repo-meta");
        }
      }
    }
    // Without a known branch both usual names are tried in this order for each file.
    std::vector<std::string> refs = ref.empty() ? std::vector<std::string>{"main", "master"} : std::vector<std::string>{ref};
    std::string dir;
    // A subPath containing a dot is taken for a file, and the repository root is read instead:
    // "skills/x" gives "skills/x/", "docs/guide.md" gives "".
    if (!repo.subPath.empty() && repo.subPath.find('.') == std::string::npos) dir = std::string(base::Trim(repo.subPath, "/")) + "/";
    std::vector<std::thread> tasks;
    for (const char* name : {"manifest.json", "plugin.json", "package.json", "SKILL.md", "index.json", "README.md"}) {
      // One thread per file name. The name is copied because the loop variable changes, while
      // everything else is captured by reference and must stay alive until the joins below.
      tasks.emplace_back([&, name = std::string(name)] {
        for (const auto& r : refs) {
          std::string url = repo.kind == "github"
                                ? hosts.githubRaw + "/" + repo.owner + "/" + repo.repo + "/" + r + "/" + dir + name
                                : hosts.giteeWeb + "/" + repo.owner + "/" + repo.repo + "/raw/" + r + "/" + dir + name;
          auto [text, status] = fetchLimitedText(ctx, hosts, url, 48 * 1024);
          if (status == 200 && !blank(text)) {
            // The lock covers both shared containers. Fetching happens outside it so that slow
            // reads do not hold up the others, which also means detectedFiles is in order of
            // completion.
            std::lock_guard<std::mutex> lk(mu);
            files[name] = text;
            out.detectedFiles.push_back(name);
            // The first branch that delivers the file ends the search, so "master" is not asked
            // once "main" has answered.
            return;
          }
        }
      });
    }
    // Joining is required before tasks is destroyed, since a joinable std::thread terminates the
    // process. It also lets the code below read files without the lock.
    for (auto& t : tasks) t.join();
  } else {
    auto [text, status] = fetchLimitedText(ctx, hosts, repo.url, 64 * 1024);
    // A direct link has no other source to fall back on, so here a failed read ends the
    // inspection.
    if (status != 200 || blank(text)) {
      return base::Fail(bad("无法读取该链接内容，请检查地址是否公开可访问，或选择手动填写基础信息"));
    }
    std::string l = base::ToLower(repo.url);
    auto ends = [&](std::string_view s) { return l.size() >= s.size() && l.compare(l.size() - s.size(), s.size(), s) == 0; };
    // The single document is stored under the name whose parser should handle it. The specific
    // names are tested before ".json", which they also end with; a link to any other JSON file is
    // read as index.json, and everything else as README text.
    std::string name = ends("skill.md") ? "SKILL.md" : ends("manifest.json") ? "manifest.json" : ends("plugin.json") ? "plugin.json"
                       : ends(".json") ? "index.json" : "README.md";
    files[name] = text;
    out.detectedFiles.push_back(name == "README.md" ? "content" : name);
  }

  // The channel suggested by the files. It stays apart from info.channel so that each step can
  // tell whether an earlier file has already decided.
  std::string candidate;
  if (auto it = files.find("SKILL.md"); it != files.end()) {
    auto [n, d] = ParseSkillFrontmatterBasic(it->second);
    if (!n.empty()) info.name = n;
    if (!d.empty()) info.description = d;
    candidate = "skill";
  }
  if (auto j = decode(files, "index.json")) {
    std::map<std::string, std::string> m;
    auto tg = listOf(*j, "tags");
    const Json* items = base::FindKey(*j, "items");
    const Json* gals = base::FindKey(*j, "galleries");
    // Absent and null lists are fine, but one of another type makes the whole index.json be
    // ignored, as with the text fields.
    bool listsOK = (!items || items->is_null() || items->is_array()) && (!gals || gals->is_null() || gals->is_array());
    if (readTexts(*j, {"id", "name", "title", "description", "author", "version"}, m) && tg && listsOK) {
      // Only a non-empty list marks a gallery; a bare index.json contributes its texts but no
      // channel.
      bool packs = (items && items->is_array() && !items->empty()) || (gals && gals->is_array() && !gals->empty());
      if (packs && candidate.empty()) candidate = "gallery";
      if (!blank(m["name"])) info.name = m["name"];
      else if (!blank(m["title"])) info.name = m["title"];
      if (!m["id"].empty()) info.slug = m["id"];
      // A description from SKILL.md is kept, whereas name, slug, author and version are
      // overwritten.
      if (info.description.empty() && !m["description"].empty()) info.description = m["description"];
      if (!m["author"].empty()) info.authorName = m["author"];
      if (!m["version"].empty()) info.version = m["version"];
      for (const auto& t : *tg) {
        if (!t.empty()) tags.push_back(t);
      }
    }
  }
  // manifest.json overrides what SKILL.md and index.json supplied, including the description,
  // wherever its own value is not empty.
  if (auto j = decode(files, "manifest.json")) {
    std::map<std::string, std::string> m;
    auto tg = listOf(*j, "tags");
    if (readTexts(*j, {"id", "name", "description", "author", "version", "minAppVersion"}, m) && tg) {
      if (!m["name"].empty()) info.name = m["name"];
      if (!m["id"].empty()) info.slug = m["id"];
      if (!m["description"].empty()) info.description = m["description"];
      if (!m["author"].empty()) info.authorName = m["author"];
      if (!m["version"].empty()) info.version = m["version"];
      tags.insert(tags.end(), tg->begin(), tg->end());
      // minAppVersion decides for "obsidian" even over an earlier "skill" or "gallery"; without it
      // the earlier candidate stands.
      if (!m["minAppVersion"].empty()) candidate = "obsidian";
      else if (candidate.empty()) candidate = "plugin";
    }
  }
  // These two mostly fill gaps, so with the same field in both, plugin.json wins by being read
  // first. The slug is the exception: a later id replaces it.
  for (const char* file : {"plugin.json", "package.json"}) {
    auto j = decode(files, file);
    if (!j) continue;
    std::map<std::string, std::string> m;
    auto kw = listOf(*j, "keywords");
    const Json* author = base::FindKey(*j, "author");
    // The author may be a string or an object with a name. Any other type except null gives
    // nullopt, and the file is skipped as a whole.
    std::optional<std::string> authorName = std::string();
    if (author && author->is_string()) authorName = trim(author->get<std::string>());
    else if (author && author->is_object()) authorName = textOf(*author, "name");
    else if (author && !author->is_null()) authorName = std::nullopt;
    if (!readTexts(*j, {"id", "name", "description", "version", "homepage"}, m) || !kw || !authorName) continue;
    // The name is replaced only while it is empty or still the one taken from the address, so a
    // name from a stronger source survives.
    if (!m["name"].empty() && (info.name.empty() || info.name == repo.repo)) info.name = m["name"];
    if (!m["id"].empty()) info.slug = m["id"];
    if (info.description.empty() && !m["description"].empty()) info.description = m["description"];
    if (info.version.empty() && !m["version"].empty()) info.version = m["version"];
    if (info.authorName.empty() && !blank(*authorName)) info.authorName = trim(*authorName);
    if (!m["homepage"].empty() && info.homepageUrl == repo.url) info.homepageUrl = m["homepage"];
    tags.insert(tags.end(), kw->begin(), kw->end());
    if (candidate.empty()) candidate = "plugin";
  }
  if (!candidate.empty()) info.channel = candidate;
  // The repository description comes before the README, whose first prose line is only a guess at
  // a summary.
  if (info.description.empty()) info.description = repoDesc;
  if (info.description.empty()) {
    if (auto it = files.find("README.md"); it != files.end()) info.description = FirstNonEmptyReadmeSummary(it->second);
  }
  info.tags = FilterTags(tags);

  out.parsedBy = "manifest";
  // The AI step needs a callable and something to read; with neither files nor a repository
  // description the model would have only the address.
  if (ask && (!files.empty() || !repoDesc.empty())) {
    std::string user = "【仓库地址】\n" + repo.url;
    if (!channel.empty()) user += "\n【用户当前所在栏目提示】\n" + channel;
    if (!repoDesc.empty()) user += "\n【仓库简介】\n" + repoDesc;
    if (!topics.empty()) user += "\n【仓库 Topics】\n" + base::Join(topics, ", ");
    for (const char* name : {"manifest.json", "plugin.json", "index.json", "SKILL.md", "package.json", "README.md"}) {
      auto it = files.find(name);
      if (it == files.end() || blank(it->second)) continue;
      // Caps are in characters and keep the prompt bounded: a README of 3000 is cut to 2600 plus
      // the truncation mark, while one of 2000 goes in unchanged.
      size_t cap = std::string_view(name) == "README.md" ? 2600 : 1600;
      std::string text = it->second;
      std::string trimmed = trim(text);
      if (base::RuneCount(trimmed) > cap) text = base::TruncateRunes(trimmed, cap) + "\n...(已截断)";
      user += std::string("\n\n【文件: ") + name + "】\n" + text;
    }
    // Derived from parent rather than ctx, so time spent on fetching does not shorten the 18
    // seconds for the model.
    auto [aiCtx, aiCancel] = base::WithTimeout(parent, std::chrono::seconds(18));
    auto answer = ask(aiCtx, SubmissionSystemPrompt(), user);
    aiCancel();
    if (answer) {
      std::string s = *answer;
      // Models may wrap the object in prose or a code fence, so only the span from the first "{"
      // to the last "}" is parsed.
      auto a = s.find('{'), b = s.rfind('}');
      if (a != std::string::npos && b != std::string::npos && b > a) s = s.substr(a, b - a + 1);
      auto j = base::ParseJSON(s);
      std::map<std::string, std::string> m;
      std::optional<std::vector<std::string>> tg;
      // The checks run left to right and tg is set before the body uses it. A field of the wrong
      // type, or an answer with neither name nor description, leaves the manifest result and
      // parsedBy untouched.
      if (j && j->is_object() && readTexts(*j, {"channel", "name", "description", "authorName", "version"}, m) &&
          (tg = listOf(*j, "tags")) && (!blank(m["name"]) || !blank(m["description"]))) {
        // An unknown channel from the model falls back to the one already chosen.
        if (!blank(m["channel"])) info.channel = NormalizeValidChannel(m["channel"], info.channel);
        if (!blank(m["name"])) info.name = trim(m["name"]);
        if (!blank(m["description"])) info.description = trim(m["description"]);
        if (!blank(m["authorName"])) info.authorName = trim(m["authorName"]);
        // A version found in the files is preferred to the model's; only a missing one is filled
        // in.
        if (!blank(m["version"]) && info.version.empty()) info.version = m["version"];
        // Replaces the collected tags instead of adding to them, under the same limits.
        if (!tg->empty()) info.tags = FilterTags(*tg);
        out.parsedBy = "ai";
      }
    }
  }
  // Last resort for direct links, which have no repository name to show.
  if (info.name.empty()) info.name = blank(repo.repo) ? "未命名扩展" : repo.repo;
  if (info.description.empty()) info.description = "来自 " + repo.url + " 的扩展资源";
  return out;
}

Json SubmissionBody(const SubmissionRequest& r) {
  // Keeps "not given" distinct from "none": unset tags become null, an empty list stays [].
  Json tags = r.tags ? Json(*r.tags) : Json(nullptr);
  return Json{{"channel", trim(r.channel)},         {"name", trim(r.name)},
              {"slug", trim(r.slug)},               {"repoUrl", trim(r.repoUrl)},
              {"homepageUrl", trim(r.homepageUrl)}, {"description", trim(r.description)},
              {"authorName", trim(r.authorName)},   {"version", trim(r.version)},
              {"category", trim(r.category)},       {"tags", tags},
              {"contact", trim(r.contact)},         {"notes", trim(r.notes)},
              {"sourceClient", "desktop"}};
}

}  // namespace velmora::plugins
