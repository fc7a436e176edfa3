// Image wall layout: places cards into the shortest of N columns, using each card's known aspect
// ratio so that nothing moves when the images arrive.
export function masonry(container, cards, { minColumn = 220, gap = 12 } = {}) {
  const width = container.clientWidth || 960;
  const n = Math.max(1, Math.floor((width + gap) / (minColumn + gap)));
  const cols = Array.from({ length: n }, () => {
    const c = document.createElement("div");
    c.className = "masonry-col";
    return c;
  });
  const heights = new Array(n).fill(0);
  for (const card of cards) {
    const ratio = Number(card.dataset.ratio) || 1;
    let k = 0;
    for (let i = 1; i < n; i++) if (heights[i] < heights[k]) k = i;
    cols[k].appendChild(card);
    heights[k] += ratio + 0.15;
  }
  container.__masonryOrder = cards;
  if (!container.__masonryKeys) {
    container.__masonryKeys = true;
    container.addEventListener("keydown", (ev) => tabInOrder(container, ev));
  }
  container.classList.add("masonry");
  container.style.setProperty("--masonry-gap", `${gap}px`);
  container.replaceChildren(...cols);
}

const FOCUSABLE = "a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex='-1'])";
// A card may itself be the control (a button), or hold some.
const focusables = (node) => [...(node.matches(FOCUSABLE) ? [node] : []), ...node.querySelectorAll(FOCUSABLE)]
  .filter((n) => n.offsetParent !== null || n === document.activeElement);

// The cards in reading order as they stand on screen: by their tops, cards whose tops lie within
// a few pixels of each other forming one row read from left to right. (The placement estimates
// the cards' heights, so the list's own order can run against what the eye sees.)
export function visualOrder(cards) {
  const boxes = cards.map((c) => ({ c, r: c.getBoundingClientRect() })).sort((a, b) => a.r.top - b.r.top || a.r.left - b.r.left);
  const out = [];
  for (let i = 0; i < boxes.length;) {
    let j = i + 1;
    while (j < boxes.length && boxes[j].r.top - boxes[i].r.top <= ROW_SLACK) j++;
    out.push(...boxes.slice(i, j).sort((a, b) => a.r.left - b.r.left).map((x) => x.c));
    i = j;
  }
  return out;
}
const ROW_SLACK = 6;

// The cards sit in columns, so the page's own order runs down each column; Tab and Shift+Tab
// follow the visual rows instead. Leaving the first or last card in that order goes on from the
// wall's own first or last control, out of the wall.
function tabInOrder(container, ev) {
  if (ev.key !== "Tab" || ev.altKey || ev.ctrlKey || ev.metaKey || ev.defaultPrevented) return;
  const order = visualOrder((container.__masonryOrder || []).filter((c) => c.isConnected));
  const active = document.activeElement;
  const at = order.findIndex((c) => c.contains(active));
  if (at < 0) return;
  const inCard = focusables(order[at]);
  const i = inCard.indexOf(active);
  if (i >= 0 && (ev.shiftKey ? i > 0 : i < inCard.length - 1)) return;
  for (let k = at + (ev.shiftKey ? -1 : 1); k >= 0 && k < order.length; k += ev.shiftKey ? -1 : 1) {
    const f = focusables(order[k]);
    if (!f.length) continue;
    ev.preventDefault();
    (ev.shiftKey ? f[f.length - 1] : f[0]).focus();
    return;
  }
  const all = focusables(container);
  const edge = ev.shiftKey ? all[0] : all[all.length - 1];
  if (edge && edge !== active) edge.focus();
}
