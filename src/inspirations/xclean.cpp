/*
 * Recovers an image prompt from the text of an X post and its replies, and recognises X hosts and
 * status links. resolveCleanXPrompt joins the steps: it strips chatter from the replies, looks for
 * a labelled or arrow-marked prompt in replies and post, and then chooses between the two sources.
 * Two verdicts carry the decisions: isXChatterParagraph says what to drop,
 * looksLikeRealImagePrompt what is worth keeping. The functions keep no state between calls beyond
 * one shared set of compiled patterns. Prompt length limits count characters, not bytes, so
 * Chinese and English text are measured alike.
 */
#include "inspirations/xclean.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/strings.h"
#include "netutil/url.h"

namespace velmora::inspirations {

namespace {

struct Patterns {
  RE2 networkURL{R"re(https?://[A-Za-z0-9\-._~:/?#\[\]@!$&'()*+,;=%]+)re"};
  // Anchored only at the start, so "/name/status/12/photo/1" passes too. The second alternative is
  // needed for "/i/web/status/12", where "status" is not the second path segment.
  RE2 xStatusPath{R"re((?i)^/(?:([^/]+)/status(?:es)?|i/(?:web/)?status)/(\d+))re"};
  RE2 leadingMention{R"re(^\s*@([A-Za-z0-9_]{1,30})\b)re"};
  // Tests only the opening words, which a real prompt may share, so isXChatterParagraph pairs it
  // with a length limit and the two prompt patterns.
  RE2 chatterReply{
      R"re((?i)^(?:thanks|thank\s*you|thx|tysm|appreciate\s+it|glad\s+you\s+like|you'?re\s+welcome|welcome|haha|lol|lmao|nice\s+one|awesome|agreed|definitely|truly|cheers|love\s+it|sure|yes|yeah|yep|nope|dm\s+me|follow\s+me|谢谢|多谢|感谢|哈哈|是的呢|是的|对的|不错|确实|谦虚了|点个关注|欢迎关注|欢迎|可以的|太强了|必须得|很舒服|后面可以考虑))re"};
  RE2 onlyLinks{R"re((?i)^(?:https?://\S+\s*)+$)re"};
  RE2 onlyHashtags{R"re(^(?:#[\p{L}\p{N}_-]+\s*)+$)re"};
  RE2 promptInComments{
      R"re((?i)评论区|楼下|回复里|回复中|评论里|评论中|见评论|在评论|看评论|附评论|置顶评论|prompt\b.{0,30}(?:below|reply|replies|comment|comments|thread)|see\s+(?:reply|replies|comments)|in\s+the\s+(?:reply|replies|comments)|reply\s+below|thread\s+below|check\s+(?:the\s+)?comments)re"};
  // The label must start a line and be followed by a colon, an arrow or a line break, so "prompt"
  // inside a sentence is not taken for one. The match includes that separator: its end is where
  // the prompt begins.
  RE2 promptLabel{
      "(?im)(?:^|\\n)[ \\t]*(?:ref\\.?[ \\t]*)?(?:prompt|提示词|咒语)(?:[ \\t]*\\([^)\\n]{1,20}\\))?[ \\t]*(?:[:：]|[👇⬇️⬇↓][\\x{1F3FB}-\\x{1F3FF}]?\\x{FE0F}?|[ \\t]*\\n)"};
  RE2 arrowBreak{"(?:👇[\\x{1F3FB}-\\x{1F3FF}]?|⬇️|⬇|↓)[ \\t]*\\n+"};
  // Without the m flag "$" is the end of the whole text, so an arrow at the end of an earlier line
  // does not count.
  RE2 arrowTail{"(?:👇[\\x{1F3FB}-\\x{1F3FF}]?|⬇️|⬇|↓|🧵)[ \\t]*$"};
  RE2 promptMarkers{R"re((?i)【[^】\n]{1,24}】|\[[^\]\n]{2,40}\]|\{[^}\n]{2,40}\}|--ar\s+\d+:\d+|"prompt"\s*:|"subject"\s*:|"style"\s*:)re"};
  RE2 imageVocabulary{
      R"re((?i)\b(?:9:16|3:4|4:3|16:9|4:5|1:1|2:3|3:2)\b|\b(?:photorealistic|hyper[- ]?realistic|editorial|illustration|cinematic|portrait|poster|composition|lighting|depth of field|camera|lens|render|texture|background|foreground|ultra[- ]?detailed|hand[- ]?drawn|watercolor|minimalist|monochromatic|typography|negative space|full[- ]?body|close[- ]?up|studio photography|aspect ratio|aesthetic)\b|\b(?:create|generate|design|transform|render)\s+(?:a|an|one|the)\b|构图|光影|色调|配色|画幅|竖版|竖屏|横版|横屏|人像|特写|全身|摄影|插画|海报|手绘|写实|质感|背景|留白|风格|镜头|景深|服饰|身穿|画面|水彩|工笔|水墨|排版|细节|纹理|生成一张|创作一张|设计一套|一张|一幅)re"};
  // Covers blocks mixing hashtags and short links, which neither onlyLinks nor onlyHashtags
  // matches. stripXChatterBlocks removes them only from the end, so one between two kept blocks
  // stays.
  RE2 trailingTags{R"re((?i)^(?:(?:#[\p{L}\p{N}_-]+|https?://t\.co\S*)\s*)+$)re"};
  RE2 quoteMarker{R"re((?m)^>\s?)re"};
  RE2 blockSep{R"re(\n{2,})re"};
};

// Compiled on the first call and then reused; initialisation of a function-local static is
// thread-safe.
const Patterns& P() {
  static const Patterns p;
  return p;
}

bool matches(const RE2& re, std::string_view s) { return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re); }

size_t runes(std::string_view s) { return base::RuneCount(s); }

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Block splitting looks for consecutive "\n", so "\r\n\r\n" would not separate two blocks without
// this.
std::string normalizeNewlines(std::string_view s) { return base::ReplaceAll(s, "\r\n", "\n"); }

// Counts non-overlapping occurrences, not distinct words: "poster, poster" gives 2.
int countMatches(const RE2& re, std::string_view s) {
  re2::StringPiece in(s.data(), s.size());
  int n = 0;
  re2::StringPiece m;
  size_t pos = 0;
  while (pos <= s.size() && re.Match(in, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
    ++n;
    size_t end = size_t(m.data() - s.data()) + m.size();
    // An empty match must still move on by one byte, or the loop would find it again forever.
    pos = m.empty() ? end + 1 : end;
  }
  return n;
}

// End offset of the first match, or npos.
size_t firstMatchEnd(const RE2& re, std::string_view s) {
  re2::StringPiece m;
  if (!re.Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), RE2::UNANCHORED, &m, 1)) return std::string::npos;
  return size_t(m.data() - s.data()) + m.size();
}

// Acts only when the text itself opens with ">"; then the marker goes from every line that has
// one. A ">" further down in unquoted text is left alone.
std::string removeQuoteMarkers(std::string s) {
  if (!s.empty() && s[0] == '>') {
    RE2::GlobalReplace(&s, P().quoteMarker, "");
    s = trimmed(s);
  }
  return s;
}

// Gives one block more than there are separators: "a\n\n\nb" yields "a" and "b", and empty text
// yields one empty block. A line holding only spaces does not separate blocks.
std::vector<std::string> splitBlocks(const std::string& text) {
  std::vector<std::string> out;
  re2::StringPiece in(text);
  size_t start = 0;
  re2::StringPiece m;
  while (start <= text.size() && P().blockSep.Match(in, start, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t at = size_t(m.data() - text.data());
    out.push_back(text.substr(start, at - start));
    start = at + m.size();
  }
  out.push_back(text.substr(start));
  return out;
}

}  // namespace

bool isXHost(std::string_view host) {
  static const char* hosts[] = {"x.com",          "www.x.com",          "mobile.x.com",   "twitter.com",
                                "www.twitter.com", "mobile.twitter.com", "fxtwitter.com",  "www.fxtwitter.com",
                                "vxtwitter.com",  "www.vxtwitter.com",  "fixupx.com",     "www.fixupx.com"};
  std::string h = base::AsciiLower(host);
  for (const char* x : hosts)
    if (h == x) return true;
  return false;
}

bool isXStatusURL(std::string_view text) {
  auto u = netutil::ParseURL(base::TrimSpace(text));
  if (!u || !isXHost(u->host)) return false;
  return RE2::PartialMatch(u->path, P().xStatusPath);
}

// Empty text counts as truncated, as does an ending that shows a cut. Otherwise length decides,
// with ASCII characters counted as 1 and others as 2: 110 Chinese characters reach 220 and count
// as truncated, 219 ASCII letters do not.
bool looksLikeTruncatedXClip(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return true;
  auto ends = [&](std::string_view suf) { return t.size() >= suf.size() && t.substr(t.size() - suf.size()) == suf; };
  if (ends("…") || ends("...") || ends("显示更多")) return true;
  std::string lower = base::ToLower(t);
  if (lower.size() >= 9 && lower.compare(lower.size() - 9, 9, "show more") == 0) return true;
  size_t len = 0;
  for (size_t i = 0; i < t.size();) {
    auto [r, n] = base::DecodeRune(t, i);
    len += r < 128 ? 1 : 2;
    i += n ? n : 1;
  }
  return len >= 220;
}

// Returns the first link whose path does not end in a picture extension, looking at no more than 8
// links per text; empty when none qualifies.
std::string extractFirstNetworkURL(const std::vector<std::string>& texts) {
  static const std::vector<std::string> trailing = {".", ",", ";", ":", "!", "?", ")", "]", "}", "，", "。", "；",
                                                    "：", "！", "？", "）", "》", "】", "'", "\""};
  for (const auto& text : texts) {
    re2::StringPiece in(text);
    re2::StringPiece m;
    size_t pos = 0;
    for (int k = 0; k < 8 && P().networkURL.Match(in, pos, text.size(), RE2::UNANCHORED, &m, 1); ++k) {
      pos = size_t(m.data() - text.data()) + m.size();
      std::string cand(m.data(), m.size());
      // Starts over after each cut, since removing one mark can expose another: "page)." loses the
      // dot, then the bracket.
      for (bool cut = true; cut && !cand.empty();) {
        cut = false;
        for (const auto& t : trailing) {
          if (cand.size() >= t.size() && cand.compare(cand.size() - t.size(), t.size(), t) == 0) {
            cand.resize(cand.size() - t.size());
            cut = true;
            break;
          }
        }
      }
      auto u = netutil::ParseURL(cand);
      if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) continue;
      std::string path = base::AsciiLower(u->path);
      bool picture = false;
      for (const char* ext : {".png", ".jpg", ".jpeg", ".webp", ".gif", ".avif"}) {
        size_t n = std::char_traits<char>::length(ext);
        if (path.size() >= n && path.compare(path.size() - n, n, ext) == 0) picture = true;
      }
      if (!picture) return cand;
    }
  }
  return {};
}

std::string normXHandle(std::string_view handle) {
  return base::ToLower(base::TrimPrefix(base::TrimSpace(handle), "@"));
}

bool isXChatterParagraph(std::string_view para, std::string_view author) {
  std::string p = trimmed(para);
  if (p.empty()) return true;
  if (matches(P().onlyLinks, p) || matches(P().onlyHashtags, p)) return true;
  std::string handle;
  if (RE2::PartialMatch(p, P().leadingMention, &handle)) {
    std::string a = normXHandle(author);
    // A paragraph addressed to someone else is chatter whatever its length; with no known author,
    // so is one opening with any handle. The author's own handle passes on to the next test.
    if (a.empty() || a != base::ToLower(handle)) return true;
  }
  // "Awesome!" is dropped, but "Awesome poster idea" stays because "poster" is image vocabulary.
  if (runes(p) <= 110 && !matches(P().promptMarkers, p) && !matches(P().imageVocabulary, p) &&
      matches(P().chatterReply, p)) {
    return true;
  }
  return false;
}

// Filters twice: first lines opening with another person's handle go, then what is left of the
// block is judged as a whole. Surviving blocks are rejoined with one blank line between them.
std::string stripXChatterBlocks(std::string_view text, std::string_view author) {
  std::string t = normalizeNewlines(base::TrimSpace(text));
  t = trimmed(t);
  if (t.empty()) return {};
  std::string a = normXHandle(author);
  std::vector<std::string> kept;
  for (const auto& raw : splitBlocks(t)) {
    std::string block = trimmed(raw);
    if (block.empty()) continue;
    std::vector<std::string> lines;
    for (const auto& line : base::Split(block, "\n")) {
      std::string_view lt = base::TrimSpace(line);
      if (lt.empty()) continue;
      std::string h;
      if (!lt.empty() && lt[0] == '@' && RE2::PartialMatch(std::string(lt), P().leadingMention, &h)) {
        if (a.empty() || base::ToLower(h) != a) continue;
      }
      // Keeps the untrimmed line, so indentation inside a structured prompt survives.
      lines.push_back(line);
    }
    if (lines.empty()) continue;
    std::string joined = trimmed(base::Join(lines, "\n"));
    if (!isXChatterParagraph(joined, author)) kept.push_back(joined);
  }
  while (!kept.empty() && matches(P().trailingTags, trimmed(kept.back()))) kept.pop_back();
  return trimmed(base::Join(kept, "\n\n"));
}

// The stronger the evidence, the shorter the text may be: 35 characters with a prompt marker, 45
// with two vocabulary hits, 75 with one, 220 with none. So 50 characters containing "portrait" and
// "16:9" pass, while "portrait" alone at that length fails.
bool looksLikeRealImagePrompt(std::string_view text) {
  std::string t = trimmed(text);
  if (t.empty() || isXChatterParagraph(t, "")) return false;
  size_t n = runes(t);
  if (n < 24) return false;
  if (matches(P().promptMarkers, t) && n >= 35) return true;
  int k = countMatches(P().imageVocabulary, t);
  if (k >= 2) return n >= 45;
  if (k == 1) return n >= 75;
  return n >= 220 && !matches(P().promptInComments, t);
}

// Returns the prompt and true, or an empty string and false. A label takes precedence: once one is
// found, its outcome is final and the arrow form is not tried.
std::pair<std::string, bool> extractInlinePromptFromTweet(std::string_view text) {
  std::string t = trimmed(normalizeNewlines(base::TrimSpace(text)));
  if (t.empty()) return {"", false};
  if (size_t end = firstMatchEnd(P().promptLabel, t); end != std::string::npos) {
    std::string rest = removeQuoteMarkers(trimmed(std::string_view(t).substr(end)));
    std::string_view r = rest;
    // Drops separators left after the label match: in "Prompt ↓: text" the match ends at the arrow
    // and leaves the colon.
    for (bool cut = true; cut;) {
      cut = false;
      for (std::string_view c : {":", "：", "↓", "⬇"}) {
        if (r.substr(0, c.size()) == c) {
          r.remove_prefix(c.size());
          cut = true;
        }
      }
    }
    std::string res = trimmed(r);
    // A pointer to the comments counts only within the first 60 characters, where it means the
    // label announces a prompt rather than holding one.
    if (runes(res) >= 50 && !matches(P().promptInComments, base::TruncateRunes(res, 60))) return {res, true};
    return {"", false};
  }
  if (size_t end = firstMatchEnd(P().arrowBreak, t); end != std::string::npos) {
    std::string rest = removeQuoteMarkers(trimmed(std::string_view(t).substr(end)));
    // An arrow is weaker evidence than a label, so the text must be longer and also read as a
    // prompt.
    if (runes(rest) >= 90 && looksLikeRealImagePrompt(rest)) return {rest, true};
  }
  return {"", false};
}

bool isPureReplyTeaser(std::string_view text) {
  std::string t = trimmed(text);
  if (t.empty()) return false;
  if (extractInlinePromptFromTweet(t).second) return false;
  // A long post that itself reads as a prompt is not a teaser, even if it mentions the comments.
  if (matches(P().promptInComments, t)) return !(runes(t) >= 380 && looksLikeRealImagePrompt(t));
  return matches(P().arrowTail, t);
}

// Everything after the replies marker becomes a single reply entry. Without the marker the whole
// text is the main post and the list is empty.
std::pair<std::string, std::vector<std::string>> splitPreMergedXText(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  size_t at = t.find(kRepliesMarker);
  if (at == std::string_view::npos) return {trimmed(base::TrimPrefix(t, kMainMarker)), {}};
  std::string main = trimmed(base::TrimPrefix(base::TrimSpace(t.substr(0, at)), kMainMarker));
  std::string reply = trimmed(t.substr(at + std::char_traits<char>::length(kRepliesMarker)));
  std::vector<std::string> replies;
  if (!reply.empty()) replies.push_back(std::move(reply));
  return {main, replies};
}

// Returns the chosen prompt, empty when neither source gives one, with the cleaned replies in
// either case.
std::pair<std::string, std::vector<std::string>> resolveCleanXPrompt(std::string_view mainText,
                                                                     const std::vector<std::string>& replies,
                                                                     std::string_view author) {
  std::string main = trimmed(mainText);
  std::vector<std::string> cleaned;
  for (const auto& r : replies) {
    std::string c = stripXChatterBlocks(r, author);
    if (c.empty() || std::find(cleaned.begin(), cleaned.end(), c) != cleaned.end()) continue;
    // Text the main post already contains would otherwise appear twice when both parts are joined.
    if (!main.empty() && main.find(c) != std::string::npos) continue;
    cleaned.push_back(std::move(c));
  }
  // Joined before the search, so a prompt spread over several replies is judged as one text.
  std::string joined = trimmed(base::Join(cleaned, "\n\n"));
  auto [inl, found] = extractInlinePromptFromTweet(joined);
  std::string replyPrompt = found ? stripXChatterBlocks(inl, author) : stripXChatterBlocks(joined, author);
  bool replyGood = !replyPrompt.empty() && looksLikeRealImagePrompt(replyPrompt);

  auto [mainInline, mainFound] = extractInlinePromptFromTweet(main);
  if (mainFound) {
    std::string c = stripXChatterBlocks(mainInline, author);
    // With a 60-character inline text, a post pointing to the comments and a good 200-character
    // reply prompt, the reply wins.
    if (replyGood && matches(P().promptInComments, main) && runes(c) < runes(replyPrompt)) return {replyPrompt, cleaned};
    if (!c.empty()) return {c, cleaned};
  }
  if (!isPureReplyTeaser(main)) {
    std::string m = stripXChatterBlocks(main, author);
    if (looksLikeRealImagePrompt(m)) return {replyGood ? m + "\n\n" + replyPrompt : m, cleaned};
  }
  return {replyGood ? replyPrompt : std::string(), cleaned};
}

}  // namespace velmora::inspirations
