/*
 * Turns one request about an article into a chat call and the model's answer into a JSON result.
 * articleEdit() checks the request, resolves the skills, then takes one of four paths: a question
 * or a change, each about a selection or the whole article. Questions come back as plain text;
 * changes ask for a JSON record, which the parse functions decode leniently, falling back to plain
 * text when no record can be read. The context window cut around a selection is used twice: it
 * goes into the prompt, and it later serves to remove context that the model repeated in its
 * rewrite.
 */
#include "article/edit.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "planning/host_chat.h"
#include "skills/active.h"
#include "vault/paths.h"

namespace velmora::article {

using base::Json;

// The unnamed pointer parameter carries no data; its type alone selects the overload. The table is
// a function-local static, so it is built once, on first use, and shared from then on.
const base::FieldTable<EditHistoryTurn>& JsonTable(const EditHistoryTurn*) {
  static const base::FieldTable<EditHistoryTurn> t("article.editHistoryTurn", {
      base::Field("role", &EditHistoryTurn::role),
      base::Field("content", &EditHistoryTurn::content),
  });
  return t;
}

const base::FieldTable<EditRequest>& JsonTable(const EditRequest*) {
  using R = EditRequest;
  static const base::FieldTable<R> t("article.editRequest", {
      base::Field("title", &R::title),
      base::Field("content", &R::content),
      base::Field("instruction", &R::instruction),
      base::Field("mode", &R::mode),
      base::Field("selection", &R::selection),
      base::Field("selectionStart", &R::selectionStart),
      base::Field("selectionEnd", &R::selectionEnd),
      base::Field("history", &R::history),
      base::Field("skillIds", &R::skillIds),
      base::Field("textModelRef", &R::textModelRef),
      base::Field("sessionKey", &R::sessionKey),
  });
  return t;
}

namespace {

// One replacement: find is looked up literally in the article, with no pattern matching.
struct EditPatch {
  std::string find, replace;
};
const base::FieldTable<EditPatch>& JsonTable(const EditPatch*) {
  static const base::FieldTable<EditPatch> t("article.editPatch", {
      base::Field("find", &EditPatch::find),
      base::Field("replace", &EditPatch::replace),
  });
  return t;
}

// One record covers the three forms that kPromptEditArticle offers: noEdit with reply, patches
// with summary, or content with summary. Fields the model leaves out keep their defaults, so
// parseArticleEditSmartOutput() tells the forms apart by what is filled in.
struct EditReply {
  bool noEdit = false;
  std::string reply, title, content;
  std::vector<EditPatch> patches;
  std::string summary;
};
const base::FieldTable<EditReply>& JsonTable(const EditReply*) {
  using R = EditReply;
  static const base::FieldTable<R> t("article.editReply", {
      base::Field("noEdit", &R::noEdit),
      base::Field("reply", &R::reply),
      base::Field("title", &R::title),
      base::Field("content", &R::content),
      base::Field("patches", &R::patches),
      base::Field("summary", &R::summary),
  });
  return t;
}

struct SelectionReply {
  std::string replacement, content, text, summary;
};
const base::FieldTable<SelectionReply>& JsonTable(const SelectionReply*) {
  using R = SelectionReply;
  static const base::FieldTable<R> t("article.selectionReply", {
      base::Field("replacement", &R::replacement),
      base::Field("content", &R::content),
      base::Field("text", &R::text),
      base::Field("summary", &R::summary),
  });
  return t;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }
std::string lf(std::string_view s) { return base::ReplaceAll(s, "\r\n", "\n"); }
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Returns false for text that is not JSON, for JSON that is not an object and for a record that
// does not decode. The callers then treat the reply as plain text, so false is not an error.
template <class T>
bool decodeCandidate(std::string_view reply, T& out) {
  auto j = base::ParseJSON(planning::stripJSONCandidate(reply));
  if (!j || !j->is_object()) return false;
  return base::DecodeJSON(*j, out).has_value();
}

base::Error badRequest(std::string msg) { return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument); }

constexpr const char* kSummaryEdit = "已完成文章修改";
constexpr const char* kSummarySelection = "已完成局部片段改写";

// Sections of a user message: "label\ntext", joined by a blank line.
struct Sections {
  std::string out;
  void add(std::string_view label, std::string_view text) {
    if (!out.empty()) out += "\n\n";
    out += label;
    out += "\n";
    out += text;
  }
};

constexpr const char* kPromptAdviseSelection =
    "你是文章工作台里的问答与写作助手。用户在文章中选中了一小段文字，并就这段文字提出问题。\n"
    "1. 先直接、准确地回答用户真正的问题。\n"
    "2. 概念、术语、背景、对比或事实类问题，用通俗的话讲清楚，最多简单联系选中片段；不要顺带诊断全文、点评结构或提供标题。\n"
    "3. 分析、点评、扩写或建议类要求只针对选中片段本身，不涉及未选中的段落。\n"
    "4. 「附近上下文」只用于理解选中片段的语境，不要对它做诊断。\n"
    "5. 用易读的 Markdown 回答，不要包在 JSON 里。";

constexpr const char* kPromptAdviseArticle =
    "你是文章工作台里的问答与写作助手。先判断用户提问的真实意图：\n"
    "1. 通用知识、概念解释、事实核对、举例等问题，直接通俗地回答问题本身，不要擅自诊断文章、给修改建议或起标题。\n"
    "2. 用户要求诊断文章、起标题、审视结构或给写作建议时，紧扣文章原文，指出具体位置和原因，给出可执行或编号的建议。\n"
    "3. 用易读的 Markdown 回答，不要包在 JSON 里。";

// The JSON keys spelled out here must stay in step with the EditReply and EditPatch tables. The
// demand for a literal, unbroken find exists because the patches are applied by exact search.
constexpr const char* kPromptEditArticle =
    "你是专业的中文文章编辑与润色助手。请按用户要求和已启用的技能处理给出的 Markdown 文章，"
    "只输出一个 JSON 对象，不要任何解释。从下面三种形式中选最轻的一种：\n"
    "1. 问候、连通性测试、只是提问而不要求修改：{\"noEdit\": true, \"reply\": \"简短自然的中文回答\"}\n"
    "2. 只改几句话或几段（推荐，最快）：{\"title\": \"新的主标题，未改可省略\", \"patches\": [{\"find\": \"文章中一段原样连续的原文\", "
    "\"replace\": \"替换后的文字\"}], \"summary\": \"一两句话说明改动\"}。find 必须与原文逐字一致且连续。\n"
    "3. 大幅改写或全文润色：{\"title\": \"主标题，未改则用原标题\", \"content\": \"完整的新 Markdown 正文\", \"summary\": \"一两句话说明改动\"}\n"
    "除非用户另有要求，保留核心事实、数字、专有名词和已有的图片链接（指向 assets 目录的 Markdown 图片）。";

// The keys named in the last rule must match the SelectionReply table. The ban on output outside
// the selection matters because the reply is returned as the replacement for the selection alone.
constexpr const char* kPromptEditSelection =
    "你是精确的中文局部润色编辑。用户选中了一小段文字要求改写，以下规则优先于任何技能和习惯：\n"
    "1. 只改写「选中待改片段」中的文字，绝不输出标题、前文、后文、其他段落或整篇文章。\n"
    "2. 若已启用的写作技能要求输出全文或全文润色，只把技能的风格和规则用在选中片段上，replacement 里只放改写后的片段。\n"
    "3. 语气、人称和事实与上下文保持一致，保留片段内的 Markdown 格式和图片链接。\n"
    "4. 只输出一个 JSON 对象：{\"replacement\": \"只含改写后的片段\", \"summary\": \"一句话说明\"}";

}  // namespace

void appendArticleHistory(Json& messages, const std::vector<EditHistoryTurn>& turns) {
  // The window is taken before filtering, so a skipped turn inside it still uses up a place. With
  // three turns more than the limit, from is 3; the comparison keeps the unsigned subtraction from
  // wrapping when there are fewer.
  size_t from = turns.size() > kHistoryTurns ? turns.size() - kHistoryTurns : 0;
  for (size_t i = from; i < turns.size(); ++i) {
    std::string role = base::ToLower(base::TrimSpace(turns[i].role));
    if (role != "user" && role != "assistant") continue;
    std::string content = trimmed(turns[i].content);
    if (content.empty()) continue;
    // The limit counts characters, not bytes, so Chinese text is not cut inside a character. The
    // ellipsis is added on top of the limit.
    if (base::RuneCount(content) > kHistoryTurnChars) content = base::TruncateRunes(content, kHistoryTurnChars) + "…";
    messages.push_back(Json{{"role", role}, {"content", content}});
  }
}

// Finds the selection in the article and returns up to window characters from each side, trimmed.
// Offsets are tried as character positions, then as UTF-16 units, and last the text is searched
// for. A selection that cannot be found gives an empty window, not an error.
ContextWindow extractSelectionContextWindow(std::string_view content, std::string_view selection, int64_t start,
                                            int64_t end, size_t window) {
  if (content.empty() || selection.empty()) return {};
  std::u32string c = base::Runes(content);
  std::string sel(selection);
  // The slice is trimmed but sel is not, so the caller must pass a trimmed selection for the
  // offsets to match. Comparing the text also rejects offsets that no longer fit, for example
  // after line endings were converted.
  auto sliceEquals = [&](size_t a, size_t b) { return trimmed(base::FromRunes(c.substr(a, b - a))) == sel; };
  std::optional<std::pair<size_t, size_t>> place;  // [from, to) in characters
  if (start >= 0 && start < end) {
    if (size_t(end) <= c.size() && sliceEquals(size_t(start), size_t(end))) {
      place = {size_t(start), size_t(end)};
    } else {
      // The offsets as UTF-16 units: the characters where the unit count reaches each of them.
      std::optional<size_t> a, b;
      size_t units = 0;
      // In "😀abc" with "abc" selected, UTF-16 offsets are 2 and 5. The emoji counts as two units,
      // so 2 is reached at character 1 and 5 at character 4, giving [1, 4). The loop includes i ==
      // c.size() so that an end at the very end of the text is found; an offset inside a surrogate
      // pair matches no character.
      for (size_t i = 0; i <= c.size(); ++i) {
        if (int64_t(units) == start) a = i;
        if (int64_t(units) == end) b = i;
        if (i < c.size()) units += c[i] > 0xFFFF ? 2 : 1;
      }
      if (a && b && sliceEquals(*a, *b)) place = {*a, *b};
    }
  }
  if (!place) {
    // If the same text occurs more than once, the first place wins. find() gives bytes, which are
    // converted to characters: in "中文abc" the match for "abc" is at byte 6, so from is 2 and to is
    // 5.
    size_t at = content.find(sel);
    if (at == std::string_view::npos) return {};
    size_t from = base::RuneCount(content.substr(0, at));
    place = {from, from + base::RuneCount(sel)};
  }
  auto [from, to] = *place;
  // Both ends are clamped to the article: with from 2 and a window of 5, bStart is 0 instead of
  // wrapping below zero.
  size_t bStart = from > window ? from - window : 0;
  size_t aEnd = std::min(c.size(), to + window);
  return {trimmed(base::FromRunes(c.substr(bStart, from - bStart))), trimmed(base::FromRunes(c.substr(to, aEnd - to)))};
}

// Reads a reply that holds the whole new article, either in a record's content or as the plain
// text itself. parseArticleEditSmartOutput() comes here only after decoding failed, so from there
// the plain-text path is taken.
EditOutcome parseArticleEditOutput(std::string_view reply, std::string_view title) {
  std::string t = trimmed(reply);
  EditOutcome out;
  EditReply rec;
  if (decodeCandidate(t, rec) && !blank(rec.content)) {
    out.content = lf(rec.content);
    out.title = !blank(rec.title) ? trimmed(rec.title) : std::string(title);
    out.summary = !blank(rec.summary) ? trimmed(rec.summary) : kSummaryEdit;
    return out;
  }
  out.content = lf(t);
  out.title = std::string(title);
  // Without a given title, one is looked for in the new text, and the fixed placeholder comes
  // last.
  if (out.title.empty()) out.title = vault::ExtractTitle(out.content, "");
  if (out.title.empty()) out.title = "未命名文章";
  out.summary = kSummaryEdit;
  return out;
}

// Tries the possible results in a fixed order: an answer marked noEdit, patches, full content,
// then an answer without the mark. A record that gives none of these is flagged unmatched, and
// only a reply that is no record at all is taken as the new article, so raw JSON from a decoded
// record does not become the text.
EditOutcome parseArticleEditSmartOutput(std::string_view reply, std::string_view title, std::string_view content) {
  std::string t = trimmed(reply);
  if (t.empty()) return {};
  EditReply rec;
  if (decodeCandidate(t, rec)) {
    if (rec.noEdit && !blank(rec.reply)) return EditOutcome{true, trimmed(rec.reply), "", "", ""};
    EditOutcome out;
    out.title = !blank(rec.title) ? trimmed(rec.title) : trimmed(title);
    out.summary = !blank(rec.summary) ? trimmed(rec.summary) : kSummaryEdit;
    if (!rec.patches.empty() && !blank(content)) {
      std::string cur(content);
      int applied = 0;
      // Patches run in order on the same copy, so a later one sees the result of the earlier ones.
      // Only the first occurrence changes: with "A B A", find "A" and replace "C", the result is
      // "C B A". A patch that is not found is skipped without stopping the others.
      for (const auto& p : rec.patches) {
        std::string find = lf(p.find);
        // An empty find would match at position 0 and insert its replacement at the front of the
        // article.
        if (find.empty()) continue;
        size_t at = cur.find(find);
        if (at == std::string::npos) continue;
        cur.replace(at, find.size(), lf(p.replace));
        ++applied;
      }
      // One applied patch is enough to accept the edit. With none, cur is dropped and a full
      // content in the same record still gets its chance.
      if (applied > 0) {
        out.content = std::move(cur);
        return out;
      }
    }
    if (!blank(rec.content)) {
      out.content = lf(rec.content);
      return out;
    }
    if (!blank(rec.reply)) return EditOutcome{true, trimmed(rec.reply), "", "", ""};
    // articleEdit() turns this flag into its own message, which tells the user that the article
    // was not changed.
    out.unmatched = true;
    return out;
  }
  return parseArticleEditOutput(t, title);
}

// Removes surrounding context that the model copied into its rewrite, first at the front and then
// at the end. On each side the whole excerpt is tried first, then only the line next to the
// selection. Context under 12 characters is ignored, since short text could open or close a
// genuine rewrite by chance.
std::string stripEchoedSelectionContext(std::string_view text, std::string_view before_in, std::string_view after_in) {
  std::string t = trimmed(lf(text));
  if (t.empty()) return t;
  std::string before = trimmed(before_in);
  if (base::RuneCount(before) >= 12) {
    std::string cut;
    if (t.rfind(before, 0) == 0) {
      // The threshold counts characters but the cut uses bytes: 12 Chinese characters pass the
      // check and remove 36 bytes of UTF-8.
      cut = trimmed(std::string_view(t).substr(before.size()));
    } else {
      size_t nl = before.rfind('\n');
      std::string last = trimmed(nl == std::string::npos ? std::string_view(before) : std::string_view(before).substr(nl + 1));
      // The single line must be followed by a line break, which is removed with it; a rewrite that
      // merely continues after the same words on one line is left alone.
      if (base::RuneCount(last) >= 12 && t.rfind(last + "\n", 0) == 0) cut = trimmed(std::string_view(t).substr(last.size() + 1));
    }
    // If the cut would leave nothing, the text is kept whole, so a rewrite equal to the context is
    // not lost.
    if (!cut.empty()) t = std::move(cut);
  }
  std::string after = trimmed(after_in);
  if (base::RuneCount(after) >= 12) {
    std::string cut;
    // Captures t by reference, so it tests the text as already shortened at the front.
    auto endsWith = [&](const std::string& s) { return t.size() >= s.size() && t.compare(t.size() - s.size(), s.size(), s) == 0; };
    if (endsWith(after)) {
      cut = trimmed(std::string_view(t).substr(0, t.size() - after.size()));
    } else {
      size_t nl = after.find('\n');
      std::string first = trimmed(nl == std::string::npos ? std::string_view(after) : std::string_view(after).substr(0, nl));
      if (base::RuneCount(first) >= 12 && endsWith("\n" + first))
        cut = trimmed(std::string_view(t).substr(0, t.size() - first.size() - 1));
    }
    if (!cut.empty()) t = std::move(cut);
  }
  return t;
}

SelectionOutcome parseArticleSelectionOutput(std::string_view reply, std::string_view, std::string_view before,
                                             std::string_view after) {
  std::string t = trimmed(reply);
  if (t.empty()) return {};
  SelectionOutcome out;
  SelectionReply rec;
  if (decodeCandidate(t, rec)) {
    // A record with nothing in it gives no rewrite: its JSON is never the new text.
    out.replacement = base::FirstNonBlank({rec.replacement, rec.text, rec.content});
    // An empty outcome makes articleEdit() report an empty rewrite instead of replacing the
    // selection with nothing.
    if (out.replacement.empty()) return {};
    out.summary = base::FirstNonBlankTrimmed({rec.summary, kSummarySelection});
  } else {
    // A reply that is not a record is taken as the rewritten passage itself.
    out.replacement = t;
    out.summary = kSummarySelection;
  }
  out.replacement = stripEchoedSelectionContext(out.replacement, before, after);
  return out;
}

// Runs one request from start to finish and returns either a result with ok and mode or an error.
// The returned mode can differ from the requested one: an edit request that the model answers
// without changing anything comes back as "advise".
base::Result<Json> articleEdit(const ArticleEnv& env, const base::Context& ctx, EditRequest req) {
  std::string instruction = trimmed(req.instruction);
  if (instruction.empty()) return base::Fail(badRequest("请输入希望 AI 处理文章的具体要求"));
  // Both chat callbacks must be set, even though a request uses only one of them; listSkills may
  // be absent, which means no skills are available.
  if (!env.hostChat || !env.hostChatJSONFallback) return base::Fail(base::Error("AI 对话服务未就绪", base::ErrorKind::kUnavailable));
  // Line endings are made uniform first, because the patches and the selection search compare text
  // exactly and "\r\n" would not match "\n".
  std::string content = lf(req.content);
  std::string title = trimmed(req.title);
  std::string selection = lf(trimmed(req.selection));
  // Any mode other than "advise", including an empty one, is handled as a change.
  bool advise = base::ToLower(base::TrimSpace(req.mode)) == "advise";

  std::vector<skills::Skill> all = env.listSkills ? env.listSkills() : std::vector<skills::Skill>{};
  auto active = skills::resolveActiveSkills(all, req.skillIds, instruction);
  // From here on the text returned by the skill resolution is the instruction, and it is what goes
  // into the prompt.
  instruction = active.text;
  Json usedSkills = Json::array();
  planning::HostChatRequest chat;
  for (const auto& s : active.skills) {
    usedSkills.push_back(Json{{"id", s.id}, {"name", s.name}});
    chat.skillIds.push_back(s.id);
  }
  chat.modelRef = trimmed(req.textModelRef);
  chat.scene = "articleEdit";
  chat.capability = "text";
  chat.messages = Json::array();

  ContextWindow win;
  if (!selection.empty()) win = extractSelectionContextWindow(content, selection, req.selectionStart, req.selectionEnd, kContextWindow);

  Sections msg;
  if (advise && !selection.empty()) {
    msg.add("【用户问题】", instruction);
    if (!title.empty()) msg.add("【文章标题（仅参考背景）】", title);
    msg.add("【选中片段】", selection);
    if (!win.before.empty() || !win.after.empty()) {
      // Appended directly instead of through add(), because this heading is followed by up to two
      // labelled lines, either of which may be missing.
      msg.out += "\n\n【附近上下文（仅帮助理解语境，不要诊断其他段落）】";
      if (!win.before.empty()) msg.out += "\n前文：" + win.before;
      if (!win.after.empty()) msg.out += "\n后文：" + win.after;
    }
    chat.system = kPromptAdviseSelection;
  } else if (advise) {
    msg.add("【用户问题】", instruction);
    if (!title.empty()) msg.add("【当前文章标题（按需参考）】", title);
    if (!blank(content))
      msg.add("【当前文章正文（仅当问题涉及本文或用户明确要求诊断/起标题时参考；若用户只是问通用知识或概念问题，请直接回答问题本身，不要擅自诊断文章）】",
              content);
    chat.system = kPromptAdviseArticle;
    // History and session key go along only when the whole article is the subject. Requests about
    // a selection carry neither, so earlier turns do not enter them.
    appendArticleHistory(chat.messages, req.history);
    chat.sessionKey = trimmed(req.sessionKey);
  } else if (selection.empty()) {
    msg.add("【用户要求】", instruction);
    msg.add("【当前标题】", title.empty() ? "（未设置标题）" : title);
    msg.add("【当前 Markdown 正文】", content);
    chat.system = kPromptEditArticle;
    appendArticleHistory(chat.messages, req.history);
    chat.sessionKey = trimmed(req.sessionKey);
    // Set only on the two paths that change text; the advising prompts ask for Markdown and forbid
    // JSON.
    chat.jsonMode = true;
  } else {
    msg.add("【修改要求】", instruction);
    if (!title.empty()) msg.add("【文章标题（仅参考语境，禁止输出）】", title);
    if (!win.before.empty()) msg.add("【前文摘录（仅用于衔接，严禁输出到 replacement）】", win.before);
    msg.add("【选中待改片段】", std::string("（只改写并输出这一段，严禁带入标题或前后文）\n") + selection);
    if (!win.after.empty()) msg.add("【后文摘录（仅用于衔接，严禁输出到 replacement）】", win.after);
    chat.system = kPromptEditSelection;
    chat.jsonMode = true;
  }
  // The current request goes in after the history, so it is the last message the model reads.
  chat.messages.push_back(Json{{"role", "user"}, {"content", msg.out}});

  Json result = advise ? VTRY(env.hostChat(ctx, chat)) : VTRY(env.hostChatJSONFallback(ctx, chat));
  std::string text;
  // A missing or non-string text leaves an empty string, and the branches below turn that into an
  // error for the user.
  if (result.is_object() && result.contains("text") && result["text"].is_string()) text = result["text"].get<std::string>();

  Json out{{"ok", true}};
  if (advise) {
    std::string reply = trimmed(text);
    if (reply.empty()) return base::Fail(badRequest("AI 返回的回复为空，请重试或换个文本模型"));
    out["mode"] = "advise";
    out["reply"] = reply;
    out["selection"] = selection;
  } else if (selection.empty()) {
    EditOutcome e = parseArticleEditSmartOutput(text, title, content);
    // Checked before the others because an answer has no content and would otherwise be reported
    // as an empty edit.
    if (e.noEdit && !blank(e.reply)) {
      out["mode"] = "advise";
      out["reply"] = e.reply;
    } else if (e.unmatched) {
      return base::Fail(badRequest("AI 给出的修改没有对上文章原文，文章未改动，请重试或换个说法"));
    } else if (!blank(e.content)) {
      out["mode"] = "edit";
      out["title"] = e.title;
      out["content"] = e.content;
      out["summary"] = e.summary;
    } else {
      return base::Fail(badRequest("AI 返回的修改结果为空，请重试或换个文本模型"));
    }
  } else {
    // Receives the same window that went into the prompt, so exactly the excerpts the model saw
    // are looked for in its reply.
    SelectionOutcome s = parseArticleSelectionOutput(text, selection, win.before, win.after);
    if (blank(s.replacement)) return base::Fail(badRequest("AI 返回的局部改写结果为空，请重试或换个文本模型"));
    out["mode"] = "selection";
    out["selection"] = selection;
    out["replacement"] = s.replacement;
    out["summary"] = s.summary;
  }
  out["usedSkills"] = std::move(usedSkills);
  planning::attachChatMeta(out, result);
  return out;
}

}  // namespace velmora::article
