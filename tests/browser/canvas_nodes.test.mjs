// Nodes added to the canvas by hand: each lands where no other node covers it, inside the part
// of the board in view, and the 连接到… menu names the other nodes by their titles or kinds,
// never by their internal ids.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { startWorkbench, stopWorkbench, apiCall, waitView, openPage, artifactsDir } from "./harness.mjs";

let srv, token;

before(async () => { ({ srv, token } = await startWorkbench()); });
after(stopWorkbench);

test("new nodes do not cover each other, stay in view, and are named by title in 连接到…", async () => {
  const put = await apiCall(srv.url, token, "PUT", "/api/docs/canvas/cv-nodes", { name: "手动搭建", data: {
    nodes: [{ id: "params", type: "parameters", title: "参数", x: 40, y: 40, mode: "cartesian", fieldOrder: ["prompt"], fields: { prompt: ["窗台上的猫"] } }],
    edges: [],
  } });
  assert.equal(put.status, 200, JSON.stringify(put.data));
  const { ctx, page, errors } = await openPage("/#canvas", { width: 1440, height: 900 });
  await waitView(page, "canvas");
  await page.selectOption("#cv-docs", "cv-nodes");
  await page.waitForSelector('.cv-node[data-id="params"]');
  for (const type of ["output", "output", "copy", "parameters", "combine"]) {
    const before = await page.locator(".cv-node").count();
    await page.selectOption("#cv-add", type);
    await page.waitForFunction((n) => document.querySelectorAll(".cv-node").length === n + 1, before);
  }
  const boxes = await page.evaluate(() => {
    const wrap = document.querySelector(".cv-node").parentElement.parentElement.getBoundingClientRect();
    return { wrap: { left: wrap.left, top: wrap.top, right: wrap.right, bottom: wrap.bottom },
      nodes: [...document.querySelectorAll(".cv-node")].map((c) => { const r = c.getBoundingClientRect(); return { id: c.dataset.id, left: r.left, top: r.top, right: r.right, bottom: r.bottom }; }) };
  });
  for (const [i, a] of boxes.nodes.entries()) {
    for (const b of boxes.nodes.slice(i + 1)) {
      const apart = a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
      assert.ok(apart, `${a.id} and ${b.id} overlap: ${JSON.stringify([a, b])}`);
    }
  }
  const vh = await page.evaluate(() => innerHeight);
  for (const n of boxes.nodes) assert.ok(n.top >= 0 && n.bottom <= vh + 1, `${n.id} is out of view: ${JSON.stringify(n)}`);

  await page.click('.cv-node[data-id="params"]');
  const names = await page.$$eval("#main select", (ss) => {
    const s = ss.find((x) => [...x.options].some((o) => o.textContent === "连接到…"));
    return s ? [...s.options].slice(1).map((o) => o.textContent) : null;
  });
  assert.ok(names, "the node has a 连接到… menu");
  assert.deepEqual(names, ["出图 1", "出图 2", "文案", "参数组 2", "组合"]);
  for (const n of names) assert.doesNotMatch(n, /-[0-9a-f]{8}/, "no internal id");
  await page.screenshot({ path: path.join(artifactsDir(), "canvas-new-nodes.png") });
  assert.deepEqual(errors, []);
  await ctx.close();
});
