// The clip intake (what the browser clipper delivers) and the cloud clip pull (what it left in
// the web service's inbox).
#include "base/json_codec.h"
#include "base/ids.h"
#include "base/strings.h"
#include "inspirations/library.h"
#include "inspirations/xclean.h"
#include "netutil/url.h"
#include "site/client.h"

namespace velmora::inspirations {

namespace {

std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The limit for one read, not for the whole clip: three reply links and the main link can take up
// to 4 × 5 = 20 seconds.
constexpr auto kLinkReadLimit = std::chrono::seconds(5);

// Without a main text the replies are joined with no headings. With main "A" and replies "B" and
// "C", A stands under the first heading and B and C, a blank line apart, under the second.
std::string merged(const std::string& main, const std::vector<std::string>& replies) {
  std::string joined = base::Join(replies, "\n\n");
  if (main.empty()) return joined;
  return std::string("[主推文]\n") + main + "\n\n[作者评论区补充]\n" + joined;
}

// One clip of the web service's inbox, as the cloud pull reads it.
struct CloudClip {
  // Holds the text fields alone; tags is an array and is read from the JSON directly in
  // pullCloudClipsBestEffort.
  std::string id, imageUrl, sourceUrl, title, prompt, rawText, sourceChannel, sourceAuthor, createdAt;
};

const base::FieldTable<CloudClip>& JsonTable(const CloudClip*) {
  using C = CloudClip;
  static const base::FieldTable<C> t("inspirations.CloudClip", {
      base::Field("id", &C::id).Lenient(),
      base::Field("imageUrl", &C::imageUrl).Lenient(),
      base::Field("sourceUrl", &C::sourceUrl).Lenient(),
      base::Field("title", &C::title).Lenient(),
      base::Field("prompt", &C::prompt).Lenient(),
      base::Field("rawText", &C::rawText).Lenient(),
      base::Field("sourceChannel", &C::sourceChannel).Lenient(),
      base::Field("sourceAuthor", &C::sourceAuthor).Lenient(),
      base::Field("createdAt", &C::createdAt).Lenient(),
  });
  return t;
}

}  // namespace

// Both fields are lenient because this is diagnostic data carried along with a clip; a wrong type
// in it leaves the field empty.
const base::FieldTable<ClipError>& JsonTable(const ClipError*) {
  static const base::FieldTable<ClipError> t("inspirations.ClipError", {
      base::Field("channel", &ClipError::channel).Lenient(),
      base::Field("reason", &ClipError::reason).Lenient(),
  });
  return t;
}

const base::FieldTable<ClipPayload>& JsonTable(const ClipPayload*) {
  using P = ClipPayload;
  static const base::FieldTable<P> t("inspirations.ClipPayload", {
      base::Field("title", &P::title),
      base::Field("imageDataUrl", &P::imageDataUrl),
      base::Field("imageUrl", &P::imageUrl),
      base::Field("rawText", &P::rawText),
      base::Field("text", &P::text),
      base::Field("prompt", &P::prompt),
      base::Field("replyTexts", &P::replyTexts),
      base::Field("replyUrls", &P::replyUrls),
      base::Field("sourceUrl", &P::sourceUrl),
      base::Field("sourceAuthor", &P::sourceAuthor),
      base::Field("sourceChannel", &P::sourceChannel),
      base::Field("tags", &P::tags),
      base::Field("folder", &P::folder),
      base::Field("autoOrganize", &P::autoOrganize),
      base::Field("truncated", &P::truncated),
      base::Field("lastClipError", &P::lastClipError),
  });
  return t;
}

// Turns one delivery into a stored item in a fixed order: settle the texts, complete cut-off ones
// from their links, store the picture, save, then organise and share. Failed link and picture
// reads do not stop it; having no content at all or a failed save does.
base::Result<SavedItem> Library::clip(const base::Context& ctx, ClipPayload p) {
  // Reports the failure the payload carries, before this clip is examined, so the report goes out
  // even if the clip is then rejected.
  if (p.lastClipError && !blank(p.lastClipError->reason) && env_.reportError) {
    telemetry::ErrorReport r;
    r.Category = "clipper_fail";
    r.Severity = "warn";
    r.Source = "clipper";
    std::string ch = base::ToLower(base::TrimSpace(p.lastClipError->channel));
    r.Route = ch.empty() ? "chrome" : ch;
    r.Message = trim(p.lastClipError->reason);
    env_.reportError(r);
  }
  // rawText falls back to text, and prompt to the rawText just chosen, so a payload with text
  // alone fills both.
  std::string rawText = trim(!blank(p.rawText) ? p.rawText : p.text);
  std::string prompt = trim(!blank(p.prompt) ? p.prompt : rawText);
  if (blank(p.sourceUrl)) p.sourceUrl = extractFirstNetworkURL({rawText, prompt});
  // Evaluated after sourceUrl is filled from the text, so a status link found there also marks the
  // clip as one from X.
  const bool xClip = base::EqualFold(trim(p.sourceChannel), "x") || isXStatusURL(p.sourceUrl);

  auto readLink = [&](const std::string& url) {
    auto [c, cancel] = base::WithTimeout(ctx, kLinkReadLimit);
    auto r = reader_.extractInspirationFromURL(c, url);
    cancel();
    return r;
  };
  std::vector<std::string> replies;
  // replyTexts and replyUrls are matched by index, and the URL list may be shorter. A link is read
  // when the reply is empty or looks cut off, and its text is used if it has more characters; a
  // failed read keeps what was delivered.
  for (size_t i = 0; i < p.replyTexts.size(); ++i) {
    std::string reply = trim(p.replyTexts[i]);
    if (i < p.replyUrls.size()) {
      std::string u = trim(p.replyUrls[i]);
      if (isXStatusURL(u) && (reply.empty() || looksLikeTruncatedXClip(reply))) {
        if (auto ex = readLink(u)) {
          std::string t = trim(ex->text);
          if (base::RuneCount(t) > base::RuneCount(reply)) reply = t;
        }
      }
    }
    if (!reply.empty()) replies.push_back(reply);
  }

  if (xClip) {
    // Nothing but a prompt arrived, so it serves as both texts and no splitting or cleaning is
    // applied.
    if (rawText.empty() && replies.empty() && !p.truncated && !blank(p.prompt)) {
      rawText = prompt = trim(p.prompt);
    } else {
      auto [main, block] = splitPreMergedXText(rawText);
      rawText = main;
      // Replies delivered separately take precedence over those split out of the text.
      if (replies.empty()) replies = block;
      if (isXStatusURL(p.sourceUrl) && (p.truncated || looksLikeTruncatedXClip(rawText))) {
        if (auto ex = readLink(trim(p.sourceUrl))) {
          // The link fills in a missing picture or author but does not replace a delivered one.
          // The source address is replaced whenever the page supplies one, and the text when the
          // page's is longer.
          if (blank(p.imageUrl) && blank(p.imageDataUrl) && !ex->images.empty()) p.imageUrl = ex->images.front();
          if (blank(p.sourceAuthor) && !blank(ex->author)) p.sourceAuthor = trim(ex->author);
          if (!blank(ex->sourceUrl)) p.sourceUrl = trim(ex->sourceUrl);
          std::string t = trim(ex->text);
          if (base::RuneCount(t) > base::RuneCount(rawText)) rawText = t;
        }
      }
      auto [clean, kept] = resolveCleanXPrompt(rawText, replies, p.sourceAuthor);
      // For X clips the cleaned text replaces the prompt from the payload; rawText gains the
      // replies that were kept.
      prompt = clean;
      if (!kept.empty()) rawText = merged(rawText, kept);
    }
  } else if (!replies.empty()) {
    auto [main, block] = splitPreMergedXText(rawText);
    (void)block;
    // Replies already contained in the main text are skipped. If none is left, rawText and prompt
    // stay as they were, headings included.
    std::vector<std::string> fresh;
    for (const auto& r : replies)
      if (main.find(r) == std::string::npos) fresh.push_back(r);
    if (!fresh.empty()) rawText = prompt = merged(main, fresh);
  }

  // Checked this late because reading the links may have supplied the text or picture that the
  // payload lacked.
  if (blank(p.imageDataUrl) && blank(p.imageUrl) && prompt.empty() && rawText.empty()) {
    return base::Fail(base::InvalidArgument("剪藏内容至少需要包含图片或文字"));
  }
  // Created before the picture is stored, since picture and item are saved under the same id.
  std::string id = base::NewID("insp");
  std::string imagePath, warning;
  if (std::string du = trim(p.imageDataUrl); du.size() > 10 && du.rfind("data:image/", 0) == 0) {
    if (auto bytes = decodePictureDataURL(du)) {
      if (auto path = store_.saveInspirationImageBytes(id, *bytes)) imagePath = *path;
    }
  }
  // Also reached when inline picture data could not be decoded or stored, so the address is the
  // second chance. A failed download yields a warning and not an error: the item keeps imageUrl
  // for a later attempt.
  if (imagePath.empty()) {
    if (std::string iu = trim(p.imageUrl); iu.rfind("http", 0) == 0) {
      auto bytes = fetchImage(ctx, iu, trim(p.sourceUrl));
      if (!bytes) {
        report("POST /api/inspirations/clip", iu, bytes.error().message());
        warning = "远端图片暂未拉到本地，已保留原图链接（可在灵感详情页重试）";
      } else if (auto path = store_.saveInspirationImageBytes(id, *bytes)) {
        imagePath = *path;
      }
    }
  }
  // A channel named by the payload wins, in lower case; the address is consulted when there is
  // none.
  std::string source = base::ToLower(base::TrimSpace(p.sourceChannel));
  if (source.empty()) {
    std::string u = base::ToLower(p.sourceUrl);
    if (u.find("x.com") != std::string::npos || u.find("twitter.com") != std::string::npos) source = "x";
    else if (u.find("chatgpt.com") != std::string::npos || u.find("chat.openai.com") != std::string::npos) source = "chatgpt";
    else source = "chrome";
  }
  std::string folder;
  if (!blank(p.folder)) {
    // A name that fails cleaning leaves the folder empty, and the clip is then filed like one that
    // named no folder.
    if (auto c = cleanInspirationFolderName(p.folder)) {
      store_.ensureInspirationFolder(*c);
      folder = *c;
    }
  }
  Data d;
  d.title = trim(p.title);
  d.imagePath = imagePath;
  d.imageUrl = trim(p.imageUrl);
  d.prompt = prompt;
  d.rawText = rawText;
  d.tags = p.tags;
  d.folder = folder;
  d.source = source;
  d.sourceUrl = trim(p.sourceUrl);
  d.sourceAuthor = trim(p.sourceAuthor);
  d.tags = normalizeInspirationTags(d.tags);
  Item item = VTRY(store_.saveInspiration(id, std::move(d)));
  emit("inspirations", Json{{"updated", true}, {"clipped", true}, {"id", item.id}, {"title", item.data.title}});

  // An absent autoOrganize means yes; organising also needs some text to work from.
  if ((!p.autoOrganize || *p.autoOrganize) && (!blank(item.data.rawText) || !blank(item.data.prompt))) {
    // The task gets a copy of the item and a background context with its own limit, because the
    // request's context may end once clip returns. The caller therefore receives the item as it
    // was before organising.
    startTask([this, item] {
      auto [c, cancel] = base::WithTimeout(base::Context::Background(), env_.clipOrganizeLimit);
      Item current = item;
      if (auto o = organizeInspirationItem(c, item)) {
        current = *o;
        emit("inspirations", Json{{"updated", true}, {"organized", true}, {"id", current.id}});
      } else if (blank(item.data.folder)) {
        Item filed = autoAssignInspirationFolder(c, item);
        if (filed.data.folder != item.data.folder) {
          current = filed;
          emit("inspirations", Json{{"updated", true}, {"id", current.id}});
        }
      }
      // Comes after organising so that the organised version is shared, or the best one available
      // if it failed.
      autoShare(false, 0, current);
      cancel();
    });
  } else {
    // Without a task this runs before the return, so the caller sees the assigned folder.
    if (blank(item.data.folder)) item = autoAssignInspirationFolder(ctx, item);
    autoShare(false, 0, item);
  }
  return SavedItem{item, warning, std::nullopt, "", false, ""};
}

// Returns how many new items were saved; not being signed in, a failed request and an unexpected
// reply all give 0.
int Library::pullCloudClipsBestEffort(const base::Context& ctx) {
  if (!signedIn()) return 0;
  // One pull at a time: two running together could both find an id missing and save the same clip
  // twice.
  std::lock_guard<std::mutex> one(pullMu_);
  auto body = env_.site->Send(ctx, "GET", "/api/me/inspirations?limit=30");
  if (!body) return 0;
  auto j = base::ParseJSON(*body);
  if (!j || !j->is_object() || !(*j)["items"].is_array()) return 0;
  std::string base = env_.site->Base();
  while (!base.empty() && base.back() == '/') base.pop_back();
  int count = 0;
  for (const auto& c : (*j)["items"]) {
    if (!c.is_object()) continue;
    CloudClip clip;
    (void)base::DecodeJSON(c, clip);  // lenient: a field of the wrong type stays empty
    // The service's id is kept as the local id, which is how a later pull recognises the clip.
    std::string id = clip.id;
    if (id.empty()) continue;
    // The outcome is ignored: if the deletion fails, the next pull that lists the clip finds it
    // stored and asks again.
    auto del = [&] {
      Json empty = Json::object();
      (void)env_.site->Send(ctx, "POST", "/api/me/inspirations/" + netutil::PathEscape(id) + "/delete", &empty);
    };
    if (store_.readInspiration(id)) {
      // Already here: ask the service again to drop it, so it does not hold a place in the first 30.
      del();
      continue;
    }
    std::string imageUrl = clip.imageUrl;
    // A path such as "/img/a.png" is relative to the service. Trailing slashes were cut from base
    // above, so the join has exactly one.
    if (!imageUrl.empty() && imageUrl[0] == '/') imageUrl = base + imageUrl;
    std::string imagePath;
    if (!imageUrl.empty()) {
      // A Result needs an initial state; both branches below overwrite this empty error.
      base::Result<std::string> bytes = base::Fail(base::Error(""));
      // The service's own pictures go through the site client, all others through fetchImage, as
      // in clip.
      if (env_.site->IsServiceURL(imageUrl)) {
        auto f = env_.site->Fetch(ctx, imageUrl);
        bytes = f ? base::Result<std::string>(std::move(f->data)) : base::Result<std::string>(base::Fail(f.error()));
      } else {
        bytes = fetchImage(ctx, imageUrl, clip.sourceUrl);
      }
      // A picture that cannot be fetched is reported and the clip is saved without a local copy,
      // still with its imageUrl.
      if (!bytes) report("cloud_clip_sync", imageUrl, bytes.error().message());
      else if (auto p = store_.saveInspirationImageBytes(id, *bytes)) imagePath = *p;
    }
    Data d;
    const std::string &title = clip.title, &prompt = clip.prompt, &raw = clip.rawText;
    if (!blank(title)) {
      d.title = title;
    } else {
      // A clip without a title gets the first 24 characters of its prompt, else of its raw text,
      // else a fixed label.
      d.title = base::TruncateRunes(base::FirstNonBlankTrimmed({prompt, raw, "云端剪藏灵感"}), 24);
    }
    d.imagePath = imagePath;
    d.imageUrl = imageUrl;
    d.prompt = !blank(prompt) ? prompt : raw;
    d.rawText = raw;
    if (c.contains("tags") && c["tags"].is_array()) {
      for (const auto& t : c["tags"])
        if (t.is_string()) d.tags.push_back(t.get<std::string>());
    }
    d.source = !blank(clip.sourceChannel) ? clip.sourceChannel : "chrome";
    d.sourceUrl = clip.sourceUrl;
    d.sourceAuthor = clip.sourceAuthor;
    d.createdAt = clip.createdAt;
    // On a failed save the clip is neither counted nor deleted, so it stays in the inbox for the
    // next pull. Deleting before the save could lose it.
    if (!store_.saveInspiration(id, std::move(d))) continue;
    ++count;
    del();
  }
  return count;
}

}  // namespace velmora::inspirations
