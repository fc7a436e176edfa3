// What the workbench hands the sidecar at its start: the bridge secret, the local API's address
// and token, and the channel's socket file. They are read once, here, and taken out of the
// process's environment before any plugin loads, so that the programs a plugin starts never
// inherit them (such a program could call the whole API or answer as the sidecar).
import { timingSafeEqual } from "node:crypto";

const WIRE = ["VELMORA_BRIDGE_SECRET", "VELMORA_HOST_URL", "VELMORA_HOST_TOKEN", "VELMORA_BRIDGE_CHANNEL"];
const env = {};
for (const name of WIRE) {
  env[name] = process.env[name] || "";
  delete process.env[name];
}

export const SECRET = env.VELMORA_BRIDGE_SECRET;
export const HOST_URL = env.VELMORA_HOST_URL.replace(/\/+$/, "");
export const HOST_TOKEN = env.VELMORA_HOST_TOKEN;
export const CHANNEL_PATH = env.VELMORA_BRIDGE_CHANNEL;

// Whether a request to the port or the channel carries the secret.
export function secretOK(req) {
  const got = req.headers["x-bridge-secret"];
  if (typeof got !== "string") return false;
  const a = Buffer.from(got);
  const b = Buffer.from(SECRET);
  return a.length === b.length && timingSafeEqual(a, b);
}

// A raw header list without the secret (a plugin never sees it).
export function rawHeadersWithoutSecret(raw) {
  for (let i = 0; i < raw.length; i += 2) {
    if (raw[i].length === 15 && raw[i].toLowerCase() === "x-bridge-secret") {
      const copy = raw.slice();
      copy.splice(i, 2);
      return rawHeadersWithoutSecret(copy);
    }
  }
  return raw;
}
