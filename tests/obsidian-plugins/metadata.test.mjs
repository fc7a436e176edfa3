// The structure of a note as plugins read it from the metadata cache: sections, list items with
// their parents and tasks, blocks, footnotes and references, in line/col/offset positions.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";

// The module is a browser ES module in a .js file, outside any package that declares it one: it is
// imported as source, so that no Node.js release's guess at the file's module kind decides.
const source = fs.readFileSync(new URL("../../web/js/obsidian-meta.js", import.meta.url), "utf8");
const { parseMetadata } = await import("data:text/javascript;base64," + Buffer.from(source).toString("base64"));

const yaml = { parse: (t) => Object.fromEntries(t.trim().split("\n").map((l) => { const i = l.indexOf(":"); return [l.slice(0, i).trim(), l.slice(i + 1).trim().replace(/^"|"$/g, "")]; })) };
const sections = (c) => c.sections.map((s) => [s.type, s.position.start.line, s.position.end.line, ...(s.id ? [s.id] : [])]);
const items = (c) => (c.listItems || []).map((i) => [i.position.start.line, i.position.start.col, i.position.end.line, i.parent, ...(i.task !== undefined ? [i.task] : [])]);

test("sections: each kind of block with the lines it spans", () => {
  const cases = [
    { name: "front matter, heading, paragraph", text: "---\na: 1\n---\n# Title\n\nOne\ntwo\n", want: [["yaml", 0, 2], ["heading", 3, 3], ["paragraph", 5, 6]] },
    { name: "a fence holds what looks like other blocks", text: "```md\n# not a heading\n- not a list\n```\nafter\n", want: [["code", 0, 3], ["paragraph", 4, 4]] },
    { name: "an unclosed fence runs to the end", text: "~~~\ncode\n", want: [["code", 0, 2]] },
    { name: "quote, callout, rule", text: "> said\n> more\n\n> [!tip] Title\n> body\n\n***\n", want: [["blockquote", 0, 1], ["callout", 3, 4], ["thematicBreak", 6, 6]] },
    { name: "table, math, comment, html", text: "| a | b |\n|---|:-:|\n| 1 | 2 |\n\n$$\nx^2\n$$\n\n%% hidden %%\n\n<div>\nhi\n</div>\n", want: [["table", 0, 2], ["math", 4, 6], ["comment", 8, 8], ["html", 10, 12]] },
    { name: "a setext heading and a footnote definition", text: "Title\n===\n\n[^1]: the note\n", want: [["heading", 0, 1], ["footnoteDefinition", 3, 3]] },
    { name: "bullets then numbers are two lists; a blank line inside a list keeps it", text: "- a\n\n- b\n1. one\n2. two\n", want: [["list", 0, 2], ["list", 3, 4]] },
    { name: "a paragraph ends where a list or heading begins", text: "text\n- item\n# Head\n", want: [["paragraph", 0, 0], ["list", 1, 1], ["heading", 2, 2]] },
    { name: "a block id names its section", text: "Para ^p-1\n", want: [["paragraph", 0, 0, "p-1"]] },
  ];
  for (const c of cases) assert.deepEqual(sections(parseMetadata(c.text, yaml)), c.want, c.name);
});

test("list items: indentation, parents, tasks and continuation lines", () => {
  const cases = [
    { name: "nested bullets", text: "intro\n\n- a\n  - b\n    - c\n  - d\n- e\n", want: [[2, 0, 2, -2], [3, 2, 3, 2], [4, 4, 4, 3], [5, 2, 5, 2], [6, 0, 6, -2]] },
    { name: "tasks of any mark", text: "- [ ] open\n- [x] done\n- [/] half\n- plain [x]\n", want: [[0, 0, 0, -0, " "], [1, 0, 1, -0, "x"], [2, 0, 2, -0, "/"], [3, 0, 3, -0]] },
    { name: "a continuation line belongs to its item; tabs indent", text: "1. one\n   more of one\n\t- child\n2. two\n", want: [[0, 0, 1, -0], [2, 1, 2, 0], [3, 0, 3, -0]] },
  ];
  for (const c of cases) assert.deepEqual(items(parseMetadata(c.text, yaml)), c.want, c.name);
});

test("positions are line, column and offset; blocks, footnotes, references and front matter links", () => {
  const text = "---\nup: \"[[Home|start]]\"\n---\nSee [^n] and [Site][s].\n- item ^it\n\n[^n]: a note\n";
  const c = parseMetadata(text, yaml);
  const list = c.sections.find((s) => s.type === "list");
  assert.deepEqual(list.position, { start: { line: 4, col: 0, offset: text.indexOf("- item") }, end: { line: 4, col: 10, offset: text.indexOf("- item") + 10 } });
  assert.deepEqual(c.listItems[0].id, "it");
  assert.deepEqual(c.blocks, { it: { id: "it", position: list.position } });
  assert.deepEqual(c.footnotes, [{ id: "n", position: { start: { line: 6, col: 0, offset: text.indexOf("[^n]:") }, end: { line: 6, col: 12, offset: text.length - 1 } } }]);
  assert.deepEqual(c.footnoteRefs.map((r) => [r.id, r.position.start.offset]), [["n", text.indexOf("[^n]")]]);
  assert.deepEqual(c.referenceLinks.map((r) => [r.id, r.displayText]), [["s", "Site"]]);
  assert.deepEqual(c.frontmatterLinks, [{ key: "up", link: "Home", original: "[[Home|start]]", displayText: "start" }]);
  // A note without structure still has its sections list; the optional fields are left out.
  assert.deepEqual(parseMetadata("", yaml), { sections: [] });
});
