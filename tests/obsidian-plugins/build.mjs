// Bundles one plugin of this folder as the community plugin template does (esbuild, CommonJS,
// the application's modules and Node's built-ins external) and writes main.js, manifest.json and
// styles.css into outDir.
import fs from "node:fs";
import path from "node:path";
import { builtinModules } from "node:module";
import { fileURLToPath } from "node:url";
import esbuild from "esbuild";

const here = path.dirname(fileURLToPath(import.meta.url));
// Plugins that take these packages from the application at run time leave them out of the bundle.
const EXTRA_EXTERNAL = { "node-libs": ["moment", "lucide"] };

export async function buildPlugin(name, outDir) {
  const src = path.join(here, name);
  fs.mkdirSync(outDir, { recursive: true });
  await esbuild.build({
    entryPoints: [path.join(src, "main.ts")],
    bundle: true,
    external: ["obsidian", "electron", "@codemirror/*", "@lezer/*", ...builtinModules, ...builtinModules.map((m) => "node:" + m), ...(EXTRA_EXTERNAL[name] || [])],
    format: "cjs",
    target: "es2018",
    logLevel: "warning",
    sourcemap: false,
    treeShaking: true,
    outfile: path.join(outDir, "main.js"),
  });
  for (const f of ["manifest.json", "styles.css"]) fs.copyFileSync(path.join(src, f), path.join(outDir, f));
  return outDir;
}
