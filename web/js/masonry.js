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
  container.classList.add("masonry");
  container.style.setProperty("--masonry-gap", `${gap}px`);
  container.replaceChildren(...cols);
}
