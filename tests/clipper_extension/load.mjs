// Loads the extension's scripts as the browser would see them: content scripts are classic
// scripts (they hand their functions to CommonJS when there is no page), the worker and the
// popup are modules.
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const extDir = path.join(here, "../../extensions/velmora-clipper");
const require = createRequire(import.meta.url);

export function contentScript(name) {
  return require(path.join(extDir, "content", name));
}

export async function moduleScript(rel) {
  const src = fs.readFileSync(path.join(extDir, rel), "utf8");
  return import("data:text/javascript;base64," + Buffer.from(src).toString("base64") + "#" + Math.random());
}
