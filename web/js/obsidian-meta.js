// The metadata of a Markdown note as plugins read it from `metadataCache.getFileCache`: front
// matter, headings, links, embeds and tags, each with its position (line, column and offset), and
// the resolution of a link text to a vault path.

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
  for (const m of clean.matchAll(/(!?)\[([^\]\n]*)\]\(([^)\s]+)(?:\s+"[^"]*")?\)/g)) {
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
  return out;
}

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
