/*
 * Turns one pasted web link into an ExtractedInspiration: title, author, text, picture addresses
 * and source address, or a card whose needClipper flag and warning tell the user to clip the page
 * by hand. extractInspirationFromURL checks the link and then gives it to the first adapter that
 * matches, in the order the LinkReader constructor adds them. The X adapter asks two JSON mirrors
 * in turn through mirrorGet, while the other two load the page with a guarded client and run
 * parseHTMLMetadata on it. The adapters keep only a pointer back to the reader, whose
 * configuration they share.
 */
#include "inspirations/link_reader.h"

#include <re2/re2.h>

#include "base/strings.h"
#include "inspirations/fetch_guard.h"
#include "inspirations/xclean.h"
#include "netutil/http.h"

namespace velmora::inspirations {

using base::Json;

namespace {

constexpr char kBrowserUA[] =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 Safari/537.36";
constexpr char kMirrorUA[] = "VelmoraClient/1.0";
constexpr char kSiteHome[] = "https://velmora.app";
constexpr char kXOrigin[] = "https://x.com";

base::Error badRequest(std::string msg) { return base::InvalidArgument(std::move(msg)); }

// Trimming also removes the carriage return of a CRLF line. Text that starts with a line break
// gives an empty string, so callers trim first.
std::string firstLine(std::string_view text) {
  std::string_view t = text;
  size_t nl = t.find('\n');
  if (nl != std::string_view::npos) t = t.substr(0, nl);
  return std::string(base::TrimSpace(t));
}

// Screen name "i" is the placeholder XAdapter uses when the link names no user, so it is not shown
// as a handle. Screen "ann" with name "Ann" gives "@ann", since the two differ only in case; with
// name "Ann Lee" it gives "Ann Lee (@ann)".
std::string authorOf(const std::string& screen, const std::string& name) {
  if (!screen.empty() && screen != "i") {
    if (name.empty() || base::EqualFold(name, screen)) return "@" + screen;
    return name + " (@" + screen + ")";
  }
  return name;
}

// The setting is read again on each call, so a changed mirror address applies to the next fetch. A
// missing function or a blank value falls back to def. Trailing slashes are cut because the
// callers append "/" and the user themselves.
std::string trimmedBase(const std::function<std::string()>& f, const char* def) {
  std::string b = f ? std::string(base::TrimSpace(f())) : std::string();
  if (b.empty()) b = def;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

// A missing key or a node that is not an object gives a null Json instead of throwing, which lets
// callers nest calls such as get(get(tweet, "author"), "name") without checking each level.
Json get(const Json& j, const char* k) {
  if (!j.is_object()) return Json();
  auto it = j.find(k);
  return it == j.end() ? Json() : *it;
}
// Only real strings count: a number is not converted and gives "", so an id sent as a number makes
// the callers fall back to the id from the link.
std::string gets(const Json& j, const char* k) {
  Json v = get(j, k);
  return v.is_string() ? v.get<std::string>() : std::string();
}

bool endsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

bool hostIs(const netutil::URL& u, std::string_view domain) {
  std::string h = base::AsciiLower(u.host);
  return h == domain || endsWith(h, "." + std::string(domain));
}

// Claims every link on an X host, so a profile or search page ends in a message asking for a post
// link and does not fall through to GenericAdapter. Once the path holds a post id, Extract returns
// a card even if both mirrors fail.
class XAdapter : public URLPlatformAdapter {
 public:
  explicit XAdapter(const LinkReader* r) : r_(r) {}
  std::string ID() const override { return "x-twitter"; }
  std::string Platform() const override { return "x"; }
  bool Match(const netutil::URL& u) const override { return isXHost(u.host); }
  base::Result<ExtractedInspiration> Extract(const base::Context& ctx, const std::string&,
                                             const netutil::URL& u) const override {
    // The pattern is anchored only at the start, so a tail such as "/photo/1" after the digits is
    // ignored. "/ann/status/12" gives user "ann" and id "12"; "/i/web/status/12" matches the
    // second branch and leaves user empty.
    static const RE2 re(R"((?i)^/(?:([^/]+)/status(?:es)?|i/(?:web/)?status)/(\d+))");
    std::string user, id;
    if (!RE2::PartialMatch(u.path, re, &user, &id)) {
      return base::Fail(badRequest(std::string("请粘贴具体的 X 推文详情链接（格式如 ") + kXOrigin + "/用户名/status/推文ID）"));
    }
    user = std::string(base::TrimSpace(user));
    // The mirror path and the post address both need a user segment, and "i" fills it when the
    // link has none.
    if (user.empty()) user = "i";
    // Any failure moves on to the next source, including an answer with neither text nor pictures.
    // The mirror's error is dropped; the user sees the fallback warning below.
    if (auto r = r_->fetchViaFxTwitter(ctx, user, id)) return r;
    if (auto r = r_->fetchViaVxTwitter(ctx, user, id)) return r;
    ExtractedInspiration e;
    e.platform = "x";
    e.adapter = "x-fallback";
    e.sourceUrl = xPostURL(user, id);
    e.needClipper = true;
    e.warning =
        "暂时无法直接拉取该 X 推文（可能是网络代理未覆盖、推文受保护/仅订阅者可见或原帖已删除）。你可以开启本机代理后重试，"
        "或在浏览器打开该推文用「Chrome 灵感捕手」一键剪藏。";
    return e;
  }

 private:
  // Not owned: the reader owns its adapters, so it outlives them.
  const LinkReader* r_;
};

// Extract does not return an error: a failed fetch, a login page and an empty page all end as a
// needClipper card that still carries the source address.
class XhsAdapter : public URLPlatformAdapter {
 public:
  explicit XhsAdapter(const LinkReader* r) : r_(r) {}
  std::string ID() const override { return "xiaohongshu"; }
  std::string Platform() const override { return "xiaohongshu"; }
  bool Match(const netutil::URL& u) const override { return hostIs(u, "xiaohongshu.com") || hostIs(u, "xhslink.com"); }
  base::Result<ExtractedInspiration> Extract(const base::Context& ctx, const std::string& text,
                                             const netutil::URL&) const override {
    auto page = r_->fetchHTMLMetadata(ctx, text);
    ExtractedInspiration e;
    e.platform = "xiaohongshu";
    e.adapter = "xhs-meta";
    // finalURL is filled in even when the fetch failed, so a short link that was redirected is
    // kept as its target address.
    e.sourceUrl = base::TrimSpace(page.finalURL).empty() ? text : page.finalURL;
    if (!page.err) {
      std::string title(base::TrimSuffix(page.meta.Title, " - 小红书"));
      // The second suffix has no leading space, so a title that is nothing but "- 小红书" becomes
      // empty and is then treated as generic.
      title = std::string(base::TrimSpace(base::TrimSuffix(title, "- 小红书")));
      std::string desc(base::TrimSpace(page.meta.Description));
      bool generic = title.empty() || title.find("小红书 - 你的生活兴趣社区") != std::string::npos;
      // A login or security page can arrive with a success status, so the title is what tells it
      // from a note. An empty title counts as blocked too.
      bool blocked = generic || title.find("安全限制") != std::string::npos || title.find("登录") != std::string::npos;
      if (!blocked && (!desc.empty() || !page.meta.Images.empty())) {
        std::string body = desc;
        // The title goes above the description unless the description already contains it, which
        // avoids repeating it in the card text.
        if (!title.empty() && desc.find(title) == std::string::npos) body = desc.empty() ? title : title + "\n\n" + desc;
        e.title = base::TruncateRunes(title, 28);
        e.author = page.meta.Author;
        e.text = body;
        e.images = page.meta.Images;
        e.warning = "已提取小红书公开摘要信息；如需抓取完整长文案与全部多图，推荐在浏览器打开该笔记后用「Chrome 灵感捕手」一键剪藏。";
        return e;
      }
    }
    e.needClipper = true;
    e.warning =
        "小红书链接受 xsec_token 与登录态限制，无法直接后台抓取。请点击右上角「🧩 Chrome 灵感捕手」在浏览器打开笔记后一键剪藏，"
        "或直接复制粘贴正文与配图。";
    return e;
  }

 private:
  const LinkReader* r_;
};

// Accepts any http or https address, so it has to stay last in the adapter list. Unlike the other
// two, it reports a failed fetch or a status of 400 and above as an error, not as a card.
class GenericAdapter : public URLPlatformAdapter {
 public:
  explicit GenericAdapter(const LinkReader* r) : r_(r) {}
  std::string ID() const override { return "generic-web"; }
  std::string Platform() const override { return "web"; }
  bool Match(const netutil::URL& u) const override { return u.scheme == "http" || u.scheme == "https"; }
  base::Result<ExtractedInspiration> Extract(const base::Context& ctx, const std::string& text,
                                             const netutil::URL&) const override {
    auto client = newSafeExtractHTTPClient(std::chrono::seconds(15), r_->config().guard);
    netutil::Request req;
    req.url = text;
    req.max_body = kPageCap;
    // Metadata can still be found in a page cut at kPageCap. mirrorGet leaves this flag unset, as
    // half a JSON text would not parse.
    req.truncate_body = true;
    netutil::SetHeader(req.headers, "User-Agent", kBrowserUA);
    netutil::SetHeader(req.headers, "Accept", "text/html,application/xhtml+xml,image/*;q=0.9,*/*;q=0.8");
    auto resp = client->Do(ctx, req);
    if (!resp) return base::Fail(badRequest("抓取网页失败：" + guardErrorText(resp.error())));
    if (resp->status >= 400) {
      return base::Fail(badRequest("目标网页返回 HTTP " + std::to_string(resp->status) +
                                   "，可能需要登录或触发了防爬拦截，请改用「Chrome 灵感捕手」剪藏"));
    }
    // The address after redirects serves both as the card's source and as the page address given
    // to the parser.
    std::string final = resp->url.empty() ? text : resp->url;
    ExtractedInspiration e;
    e.platform = "web";
    e.adapter = "html-meta";
    e.sourceUrl = final;
    // The type is compared in lower case and by prefix, so "Image/PNG" passes. The link is then
    // the picture itself and the body is not parsed.
    if (base::AsciiLower(resp->Header("Content-Type")).rfind("image/", 0) == 0) {
      e.adapter = "direct-image";
      e.title = "图片灵感";
      e.images = {final};
      return e;
    }
    HTMLMeta m = parseHTMLMetadata(resp->body, final);
    std::string body(base::TrimSpace(m.BodyText));
    // The description stands in only when the page yields no body text. A page with pictures but
    // no words is still accepted, and its title may then be empty.
    if (body.empty()) body = std::string(base::TrimSpace(m.Description));
    if (!body.empty() || !m.Images.empty()) {
      std::string title(base::TrimSpace(m.Title));
      if (title.empty()) title = firstLine(body);
      e.title = base::TruncateRunes(base::TrimSpace(title), 28);
      e.author = m.Author;
      e.text = body;
      e.images = m.Images;
      return e;
    }
    e.title = base::TruncateRunes(base::TrimSpace(m.Title), 28);
    e.needClipper = true;
    e.warning = "该页面内容为客户端动态渲染或需要登录才能查看，未能提取到正文与图片。建议在浏览器打开后用「Chrome 灵感捕手」一键剪藏。";
    return e;
  }

 private:
  const LinkReader* r_;
};

}  // namespace

// Readers of this JSON must accept null for images, which is written when the list is empty, and
// the absence of warning and needClipper when they are not set.
Json ToJson(const ExtractedInspiration& e) {
  Json j = Json::object();
  j["platform"] = e.platform;
  j["adapter"] = e.adapter;
  j["title"] = e.title;
  j["author"] = e.author;
  j["text"] = e.text;
  j["images"] = e.images.empty() ? Json() : Json(e.images);
  j["sourceUrl"] = e.sourceUrl;
  if (!e.warning.empty()) j["warning"] = e.warning;
  if (e.needClipper) j["needClipper"] = true;
  return j;
}

std::string xPostURL(std::string_view handle, std::string_view id) {
  return std::string(kXOrigin) + "/" + std::string(handle) + "/status/" + std::string(id);
}

// Rewrites a post picture's address to ask for the original size; anything else comes back only
// trimmed. The query "format=jpg&name=small" becomes "format=jpg&name=orig", and a missing name is
// added. Other name values, "orig" included, are left alone, so a second pass changes nothing. Two
// sizes of one picture end up as the same address, which lets appendUniqueURL see them as one.
std::string normalizeTwitterMediaOrig(std::string_view address) {
  std::string a(base::TrimSpace(address));
  if (a.empty()) return a;
  auto u = netutil::ParseURL(a);
  if (!u) return a;
  if (base::AsciiLower(u->host) != "pbs.twimg.com" || u->path.rfind("/media/", 0) != 0) return a;
  std::string name = netutil::QueryUnescape(netutil::QueryValue(u->query, "name"));
  if (!(name.empty() || name == "small" || name == "medium" || name == "large")) return a;
  // Re-encoded with the parameters sorted by name, as Go's Values.Encode does.
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& kv : base::Split(u->query, "&")) {
    if (kv.empty()) continue;
    // A parameter without "=" is kept with an empty value, so "a" is written back as "a=". Values
    // are unescaped here because they are escaped again below; otherwise a "%" would be encoded
    // twice.
    size_t eq = kv.find('=');
    std::string k = netutil::QueryUnescape(kv.substr(0, eq));
    std::string v = eq == std::string::npos ? "" : netutil::QueryUnescape(kv.substr(eq + 1));
    if (k == "name") continue;
    params.emplace_back(k, v);
  }
  params.emplace_back("name", "orig");
  // The stable sort keeps repeated parameters in their given order.
  std::stable_sort(params.begin(), params.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::string q;
  for (const auto& [k, v] : params) {
    if (!q.empty()) q += "&";
    q += netutil::QueryEscape(k) + "=" + netutil::QueryEscape(v);
  }
  u->query = q;
  return u->String();
}

// The order decides who gets a link: GenericAdapter matches any web address and would take X and
// Xiaohongshu links if it came earlier. The adapters store this, so the reader must stay at the
// same address while they live.
LinkReader::LinkReader(LinkReaderConfig cfg) : cfg_(std::move(cfg)) {
  adapters_.push_back(std::make_unique<XAdapter>(this));
  adapters_.push_back(std::make_unique<XhsAdapter>(this));
  adapters_.push_back(std::make_unique<GenericAdapter>(this));
}

LinkReader::~LinkReader() = default;

// The text must be a single link and nothing else. The address check runs before any adapter is
// chosen, so no request is made for a link it refuses. Failures found here are InvalidArgument
// errors whose message is meant for the user.
base::Result<ExtractedInspiration> LinkReader::extractInspirationFromURL(const base::Context& ctx,
                                                                        std::string_view text) const {
  auto bare = isBareURL(text);
  if (!bare) return base::Fail(badRequest("请输入有效的网页或推文链接（以 http:// 或 https:// 开头）"));
  auto u = netutil::ParseURL(*bare);
  if (!u) return base::Fail(badRequest("链接格式无效"));
  if (auto st = validatePublicHTTPURL(&*u); !st) return base::Fail(badRequest(st.error().message()));
  for (const auto& a : adapters_) {
    if (a->Match(*u)) return a->Extract(ctx, *bare, *u);
  }
  return base::Fail(badRequest("链接格式无效"));
}

namespace {

// The request is built afresh for each attempt, and limit applies to each request, not to the
// whole run of retries. Only status 200 with a JSON object counts as success; name serves just to
// label the errors.
base::Result<Json> mirrorGet(const base::Context& ctx, const std::shared_ptr<netutil::Client>& client,
                             const std::string& url, const std::string& ua, base::Duration limit, const char* name) {
  auto resp = netutil::DoWithRetry(ctx, client, [&]() -> base::Result<netutil::Request> {
    netutil::Request req;
    req.url = url;
    req.timeout = limit;
    req.max_body = kMirrorCap;
    netutil::SetHeader(req.headers, "User-Agent", ua);
    netutil::SetHeader(req.headers, "Accept", "application/json");
    return req;
  });
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) return base::Fail(base::Errorf("{} http {}", name, resp->status));
  auto j = base::ParseJSON(resp->body);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail(base::Errorf("{} bad answer", name));
  return *j;
}

}  // namespace

// Builds the text from up to four parts, in this order: article title, article body, the post's
// own text, the quoted post. Blank parts are dropped and the rest joined with an empty line
// between them. An error means "try the next source" to XAdapter.
base::Result<ExtractedInspiration> LinkReader::fetchViaFxTwitter(const base::Context& ctx, const std::string& user,
                                                                 const std::string& id) const {
  std::string url = trimmedBase(cfg_.mirrorBase, kDefaultMirrorBase) + "/" + netutil::PathEscape(user) + "/status/" +
                    netutil::PathEscape(id);
  Json body = VTRY(mirrorGet(ctx, cfg_.mirrorClient, url, std::string(kMirrorUA) + " (+" + kSiteHome + ")",
                             std::chrono::seconds(15), "fxtwitter"));
  Json tweet = get(body, "tweet");
  if (!tweet.is_object()) return base::Fail(base::Error("fxtwitter empty tweet"));
  std::vector<std::string> parts;
  auto add = [&](std::string s) {
    if (!base::TrimSpace(s).empty()) parts.push_back(std::move(s));
  };
  Json article = get(tweet, "article");
  std::string articleTitle;
  if (article.is_object()) {
    articleTitle = std::string(base::TrimSpace(gets(article, "title")));
    add(articleTitle);
    std::vector<std::string> blocks;
    Json content = get(article, "content");
    Json bl = get(content, "blocks");
    if (bl.is_array()) {
      for (const auto& b : bl) {
        std::string t(base::TrimSpace(gets(b, "text")));
        if (!t.empty()) blocks.push_back(t);
      }
    }
    // The preview text is used only when the article has no blocks at all. If blocks exist but are
    // all blank, the joined text is empty and add drops it.
    if (bl.is_array() && !bl.empty()) add(base::Join(blocks, "\n\n"));
    else add(std::string(base::TrimSpace(gets(article, "preview_text"))));
  }
  add(gets(tweet, "text"));
  Json quote = get(tweet, "quote");
  if (quote.is_object()) {
    std::string qt(base::TrimSpace(gets(quote, "text")));
    if (!qt.empty()) {
      std::string qs(base::TrimSpace(gets(get(quote, "author"), "screen_name")));
      add(qs.empty() ? "[引用推文]\n" + qt : "[引用 @" + qs + "]\n" + qt);
    }
  }
  std::vector<std::string> images;
  auto pic = [&](const std::string& u) { appendUniqueURL(images, normalizeTwitterMediaOrig(u)); };
  // The article cover goes in first and so leads the list; having it also switches off the video
  // and quote fallbacks below.
  if (article.is_object()) pic(gets(get(get(article, "cover_media"), "media_info"), "original_img_url"));
  auto mediaList = [&](const Json& node, const char* list, const char* key) {
    Json l = get(get(node, "media"), list);
    if (l.is_array())
      for (const auto& m : l) pic(gets(m, key));
  };
  mediaList(tweet, "photos", "url");
  // Video thumbnails count only when no picture was found so far, and the quoted post's photos
  // only when there is still none. A post with one photo and one video gives one picture; a
  // text-only post quoting two photos gives those two.
  if (images.empty()) mediaList(tweet, "videos", "thumbnail_url");
  if (images.empty() && quote.is_object()) mediaList(quote, "photos", "url");
  std::string text(base::TrimSpace(base::Join(parts, "\n\n")));
  if (text.empty() && images.empty()) return base::Fail(base::Error("fxtwitter no content"));
  std::string screen(base::TrimSpace(gets(get(tweet, "author"), "screen_name")));
  if (screen.empty()) screen = user;
  std::string name(base::TrimSpace(gets(get(tweet, "author"), "name")));
  ExtractedInspiration e;
  e.platform = "x";
  e.adapter = "fxtwitter";
  // An article title is kept whole, while a title taken from the text is its first line cut to 28
  // characters. A post with pictures only has an empty title.
  e.title = !articleTitle.empty() ? articleTitle : base::TruncateRunes(firstLine(text), 28);
  e.author = authorOf(screen, name);
  e.text = text;
  e.images = images;
  std::string tid(base::TrimSpace(gets(tweet, "id")));
  // The mirror's screen name and id win over those in the link, so a link with "i" as its user
  // becomes one naming the real author when the mirror knows it.
  e.sourceUrl = xPostURL(screen.empty() ? "i" : screen, tid.empty() ? id : tid);
  return e;
}

// The second mirror answers with flat fields, and no article or quoted post is read from it, so a
// card made here can hold less than one from fetchViaFxTwitter.
base::Result<ExtractedInspiration> LinkReader::fetchViaVxTwitter(const base::Context& ctx, const std::string& user,
                                                                 const std::string& id) const {
  std::string url = trimmedBase(cfg_.mirrorAltBase, kDefaultMirrorAltBase) + "/" + netutil::PathEscape(user) +
                    "/status/" + netutil::PathEscape(id);
  Json body = VTRY(mirrorGet(ctx, cfg_.mirrorClient, url, kMirrorUA, std::chrono::seconds(12), "vxtwitter"));
  std::vector<std::string> images;
  Json ext = get(body, "media_extended");
  if (ext.is_array()) {
    for (const auto& m : ext) {
      std::string u = gets(m, "url");
      // Only an entry of type "image" gives its own url. A video, or an image without a url, gives
      // its thumbnail if it has one.
      if (gets(m, "type") == "image" && !u.empty()) appendUniqueURL(images, normalizeTwitterMediaOrig(u));
      else if (std::string t = gets(m, "thumbnail_url"); !t.empty()) appendUniqueURL(images, normalizeTwitterMediaOrig(t));
    }
  }
  // This plain list of strings has no type or thumbnail to choose by, so it is read only when
  // media_extended gave no picture.
  if (images.empty()) {
    Json l = get(body, "mediaURLs");
    if (l.is_array())
      for (const auto& m : l)
        if (m.is_string()) appendUniqueURL(images, normalizeTwitterMediaOrig(m.get<std::string>()));
  }
  std::string text(base::TrimSpace(gets(body, "text")));
  if (text.empty() && images.empty()) return base::Fail(base::Error("vxtwitter no content"));
  std::string screen(base::TrimSpace(gets(body, "user_screen_name")));
  if (screen.empty()) screen = user;
  std::string name(base::TrimSpace(gets(body, "user_name")));
  ExtractedInspiration e;
  e.platform = "x";
  e.adapter = "vxtwitter";
  e.title = base::TruncateRunes(firstLine(text), 28);
  e.author = authorOf(screen, name);
  e.text = text;
  e.images = images;
  std::string tid(base::TrimSpace(gets(body, "tweetID")));
  e.sourceUrl = xPostURL(screen.empty() ? "i" : screen, tid.empty() ? id : tid);
  return e;
}

// Reports failure through err instead of a Result, so the caller still gets finalURL: the given
// address if the request failed, or the redirected one even when the status is 400 or above. meta
// is filled only when err is not set.
LinkReader::PageMeta LinkReader::fetchHTMLMetadata(const base::Context& ctx, const std::string& address) const {
  PageMeta out;
  out.finalURL = address;
  auto client = newSafeExtractHTTPClient(std::chrono::seconds(12), cfg_.guard);
  netutil::Request req;
  req.url = address;
  req.max_body = kPageCap;
  req.truncate_body = true;
  netutil::SetHeader(req.headers, "User-Agent", kBrowserUA);
  netutil::SetHeader(req.headers, "Accept", "text/html,application/xhtml+xml;q=0.9,*/*;q=0.8");
  auto resp = client->Do(ctx, req);
  if (!resp) {
    out.err = resp.error();
    return out;
  }
  if (!resp->url.empty()) out.finalURL = resp->url;
  if (resp->status >= 400) {
    out.err = base::Errorf("http {}", resp->status);
    return out;
  }
  out.meta = parseHTMLMetadata(resp->body, out.finalURL);
  return out;
}

}  // namespace velmora::inspirations
