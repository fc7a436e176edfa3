// A line diff of two texts for the article editor's AI proposals: the longest common
// subsequence of lines, shown as kept, removed and added rows. Changed lines that pair up also
// mark the characters that differ, so a one-word edit is easy to spot.
import { el } from "../api.js";

const STYLE = `
.ad-diff{font:13px/1.6 ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;border:1px solid var(--line);border-radius:6px;overflow:auto;max-height:50vh;background:var(--surface)}
.ad-row{display:grid;grid-template-columns:22px minmax(0,1fr);white-space:pre-wrap;word-break:break-word}
.ad-mark{text-align:center;color:var(--muted);user-select:none}
.ad-del{background:color-mix(in srgb,#e5534b 16%,transparent)}
.ad-add{background:color-mix(in srgb,#2ea043 18%,transparent)}
.ad-del .ad-hl{background:color-mix(in srgb,#e5534b 38%,transparent);border-radius:2px}
.ad-add .ad-hl{background:color-mix(in srgb,#2ea043 40%,transparent);border-radius:2px}
.ad-fold{color:var(--muted);padding:0 8px;font-style:italic}
.ad-stat{font-size:12px;color:var(--muted);margin:4px 0}
`;

function injectStyle() {
  if (document.getElementById("ad-style")) return;
  document.head.appendChild(el("style", { id: "ad-style" }, STYLE));
}

// Operations turning a into b: [{op: "keep"|"del"|"add", text}].
export function diffLines(a, b) {
  const x = String(a ?? "").split("\n");
  const y = String(b ?? "").split("\n");
  // Common head and tail first: the table below only covers the changed middle.
  let head = 0;
  while (head < x.length && head < y.length && x[head] === y[head]) head++;
  let tail = 0;
  while (tail < x.length - head && tail < y.length - head && x[x.length - 1 - tail] === y[y.length - 1 - tail]) tail++;
  const xm = x.slice(head, x.length - tail), ym = y.slice(head, y.length - tail);
  const n = xm.length, m = ym.length;
  const ops = x.slice(0, head).map((text) => ({ op: "keep", text }));
  if (n * m > 4_000_000) {
    // Too large to align: everything in the middle is replaced.
    for (const text of xm) ops.push({ op: "del", text });
    for (const text of ym) ops.push({ op: "add", text });
  } else {
    const len = Array.from({ length: n + 1 }, () => new Uint32Array(m + 1));
    for (let i = n - 1; i >= 0; i--) for (let j = m - 1; j >= 0; j--) len[i][j] = xm[i] === ym[j] ? len[i + 1][j + 1] + 1 : Math.max(len[i + 1][j], len[i][j + 1]);
    let i = 0, j = 0;
    while (i < n && j < m) {
      if (xm[i] === ym[j]) { ops.push({ op: "keep", text: xm[i] }); i++; j++; }
      else if (len[i + 1][j] >= len[i][j + 1]) ops.push({ op: "del", text: xm[i++] });
      else ops.push({ op: "add", text: ym[j++] });
    }
    while (i < n) ops.push({ op: "del", text: xm[i++] });
    while (j < m) ops.push({ op: "add", text: ym[j++] });
  }
  for (const text of x.slice(x.length - tail)) ops.push({ op: "keep", text });
  return ops;
}

// The differing middle of two lines: [prefix, changed, suffix] lengths for each side.
function charSpan(a, b) {
  const A = [...a], B = [...b];
  let p = 0;
  while (p < A.length && p < B.length && A[p] === B[p]) p++;
  let s = 0;
  while (s < A.length - p && s < B.length - p && A[A.length - 1 - s] === B[B.length - 1 - s]) s++;
  return { a: [A.slice(0, p).join(""), A.slice(p, A.length - s).join(""), A.slice(A.length - s).join("")],
           b: [B.slice(0, p).join(""), B.slice(p, B.length - s).join(""), B.slice(B.length - s).join("")] };
}

function row(kind, parts) {
  const mark = kind === "del" ? "−" : kind === "add" ? "+" : " ";
  const text = Array.isArray(parts)
    ? el("span", {}, parts[0], parts[1] ? el("span", { class: "ad-hl" }, parts[1]) : null, parts[2])
    : el("span", {}, parts || " ");
  return el("div", { class: `ad-row${kind === "keep" ? "" : " ad-" + kind}`, "data-op": kind }, el("span", { class: "ad-mark" }, mark), text);
}

// The diff as an element: unchanged runs longer than six lines fold to their ends.
export function renderDiff(before, after) {
  injectStyle();
  const ops = diffLines(before, after);
  const box = el("div", { class: "ad-diff", role: "region", "aria-label": "修改对比" });
  let added = 0, removed = 0;
  for (let k = 0; k < ops.length;) {
    if (ops[k].op === "keep") {
      let e = k;
      while (e < ops.length && ops[e].op === "keep") e++;
      const run = ops.slice(k, e);
      if (run.length > 6) {
        if (k > 0) run.slice(0, 2).forEach((o) => box.append(row("keep", o.text)));
        box.append(el("div", { class: "ad-fold" }, `… ${run.length - (k > 0 ? 2 : 0) - (e < ops.length ? 2 : 0)} 行未改动 …`));
        if (e < ops.length) run.slice(-2).forEach((o) => box.append(row("keep", o.text)));
      } else {
        run.forEach((o) => box.append(row("keep", o.text)));
      }
      k = e;
      continue;
    }
    let e = k;
    const dels = [], adds = [];
    while (e < ops.length && ops[e].op !== "keep") { (ops[e].op === "del" ? dels : adds).push(ops[e].text); e++; }
    removed += dels.length; added += adds.length;
    // Pairs of a removed and an added line show which characters changed.
    const pairs = dels.length === adds.length;
    dels.forEach((t, i) => box.append(row("del", pairs ? charSpan(t, adds[i]).a : t)));
    adds.forEach((t, i) => box.append(row("add", pairs ? charSpan(dels[i], t).b : t)));
    k = e;
  }
  const stat = el("div", { class: "ad-stat", id: "ad-stat" }, added || removed ? `+${added} 行 / −${removed} 行` : "没有改动");
  return el("div", {}, stat, box);
}
