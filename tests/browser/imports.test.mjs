// The front end's modules import one another without a cycle, dynamic imports (a view loaded on
// demand) counted too: a cycle makes what a module sees at its start depend on which one the page
// happened to load first. Reads the sources; needs no browser.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const web = path.join(path.dirname(fileURLToPath(import.meta.url)), "../../web");

function modules(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) return e.name === "vendor" ? [] : modules(p);
    return e.name.endsWith(".js") ? [p] : [];
  });
}

// The relative modules a source imports: `import … from "./x.js"`, `export … from "./x.js"`,
// `import "./x.js"` and `import("./x.js")`. Comments are dropped first.
export function importsOf(source) {
  const code = source.replace(/\/\*[\s\S]*?\*\//g, "").replace(/(^|[^:"'`\\])\/\/.*$/gm, "$1");
  const out = [];
  const re = /\b(?:import|export)\s[^;"'`]*?\bfrom\s*["'](\.{1,2}\/[^"']+)["']|\bimport\s*["'](\.{1,2}\/[^"']+)["']|\bimport\s*\(\s*["'](\.{1,2}\/[^"']+)["']\s*\)/g;
  for (let m; (m = re.exec(code));) out.push(m[1] || m[2] || m[3]);
  return out;
}

// The strongly connected groups of more than one module (or a module importing itself).
function cycles(graph) {
  let index = 0;
  const idx = new Map(), low = new Map(), stack = [], on = new Set(), found = [];
  const visit = (v) => {
    idx.set(v, index); low.set(v, index); index++;
    stack.push(v); on.add(v);
    for (const w of graph.get(v) || []) {
      if (!idx.has(w)) { visit(w); low.set(v, Math.min(low.get(v), low.get(w))); }
      else if (on.has(w)) low.set(v, Math.min(low.get(v), idx.get(w)));
    }
    if (low.get(v) === idx.get(v)) {
      const group = [];
      let w;
      do { w = stack.pop(); on.delete(w); group.push(w); } while (w !== v);
      if (group.length > 1 || (graph.get(v) || []).includes(v)) found.push(group.sort());
    }
  };
  for (const v of graph.keys()) if (!idx.has(v)) visit(v);
  return found;
}

test("the import reader finds static, re-exported and dynamic imports, not commented ones", () => {
  const src = [
    `import { a } from "./a.js";`, `import * as b from '../b.js';`, `export { c } from "./c.js";`,
    `import "./d.js";`, `const e = await import("./views/e.js");`, `// import { x } from "./x.js";`,
    `/* import("./y.js") */`, `import { z } from "/vendor/z.js";`, `import {\n  f,\n  g,\n} from "./fg.js";`,
  ].join("\n");
  assert.deepEqual(importsOf(src), ["./a.js", "../b.js", "./c.js", "./d.js", "./views/e.js", "./fg.js"]);
});

test("the front end's modules form no import cycle", () => {
  const graph = new Map();
  for (const file of modules(path.join(web, "js"))) {
    const rel = path.relative(web, file);
    const deps = importsOf(fs.readFileSync(file, "utf8")).map((s) => path.relative(web, path.resolve(path.dirname(file), s)));
    for (const d of deps) assert.ok(fs.existsSync(path.join(web, d)), `${rel} imports ${d}, which does not exist`);
    graph.set(rel, deps);
  }
  assert.ok(graph.size > 20, `only ${graph.size} modules found under ${web}`);
  assert.ok(graph.get("js/app.js").includes("js/views/registry.js"), "the shell's import of the view table is seen");
  assert.deepEqual(cycles(graph), []);
});
