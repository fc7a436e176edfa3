// The metadata of a Markdown note as plugins read it from `metadataCache.getFileCache`: front
// matter, headings, links, embeds, tags, sections, list items, blocks and footnotes, each with its
// position (line, column and offset), and the resolution of a link text to a vault path.

function lineStarts(text) {
  const out = [0];
  for (let i = 0; i < text.length; i++) if (text[i] === "\n") out.push(i + 1);
  return out;
}

function posAt(starts, offset) {
  let lo = 0, hi = starts.length - 1;
  while (lo < hi) { const mid = (lo + hi + 1) >> 1; if (starts[mid] <= offset) lo = mid; else hi = mid - 1; }
  return { line: lo, col: offset - starts[lo], offset };
}

// The front matter block: "---" on the first line up to the next line that is "---" or "...".
export function frontMatterRange(text) {
  const m = /^---\r?\n/.exec(text);
  if (!m) return null;
  const end = /^(---|\.\.\.)[ \t]*$/m;
  const rest = text.slice(m[0].length);
  const e = end.exec(rest);
  if (!e) return null;
  const bodyEnd = m[0].length + e.index;
  let to = bodyEnd + e[0].length;
  return { from: 0, yamlFrom: m[0].length, yamlTo: bodyEnd, to };
}

export function parseMetadata(text, yaml) {
  text = String(text || "");
  const starts = lineStarts(text);
  const pos = (a, b) => ({ start: posAt(starts, a), end: posAt(starts, b) });
  const out = {};
  const fm = frontMatterRange(text);
  let bodyFrom = 0;
  if (fm) {
    bodyFrom = fm.to;
    out.frontmatterPosition = pos(fm.from, fm.to);
    try {
      const v = yaml ? yaml.parse(text.slice(fm.yamlFrom, fm.yamlTo)) : null;
      if (v && typeof v === "object" && !Array.isArray(v)) out.frontmatter = v;
    } catch { /* a broken block gives no front matter, as in the application */ }
  }
  // Code blocks and inline code hold no links, tags or headings.
  const masked = text.split("");
  const mask = (a, b) => { for (let i = a; i < b; i++) if (masked[i] !== "\n") masked[i] = " "; };
  mask(0, bodyFrom);
  for (const m of text.matchAll(/^(```|~~~)[^\n]*\n[\s\S]*?(^\1[^\n]*$|(?![\s\S]))/gm)) mask(m.index, m.index + m[0].length);
  const body = masked.join("");
  for (const m of body.matchAll(/`[^`\n]+`/g)) mask(m.index, m.index + m[0].length);
  const clean = masked.join("");

  const headings = [];
  for (const m of clean.matchAll(/^(#{1,6})[ \t]+(.+?)[ \t#]*$/gm)) headings.push({ heading: m[2], level: m[1].length, position: pos(m.index, m.index + m[0].length) });
  if (headings.length) out.headings = headings;

  const links = [], embeds = [];
  for (const m of clean.matchAll(/(!?)\[\[([^\[\]|\n]+?)(?:\|([^\[\]\n]*))?\]\]/g)) {
    const link = m[2].trim();
    const entry = { link, original: text.slice(m.index + m[1].length, m.index + m[0].length), displayText: m[3] !== undefined ? m[3] : link, position: pos(m.index, m.index + m[0].length) };
    (m[1] ? embeds : links).push(entry);
  }
  // Link texts hold no brackets, so that each "[" is looked at up to the next one only.
  for (const m of clean.matchAll(/(!?)\[([^[\]\n]*)\]\(([^()\s]+)(?:\s+"[^"\n]*")?\)/g)) {
    if (/^[a-z][a-z0-9+.-]*:/i.test(m[3])) continue; // external addresses are not vault links
    let link = m[3];
    try { link = decodeURIComponent(link); } catch { /* keep as written */ }
    const entry = { link, original: text.slice(m.index + m[1].length, m.index + m[0].length), displayText: m[2], position: pos(m.index, m.index + m[0].length) };
    (m[1] ? embeds : links).push(entry);
  }
  const byStart = (a, b) => a.position.start.offset - b.position.start.offset;
  if (links.length) out.links = links.sort(byStart);
  if (embeds.length) out.embeds = embeds.sort(byStart);

  const tags = [];
  for (const m of clean.matchAll(/(^|[\s(])(#[^\s#!"$%&'()*+,.:;<=>?@^`{|}~\[\]\\]+)/g)) {
    const tag = m[2];
    if (/^#\d+$/.test(tag)) continue; // "#1" is not a tag
    const at = m.index + m[1].length;
    tags.push({ tag, position: pos(at, at + tag.length) });
  }
  if (tags.length) out.tags = tags;

  Object.assign(out, parseBlocks(text, starts, fm));
  const fmLinks = frontmatterLinks(out.frontmatter);
  if (fmLinks.length) out.frontmatterLinks = fmLinks;
  const refs = [];
  for (let i = clean.indexOf("[^"); i >= 0; i = clean.indexOf("[^", i + 2)) {
    // The id runs to the "]"; blanks and brackets end it, so every character is looked at once.
    let close = i + 2;
    while (close < clean.length && !/[\]\[\s]/.test(clean[close])) close++;
    if (clean[close] !== "]" || close === i + 2) continue;
    if (clean[close + 1] === ":" && (i === 0 || clean[i - 1] === "\n")) continue; // a definition
    refs.push({ id: clean.slice(i + 2, close), position: pos(i, close + 1) });
  }
  if (refs.length) out.footnoteRefs = refs;
  const refLinks = [];
  for (const m of clean.matchAll(/\[([^[\]\n]+)\]\[([^[\]\n]*)\]/g)) {
    const id = m[2] || m[1];
    refLinks.push({ id, link: id, original: m[0], displayText: m[1], position: pos(m.index, m.index + m[0].length) });
  }
  if (refLinks.length) out.referenceLinks = refLinks;
  return out;
}

// [[links]] in text values of the front matter, as the application lists them with their key.
function frontmatterLinks(fm) {
  const out = [];
  const visit = (key, v) => {
    if (Array.isArray(v)) { v.forEach((x, i) => visit(`${key}.${i}`, x)); return; }
    if (typeof v !== "string") return;
    for (const m of v.matchAll(/\[\[([^\[\]|\n]+?)(?:\|([^\[\]\n]*))?\]\]/g)) {
      const link = m[1].trim();
      out.push({ key, link, original: m[0], displayText: m[2] !== undefined ? m[2] : link });
    }
  };
  for (const [k, v] of Object.entries(fm || {})) visit(k, v);
  return out;
}

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const HEADING = /^ {0,3}#{1,6}(?:[ \t]|$)/;
const RULE = /^ {0,3}([-*_])(?:[ \t]*\1){2,}[ \t]*$/;
const ITEM = /^([ \t]*)([-*+]|\d{1,9}[.)])(?:[ \t]+|$)/;
const TASK = /^\[(.)\](?:[ \t]|$)/;
const QUOTE = /^ {0,3}>/;
const CALLOUT = /^ {0,3}>[ \t]*\[!/;
const FOOTDEF = /^\[\^([^\]\s]+)\]:/;
const TABLE_RULE = /^[ \t]*\|?[ \t]*:?-+:?[ \t]*(\|[ \t]*:?-+:?[ \t]*)*\|?[ \t]*$/;
const HTML = /^ {0,3}<[A-Za-z!/]/;
const SETEXT = /^ {0,3}(=+|-+)[ \t]*$/;
const BLOCK_ID = /[ \t]\^([A-Za-z0-9-]+)[ \t]*$/;
const blank = (l) => /^[ \t]*$/.test(l);
const indentOf = (ws) => { let n = 0; for (const c of ws) n += c === "\t" ? 4 - (n % 4) : 1; return n; };

// The note's blocks, one pass over its lines: `sections` (yaml, heading, paragraph, list, code,
// math, blockquote, callout, table, html, comment, thematicBreak, footnoteDefinition), the
// `listItems` of its lists with their parent lines, the `blocks` named by a trailing "^id" and the
// `footnotes` defined in it.
function parseBlocks(text, starts, fm) {
  const lines = text.split("\n").map((l) => (l.endsWith("\r") ? l.slice(0, -1) : l));
  const lineEnd = (n) => ({ line: n, col: lines[n].length, offset: starts[n] + lines[n].length });
  const lineStart = (n, col = 0) => ({ line: n, col, offset: starts[n] + col });
  const sections = [], listItems = [], blocks = {}, footnotes = [];
  const add = (type, a, b) => { const s = { type, position: { start: lineStart(a), end: lineEnd(b) } }; sections.push(s); return s; };
  const named = (target, first, last) => {
    const m = BLOCK_ID.exec(lines[last]);
    if (!m) return;
    target.id = m[1];
    blocks[m[1].toLowerCase()] = { id: m[1], position: { start: lineStart(first), end: lineEnd(last) } };
  };
  let i = 0;
  if (fm) {
    const last = posLine(starts, fm.to > 0 ? fm.to - 1 : 0);
    add("yaml", 0, last);
    i = last + 1;
  }
  // Lines that start a block of their own end a paragraph.
  const starter = (l) => FENCE.test(l) || HEADING.test(l) || QUOTE.test(l) || ITEM.test(l) || RULE.test(l) || /^ {0,3}(\$\$|%%)/.test(l);
  while (i < lines.length) {
    const l = lines[i];
    if (blank(l)) { i++; continue; }
    const a = i;
    let m;
    if ((m = FENCE.exec(l))) {
      const mark = m[1];
      i++;
      const closes = (x) => { const t = x.trim(); return t.length >= mark.length && [...t].every((c) => c === mark[0]); };
      while (i < lines.length && !closes(lines[i])) i++;
      add("code", a, Math.min(i, lines.length - 1));
      i++;
    } else if (/^ {0,3}(\$\$|%%)/.test(l)) {
      const mark = l.trim().slice(0, 2), one = l.trim().length > 2 && l.trim().endsWith(mark);
      if (!one) { i++; while (i < lines.length && !lines[i].includes(mark)) i++; }
      add(mark === "$$" ? "math" : "comment", a, Math.min(i, lines.length - 1));
      i++;
    } else if (HEADING.test(l)) {
      named(add("heading", a, a), a, a);
      i++;
    } else if (RULE.test(l)) {
      add("thematicBreak", a, a);
      i++;
    } else if (QUOTE.test(l)) {
      while (i + 1 < lines.length && !blank(lines[i + 1]) && (QUOTE.test(lines[i + 1]) || !starter(lines[i + 1]))) i++;
      named(add(CALLOUT.test(l) ? "callout" : "blockquote", a, i), a, i);
      i++;
    } else if ((m = FOOTDEF.exec(l))) {
      while (i + 1 < lines.length && !blank(lines[i + 1]) && !FOOTDEF.test(lines[i + 1]) && !starter(lines[i + 1])) i++;
      add("footnoteDefinition", a, i);
      footnotes.push({ id: m[1], position: { start: lineStart(a), end: lineEnd(i) } });
      i++;
    } else if (ITEM.test(l)) {
      i = listBlock(a);
    } else if (l.includes("|") && i + 1 < lines.length && lines[i + 1].includes("-") && TABLE_RULE.test(lines[i + 1])) {
      i++;
      while (i + 1 < lines.length && !blank(lines[i + 1]) && lines[i + 1].includes("|")) i++;
      named(add("table", a, i), a, i);
      i++;
    } else if (HTML.test(l)) {
      while (i + 1 < lines.length && !blank(lines[i + 1])) i++;
      add("html", a, i);
      i++;
    } else {
      // A paragraph underlined with "===" or "---" is a heading.
      const underline = (n) => n < lines.length && SETEXT.test(lines[n]);
      while (i + 1 < lines.length && !blank(lines[i + 1]) && !starter(lines[i + 1]) && !underline(i + 1)) i++;
      const setext = underline(i + 1);
      if (setext) i++;
      named(add(setext ? "heading" : "paragraph", a, i), a, i);
      i++;
    }
  }

  // One list: its items, their continuation lines and the blank lines between items; it ends at a
  // line that is neither an item nor indented under one.
  function listBlock(a) {
    const stack = []; // open items: { indent, line }
    let i = a, last = a, item = null, kind = null;
    const closeItem = () => { if (item) { item.cache.position.end = lineEnd(item.last); named(item.cache, item.first, item.last); item = null; } };
    while (i < lines.length) {
      const l = lines[i];
      if (blank(l)) {
        let j = i + 1;
        while (j < lines.length && blank(lines[j])) j++;
        if (j >= lines.length || !(ITEM.test(lines[j]) || indentOf(/^[ \t]*/.exec(lines[j])[0]) >= 2)) break;
        i = j;
        continue;
      }
      const m = ITEM.exec(l);
      if (m) {
        const indent = indentOf(m[1]), ordered = /\d/.test(m[2][0]);
        while (stack.length && stack[stack.length - 1].indent >= indent) stack.pop();
        // A root item of the other kind (bullets after numbers) begins a new list.
        if (!stack.length && i > a && ordered !== kind) break;
        if (!stack.length) kind = ordered;
        closeItem();
        const cache = { position: { start: lineStart(i, m[1].length), end: lineEnd(i) }, parent: stack.length ? stack[stack.length - 1].line : -a };
        const t = TASK.exec(l.slice(m[0].length));
        if (t) cache.task = t[1];
        listItems.push(cache);
        stack.push({ indent, line: i });
        item = { cache, first: i, last: i };
      } else if (HEADING.test(l) || FENCE.test(l) && indentOf(/^[ \t]*/.exec(l)[0]) < 2 || RULE.test(l)) {
        break;
      } else if (item) {
        item.last = i; // a continuation line of the open item
      }
      last = i;
      i++;
    }
    closeItem();
    add("list", a, last);
    return last + 1;
  }

  const out = { sections };
  if (listItems.length) out.listItems = listItems;
  if (Object.keys(blocks).length) out.blocks = blocks;
  if (footnotes.length) out.footnotes = footnotes;
  return out;
}

function posLine(starts, offset) { return posAt(starts, offset).line; }

// Tags of a note as `getAllTags` gives them: front matter tags (with "#") and body tags.
export function allTags(cache) {
  if (!cache) return null;
  const out = [];
  const fm = cache.frontmatter || {};
  for (const key of ["tags", "tag"]) {
    let v = fm[key];
    if (typeof v === "string") v = v.split(/[,\s]+/);
    if (Array.isArray(v)) for (const t of v) if (t) out.push("#" + String(t).replace(/^#/, ""));
  }
  for (const t of cache.tags || []) out.push(t.tag);
  return out;
}

// A link text ("Note", "folder/Note", "Note#Heading", "Note.md") to the path of the file it
// names: an exact path first, then the note of that name closest to the linking note's folder.
export function resolveLink(linkpath, sourcePath, paths) {
  const bare = String(linkpath || "").split("#")[0].split("|")[0].trim().replace(/^\.?\//, "");
  if (!bare) return null;
  const set = new Set(paths);
  const dir = String(sourcePath || "").includes("/") ? sourcePath.slice(0, sourcePath.lastIndexOf("/") + 1) : "";
  for (const c of [dir + bare, dir + bare + ".md", bare, bare + ".md"]) if (set.has(c)) return c;
  const name = bare.split("/").pop().toLowerCase();
  const cand = paths.filter((p) => {
    const n = p.split("/").pop().toLowerCase();
    return (n === name || n === name + ".md") && p.toLowerCase().endsWith(bare.toLowerCase() + (n === name ? "" : ".md"));
  });
  if (!cand.length) return null;
  cand.sort((a, b) => (b.startsWith(dir) - a.startsWith(dir)) || a.split("/").length - b.split("/").length || (a < b ? -1 : 1));
  return cand[0];
}
