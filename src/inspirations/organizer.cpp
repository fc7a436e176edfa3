// The AI organiser and the folder auto-assignment of the inspiration library.
#include <algorithm>
#include <set>

#include "airoute/route.h"
#include "base/json_codec.h"
#include "base/strings.h"
#include "inspirations/fetch_guard.h"
#include "inspirations/library.h"
#include "inspirations/xclean.h"
#include "providers/client.h"
#include "site/ai.h"
#include "site/client.h"

namespace velmora::inspirations {

namespace {

constexpr char kNeedBackend[] = "请先登录Velmora账号，或在「设置 → 第三方接口」配置文本模型以使用 AI 整理";

std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// hasPrompt is optional so that an answer left out stays apart from an explicit false:
// organizeInspirationItem clears the stored prompt on false but keeps it when the key is missing.
struct OrganizeReply {
  std::optional<bool> hasPrompt;
  std::string title, prompt, promptZh;
  std::vector<Slot> slots;
  std::string folder;
  std::vector<std::string> tags;
  std::string suggestedStyle;
};
const base::FieldTable<OrganizeReply>& JsonTable(const OrganizeReply*) {
  using R = OrganizeReply;
  static const base::FieldTable<R> t("inspirations.organizeReply", {
      base::Field("hasPrompt", &R::hasPrompt).Lenient(),
      base::Field("title", &R::title).Lenient(),
      base::Field("prompt", &R::prompt).Lenient(),
      base::Field("promptZh", &R::promptZh).Lenient(),
      base::Field("slots", &R::slots).Lenient(),
      base::Field("folder", &R::folder).Lenient(),
      base::Field("tags", &R::tags).Lenient(),
      base::Field("suggestedStyle", &R::suggestedStyle).Lenient(),
  });
  return t;
}

// A reply with its code fence and the text around the JSON object removed.
std::string replyObject(std::string_view reply) {
  // Works through the reply from the outside in. The longer json fence has to be tested first,
  // because the bare fence is a prefix of it and would leave the word json in the text.
  std::string_view t = base::TrimSpace(reply);
  if (t.substr(0, 7) == "```json") t.remove_prefix(7);
  else if (t.substr(0, 3) == "```") t.remove_prefix(3);
  if (t.size() >= 3 && t.substr(t.size() - 3) == "```") t.remove_suffix(3);
  t = base::TrimSpace(t);
  size_t open = t.find('{');
  size_t close = t.rfind('}');
  // Runs from the first opening to the last closing brace, so the nested slot objects stay inside:
  // Result: {"title":"a"} done becomes {"title":"a"}. Without such a pair the text goes on whole
  // and the JSON parser decides.
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) t = t.substr(open, close - open + 1);
  return std::string(t);
}

// Either sign is enough: a source of "x" in upper or lower case, or a status address. An item
// whose source was set to something else still counts through its address.
bool isXPost(const Data& d) { return base::EqualFold(trim(d.source), "x") || isXStatusURL(d.sourceUrl); }

const char* kOrganizeInstruction =
    "你是灵感库的提示词整理助手。输入是用户从 X、小红书或网页粘贴的真实内容，可能夹杂感叹、表情、话题标签、求赞、广告链接和评论区闲聊；"
    "提示词可能在主推文里，也可能在作者的评论区补充里。\n"
    "规则：严格忠于原文，绝不编造场景、主体或提示词；只保留提示词本身，去掉引导语、话题标签、广告与链接，以及对其他用户的回复和感谢；"
    "判断提示词在主推文还是评论区，从它真正所在的位置取；原文没有真正的提示词时，hasPrompt 回答 false，prompt、promptZh、slots 为空，"
    "绝不从闲聊或标题拼凑提示词。\n"
    "只输出合法 JSON，不要代码块，不要解释，键为：hasPrompt（布尔）、title（不超过 22 个字）、prompt（保持原文语言：英文仍为英文，中文仍为中文）、"
    "promptZh（自然流畅的中文完整版）、slots（仅在有提示词时给 1 到 4 个可替换变量，每个含 key、label、defaultValue）、"
    "folder（必须填写，优先用已有分组，不能为空，不能是「未分组」）、tags（2 到 4 个 2 到 5 字的中文标签，不带 #）、"
    "suggestedStyle（仅当提示词明显是手绘、水彩或插画且与下列编号高度吻合时填写编号，否则为空）。";

// An empty list needs its own wording, since asking the model to choose among existing folders
// would give it nothing to choose from.
std::string folderBlock(const std::vector<std::string>& folders) {
  if (folders.empty()) {
    return "现在还没有分组：请根据内容主题起一个 2 到 5 个字的简洁中文分组名放进 folder，例如「海报排版」「人物写真」「场景氛围」。";
  }
  return "请把最贴近的一个已有分组填进 folder；只有都不合适时才给一个 2 到 5 个字的简洁中文新分组名。已有分组：" +
         base::Join(folders, "、");
}

// The classifier answers {"folder": "..."}; anything else leaves the item where it is.
struct FolderReply {
  std::string folder;
};

const base::FieldTable<FolderReply>& JsonTable(const FolderReply*) {
  static const base::FieldTable<FolderReply> t("inspirations.FolderReply", {
      base::Field("folder", &FolderReply::folder).Lenient(),
  });
  return t;
}

}  // namespace

// Sends the messages to the site when the user is signed in, otherwise to a text provider. The two
// are alternatives, not a chain: a failed site call returns its error and no provider is tried.
base::Result<std::string> Library::chat(const base::Context& ctx, const std::vector<providers::ChatMessage>& msgs,
                                        const std::string& scope, bool) {
  if (signedIn()) {
    site::AIChatRequest req;
    req.capability = "text";
    req.messages = msgs;
    req.jsonMode = true;
    req.featureScope = scope;
    auto res = VTRY(site::AIChat(*env_.site, ctx, req));
    return res.content;
  }
  std::optional<std::pair<settings::Provider, std::string>> p;
  // An injected lookup replaces the routing table entirely. If it is set and finds nothing, the
  // call ends with the message below and airoute is not asked.
  if (env_.findProvider) {
    p = env_.findProvider();
  } else if (auto c = airoute::findTextProviderFor("text")) {
    p = std::make_pair(c->provider, c->model);
  }
  if (!p) return base::Fail(base::InvalidArgument(kNeedBackend));
  if (env_.providerChat) return env_.providerChat(ctx, p->second, msgs, p->first);
  return providers::Chat(ctx, p->second, msgs, true, p->first);
}

// Guesses by keywords and answers only with a folder the user already has. A poster tag gives 海报排版
// while that folder exists; after the user removed it the result is empty, so a guess does not
// bring it back.
std::string Library::fallbackInspirationFolder(const std::vector<std::string>& folders, const Data& d) {
  std::string cat = inferInspirationCategory(d);
  if (cat.empty() || cat == kOtherCategory) return {};
  return std::find(folders.begin(), folders.end(), cat) != folders.end() ? cat : std::string();
}

// Gives the folder to use for a name the model proposed, or an empty text when the name is
// refused. A new name is added both to the saved list and to the caller's copy.
std::string Library::resolveOrCreateInspirationFolder(std::string_view proposed, std::vector<std::string>& folders) {
  auto clean = cleanInspirationFolderName(proposed);
  // Proposed names are held to 16 characters, tighter than the 40 that cleanInspirationFolderName
  // allows. The catch-all category is refused too, so that the item stays without a folder.
  if (!clean || *clean == kOtherCategory || base::RuneCount(*clean) > 16) return {};
  for (const auto& f : folders)
    if (f == *clean) return f;
  // Runs after the exact pass, so an exact spelling wins over an earlier entry that differs only
  // in case. The list's own spelling is returned: a proposed "poster" lands in an existing
  // "Poster".
  for (const auto& f : folders)
    if (base::EqualFold(f, *clean)) return f;
  // Added to the saved list as it is now: the caller's copy may be older than another change.
  store_.ensureInspirationFolder(*clean);
  folders.push_back(*clean);
  return *clean;
}

// Chooses the source text, reads the page if that text is only a link, asks the model, then merges
// its answer into the stored record. Up to the merge it works on its own copy of the given item.
base::Result<Item> Library::organizeInspirationItem(const base::Context& ctx, const Item& given) {
  Item item = given;
  std::string source = base::FirstNonBlankTrimmed({item.data.rawText, item.data.prompt, item.data.title});
  if (source.empty()) return base::Fail(base::InvalidArgument("没有可供 AI 整理的原文或提示词"));

  // With nothing but an address to work from, the model would have to invent the content. The page
  // is therefore read first, and a failed read or a page without text ends the call before any AI
  // request.
  if (auto link = isBareURL(source)) {
    auto ex = reader_.extractInspirationFromURL(ctx, *link);
    if (!ex) {
      return base::Fail(base::InvalidArgument("原始内容仅为链接且抓取失败（" + ex.error().message() +
                                              "），已中止 AI 整理以避免编造内容"));
    }
    if (blank(ex->text)) {
      // The reader's own warning is more exact than the general message, so it is shown when there
      // is one.
      std::string w = trim(ex->warning);
      return base::Fail(base::InvalidArgument(
          w.empty() ? "原始内容仅为链接且未能抓取到正文，已中止 AI 整理以避免编造内容；请改用「Chrome 灵感捕手」剪藏或手动粘贴正文" : w));
    }
    // The fetched text serves as raw text and as prompt until the model's answer is merged. An
    // author already on the record is kept, while the platform the reader reports replaces the
    // source.
    Data d = item.data;
    d.rawText = d.prompt = ex->text;
    d.sourceUrl = blank(ex->sourceUrl) ? *link : ex->sourceUrl;
    if (d.sourceAuthor.empty()) d.sourceAuthor = ex->author;
    if (!ex->platform.empty()) d.source = ex->platform;
    // A picture is fetched only when the item has no local one. The remote address is recorded
    // before the download, so it stays on the record when the download or the write of the file
    // fails.
    if (blank(d.imagePath) && !ex->images.empty()) {
      d.imageUrl = ex->images.front();
      if (auto bytes = fetchImage(ctx, d.imageUrl, "")) {
        if (auto p = store_.saveInspirationImageBytes(item.id, *bytes)) d.imagePath = *p;
      }
    }
    // Saved before the model is asked, so the fetched text is kept even if the AI call fails. If
    // this save fails, the work goes on with the data in memory.
    if (auto saved = store_.saveInspiration(item.id, d)) item = *saved;
    else item.data = d;
    source = trim(ex->text);
  }

  std::string hints;
  if (env_.packStyles) {
    auto styles = env_.packStyles();
    if (!styles.empty()) {
      std::set<std::string> community;
      if (env_.communityStyleNumbers) {
        for (const auto& n : env_.communityStyleNumbers()) community.insert(base::ToUpper(base::TrimSpace(n)));
      }
      std::vector<std::string> entries;
      for (const auto& [num, name] : styles) {
        // Community styles are not offered to the model. Both sides are trimmed and put in upper
        // case, so a community number " a12" also hides a style listed as "A12".
        if (community.count(base::ToUpper(base::TrimSpace(num)))) continue;
        entries.push_back(num + ":" + name);
        // Counts the styles offered, not those looked at, so skipped community styles do not use
        // up the 40 places.
        if (entries.size() >= 40) break;
      }
      if (!entries.empty()) hints = "可选画风编号（suggestedStyle 只能从这里选）：" + base::Join(entries, " | ");
    }
  }
  std::vector<std::string> folders = store_.loadSavedInspirationFolders();

  // The merged text of an X post is split again, so that the model sees which part is the post and
  // which are the replies kept by resolveCleanXPrompt. If none is kept, only the post is sent.
  if (isXPost(item.data) && source.find(kRepliesMarker) != std::string::npos) {
    auto [main, replies] = splitPreMergedXText(source);
    source = main;
    auto [prompt, kept] = resolveCleanXPrompt(main, replies, item.data.sourceAuthor);
    (void)prompt;
    if (!kept.empty()) {
      source = std::string("[主推文]\n") + main + "\n\n[作者评论区补充]\n" + base::Join(kept, "\n\n");
    }
  }

  std::string system = std::string(kOrganizeInstruction) + "\n" + folderBlock(folders);
  if (!hints.empty()) system += "\n" + hints;
  std::string user = "来源：" + base::FirstNonBlank({item.data.source, "web"}) + "\n作者：" +
                     base::FirstNonBlank({item.data.sourceAuthor, "未知"}) + "\n原标题：" +
                     base::FirstNonBlank({item.data.title, "未命名"}) + "\n原始内容：\n" + source;
  std::vector<providers::ChatMessage> msgs{providers::ChatMessage::Text("system", system),
                                           providers::ChatMessage::Text("user", user)};
  std::string reply = VTRY(chat(ctx, msgs, "client_inspiration_organize", true));
  auto parsed = base::ParseJSON(replyObject(reply));
  OrganizeReply r;
  if (!parsed) return base::Fail(base::Error("AI 整理结果解析失败：" + parsed.error().message()));
  if (auto st = base::DecodeJSON(*parsed, r); !st) return base::Fail(base::Error("AI 整理结果解析失败：" + st.error().message()));

  // Only the organiser's own fields are merged, into the record as it is now: an edit the user
  // made meanwhile stays, and an item deleted meanwhile is not brought back.
  auto current = store_.readInspiration(item.id);
  if (!current) return base::Fail(current.error());
  Data d = current->data;
  // The title is merged before the folder is chosen below, because the keyword fallback reads
  // title and tags from d.
  if (!blank(r.title)) d.title = trim(r.title);
  // Asked of the record just read, since its source or address may differ from the copy used for
  // the request.
  const bool x = isXPost(d);
  // An explicit false clears prompt, translation and slots. Otherwise a blank prompt clears the
  // stored one only if the model answered true; with hasPrompt missing, the stored prompt stays.
  if (r.hasPrompt && !*r.hasPrompt) {
    d.prompt.clear();
    d.promptZh.clear();
    d.slots.clear();
  } else {
    std::string p = trim(r.prompt), pz = trim(r.promptZh);
    if (x) {
      // Cleaned before the tests for empty below, so a reply that was nothing but chatter is
      // handled like a blank prompt.
      p = stripXChatterBlocks(p, d.sourceAuthor);
      pz = stripXChatterBlocks(pz, d.sourceAuthor);
    }
    if (!p.empty()) d.prompt = p;
    else if (r.hasPrompt) d.prompt.clear();
    if (!pz.empty()) d.promptZh = pz;
    else if (d.prompt.empty()) d.promptZh.clear();
    // Slots are variables of a prompt, so they are taken over only if the record still has one.
    if (!r.slots.empty() && !d.prompt.empty()) d.slots = r.slots;
  }
  if (!r.tags.empty()) d.tags = normalizeInspirationTags(r.tags);
  // A folder already on the record is left alone. The model's proposal comes first, then the
  // keyword guess; if both give nothing, the item stays without a folder.
  if (blank(d.folder)) {
    std::string f = resolveOrCreateInspirationFolder(r.folder, folders);
    if (f.empty()) f = fallbackInspirationFolder(folders, d);
    d.folder = f;
  }
  if (!blank(r.suggestedStyle)) d.suggestedStyle = trim(r.suggestedStyle);
  d.aiOrganized = true;
  // Asked again because choosing a folder may have written to the store since the record was read,
  // and a save would bring an item deleted in between back.
  if (!store_.readInspiration(item.id)) return base::Fail(store::ErrNotFound);
  return store_.saveInspiration(item.id, std::move(d));
}

// Files an item that has no folder yet. Where no folder can be found, the given item comes back
// unchanged, so callers have no error to handle.
Item Library::autoAssignInspirationFolder(const base::Context& ctx, const Item& item) {
  const Data& d = item.data;
  if (!blank(d.folder)) return item;
  if (blank(d.title) && blank(d.promptZh) && blank(d.prompt) && blank(d.rawText) && d.tags.empty()) return item;
  std::vector<std::string> folders = store_.loadSavedInspirationFolders();
  // Sets the folder on the record as it is stored now, not on the given copy, so other fields
  // edited during the model call are kept.
  auto save = [&](const std::string& folder) {
    auto cur = store_.readInspiration(item.id);
    if (!cur) return item;  // deleted meanwhile: not recreated
    Data nd = cur->data;
    nd.folder = folder;
    auto saved = store_.saveInspiration(item.id, std::move(nd));
    return saved ? *saved : item;
  };
  // The keyword guess comes first because it needs no request; the model is asked only when it
  // finds no existing folder.
  if (std::string f = fallbackInspirationFolder(folders, d); !f.empty()) return save(f);
  // Mirrors the provider lookup in chat, so that no request is prepared when chat could only
  // answer that a login or a provider is needed.
  bool haveProvider = false;
  if (env_.findProvider) haveProvider = env_.findProvider().has_value();
  else haveProvider = airoute::findTextProviderFor("text").has_value();
  if (!signedIn() && !haveProvider) return item;

  // The limit of five seconds covers the model call alone; running out of time counts as no answer
  // and leaves the item as it was.
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  std::string system =
      "你是灵感库的自动分类器，根据标题、标签和提示词判断它属于哪个分组。只输出合法 JSON，唯一的键是 folder，不要解释；"
      "绝不回答「未分组」或「全部」。";
  if (!folders.empty()) {
    system += "已有分组：" + base::Join(folders, "、") + "。请选出最贴近的一个；只有都不合适时才给一个 2 到 5 个字的简洁中文新分组名。";
  } else {
    system += "请给一个 2 到 5 个字的简洁中文分组名，例如「海报排版」「人物写真」。";
  }
  // The first 400 characters are enough to pick a topic and keep the request small. The Chinese
  // version is preferred, then the original prompt, then the raw text.
  std::string prompt = base::TruncateRunes(base::FirstNonBlank({d.promptZh, d.prompt, d.rawText}), 400);
  std::string user = "标题：" + base::FirstNonBlank({d.title, "未命名"}) + "\n标签：" + base::Join(d.tags, "、") +
                     "\n提示词：" + prompt;
  std::vector<providers::ChatMessage> msgs{providers::ChatMessage::Text("system", system),
                                           providers::ChatMessage::Text("user", user)};
  auto reply = chat(c, msgs, "client_inspiration_classify", false);
  cancel();
  if (!reply) return item;
  std::string t = trim(*reply);
  size_t open = t.find('{'), close = t.rfind('}');
  if (open != std::string::npos && close != std::string::npos && close > open) t = t.substr(open, close - open + 1);
  auto j = base::ParseJSON(t);
  if (!j || !j->is_object()) return item;
  FolderReply answer;
  (void)base::DecodeJSON(*j, answer);
  // A reply without a folder leaves the name empty, which is refused here in the same way as a
  // reserved or overlong name.
  std::string f = resolveOrCreateInspirationFolder(answer.folder, folders);
  if (f.empty()) return item;
  return save(f);
}

// Organises one stored item, then announces, shares and syncs the saved result. A missing item
// keeps its not-found kind; other failures of the organiser become invalid-argument errors with
// the same message.
base::Result<SavedItem> Library::organizeRoute(const base::Context& ctx, std::string_view id) {
  Item item = VTRY(store_.readInspiration(trim(id)));
  auto organised = organizeInspirationItem(ctx, item);
  if (!organised) {
    if (organised.error().Is(base::ErrorKind::kNotFound)) return base::Fail(organised.error());
    return base::Fail(base::InvalidArgument(organised.error().message()));
  }
  emit("inspirations", Json{{"updated", true}, {"organized", true}, {"id", organised->id}});
  autoShare(false, 0, *organised);
  SavedItem out;
  out.item = *organised;
  // Only an item that was published before is synced, within twelve seconds. The local save is
  // already done, so a failed sync is reported in the answer and does not fail the call.
  if (!out.item.data.publishedId.empty() && signedIn() && env_.syncPublished) {
    auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(12));
    auto r = env_.syncPublished(c, out.item);
    cancel();
    // Three outcomes: an error gives false and its message, true gives true, and a plain false
    // leaves both sync fields as they were.
    if (!r) {
      out.cloudSynced = false;
      out.cloudSyncError = r.error().message();
    } else if (*r) {
      out.cloudSynced = true;
    }
  }
  return out;
}

}  // namespace velmora::inspirations
