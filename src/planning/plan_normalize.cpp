/*
 * Decodes a model's JSON plan into loose reply types, copies it into a ChatPlanResponse and then
 * settles codes, mode and ratios against the resource pack and the user's picks, where a common
 * pick beats the reply. parseAndNormalizeChatPlan does the first half and ends by calling
 * finalizeChatPlan, which runs finalizeChatPlanWithOverrides with an empty community snapshot. The
 * picks should go through normalizeChatSelected first: the finishing step tests them with a plain
 * empty() and reads the lists colors, tones and moods, not their single-text twins.
 */
#include "planning/plan_normalize.h"

#include <re2/re2.h>
#include <fmt/format.h>

#include "base/strings.h"
#include "planning/roads.h"
#include "prompt/rules.h"

namespace velmora::planning {

using base::Json;

const base::FieldTable<ChatPlanSelected>& JsonTable(const ChatPlanSelected*) {
  using S = ChatPlanSelected;
  static const base::FieldTable<S> t("planning.chatPlanSelected", {
      base::Field("style1", &S::style1),
      base::Field("style2", &S::style2),
      base::Field("layout", &S::layout),
      base::Field("colors", &S::colors),
      base::Field("color", &S::color),
      base::Field("tones", &S::tones),
      base::Field("tone", &S::tone),
      base::Field("moods", &S::moods),
      base::Field("mood", &S::mood),
      base::Field("mode", &S::mode),
      base::Field("ratio", &S::ratio),
      base::Field("whitespace", &S::whitespace),
      base::Field("audience", &S::audience),
      base::Field("businessScene", &S::businessScene),
  });
  return t;
}

const base::FieldTable<ChatPlanCommon>& JsonTable(const ChatPlanCommon*) {
  using C = ChatPlanCommon;
  static const base::FieldTable<C> t("planning.chatPlanCommon", {
      base::Field("style1", &C::style1),
      base::Field("style1Name", &C::style1Name),
      base::Field("style2", &C::style2),
      base::Field("style2Name", &C::style2Name),
      base::Field("mode", &C::mode),
      base::Field("ratio", &C::ratio),
      base::Field("colors", &C::colors),
      base::Field("colorNames", &C::colorNames),
      base::Field("tones", &C::tones),
      base::Field("moods", &C::moods),
      base::Field("whitespace", &C::whitespace),
      base::Field("audience", &C::audience),
      base::Field("businessScene", &C::businessScene),
  });
  return t;
}

const base::FieldTable<ChatPlanItem>& JsonTable(const ChatPlanItem*) {
  using I = ChatPlanItem;
  static const base::FieldTable<I> t("planning.chatPlanItem", {
      base::Field("index", &I::index),
      base::Field("title", &I::title),
      base::Field("subject", &I::subject),
      base::Field("displayCopy", &I::displayCopy),
      base::Field("layout", &I::layout),
      base::Field("layoutName", &I::layoutName),
      base::Field("ratio", &I::ratio),
      base::Field("mood", &I::mood),
  });
  return t;
}

const base::FieldTable<ChatPlanResponse>& JsonTable(const ChatPlanResponse*) {
  using P = ChatPlanResponse;
  static const base::FieldTable<P> t("planning.chatPlanResponse", {
      base::Field("ok", &P::ok),
      base::Field("source", &P::source),
      base::Field("intent", &P::intent).OmitEmpty(),
      base::Field("designRequest", &P::designRequest),
      base::Field("styleLocked", &P::styleLocked),
      base::Field("kind", &P::kind),
      base::Field("reply", &P::reply),
      base::Field("common", &P::common),
      base::Field("items", &P::items),
  });
  return t;
}

namespace {

// The plan reply as an AI back end or the service writes it.
struct ReplyCommon {
  std::string style1, style1Name, style2, style2Name, mode, ratio;
  std::vector<std::string> colors;
  std::string color;
  std::vector<std::string> colorNames, tones;
  std::string tone;
  std::vector<std::string> moods;
  std::string mood, whitespace, audience, businessScene;
};
const base::FieldTable<ReplyCommon>& JsonTable(const ReplyCommon*) {
  using C = ReplyCommon;
  static const base::FieldTable<C> t("planning.planReplyCommon", {
      base::Field("style1", &C::style1), base::Field("style1Name", &C::style1Name),
      base::Field("style2", &C::style2), base::Field("style2Name", &C::style2Name),
      base::Field("mode", &C::mode), base::Field("ratio", &C::ratio),
      base::Field("colors", &C::colors), base::Field("color", &C::color),
      base::Field("colorNames", &C::colorNames), base::Field("tones", &C::tones),
      base::Field("tone", &C::tone), base::Field("moods", &C::moods),
      base::Field("mood", &C::mood), base::Field("whitespace", &C::whitespace),
      base::Field("audience", &C::audience), base::Field("businessScene", &C::businessScene),
  });
  return t;
}
// Wider than ChatPlanItem: theme and prompt are substitutes for a blank subject, text for a blank
// displayCopy. The index is decoded but replaced by the item's place in the finished plan.
struct ReplyItem {
  int64_t index = 0;
  std::string title, subject, theme, prompt, displayCopy, text, layout, layoutName, ratio, mood;
};
const base::FieldTable<ReplyItem>& JsonTable(const ReplyItem*) {
  using I = ReplyItem;
  static const base::FieldTable<I> t("planning.planReplyItem", {
      base::Field("index", &I::index), base::Field("title", &I::title),
      base::Field("subject", &I::subject), base::Field("theme", &I::theme),
      base::Field("prompt", &I::prompt), base::Field("displayCopy", &I::displayCopy),
      base::Field("text", &I::text), base::Field("layout", &I::layout),
      base::Field("layoutName", &I::layoutName), base::Field("ratio", &I::ratio),
      base::Field("mood", &I::mood),
  });
  return t;
}
struct PlanReply {
  bool ok = false;
  std::string source;
  std::string intent;
  // Optional so that an absent value can be told from false: absent leaves a blank intent blank,
  // while false makes it "preserve_input". An intent text in the reply takes precedence over it.
  std::optional<bool> designRequest;
  bool styleLocked = false;
  std::string kind, reply;
  ReplyCommon common;
  std::vector<ReplyItem> items;
};
const base::FieldTable<PlanReply>& JsonTable(const PlanReply*) {
  using P = PlanReply;
  static const base::FieldTable<P> t("planning.planReply", {
      base::Field("ok", &P::ok), base::Field("source", &P::source),
      base::Field("intent", &P::intent), base::Field("designRequest", &P::designRequest),
      base::Field("styleLocked", &P::styleLocked), base::Field("kind", &P::kind),
      base::Field("reply", &P::reply), base::Field("common", &P::common),
      base::Field("items", &P::items),
  });
  return t;
}

// Anchored at both ends and limited to digits, one optional fraction per side and an ASCII colon:
// "16:9" and "2.35:1" match, "16x9" and "3: 4" do not.
const RE2& ratioPattern() {
  static const RE2 re(R"(^\d+(?:\.\d+)?:\d+(?:\.\d+)?$)");
  return re;
}
// Matches a whole line starting with 画面文字 and either colon, together with the line break and blank
// space before it. Removing the second line 画面文字：你好 after a first line 雨巷 leaves 雨巷 with no empty
// line behind.
const RE2& pictureTextLine() {
  static const RE2 re(R"((?m)(?:^|\n)\s*画面文字[：:][^\n]*)");
  return re;
}

// Splits at any of the separators; trimmed, non-blank parts.
std::vector<std::string> splitAny(std::string_view s, std::initializer_list<std::string_view> seps) {
  std::string t(s);
  for (auto sep : seps) t = base::ReplaceAll(t, sep, "\x1f");
  std::vector<std::string> out;
  for (auto& part : base::Split(t, "\x1f")) {
    std::string p = trimmed(part);
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

bool emptyList(const OptList& l) { return !l || l->empty(); }

std::string styleName(const resources::Style& s) { return base::FirstNonBlank({s.NameZh, s.GenerationName, s.Number}); }

bool restricted(const resources::Style& s) {
  return s.PromptHidden || s.SiteModelOnly || s.Source == "exclusive" || s.Source == "community";
}

}  // namespace

// Unknown and blank modes come out as "graphic-text", so a caller for whom blank means "not
// chosen" has to test for that before calling.
std::string normalizeChatMode(std::string_view mode) {
  std::string m = base::ToLower(base::TrimSpace(mode));
  if (m == "pure" || m == "pure-image" || m == "pure_image") return "pure-image";
  if (m == "poster") return "poster";
  return "graphic-text";
}

// Tries ratio, then fallback, then 3:4, and takes the first that is well formed: "4x3" with
// fallback "16:9" gives "16:9", and two blanks give "3:4".
std::string normalizeChatRatio(std::string_view ratio, std::string_view fallback) {
  std::string r = trimmed(ratio);
  if (RE2::FullMatch(r, ratioPattern())) return r;
  std::string f = trimmed(fallback);
  if (RE2::FullMatch(f, ratioPattern())) return f;
  return "3:4";
}

ChatPlanSelected normalizeChatSelected(ChatPlanSelected p) {
  p.style1 = trimmed(p.style1);
  p.style2 = trimmed(p.style2);
  p.layout = trimmed(p.layout);
  // A logo layout settles the mode whatever was picked. Otherwise an empty mode stays empty, which
  // lets the finishing step fall through to the mode in the reply.
  if (prompt::IsLogoLayoutID(p.layout)) {
    p.mode = "pure-image";
  } else if (!base::TrimSpace(p.mode).empty()) {
    p.mode = normalizeChatMode(p.mode);
  }
  p.ratio = trimmed(p.ratio);
  p.whitespace = trimmed(p.whitespace);
  p.audience = trimmed(p.audience);
  p.businessScene = trimmed(p.businessScene);
  // The single texts are read when the matching list is unset or empty. Colours and moods may hold
  // several values, so "a+b" becomes two colours, while a tone is kept as one entry.
  if (emptyList(p.colors) && !base::TrimSpace(p.color).empty()) p.colors = splitAny(p.color, {",", "+", "，"});
  if (emptyList(p.tones) && !base::TrimSpace(p.tone).empty()) p.tones = std::vector<std::string>{trimmed(p.tone)};
  if (emptyList(p.moods) && !base::TrimSpace(p.mood).empty()) p.moods = splitAny(p.mood, {",", "，", "、"});
  return p;
}

// Fails with a bad-request error on unreadable JSON, a top level that is not an object, a decode
// mismatch, an empty item list, or no item with a subject among the first 12. The caller gives the
// source; the reply's own ok, source and styleLocked are not taken over.
base::Result<ChatPlanResponse> parseAndNormalizeChatPlan(std::string_view reply, const resources::Pack* pack,
                                                         std::string_view source, const ChatPlanSelected& picks) {
  auto parsed = base::ParseJSON(reply);
  if (!parsed) return base::Fail(badRequest("规划返回无法解析：" + parsed.error().message()));
  if (!parsed->is_object()) return base::Fail(badRequest("规划返回无法解析：不是 JSON 对象"));
  PlanReply r;
  if (auto st = JsonTable(&r).Decode(*parsed, r); !st) {
    return base::Fail(badRequest("规划返回无法解析：" + st.error().message()));
  }
  if (r.items.empty()) return base::Fail(badRequest("规划未返回任何画面条目"));
  auto oneOf = [](const std::vector<std::string>& list, const std::string& single) {
    if (!list.empty()) return list;
    if (base::TrimSpace(single).empty()) return std::vector<std::string>{};
    return std::vector<std::string>{trimmed(single)};
  };
  ChatPlanResponse plan;
  plan.ok = true;
  plan.source = std::string(source);
  plan.intent = base::ToLower(base::TrimSpace(r.intent));
  if (plan.intent.empty() && r.designRequest) plan.intent = *r.designRequest ? "design" : "preserve_input";
  plan.kind = r.kind;
  plan.reply = trimmed(r.reply);
  auto& c = plan.common;
  c.style1 = trimmed(r.common.style1);
  c.style1Name = trimmed(r.common.style1Name);
  c.style2 = trimmed(r.common.style2);
  c.style2Name = trimmed(r.common.style2Name);
  c.mode = trimmed(r.common.mode);
  c.ratio = trimmed(r.common.ratio);
  c.whitespace = trimmed(r.common.whitespace);
  c.audience = trimmed(r.common.audience);
  c.businessScene = trimmed(r.common.businessScene);
  c.colors = oneOf(r.common.colors, r.common.color);
  c.tones = oneOf(r.common.tones, r.common.tone);
  c.moods = oneOf(r.common.moods, r.common.mood);
  c.colorNames = r.common.colorNames;
  // The limit counts reply entries, not accepted items: of 14 entries with two lacking a subject
  // among the first 12, ten items come out.
  for (size_t i = 0; i < r.items.size() && i < 12; ++i) {
    const auto& e = r.items[i];
    std::string subject = base::FirstNonBlankTrimmed({e.subject, e.theme, e.prompt});
    if (subject.empty()) continue;
    ChatPlanItem it;
    it.index = int64_t(plan.items.size()) + 1;
    it.title = trimmed(e.title);
    if (it.title.empty()) it.title = fmt::format("图 {}", it.index);
    it.subject = subject;
    it.displayCopy = base::FirstNonBlankTrimmed({e.displayCopy, e.text});
    it.layout = trimmed(e.layout);
    it.layoutName = trimmed(e.layoutName);
    it.ratio = trimmed(e.ratio);
    it.mood = trimmed(e.mood);
    plan.items.push_back(std::move(it));
  }
  if (plan.items.empty()) return base::Fail(badRequest("规划未包含有效画面描述"));
  finalizeChatPlan(plan, pack, "", picks);
  return plan;
}

void finalizeChatPlan(ChatPlanResponse& plan, const resources::Pack* pack, std::string_view message,
                      const ChatPlanSelected& picks) {
  finalizeChatPlanWithOverrides(plan, pack, message, picks, catalog::CommunitySnapshot{});
}

void finalizeChatPlanWithOverrides(ChatPlanResponse& plan, const resources::Pack* pack, std::string_view message,
                                   const ChatPlanSelected& picks, const catalog::CommunitySnapshot& snap) {
  auto& c = plan.common;
  plan.ok = true;
  // Locked means the user picked the first style; this must be set before the style lookups below,
  // which depend on it.
  plan.styleLocked = !picks.style1.empty();

  auto useDefault = [&] {
    resources::Style d = catalog::defaultFreePackStyle(pack, snap);
    c.style1 = d.Number;
    c.style1Name = styleName(d);
  };
  std::string code = !picks.style1.empty() ? picks.style1 : c.style1;
  if (auto found = catalog::resolveStyleFromSnapshot(pack, code, snap)) {
    // A restricted style proposed by the reply is swapped for the default unless it is unlocked or
    // the user's own; a style the user picked is kept.
    if (!plan.styleLocked && restricted(*found) && !found->Unlocked && !found->IsMine) {
      useDefault();
    } else {
      c.style1 = found->Number;
      c.style1Name = styleName(*found);
    }
  } else if (catalog::looksLikeProtectedCode(code)) {
    // The code has the form of a protected one but does not resolve, so it is kept in upper case
    // instead of being replaced, with the code as its name if there is none.
    std::string up = base::ToUpper(base::TrimSpace(code));
    c.style1Name = base::TrimSpace(c.style1Name).empty() ? up : c.style1Name;
    c.style1 = up;
  } else {
    useDefault();
  }

  // With a first style picked by the user, a second style from the reply is ignored; the user's
  // own second style still counts. No second style at all is a valid outcome, so there is no
  // default here.
  std::string code2 = !picks.style2.empty() ? picks.style2 : (!plan.styleLocked ? c.style2 : std::string());
  if (code2.empty()) {
    c.style2.clear();
    c.style2Name.clear();
  } else if (auto found = catalog::resolveStyleFromSnapshot(pack, code2, snap)) {
    c.style2 = found->Number;
    c.style2Name = styleName(*found);
  } else if (catalog::looksLikeProtectedCode(code2)) {
    std::string up = base::ToUpper(base::TrimSpace(code2));
    c.style2Name = base::TrimSpace(c.style2Name).empty() ? up : c.style2Name;
    c.style2 = up;
  } else {
    c.style2.clear();
    c.style2Name.clear();
  }

  c.mode = normalizeChatMode(!picks.mode.empty() ? picks.mode : c.mode);
  // Needs the settled mode, so it comes after it. A poster without a picked ratio defaults to
  // 9:16; a reply ratio such as "tall" on a poster therefore ends as 9:16, on other modes as 3:4.
  std::string def = (c.mode == "poster" && picks.ratio.empty()) ? "9:16" : "3:4";
  c.ratio = normalizeChatRatio(!picks.ratio.empty() ? picks.ratio : c.ratio, def);

  // Must be a copy: c.colors is cleared on the next line and refilled from it.
  std::vector<std::string> colorIn = !emptyList(picks.colors) ? *picks.colors : c.colors;
  c.colors.clear();
  c.colorNames.clear();
  for (const auto& raw : colorIn) {
    if (!pack) continue;
    // Codes unknown to the pack are dropped, and id and name are added together so that colors and
    // colorNames stay the same length and order.
    if (auto col = pack->Color(trimmed(raw))) {
      c.colors.push_back(col->ID);
      c.colorNames.push_back(base::FirstNonBlank({col->NameZh, col->ID}));
    }
  }
  c.tones.clear();
  // Tones, moods and the fields below come from the picks alone; what the reply proposed for them
  // is discarded.
  if (picks.tones && pack) {
    for (const auto& raw : *picks.tones) {
      if (auto t = pack->Tone(trimmed(raw))) c.tones.push_back(t->ID);
    }
  }
  c.moods = picks.moods ? *picks.moods : std::vector<std::string>{};
  c.whitespace = picks.whitespace;
  c.audience = picks.audience;
  c.businessScene = picks.businessScene;

  if (plan.items.size() > 12) plan.items.resize(12);
  size_t n = plan.items.size();
  for (size_t i = 0; i < n; ++i) {
    auto& it = plan.items[i];
    it.index = int64_t(i) + 1;
    // Lines giving text to draw in the picture are cut from the subject, except with intent
    // "preserve_input", which keeps the wording as it came.
    if (plan.intent != "preserve_input") {
      std::string s = it.subject;
      RE2::GlobalReplace(&s, pictureTextLine(), "");
      it.subject = trimmed(s);
    }
    it.mood.clear();
    if (it.title.empty()) {
      if (n == 1) {
        it.title = base::FirstNonBlank({base::TruncateRunes(base::TrimSpace(message), 14), "当前画面"});
      } else {
        it.title = fmt::format("第 {} 张", i + 1);
      }
    }
    it.ratio = normalizeChatRatio(it.ratio, c.ratio);
    std::string L = base::FirstNonBlank({it.layout, picks.layout});
    std::optional<resources::Layout> found;
    if (pack && !L.empty()) found = pack->Layout(L);
    bool logo = prompt::IsLogoLayoutID(L);
    // The id test works without a pack; this second test covers a layout found in the pack whose
    // id alone does not mark it as a logo.
    if (!logo && found) logo = prompt::IsLogoLayout(*found);
    // The mode belongs to the whole plan, so one logo item changes it, and the items after it are
    // handled as pure-image.
    if (logo) c.mode = "pure-image";
    // A pure image carries neither layout nor display copy; a logo item keeps its layout and loses
    // just the copy below.
    if (c.mode == "pure-image" && !logo) {
      it.layout.clear();
      it.layoutName.clear();
      it.displayCopy.clear();
      continue;
    }
    if (logo) it.displayCopy.clear();
    if (L.empty()) continue;
    if (found) {
      it.layout = found->ID;
      it.layoutName = base::FirstNonBlank({found->Name, found->ID});
    } else if (catalog::looksLikeProtectedCode(L)) {
      std::string up = base::ToUpper(base::TrimSpace(L));
      it.layoutName = base::TrimSpace(it.layoutName).empty() ? up : it.layoutName;
      it.layout = up;
    } else {
      it.layout.clear();
      it.layoutName.clear();
    }
  }
  // A plan without items counts as "single" too.
  plan.kind = n < 2 ? "single" : "multi";
  if (plan.reply.empty()) {
    if (plan.kind == "multi") {
      plan.reply = fmt::format("已为你规划 {} 张连贯画面方案（画风 {}），可直接生成或点击任意缩略图微调。", n, c.style1Name);
    } else {
      plan.reply = fmt::format("已准备好单图方案（画风 {} · {}），正在为你绘制。", c.style1Name, c.ratio);
    }
  }
}

}  // namespace velmora::planning
