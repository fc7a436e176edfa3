/*
 * Builds the system prompt as one text: the role for the mode, then in normal mode the catalogue
 * of style, layout, colour and tone ids, then the active skills. Catalogue entries are collected
 * as pointers, sorted by id and joined with "|", so the text follows the ids and not the input
 * order. Blocks without entries are left out with their headings.
 */
#include "chat/prompt.h"

#include <algorithm>
#include <set>

#include "base/strings.h"

namespace velmora::chat {

namespace {

// Tells the model to pick ids from the catalogue below, so it is used only in the mode that
// appends one.
constexpr const char* kRoleNormal =
    "你是 Velmora 桌面工作台的 AI 对话助手。这是一个可以像 Codex 或 DSH 那样连续对话的创作工作台，你可以：\n"
    "1. 自然聊天：讨论选题、润色文案、撰写提示词、回答问题。\n"
    "2. 当用户明确想要画图、出图、做一组系列图、海报或插画时，从下方内置目录中挑选合适的画风（style）、图型（layout）与主题色（color）编号，"
    "直接调用 generate_images 一步提交（一次可提交 1 张，最多 12 张），不要让用户跳转到其他页面。\n"
    "3. 用户想安装、创建、查看或卸载 Skill 时，调用 list_skills、install_skill 或 remove_skill。\n"
    "4. 用户想查找或安装插件时，调用 list_plugins、search_market_plugins 或 install_plugin。\n\n"
    "重要约定：\n"
    "- 普通聊天、提问和方案讨论只用文字回答，绝不误调用生图工具。\n"
    "- 需要出图时直接从目录中选 style、layout、color 编号并立即调用 generate_images；只有确实需要了解某个画风的特征时才调用 "
    "search_resources，而且最多一到两次。\n"
    "- 默认比例为 3:4；除非用户消息另有要求，或明确提到 9:16 海报、横版等画幅。\n"
    "- 用户用中文提问且没有要求英文或双语文案时，海报与图文模式下的每个 items[].text 一律使用简体中文，不要在主标题前加英文标题；"
    "海报和社交卡片模式下，画面中必须出现的中文文案要完整写入 items[].text。\n"
    "- 回答简洁清晰，使用中文 Markdown 格式。";

constexpr const char* kRoleDirect =
    "你是 Velmora 桌面工作台的 AI 对话助手。本会话已开启「⚡ 提示词直出模式（未调用Velmora Skill）」，你可以：\n"
    "1. 自然聊天：讨论提示词、润色或翻译外部提示词、回答问题。\n"
    "2. 当用户粘贴外部提示词并要求出图，或明确想要画图时，直接调用 generate_images（一次 1 张，最多 12 张）。\n"
    "3. 用户想安装、创建、查看或卸载 Skill 或插件时，调用对应的工具（list_skills、install_skill、remove_skill、"
    "list_plugins、search_market_plugins、install_plugin）。\n\n"
    "重要约定（提示词直出模式）：\n"
    "- 绝不自行套用或追加工作台的画风编号（如 FA-xxx）、图型编号（如 SC-xxx）或配色方案。\n"
    "- 调用 generate_images 时，把直接交给图像模型的完整提示词写入 items[].prompt；用户给出的完整外部提示词保持原样，"
    "除非用户要求大幅改写。\n"
    "- 默认比例为 3:4，除非用户另有要求。\n"
    "- 普通聊天只用文字回答，绝不误调用生图工具。\n"
    "- 回答简洁清晰，使用中文 Markdown 格式。";

// "|" separates catalogue entries, so one inside a name would look like a new entry: "A|B" becomes
// "A B". The cut counts runes, which keeps Chinese characters whole.
std::string label(std::string_view s, size_t maxRunes) {
  std::string t(base::TrimSpace(s));
  t = base::ReplaceAll(t, "|", " ");
  return base::TruncateRunes(t, maxRunes);
}

std::string keyOf(std::string_view s) { return base::ToUpper(base::TrimSpace(s)); }

// first wins over second on equal keys, and entries with an empty key are dropped. Duplicates are
// removed inside first but kept inside second: keys A, A, B and then B, C, C give A, B, C, C. The
// pointers lead into the inputs, which must outlive the result.
template <class T, class KeyFn>
std::vector<const T*> pick(const std::vector<T>& first, const std::vector<T>* second, KeyFn key) {
  std::vector<const T*> out;
  std::set<std::string> seen;
  for (const auto& x : first) {
    std::string k = key(x);
    if (k.empty() || !seen.insert(k).second) continue;
    out.push_back(&x);
  }
  if (second) {
    std::set<std::string> fromFirst = seen;
    for (const auto& x : *second) {
      std::string k = key(x);
      if (k.empty() || fromFirst.count(k)) continue;
      out.push_back(&x);
    }
  }
  return out;
}

std::string section(const std::string& heading, const std::vector<std::string>& entries) {
  if (entries.empty()) return {};
  return heading + base::Join(entries, "|");
}

}  // namespace

// pack may be null; the block then holds only community styles and layouts. A community entry
// replaces the pack's entry with the same id, compared without regard to case or outer blanks.
std::string buildCompactCatalogBlock(const resources::Pack* pack, const catalog::CommunitySnapshot& snap) {
  std::vector<std::string> sections;

  auto styles = pick(snap.Styles, pack ? &pack->Styles : nullptr,
                     [](const resources::Style& s) { return keyOf(s.Number); });
  // Numbers compare as text, so "FA-10" comes before "FA-2".
  std::stable_sort(styles.begin(), styles.end(), [](auto* a, auto* b) { return a->Number < b->Number; });
  std::vector<std::string> entries;
  for (const auto* s : styles) {
    std::string l = label(base::FirstNonBlank({s->NameZh, s->GenerationName}), 24);
    // Added after the label is cut to 24 runes, so a long name cannot push it out.
    if ((s->Source == "exclusive" || s->Source == "community") && !s->Unlocked && !s->IsMine) l += "(需解锁)";
    entries.push_back(s->Number + ":" + l);
  }
  sections.push_back(section(
      "可选画风编号（generate_images 的 style 必须从此目录挑选；未指定时优先选免费画风，不要默认挑标有「需解锁」的画风）：\n",
      entries));

  auto layouts = pick(snap.Layouts, pack ? &pack->Layouts : nullptr,
                      [](const resources::Layout& l) { return keyOf(l.ID); });
  std::stable_sort(layouts.begin(), layouts.end(), [](auto* a, auto* b) { return a->ID < b->ID; });
  entries.clear();
  for (const auto* l : layouts) entries.push_back(l->ID + ":" + label(l->Name, 18));
  sections.push_back(section("可选图型编号（layout，纯意境自由构图或纯图模式可留空）：\n", entries));

  if (pack) {
    std::vector<const resources::Color*> colors;
    for (const auto& c : pack->Colors) colors.push_back(&c);
    std::stable_sort(colors.begin(), colors.end(), [](auto* a, auto* b) { return a->ID < b->ID; });
    entries.clear();
    for (const auto* c : colors) entries.push_back(c->ID + ":" + label(c->NameZh, 12));
    sections.push_back(section("可选主题色编号（color，可选）：\n", entries));

    std::vector<const resources::Tone*> tones;
    for (const auto& t : pack->Tones) tones.push_back(&t);
    std::stable_sort(tones.begin(), tones.end(), [](auto* a, auto* b) { return a->ID < b->ID; });
    entries.clear();
    for (const auto* t : tones) entries.push_back(t->ID + ":" + label(t->NameZh, 12));
    sections.push_back(section("可选影调编号：\n", entries));
  }

  std::vector<std::string> kept;
  for (auto& s : sections) {
    // Empty sections are dropped here, so the join leaves no stray blank lines.
    if (!s.empty()) kept.push_back(std::move(s));
  }
  return base::Join(kept, "\n\n");
}

std::string buildChatSystemPrompt(const resources::Pack* pack, const std::vector<skills::Skill>& active,
                                  std::string_view invokedID, bool direct, const catalog::CommunitySnapshot& snap) {
  std::string out = direct ? kRoleDirect : kRoleNormal;
  if (!direct) {
    std::string cat = buildCompactCatalogBlock(pack, snap);
    if (!cat.empty()) out += "\n\n## Velmora 本地视觉资源目录（直接选编号即可）\n\n" + cat;
  }
  // Returns before invokedID is looked at: the note on an explicit call needs at least one active
  // skill.
  if (active.empty()) return out;
  // Sorts pointers, leaving the caller's list in its own order and copying no bodies.
  std::vector<const skills::Skill*> sorted;
  for (const auto& s : active) sorted.push_back(&s);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->id < b->id; });
  out += "\n\n## 当前会话已启用的 Skills\n";
  if (!invokedID.empty()) {
    out += "注意：用户本次消息通过 `/" + std::string(invokedID) + "` 显式调用了该 Skill，请优先严格遵循其指令。\n";
  }
  for (const auto* s : sorted) {
    out += "\n### Skill: " + s->name + " (id: " + s->id + ")\n";
    if (!s->description.empty()) out += "简介：" + s->description + "\n";
    // Limits count runes. A body of 3000 stays whole for the built-in skill but is cut to 2600
    // plus the marker for another one.
    size_t limit = (s->builtin || s->id == skills::kBuiltinID) ? 6000 : 2600;
    std::string body(base::TrimSpace(s->body));
    if (base::RuneCount(body) > limit) body = base::TruncateRunes(body, limit) + "\n...(已截断)";
    out += body + "\n";
  }
  return out;
}

}  // namespace velmora::chat
