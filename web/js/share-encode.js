// Pictures bound for the community are re-encoded here, in the browser, as WebP of at most 1024
// pixels on the longer side: the server sends such a picture as it is instead of decoding it and
// making a JPEG of it. Whatever cannot be encoded here (no WebP encoder, a picture that does not
// load) is left out, and the server prepares that picture itself.
import { originalURL } from "./api.js";

export const SHARE_EDGE = 1024;
const QUALITY = 0.9;
// The server takes a ready picture only up to this size.
const MAX_BYTES = 12 * 1024 * 1024;

// The size a picture is scaled to, with the server's own integer arithmetic, so that both sides
// agree on what fits.
export function fitWithin(w, h, edge = SHARE_EDGE) {
  if (w <= edge && h <= edge) return [w, h];
  const [nw, nh] = w < h ? [Math.floor((w * edge) / h), edge] : [edge, Math.floor((h * edge) / w)];
  return [Math.max(1, nw), Math.max(1, nh)];
}

function loadImage(src) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.decoding = "async";
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error("图片加载失败"));
    img.src = src;
  });
}

// The data URL of a blob or a chosen file.
export function blobToDataURL(blob) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result || ""));
    r.onerror = () => reject(r.error || new Error("读取失败"));
    r.readAsDataURL(blob);
  });
}

// A "data:image/webp;base64,…" text of the picture at a local path (a work's or a card's file),
// or "" when it cannot be made here.
export async function webpOfPath(path) {
  const p = typeof path === "string" ? path.trim() : "";
  if (!p) return "";
  try {
    const img = await loadImage(originalURL(p.replace(/^file:\/\//i, "")));
    const [w, h] = fitWithin(img.naturalWidth, img.naturalHeight);
    if (!w || !h) return "";
    const canvas = document.createElement("canvas");
    canvas.width = w;
    canvas.height = h;
    const g = canvas.getContext("2d");
    g.imageSmoothingQuality = "high";
    g.drawImage(img, 0, 0, w, h);
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, "image/webp", QUALITY));
    // A browser without a WebP encoder hands back a PNG instead.
    if (!blob || blob.type !== "image/webp" || blob.size > MAX_BYTES) return "";
    const url = await blobToDataURL(blob);
    return url.startsWith("data:image/webp;base64,") ? url : "";
  } catch {
    return "";
  }
}

// Ready pictures of a work's chosen images, keyed by image id (the shape of `encoded`).
// One at a time: twelve full-size pictures decoded at once would take a lot of memory.
export async function encodeImages(images) {
  const out = {};
  for (const img of images) {
    if (!img || !img.id) continue;
    const url = await webpOfPath(img.path);
    if (url) out[img.id] = url;
  }
  return out;
}

// The local reference pictures of a run's or card's reference records, keyed by their local path
// as stored (the shape of `refEncoded`). Known references (pack codes, gallery items, the
// service's media) go by their ids and need no picture.
export async function encodeRefs(refs) {
  const out = {};
  for (const r of Array.isArray(refs) ? refs : []) {
    if (!r || typeof r !== "object") continue;
    const src = String(r.source || "").trim().toLowerCase();
    const key = typeof r.localPath === "string" ? r.localPath : "";
    if (["catalog", "gallery", "media_ref"].includes(src) || !key.trim() || key in out) continue;
    const url = await webpOfPath(key);
    if (url) out[key] = url;
  }
  return out;
}
