// Log lines to standard error (the workbench drains it) and the text of a failure.

export function log(...parts) {
  process.stderr.write(parts.map((p) => (typeof p === "string" ? p : String(p))).join(" ") + "\n");
}

export function errorText(e) {
  return (e && e.message) || String(e);
}

export function safeInspect(v) {
  try {
    return typeof v === "object" ? JSON.stringify(v) : String(v);
  } catch {
    return String(v);
  }
}
