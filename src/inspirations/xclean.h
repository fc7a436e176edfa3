// Text functions for clipped X posts: splitting the clipper's merged form, dropping reply
// chatter, judging whether a text is a real image prompt, finding an inline prompt, and choosing
// between post and replies. All pure; patterns are compiled once.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::inspirations {

inline constexpr char kMainMarker[] = "[主推文]";
inline constexpr char kRepliesMarker[] = "[作者评论区补充]";

// The address of a single X post (host accepted by the X reader, status path).
bool isXStatusURL(std::string_view text);
// Whether the host (no port, lower case) belongs to X or its link mirrors.
bool isXHost(std::string_view host);
bool looksLikeTruncatedXClip(std::string_view text);
// The first http(s) page address in the texts (picture addresses skipped), trailing punctuation cut.
std::string extractFirstNetworkURL(const std::vector<std::string>& texts);
std::string normXHandle(std::string_view handle);
bool isXChatterParagraph(std::string_view p, std::string_view author);
std::string stripXChatterBlocks(std::string_view text, std::string_view author);
bool looksLikeRealImagePrompt(std::string_view text);
// (prompt, found)
std::pair<std::string, bool> extractInlinePromptFromTweet(std::string_view text);
bool isPureReplyTeaser(std::string_view text);
// (main text, zero or one reply block)
std::pair<std::string, std::vector<std::string>> splitPreMergedXText(std::string_view text);
// (prompt, cleaned replies)
std::pair<std::string, std::vector<std::string>> resolveCleanXPrompt(std::string_view main,
                                                                     const std::vector<std::string>& replies,
                                                                     std::string_view author);

}  // namespace velmora::inspirations
