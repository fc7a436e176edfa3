// Text, picture identity and conversation rules of the ChatGPT collector.
import { test } from "node:test";
import assert from "node:assert/strict";
import { contentScript } from "./load.mjs";

const c = contentScript("chatgpt-clipper.js");

test("texts are cleaned and titled", () => {
  assert.equal(c.cleanText("You said:\r\nA lighthouse   \n\n\n\nCopy code at night"), "A lighthouse\n\n at night");
  assert.equal(c.deriveTitle("## 1. A lighthouse on a cliff at night, stormy sea and dramatic clouds"), "A lighthouse on a cliff at night, …");
  assert.equal(c.deriveTitle("-\n  - Neon alley"), "Neon alley");
  assert.equal(c.deriveTitle(""), "");
  for (const [t, short] of [["再来一张", true], ["ok", true], ["generate it!", true], ["画一只戴着草帽的橘猫在麦田里奔跑", false], ["please continue with more detail on the sky", false]]) {
    assert.equal(c.isShortFollowUp(t), short, t);
  }
  assert.deepEqual(c.splitTags("#ChatGPT, 海报，ChatGPT  #风景 a b c d e f g h i j k"), ["ChatGPT", "海报", "风景", "a", "b", "c", "d", "e", "f", "g", "h", "i"]);
});

test("pictures are identified by their file id wherever it hides", () => {
  const id = "file_0123456789abcdef0123456789abcdef";
  const cases = [
    ["sediment://file_0123456789abcdef0123456789abcdef", id],
    ["https://chatgpt.com/backend-api/estuary/content?id=file_0123456789abcdef0123456789abcdef&sig=x", id],
    ["https://files.oaiusercontent.com/01234567-89ab-cdef-0123-456789ABCDEF/raw?se=1", id],
    ["https://chatgpt.com/backend-api/files/file-AbC123/download", "file-AbC123"],
    ["https://cdn.example/img-Zq81.png", "img-Zq81"],
    ["https://cdn.example/picture.png", ""],
  ];
  for (const [src, want] of cases) assert.equal(c.fileIdFromUrl(src), want, src);
  assert.equal(c.pictureKey("https://files.oaiusercontent.com/01234567-89ab-cdef-0123-456789abcdef/raw?sig=1"), "file:" + id);
  assert.equal(c.pictureKey("https://x.blob.core.windows.net/a/b.png?sig=1"), "https://x.blob.core.windows.net/a/b.png");
  assert.equal(c.pictureKey("https://cdn.example/p.png?id=7&v=2"), "https://cdn.example/p.png?id=7");
  const data = "data:image/png;base64," + "A".repeat(100);
  assert.equal(c.pictureKey(data), "data:" + data.slice(0, 48) + ":" + data.length);
});

test("only pictures of generated size count", () => {
  const own = "https://chatgpt.com/backend-api/estuary/content?id=file_1";
  const other = "https://cdn.example/p.png";
  const cases = [
    [own, 0, 0, 10, 10, true], [own, 512, 512, 50, 50, true], [own, 512, 100, 300, 300, false],
    [other, 1024, 1024, 20, 20, true], [other, 200, 200, 200, 200, true], [other, 200, 200, 100, 100, false], [other, 0, 0, 200, 200, true],
    [other, 0, 0, 100, 300, false], [other, 300, 200, 100, 100, false],
  ];
  for (const [src, nw, nh, rw, rh, want] of cases) assert.equal(c.sizeAccepted(src, nw, nh, rw, rh), want, [src, nw, nh, rw, rh].join(" "));
});

function conversation(nodes) {
  const mapping = {};
  let parent = null;
  nodes.forEach((m, i) => {
    const id = "n" + i;
    mapping[id] = { id, parent, message: m };
    parent = id;
  });
  mapping.stray = { id: "stray", parent: "n0", message: { author: { role: "user" }, content: { parts: ["an abandoned branch"] } } };
  return { current_node: parent, mapping };
}
const user = (t) => ({ author: { role: "user" }, content: { content_type: "text", parts: [t] } });
const pictures = (...ids) => ({ author: { role: "tool" }, content: { content_type: "multimodal_text", parts: ids.map((id) => ({ asset_pointer: "sediment://" + id, width: 1024, height: 1024 })) } });

test("a conversation gives one group per request, with the detailed prompt behind a follow-up", () => {
  const detailed = "一张电影感的海报：雨夜的东京街头，霓虹灯倒映在积水里，一位撑红伞的女孩";
  const conv = conversation([
    user(detailed),
    pictures("file_aaa", "file_bbb", "file_ccc"),
    user("再来一张"),
    pictures("file_ddd"),
    { author: { role: "assistant" }, content: { content_type: "text", parts: ["这里还有一个可以复用的提示词模板，适合做同一系列的其他海报，保持统一风格、统一色调和统一的版式结构"] } },
  ]);
  assert.deepEqual(c.activeBranch(conv).map((n) => n.id), ["n0", "n1", "n2", "n3", "n4"]);
  const data = c.readConversation(conv, "https://chatgpt.com/c/abc");
  assert.equal(data.groups.length, 2);
  assert.deepEqual(data.groups[0].files.map((f) => f.fileId), ["file_aaa", "file_bbb", "file_ccc"]);
  assert.equal(data.groups[0].userPrompt, detailed);
  assert.equal(data.groups[1].userPrompt, detailed);
  assert.equal(data.prompts.length, 1);

  // The page showed the pictures without prompts: the data gives them theirs, and the second
  // request's picture (not shown) is left over for a group of its own.
  const page = [{ kind: "image_group", title: "ChatGPT 灵感组 #1", prompt: "", userPrompt: "", images: [{ key: "file:file_bbb", fileId: "file_bbb" }] }];
  const left = c.applyConversation(page, data);
  assert.equal(page[0].prompt, detailed);
  assert.equal(page[0].title, c.deriveTitle(detailed));
  assert.equal(page[0].sourceUrl, "https://chatgpt.com/c/abc");
  assert.deepEqual(left.map((g) => g.files[0].fileId), ["file_ddd"]);
  // A prompt the user edited stays.
  const edited = [{ kind: "image_group", title: "mine", titleEdited: true, prompt: "my words", userEdited: true, userPrompt: "", images: [{ key: "file:file_aaa", fileId: "file_aaa" }] }];
  c.applyConversation(edited, data);
  assert.equal(edited[0].prompt, "my words");
  assert.equal(edited[0].title, "mine");
});

test("prompts match when equal or one holds the other", () => {
  assert.equal(c.promptsMatch("A  Red Fox in snow", "a red fox in snow"), true);
  assert.equal(c.promptsMatch("a red fox", "a red fox in the snow at dawn, cinematic"), false);
  assert.equal(c.promptsMatch("a red fox in the snow at dawn", "a red fox in the snow at dawn, cinematic light"), true);
  assert.equal(c.promptsMatch("short", "short"), false);
});
