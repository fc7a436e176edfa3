// Text rules of the X collector and its reading of X's TweetDetail answer.
import { test } from "node:test";
import assert from "node:assert/strict";
import { contentScript } from "./load.mjs";

const x = contentScript("x-clipper.js");
const LONG_PROMPT = "A cinematic portrait of an old fisherman at dawn, soft rim lighting, 35mm film grain, muted teal palette, shallow depth of field";

test("replies that are chatter or address someone else are not prompts", () => {
  const cases = [
    ["", true], ["短", true], ["thanks!! 🙏", true], ["Thank you so much my friend", true], ["谢谢大家喜欢", true],
    ["@someone_else here is mine: a red fox in snow", true],
    ["@Artist the prompt is below: a red fox in snow", false],  // the author's own handle
    ["Thanks! prompt: a red fox in snow, cinematic lighting", false],  // a prompt signal wins
    ["a red fox curled up in fresh snow", false],
  ];
  for (const [text, chatter] of cases) assert.equal(x.isChatter(text, "@artist"), chatter, JSON.stringify(text));
  assert.equal(x.sameAuthor("@Artist ", "artist"), true);
  assert.equal(x.sameAuthor("", ""), false);
});

test("a main text holds its prompt after a header or when long and prompt-like", () => {
  assert.equal(x.mainHasPrompt("New piece!\nPrompt: " + LONG_PROMPT), true);
  assert.equal(x.mainHasPrompt("ref. 提示词👇🏻\n" + LONG_PROMPT), true);
  assert.equal(x.mainHasPrompt("Prompt: in the replies, it is too long for one post so please go and read the whole thing down there"), false);
  assert.equal(x.mainHasPrompt("Prompt: short"), false);
  assert.equal(x.mainHasPrompt((LONG_PROMPT + " ").repeat(3)), true);
  assert.equal(x.mainHasPrompt((LONG_PROMPT + " ").repeat(3) + " prompt in the replies"), false);
});

test("the reply check runs only where replies may hold the prompt", () => {
  const base = { replies: [], sourceUrl: "https://x.com/artist/status/123", author: "@artist", mainText: "New drop 🔥 prompt in the comments", detailPage: false, hasPicture: true };
  assert.equal(x.needsReplyCheck(base), true);
  assert.equal(x.needsReplyCheck({ ...base, replies: ["found one"] }), false);
  assert.equal(x.needsReplyCheck({ ...base, sourceUrl: "https://twitter.com/artist/status/123" }), false);
  assert.equal(x.needsReplyCheck({ ...base, author: "" }), false);
  assert.equal(x.needsReplyCheck({ ...base, mainText: "Prompt: " + LONG_PROMPT }), false);
  // No pointer: on the timeline a short post with a picture is checked, on its own page it is not.
  assert.equal(x.needsReplyCheck({ ...base, mainText: "Golden hour" }), true);
  assert.equal(x.needsReplyCheck({ ...base, mainText: "Golden hour", detailPage: true }), false);
  assert.equal(x.needsReplyCheck({ ...base, mainText: "Golden hour", hasPicture: false }), false);
  assert.equal(x.needsReplyCheck({ ...base, mainText: "Golden hour ".repeat(30) }), false);
});

test("addresses, pictures and titles", () => {
  assert.equal(x.canonicalStatusUrl("/Artist/status/42/photo/1", "https://twitter.com/home"), "https://x.com/Artist/status/42");
  assert.equal(x.canonicalStatusUrl("https://x.com/i/lists/9", "https://x.com/"), "https://x.com/i/lists/9");
  assert.equal(x.largeImage("https://pbs.twimg.com/media/abc?format=jpg&name=small"), "https://pbs.twimg.com/media/abc?format=jpg&name=large");
  assert.equal(x.titleFor("  a   very\nlong title that goes on and on beyond the limit", "@a"), "a very long title that goes on a");
  assert.equal(x.titleFor("", "@artist"), "@artist 的 X 灵感图");
  assert.equal(x.titleFor("", ""), "X 推文灵感");
  assert.equal(x.mergeMainAndReplies(" main ", ["", " r1 ", "r2"]), "[主推文]\nmain\n\n[作者评论区补充]\nr1\n\nr2");
  assert.equal(x.mergeMainAndReplies("", ["r1", "r2"]), "r1\n\nr2");
  assert.equal(x.mergeMainAndReplies("only", []), "only");
});

test("the web client's query id and bearer come from the page's bundle, never from us", () => {
  const bundle = 'e.exports={queryId:"aB3_-x9",operationName:"TweetDetail",operationType:"query"};const t="AAAAAAAAAAAAAAAAAAAAA' + "Zz%3D".repeat(16) + '"';
  assert.equal(x.findQueryId(bundle), "aB3_-x9");
  assert.equal(x.findBearer(bundle), "AAAAAAAAAAAAAAAAAAAAA" + "Zz%3D".repeat(16));
  assert.equal(x.findQueryId('{queryId:"zzz",operationName:"UserTweets"}'), "");
  assert.equal(x.findBearer("no token here"), "");
});

function tweet(id, screen, text, replyTo = "", replyToUser = "", wrap = false) {
  const t = { rest_id: id, core: { user_results: { result: { legacy: { screen_name: screen } } } },
    legacy: { full_text: text, in_reply_to_status_id_str: replyTo, in_reply_to_screen_name: replyToUser } };
  return wrap ? { __typename: "TweetWithVisibilityResults", tweet: t } : t;
}
const entry = (r) => ({ content: { itemContent: { tweet_results: { result: r } } } });
const module_ = (...rs) => ({ content: { items: rs.map((r) => ({ item: { itemContent: { tweet_results: { result: r } } } })) } });

test("TweetDetail: the focal post and up to three follow-ups by its author", () => {
  const answer = { data: { threaded_conversation_with_injections_v2: { instructions: [{ entries: [
    entry(tweet("1", "Artist", "short main")),
    module_(tweet("2", "artist", "Prompt: a quiet harbour at dawn, cinematic", "1", "Artist"),
      tweet("3", "fan", "so good!", "1", "Artist")),
    module_(tweet("4", "Artist", "thanks!!", "1", "Artist")),
    module_(tweet("5", "Artist", "@fan here you go, mine is similar", "3", "fan")),  // replies to a fan
    module_(tweet("6", "Artist", "Part two: golden rim light, 3:4 portrait", "2", "Artist", true)),
    module_(tweet("7", "Artist", "Part three: muted teal palette", "6", "Artist")),
    module_(tweet("8", "Artist", "Part four: never collected", "7", "Artist")),
  ] }] } } };
  const r = x.parseTweetDetail(answer, "1", "@fallback");
  assert.equal(r.author, "@Artist");
  assert.equal(r.mainText, "short main");
  assert.deepEqual(r.replyTexts, ["Prompt: a quiet harbour at dawn, cinematic", "Part two: golden rim light, 3:4 portrait", "Part three: muted teal palette"]);
  assert.deepEqual(r.replyUrls, ["https://x.com/artist/status/2", "https://x.com/Artist/status/6", "https://x.com/Artist/status/7"]);
  // Note texts replace the shortened full text; an unknown focal id falls back to the first post.
  const note = tweet("9", "Artist", "cut…");
  note.note_tweet = { note_tweet_results: { result: { text: "the whole long note" } } };
  const other = x.parseTweetDetail({ data: { threaded_conversation_with_injections_v2: { instructions: [{ entries: [entry(note)] }] } } }, "404", "@x");
  assert.equal(other.mainText, "the whole long note");
  assert.equal(x.parseTweetDetail({}, "1", "@a"), null);
});
