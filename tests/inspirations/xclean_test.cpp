// Cleaning clipped X posts: addresses, truncation, chatter, prompt judgement, post vs replies.
#include <gtest/gtest.h>

#include "inspirations/xclean.h"

namespace velmora::inspirations {
namespace {

// Returns s repeated n times, or an empty string when n is zero or less. The length tests use it
// to land exactly on either side of a limit.
std::string rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(XClean, StatusAddresses) {
  // Three path shapes count as a post: /i/web/status/, a name with /status/, and /statuses/ on the
  // mobile host. Outer spaces and a query do not matter.
  EXPECT_TRUE(isXStatusURL("https://x.com/i/web/status/123"));
  EXPECT_TRUE(isXStatusURL(" https://twitter.com/Someone/status/99?s=20 "));
  EXPECT_TRUE(isXStatusURL("https://mobile.x.com/a/statuses/7"));
  EXPECT_FALSE(isXStatusURL("https://x.com/someone"));
  // The path alone is not enough; the same one on a foreign host is refused.
  EXPECT_FALSE(isXStatusURL("https://example.com/a/status/1"));
  EXPECT_FALSE(isXStatusURL("not a url"));
}

TEST(XClean, TruncatedClips) {
  // The first rows are cut off by their ending, or are empty, which also counts as truncated. The
  // last three test length, where a wide character weighs 2: 110 of them give 220 and count as
  // cut, while 109 and one "a" give 219 and do not.
  struct Case {
    std::string text;
    bool truncated;
  } cases[] = {
      {"", true},
      {"a long post that ends…", true},
      {"something...", true},
      {"正文显示更多", true},
      {"Look at this Show more", true},
      {rep("字", 110), true},  // X length 220
      {rep("a", 219), false},
      {rep("字", 109) + "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeTruncatedXClip(c.text), c.truncated) << c.text;
}

TEST(XClean, FirstNetworkAddress) {
  // The picture address comes first but is passed over for the page behind it, even with its
  // extension in capitals.
  EXPECT_EQ(extractFirstNetworkURL({"pic https://pbs.example.com/a.JPG then https://example.com/page"}),
            "https://example.com/page");
  // The bracket and full stop that close the sentence are not part of the address. The full-width
  // stop in the last case is left off too.
  EXPECT_EQ(extractFirstNetworkURL({"see (https://example.com/a/b)."}), "https://example.com/a/b");
  EXPECT_EQ(extractFirstNetworkURL({"HTTPS://EXAMPLE.COM/x"}), "");
  // Texts are tried in order, so an empty first one just moves the search on to the second.
  EXPECT_EQ(extractFirstNetworkURL({"", "第二段：https://example.org/p。"}), "https://example.org/p");
}

TEST(XClean, ChatterParagraphs) {
  // A paragraph addressed to someone other than the author is chatter. The next line shows that
  // the author's own name does not count as such, whatever its case and with or without the "@".
  EXPECT_TRUE(isXChatterParagraph("@other thanks a lot!", "@author"));
  EXPECT_FALSE(isXChatterParagraph("@Author here is the full prompt for the cat picture you asked for", "author"));
  EXPECT_FALSE(isXChatterParagraph("thanks, the lighting is great", ""));  // "lighting" is an image term
  // Compare the line above: the opening thanks is the same, but no image term is there to save the
  // paragraph.
  EXPECT_TRUE(isXChatterParagraph("thanks, so cool", ""));
  EXPECT_TRUE(isXChatterParagraph("#ai #art", ""));
  EXPECT_TRUE(isXChatterParagraph("https://t.co/abc https://t.co/def", ""));
  EXPECT_TRUE(isXChatterParagraph("   ", ""));
}

TEST(XClean, ChatterBlocksAndTrailingTags) {
  // A tags-only block goes wherever it stands, and a line addressed to someone is cut out of its
  // paragraph. A tag with a link stays in the middle of the text, where only its outer space is
  // trimmed, but is removed at the very end.
  std::string text =
      "A cinematic portrait of a fox in the snow, soft lighting\n\n#ai #art\n\nmore details here about the fox\n"
      "@someone nice\n\n#tag https://t.co/x1 \n\nthe end of the prompt is here\n\n#final https://t.co/zz";
  EXPECT_EQ(stripXChatterBlocks(text, "me"),
            "A cinematic portrait of a fox in the snow, soft lighting\n\nmore details here about the fox\n\n"
            "#tag https://t.co/x1\n\nthe end of the prompt is here");
}

TEST(XClean, RealImagePrompts) {
  // The --ar parameter marks a prompt only when the text has some length: 30 characters are too
  // few, 42 are enough.
  EXPECT_FALSE(looksLikeRealImagePrompt("cat --ar 16:9 in a box, hello"));            // 30 characters
  EXPECT_TRUE(looksLikeRealImagePrompt("a small cat --ar 16:9 sitting inside a box"));  // 42 characters
  EXPECT_TRUE(looksLikeRealImagePrompt("cinematic poster of a lighthouse with soft lighting"));
  EXPECT_FALSE(looksLikeRealImagePrompt("cinematic poster, soft lighting now"));  // two terms, under 45
  EXPECT_FALSE(looksLikeRealImagePrompt("short"));
  // Pointing to the replies rules out even a long text. The same 250 characters without that
  // phrase pass on length alone, with no image term in them.
  EXPECT_FALSE(looksLikeRealImagePrompt(rep("word ", 50) + "see replies"));
  EXPECT_TRUE(looksLikeRealImagePrompt(rep("word ", 50)));
}

TEST(XClean, InlinePromptsAndTeasers) {
  // This text has 64 characters, whatever its name says.
  std::string sixty = "A watercolor illustration of a quiet harbor town at dawn, pastel";
  auto [p, found] = extractInlinePromptFromTweet("Made this today!\nPrompt: " + sixty);
  EXPECT_TRUE(found);
  EXPECT_EQ(p, sixty);
  // A label is not enough: what follows it only sends the reader to the comments, so no prompt is
  // reported.
  EXPECT_FALSE(extractInlinePromptFromTweet("Made this\nPrompt: the prompt is in the comments below, go check it out now").second);
  // The label may stand on its own line with the prompt quoted below it; the "> " mark is taken
  // off the result.
  auto [q, quoted] = extractInlinePromptFromTweet("提示词👇\n> " + sixty);
  EXPECT_TRUE(quoted);
  EXPECT_EQ(q, sixty);

  EXPECT_TRUE(isPureReplyTeaser("Look what I made 👇"));
  EXPECT_TRUE(isPureReplyTeaser("prompt in the replies"));
  EXPECT_FALSE(isPureReplyTeaser("Just a picture of my dog"));
  // The same pointing hand no longer makes a teaser once the post carries the prompt itself.
  EXPECT_FALSE(isPureReplyTeaser("Prompt: " + sixty + " 👇"));
}

TEST(XClean, MergedTextSplit) {
  // The marker needs no line break after it, and without a reply marker the list of replies is
  // empty.
  auto [m1, r1] = splitPreMergedXText("[主推文]hello");
  EXPECT_EQ(m1, "hello");
  EXPECT_TRUE(r1.empty());
  auto [m2, r2] = splitPreMergedXText("[主推文]\nmain\n\n[作者评论区补充]\nreply one");
  EXPECT_EQ(m2, "main");
  ASSERT_EQ(r2.size(), 1u);
  EXPECT_EQ(r2[0], "reply one");
  // Only spaces follow the reply marker, which must give no reply at all rather than one empty
  // reply.
  EXPECT_TRUE(splitPreMergedXText("main [作者评论区补充]  ").second.empty());
}

TEST(XClean, ChoosesBetweenPostAndReplies) {
  // Long enough and rich enough in image terms to be judged a real prompt, whether it stands in
  // the post or in a reply.
  std::string prompt = "A cinematic close-up portrait of an old fisherman, dramatic lighting, 35mm lens, film grain";
  // The post only points to the replies: the reply holds the prompt, chatter replies are dropped.
  auto [p1, kept1] = resolveCleanXPrompt("Prompt below 👇", {"@fan thanks!", prompt}, "me");
  EXPECT_EQ(p1, prompt);
  EXPECT_EQ(kept1, std::vector<std::string>{prompt});
  // A reply that repeats the post is not kept.
  auto [p2, kept2] = resolveCleanXPrompt(prompt + "\n\nenjoy", {prompt}, "me");
  EXPECT_TRUE(kept2.empty());
  // When the post itself holds the prompt it comes back whole, closing "enjoy" included.
  EXPECT_EQ(p2, prompt + "\n\nenjoy");
  // Nothing usable anywhere.
  auto [p3, kept3] = resolveCleanXPrompt("so happy today", {"thanks"}, "");
  // The post's own words are not used as a fallback: with no prompt found, the result is empty.
  EXPECT_EQ(p3, "");
  EXPECT_TRUE(kept3.empty());
}

}  // namespace
}  // namespace velmora::inspirations
