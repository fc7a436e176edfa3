// The cleaning of clipped posts as the clip intake runs it: the clipper's merged form split into
// post and replies, reply chatter dropped, the prompt chosen, addresses found. Input: NUL-ended
// texts (author, post, then replies).
#include "fuzz/fuzz_targets.h"
#include "fuzz/support.h"
#include "inspirations/xclean.h"

namespace velmora::fuzz {

int FuzzClipClean(const uint8_t* data, size_t size) {
  namespace in = inspirations;
  Input input(data, size);
  std::string author(input.Text(64));
  std::string post(input.Text(1 << 16));
  std::vector<std::string> replies;
  while (!input.Empty() && replies.size() < 8) replies.emplace_back(input.Text(1 << 14));

  (void)in::isXStatusURL(post);
  (void)in::looksLikeTruncatedXClip(post);
  (void)in::extractFirstNetworkURL({post, author});
  (void)in::normXHandle(author);
  auto [main, block] = in::splitPreMergedXText(post);
  if (replies.empty()) replies = block;
  auto [prompt, kept] = in::resolveCleanXPrompt(main, replies, author);
  (void)in::stripXChatterBlocks(post, author);
  (void)in::looksLikeRealImagePrompt(prompt);
  (void)in::extractInlinePromptFromTweet(post);
  (void)in::isPureReplyTeaser(post);
  for (const auto& r : replies) (void)in::isXChatterParagraph(r, author);
  FUZZ_CHECK(kept.size() <= replies.size(), "more replies kept than given");
  return 0;
}

}  // namespace velmora::fuzz
