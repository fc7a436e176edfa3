// The ChatGPT collector reads what the page and its conversation API hand it: texts, picture
// addresses and a conversation tree of any shape. Random and mutated inputs (seeded, so that a
// failure repeats) must never throw, never loop, and give answers of the promised shape.
// VELMORA_JS_FUZZ_RUNS sets the number of rounds (scripts/fuzz runs many more).
import { test } from "node:test";
import assert from "node:assert/strict";
import { contentScript } from "./load.mjs";

const c = contentScript("chatgpt-clipper.js");
const runs = Number(process.env.VELMORA_JS_FUZZ_RUNS || 400);

// A small deterministic generator (mulberry32).
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const pieces = [
  "You said:", "ChatGPT said:", "Copy code", "\r\n", "\n\n\n", "   ", "\u3000", "#", "##", "- ", "1. ", "，", ",",
  "再来一张", "画一只猫", "file_0123456789abcdef0123456789abcdef", "file-AbC123", "img-Zq81", "sediment://", "?id=",
  "&sig=", "https://chatgpt.com/backend-api/estuary/content", "https://files.oaiusercontent.com/", "data:image/png;base64,",
  "%", "%zz", "\u0000", "\ud800", "😀", "<b>", "[", "]", "(", ")", "\\", "/", ".png", "a", "A lighthouse on a cliff",
];

function text(r, max = 40) {
  let s = "";
  const n = Math.floor(r() * max);
  for (let i = 0; i < n; i++) {
    const k = r();
    if (k < 0.6) s += pieces[Math.floor(r() * pieces.length)];
    else if (k < 0.9) s += String.fromCharCode(Math.floor(r() * 0x3000));
    else s += pieces[Math.floor(r() * pieces.length)].repeat(1 + Math.floor(r() * 200));
  }
  return s;
}

// Any JSON-like value, sometimes of the shape the API gives, sometimes not.
function value(r, depth) {
  const k = r();
  if (depth <= 0 || k < 0.15) return [null, true, 0, -1, 1e308, "", text(r, 6)][Math.floor(r() * 7)];
  if (k < 0.35) return Array.from({ length: Math.floor(r() * 4) }, () => value(r, depth - 1));
  if (k < 0.55) return { asset_pointer: "sediment://" + text(r, 3), width: value(r, 0), height: value(r, 0) };
  const o = {};
  for (const key of ["author", "content", "parts", "role", "content_type", "create_time", "metadata", "text"]) {
    if (r() < 0.4) o[key] = value(r, depth - 1);
  }
  return o;
}

const bare = (s) => s.replace(/-/g, "").toLowerCase().replace(/^file_/, "");

function stringsIn(v, out = []) {
  if (typeof v === "string") out.push(v);
  else if (v && typeof v === "object") for (const x of Object.values(v)) stringsIn(x, out);
  return out;
}

function conversation(r) {
  const ids = Array.from({ length: 1 + Math.floor(r() * 12) }, (_, i) => "n" + i);
  const mapping = {};
  for (const id of ids) {
    const role = ["user", "assistant", "tool", "system", 7, null][Math.floor(r() * 6)];
    const message = r() < 0.1 ? value(r, 3) : {
      author: { role },
      create_time: r() < 0.8 ? r() * 1e9 : value(r, 0),
      content: r() < 0.7
        ? { content_type: ["text", "multimodal_text", "code"][Math.floor(r() * 3)], parts: Array.from({ length: Math.floor(r() * 4) }, () => (r() < 0.5 ? text(r) : value(r, 3))) }
        : value(r, 3),
    };
    // Parents may point anywhere: forwards, to themselves, to nothing, in a cycle.
    mapping[id] = { id, parent: r() < 0.9 ? ids[Math.floor(r() * ids.length)] : value(r, 0), message };
  }
  const conv = { mapping, current_node: r() < 0.9 ? ids[Math.floor(r() * ids.length)] : value(r, 0) };
  return r() < 0.05 ? value(r, 4) : conv;
}

test("texts and picture addresses of any shape give strings and stay in bounds", () => {
  const r = rng(0x5eed);
  for (let i = 0; i < runs * 5; i++) {
    const t = text(r);
    assert.equal(typeof c.cleanText(t), "string");
    const title = c.deriveTitle(t);
    assert.equal(typeof title, "string");
    assert.ok([...title].length <= [...t].length + 1, `title longer than its text: ${JSON.stringify(t)}`);
    assert.equal(typeof c.isShortFollowUp(t), "boolean");
    const tags = c.splitTags(t);
    assert.ok(Array.isArray(tags) && tags.every((x) => typeof x === "string" && x.trim() !== ""), JSON.stringify(t));
    assert.equal(typeof c.fileIdFromUrl(t), "string");
    assert.equal(typeof c.pictureKey(t), "string");
    assert.equal(typeof c.promptsMatch(t, text(r)), "boolean");
    const nw = r() * 2048, nh = r() * 2048;
    assert.equal(typeof c.sizeAccepted(t, nw, nh, r() * 2048, r() * 2048), "boolean");
  }
  // Long runs of one piece: a scan that goes back over its input would show here as a hang.
  for (const p of ["#", "[", "file_", "You said:", "\n", " ", "%"]) {
    const t = p.repeat(200000);
    c.cleanText(t);
    c.deriveTitle(t);
    c.splitTags(t);
    c.fileIdFromUrl(t);
    c.pictureKey(t);
  }
});

test("conversations of any shape are read without throwing, and name only pictures they hold", () => {
  const r = rng(0xc0ffee);
  for (let i = 0; i < runs; i++) {
    const conv = conversation(r);
    const branch = c.activeBranch(conv);
    assert.ok(Array.isArray(branch));
    const data = c.readConversation(conv, "https://chatgpt.com/c/" + i);
    assert.ok(Array.isArray(data.groups) && Array.isArray(data.prompts));
    const held = stringsIn(conv);
    for (const g of data.groups) {
      assert.ok(Array.isArray(g.files));
      for (const f of g.files) {
        // Ids are normalised (dashes dropped, a bare identifier prefixed with file_): compare so.
        assert.equal(typeof f.fileId, "string");
        const id = bare(f.fileId);
        assert.ok(held.some((x) => bare(x).includes(id)), `unknown picture ${JSON.stringify(f.fileId)}`);
      }
      assert.equal(typeof g.userPrompt, "string");
    }
    // The page's own groups laid over it: whatever the data, nothing throws.
    const page = Array.from({ length: Math.floor(r() * 3) }, () => ({
      kind: r() < 0.8 ? "image_group" : "text", title: text(r, 3), prompt: "", userPrompt: text(r, 5),
      images: [{ key: "file:" + text(r, 2), fileId: text(r, 2) }],
    }));
    const left = c.applyConversation(page, data);
    assert.ok(Array.isArray(left));
  }
});
