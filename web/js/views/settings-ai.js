// Settings, "模型与接口": the user's OpenAI-style providers (add, edit, test, delete) and the
// agent command-line tools found on this machine. Keys go to the server once and are never shown
// back; errors stay beside the form or row they belong to.
import { api, el, toast, openDialog } from "../api.js";

const PURPOSES = [["image", "图像"], ["text", "文字"], ["vision", "识图"], ["all", "全部"]];
const MODEL_KINDS = [["", "按接口用途"], ["image", "图像"], ["text", "文字"], ["vision", "识图"]];
const CAPABILITIES = [
  ["canRefImage", "参考图", "模型接收参考图（按参考图作画）"],
  ["canEdit", "改图", "模型可以修改图片（图片编辑接口）"],
];

// Mounts both sections into `box`. `answer` is the GET /api/settings answer; `onSettings` receives
// a fresh settings answer after a provider was saved or deleted.
export function mountAISettings(box, answer, onSettings) {
  const prov = el("div", { class: "ai-block", id: "ai-providers" });
  const harn = el("div", { class: "ai-block", id: "ai-harnesses" });
  box.append(prov, harn);
  mountProviders(prov, Array.isArray(answer.providers) ? answer.providers : [], onSettings);
  mountHarnesses(harn);
}

// Whether a model of this kind ("" = by the service's purpose) draws pictures.
function drawsPictures(kind, purpose) {
  if (kind) return kind === "image";
  return purpose === "image" || purpose === "all";
}

function msgLine(id) { return el("p", { class: "field-msg", role: "alert", id }); }

function resultLine(r) {
  const parts = ["测试成功"];
  if (r && r.model) parts.push(`模型 ${r.model}`);
  else if (r && Number.isFinite(r.modelCount)) parts.push(`${r.modelCount} 个模型`);
  if (r && Number.isFinite(r.elapsedMs)) parts.push(`用时 ${r.elapsedMs} ms`);
  let s = parts.join("，");
  if (r && r.text) s += `：${String(r.text).slice(0, 200)}`;
  return s;
}

async function confirmDelete(title, what) {
  const v = await openDialog({
    title, body: el("p", null, what),
    buttons: [{ label: "取消", value: "" }, { label: "删除", value: "delete", danger: true }],
  });
  return v === "delete";
}

// ---- 模型服务

function mountProviders(box, initial, onSettings) {
  let providers = initial;
  const list = el("div", { class: "ai-list", id: "prov-list" });
  const formBox = el("div", { class: "ai-form-box" });
  const addBtn = el("button", { type: "button", class: "btn", id: "prov-add", onclick: () => openForm(null) }, "添加模型服务");
  box.append(el("div", { class: "ai-head" }, el("h3", null, "模型服务"), addBtn),
    el("p", { class: "muted small" }, "兼容 OpenAI 接口的模型服务；密钥只保存在本机的密钥库中。"), list, formBox);

  const adopt = (r) => {
    if (r && Array.isArray(r.providers)) providers = r.providers;
    if (onSettings) onSettings(r);
    paint();
  };

  function paint() {
    if (!providers.length) { list.replaceChildren(el("p", { class: "muted", id: "prov-empty" }, "还没有添加自己的模型服务。")); return; }
    list.replaceChildren(el("ul", { class: "provider-list" }, ...providers.map(row)));
  }

  function row(p) {
    const msg = msgLine("");
    const ok = el("p", { class: "muted small ai-result", role: "status" });
    const models = p.models || [];
    const testBtn = el("button", { type: "button", class: "btn btn-ghost small", "data-act": "test", onclick: async () => {
      msg.textContent = ""; ok.textContent = "正在测试…";
      testBtn.disabled = true;
      try { ok.textContent = resultLine(await api("POST", `/api/providers/${encodeURIComponent(p.id)}/test`, {})); }
      catch (err) { ok.textContent = ""; msg.textContent = err.message; }
      finally { testBtn.disabled = false; }
    } }, "测试");
    return el("li", { class: "provider", dataset: { id: p.id } },
      el("div", { class: "ai-row" },
        el("div", { class: "ai-row-main" },
          el("strong", null, p.name || p.id), " ", el("span", { class: "muted" }, p.baseUrl || ""), " ",
          el("span", { class: p.hasKey ? "badge ok" : "badge warn" }, p.hasKey ? "已保存密钥" : "缺少密钥"),
          p.enabled === false ? el("span", { class: "badge" }, "已停用") : null,
          el("div", { class: "muted small" }, models.length
            ? `${models.length} 个模型：` + models.map((m) => m.label || m.id).join("、")
            : "未选择模型")),
        el("div", { class: "ai-row-actions" },
          testBtn,
          el("button", { type: "button", class: "btn btn-ghost small", "data-act": "edit", onclick: () => openForm(p) }, "编辑"),
          el("button", { type: "button", class: "btn btn-ghost small btn-danger", "data-act": "delete", onclick: async () => {
            msg.textContent = "";
            if (!(await confirmDelete("删除模型服务", `删除「${p.name || p.id}」及其保存的密钥？`))) return;
            try { adopt(await api("DELETE", `/api/providers/${encodeURIComponent(p.id)}`)); toast("已删除"); }
            catch (err) { msg.textContent = err.message; }
          } }, "删除"))),
      ok, msg);
  }

  function openForm(p) {
    const editing = !!p;
    const rec = p || { id: "", name: "", purpose: "image", baseUrl: "", models: [], enabled: true };
    // Models chosen so far, by id, keeping the stored record's other fields.
    const chosen = new Map((rec.models || []).map((m) => [m.id, { ...m }]));
    let offered = [...chosen.values()].map((m) => ({ id: m.id, label: m.label || "" }));

    const name = el("input", { id: "prov-name", class: "input", autocomplete: "off" });
    name.value = rec.name || "";
    const baseUrl = el("input", { id: "prov-base", class: "input", type: "url", placeholder: "https://api.example.com/v1", autocomplete: "off" });
    baseUrl.value = rec.baseUrl || "";
    const key = el("input", { id: "prov-key", class: "input", type: "password", autocomplete: "new-password",
      placeholder: rec.hasKey ? "已保存密钥，留空则不修改" : "API 密钥" });
    const purpose = el("select", { id: "prov-purpose", class: "select" }, ...PURPOSES.map(([v, l]) => el("option", { value: v }, l)));
    purpose.value = PURPOSES.some(([v]) => v === rec.purpose) ? rec.purpose : "image";
    const enabled = el("input", { type: "checkbox", id: "prov-enabled", role: "switch" });
    enabled.checked = rec.enabled !== false;
    const modelBox = el("div", { class: "ai-models", id: "prov-models" });
    const manual = el("input", { id: "prov-model-manual", class: "input", placeholder: "手动输入模型 ID", "aria-label": "手动输入模型 ID" });
    const formMsg = msgLine("prov-form-msg");
    const formOk = el("p", { class: "muted small ai-result", role: "status", id: "prov-form-result" });

    function paintModels() {
      if (!offered.length) { modelBox.replaceChildren(el("p", { class: "muted small" }, "点击「获取模型」从服务读取模型列表，或手动输入模型 ID。")); return; }
      modelBox.replaceChildren(...offered.map((m, i) => {
        const cb = el("input", { type: "checkbox", id: `prov-m-${i}`, "data-model": m.id });
        cb.checked = chosen.has(m.id);
        const kind = el("select", { class: "select narrow", "aria-label": `${m.id} 的类型`, "data-kind-for": m.id },
          ...MODEL_KINDS.map(([v, l]) => el("option", { value: v }, l)));
        kind.value = (chosen.get(m.id) || {}).kind || "";
        // What the model takes besides a prompt; the studio sends reference pictures only to
        // models that take them. Providers do not report this, so the user sets it.
        const caps = CAPABILITIES.map(([key, label, title]) => {
          const box = el("input", { type: "checkbox", id: `prov-m-${i}-${key}`, "data-cap": key, "data-cap-for": m.id });
          box.checked = !!(chosen.get(m.id) || {})[key];
          box.addEventListener("change", () => { const c = chosen.get(m.id); if (c) c[key] = box.checked; });
          return [box, el("label", { class: "check small", for: box.id, title }, box, " ", label)];
        });
        // Reference pictures and edits are image models' business: a text model takes neither.
        const sync = () => {
          kind.disabled = !cb.checked;
          const text = !drawsPictures(kind.value, purpose.value);
          for (const [box] of caps) {
            box.disabled = !cb.checked || text;
            if (text && box.checked) { box.checked = false; const c = chosen.get(m.id); if (c) c[box.dataset.cap] = false; }
          }
        };
        sync();
        cb.addEventListener("change", () => {
          if (cb.checked) {
            const c = { id: m.id, label: m.label || "", kind: kind.value };
            for (const [box] of caps) c[box.dataset.cap] = box.checked;
            chosen.set(m.id, c);
          } else chosen.delete(m.id);
          sync();
        });
        kind.addEventListener("change", () => { const c = chosen.get(m.id); if (c) c.kind = kind.value; sync(); });
        return el("div", { class: "ai-model" },
          el("label", { for: cb.id }, cb, " ", m.id, m.label && m.label !== m.id ? el("span", { class: "muted small" }, ` ${m.label}`) : null),
          kind, ...caps.map(([, label]) => label));
      }));
    }

    // The call target: the stored provider when editing, or a not yet saved one by its address.
    const tryBody = () => {
      const b = { baseUrl: baseUrl.value.trim() };
      if (key.value.trim()) b.apiKey = key.value.trim();
      return b;
    };
    const tryID = () => encodeURIComponent(editing ? rec.id : "new");
    const checkURL = () => {
      const u = baseUrl.value.trim();
      if (!/^https?:\/\/\S+$/i.test(u)) { formMsg.textContent = "服务地址须以 http:// 或 https:// 开头"; baseUrl.setAttribute("aria-invalid", "true"); baseUrl.focus(); return false; }
      baseUrl.setAttribute("aria-invalid", "false");
      return true;
    };

    const fetchBtn = el("button", { type: "button", class: "btn", id: "prov-fetch", onclick: async () => {
      formMsg.textContent = ""; formOk.textContent = "";
      if (!checkURL()) return;
      fetchBtn.disabled = true;
      try {
        const r = await api("POST", `/api/providers/${tryID()}/models`, tryBody());
        const got = (r && Array.isArray(r.models)) ? r.models : [];
        const seen = new Set(got.map((m) => m.id));
        offered = [...got, ...[...chosen.values()].filter((m) => !seen.has(m.id)).map((m) => ({ id: m.id, label: m.label || "" }))];
        formOk.textContent = `获取到 ${got.length} 个模型`;
        paintModels();
      } catch (err) { formMsg.textContent = err.message; }
      finally { fetchBtn.disabled = false; }
    } }, "获取模型");
    const addManual = () => {
      const id = manual.value.trim();
      if (!id) return;
      if (!offered.some((m) => m.id === id)) offered.push({ id, label: "" });
      if (!chosen.has(id)) chosen.set(id, { id, label: "", kind: "" });
      manual.value = "";
      paintModels();
    };
    manual.addEventListener("keydown", (ev) => { if (ev.key === "Enter") { ev.preventDefault(); addManual(); } });
    const testBtn = el("button", { type: "button", class: "btn", id: "prov-test", onclick: async () => {
      formMsg.textContent = ""; formOk.textContent = "";
      if (!checkURL()) return;
      testBtn.disabled = true;
      formOk.textContent = "正在测试…";
      // The chosen text model is asked a question; with none chosen the model list is read.
      const picked = [...chosen.values()];
      const asked = picked.find((m) => !drawsPictures(m.kind || "", purpose.value)) || picked[0];
      const b = tryBody();
      if (asked) { b.model = asked.id; b.kind = asked.kind || (drawsPictures("", purpose.value) ? "image" : "text"); }
      try { formOk.textContent = resultLine(await api("POST", `/api/providers/${tryID()}/test`, b)); }
      catch (err) { formOk.textContent = ""; formMsg.textContent = err.message; }
      finally { testBtn.disabled = false; }
    } }, "测试连接");

    const form = el("form", { class: "ai-form", id: "prov-form", "aria-label": editing ? "编辑模型服务" : "添加模型服务", novalidate: true },
      el("h4", null, editing ? `编辑「${rec.name || rec.id}」` : "添加模型服务"),
      el("div", { class: "field" }, el("label", { class: "field-label", for: "prov-name" }, "名称"), name),
      el("div", { class: "field" }, el("label", { class: "field-label", for: "prov-base" }, "服务地址"), baseUrl,
        el("p", { class: "muted small" }, "以 http:// 或 https:// 开头，通常以 /v1 结尾")),
      el("div", { class: "field" }, el("label", { class: "field-label", for: "prov-key" }, "API 密钥"), key,
        rec.hasKey ? el("p", { class: "muted small" }, "已保存密钥；输入新密钥会替换它") : null),
      el("div", { class: "field" }, el("label", { class: "field-label", for: "prov-purpose" }, "用途"), purpose),
      el("div", { class: "field field-switch" }, el("label", { class: "switch", for: "prov-enabled" }, enabled,
        el("span", { class: "switch-track", "aria-hidden": "true" }), el("span", null, "启用"))),
      el("div", { class: "field" }, el("span", { class: "field-label" }, "模型"), modelBox,
        el("div", { class: "row" }, fetchBtn, manual,
          el("button", { type: "button", class: "btn btn-ghost", onclick: addManual }, "添加"))),
      formOk, formMsg,
      el("div", { class: "row" },
        el("button", { type: "submit", class: "btn btn-primary", id: "prov-save" }, "保存"),
        testBtn,
        el("button", { type: "button", class: "btn btn-ghost", id: "prov-cancel", onclick: () => { formBox.replaceChildren(); addBtn.focus(); } }, "取消")));

    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      formMsg.textContent = ""; formOk.textContent = "";
      if (!name.value.trim()) { formMsg.textContent = "请填写名称"; name.focus(); return; }
      if (!checkURL()) return;
      // A service without a model serves nothing: said before it is saved so.
      if (!chosen.size) {
        const go = await openDialog({
          title: "还没有选择模型",
          body: el("p", null, offered.length
            ? `已获取到 ${offered.length} 个模型，但一个都没有勾选：没有模型的服务不会出现在任何模型选择中。请勾选要使用的模型。`
            : "这个服务还没有模型：没有模型的服务不会出现在任何模型选择中。请点击「获取模型」或手动输入模型 ID。"),
          buttons: [{ label: "仍然保存", value: "save" }, { label: "去选择模型", value: "", primary: true }],
        });
        if (go !== "save") {
          const first = modelBox.querySelector('input[type="checkbox"]') || (offered.length ? null : fetchBtn);
          (first || manual).focus();
          return;
        }
      }
      const body = {
        ...(editing ? rec : {}), id: editing ? rec.id : "", name: name.value.trim(), kind: rec.kind || "openai",
        purpose: purpose.value, baseUrl: baseUrl.value.trim(), enabled: enabled.checked,
        models: [...chosen.values()].map((m) => { const o = { ...m }; if (!o.kind) delete o.kind; if (!o.label) delete o.label; return o; }),
      };
      delete body.hasKey;
      if (key.value.trim()) body.apiKey = key.value.trim();
      const save = form.querySelector("#prov-save");
      save.disabled = true;
      try {
        const r = await api("POST", "/api/providers", body);
        key.value = "";
        formBox.replaceChildren();
        adopt(r);
        toast("已保存");
        addBtn.focus();
      } catch (err) { formMsg.textContent = err.message; }
      finally { save.disabled = false; }
    });
    purpose.addEventListener("change", () => paintModels());
    paintModels();
    formBox.replaceChildren(form);
    name.focus();
  }

  paint();
}

// ---- 本地 Harness

function mountHarnesses(box) {
  const list = el("div", { class: "ai-list", id: "harn-list" }, el("p", { class: "muted" }, "正在查找本地 Harness…"));
  const msg = msgLine("harn-msg");
  const status = el("p", { class: "muted small", role: "status", id: "harn-status" });
  const rescan = el("button", { type: "button", class: "btn", id: "harn-rescan", onclick: async () => {
    msg.textContent = ""; rescan.disabled = true;
    try { paint(await api("POST", "/api/harnesses/rescan")); status.textContent = "已重新扫描"; }
    catch (err) { msg.textContent = err.message; }
    finally { rescan.disabled = false; }
  } }, "重新扫描");
  const reset = el("button", { type: "button", class: "btn btn-ghost", id: "harn-reset", onclick: async () => {
    msg.textContent = "";
    try {
      const r = await api("POST", "/api/harnesses/session/reset", {});
      status.textContent = `已重置会话（关闭 ${Number((r && r.closed) || 0)} 个）`;
    } catch (err) { msg.textContent = err.message; }
  } }, "重置会话");
  box.append(el("div", { class: "ai-head" }, el("h3", null, "本地 Harness"), el("span", { class: "row" }, rescan, reset)),
    el("p", { class: "muted small" }, "本机安装的 AI 命令行工具可以当作文字模型使用。"), status, msg, list);

  function paint(r) {
    const items = (r && Array.isArray(r.harnesses)) ? r.harnesses : [];
    if (!items.length) { list.replaceChildren(el("p", { class: "muted", id: "harn-empty" }, "没有发现本地 Harness。安装后点击「重新扫描」。")); return; }
    // Tools that are not on this machine (and that the user did not add) take one line; their
    // controls open from it.
    const missing = items.filter((h) => !(h.available || h.detected) && !h.custom && !h.enabled);
    const shown = items.filter((h) => !missing.includes(h));
    // replaceChildren writes a null as the text "null": only the parts there are.
    list.replaceChildren(...[
      shown.length ? el("ul", { class: "provider-list" }, ...shown.map(row)) : null,
      missing.length ? el("details", { class: "harn-missing", id: "harn-missing" },
        el("summary", { class: "muted small" }, `未在本机找到 ${missing.length} 个工具：${missing.map((h) => h.name || h.id).join("、")}`),
        el("ul", { class: "provider-list" }, ...missing.map(row))) : null].filter(Boolean));
  }

  function row(h) {
    const id = h.id;
    const rmsg = msgLine("");
    const ok = el("p", { class: "muted small ai-result", role: "status" });
    const safe = String(id).replace(/[^a-z0-9_-]/gi, "_");
    const en = el("input", { type: "checkbox", id: `harn-en-${safe}`, role: "switch" });
    en.checked = !!h.enabled;
    const listId = `harn-models-${safe}`;
    const model = el("input", { id: `harn-model-${safe}`, class: "input", list: listId, placeholder: "默认模型", autocomplete: "off" });
    model.value = h.model || "";
    const datalist = el("datalist", { id: listId }, ...(h.models || []).map((m) => el("option", { value: m.id }, m.label || m.id)));
    const timeout = el("input", { id: `harn-timeout-${safe}`, class: "input narrow", type: "number", min: "0", step: "1" });
    timeout.value = String(h.timeoutSec || "");
    const busy = async (btn, fn) => { rmsg.textContent = ""; btn.disabled = true; try { await fn(); } catch (err) { ok.textContent = ""; rmsg.textContent = err.message; } finally { btn.disabled = false; } };

    const fetchModels = el("button", { type: "button", class: "btn btn-ghost small", "data-act": "models", onclick: () => busy(fetchModels, async () => {
      const r = await api("GET", `/api/harnesses/${encodeURIComponent(id)}/models?refresh=1`);
      const ms = (r && Array.isArray(r.models)) ? r.models : [];
      datalist.replaceChildren(...ms.map((m) => el("option", { value: m.id }, m.label || m.id)));
      ok.textContent = `可用模型 ${ms.length} 个`;
    }) }, "获取模型");
    const save = el("button", { type: "button", class: "btn small", "data-act": "save", onclick: () => busy(save, async () => {
      const t = timeout.value.trim() === "" ? 0 : Number(timeout.value);
      if (!Number.isInteger(t) || t < 0) throw new Error("超时须为 0 或更大的整数秒");
      // The route replaces the whole stored configuration, so the parts not edited here go along.
      const body = { enabled: en.checked, model: model.value.trim(), timeoutSec: t };
      if (h.command) body.command = h.command;
      if (h.workDir) body.workDir = h.workDir;
      if (Array.isArray(h.extraArgs) && h.extraArgs.length) body.extraArgs = h.extraArgs;
      if (h.custom) { body.name = h.name || ""; body.driver = h.driver || ""; }
      const r = await api("PUT", `/api/harnesses/${encodeURIComponent(id)}`, body);
      if (r && r.id) Object.assign(h, r);
      ok.textContent = "已保存";
    }) }, "保存");
    const test = el("button", { type: "button", class: "btn btn-ghost small", "data-act": "test", onclick: () => busy(test, async () => {
      ok.textContent = "正在测试…";
      ok.textContent = resultLine(await api("POST", `/api/harnesses/${encodeURIComponent(id)}/test`, { model: model.value.trim() }));
    }) }, "测试");
    const del = h.custom ? el("button", { type: "button", class: "btn btn-ghost small btn-danger", "data-act": "delete", onclick: async () => {
      if (!(await confirmDelete("删除本地 Harness", `删除自定义的「${h.name || id}」？`))) return;
      await busy(del, async () => { paint(await api("DELETE", `/api/harnesses/${encodeURIComponent(id)}`)); });
    } }, "删除") : null;

    const found = h.available || h.detected;
    return el("li", { class: "provider harness", dataset: { id } },
      el("div", { class: "ai-row" },
        el("div", { class: "ai-row-main" },
          el("strong", null, h.name || id), " ",
          el("span", { class: found ? "badge ok" : "badge warn" }, found ? "已找到" : "未找到"),
          h.custom ? el("span", { class: "badge" }, "自定义") : null,
          el("div", { class: "muted small" }, h.resolvedPath ? `位置：${h.resolvedPath}` : "未在本机找到该工具"),
          h.model ? el("div", { class: "muted small" }, `模型：${h.model}`) : null,
          h.diagnosticHint ? el("div", { class: "muted small" }, h.diagnosticHint) : null)),
      el("div", { class: "ai-harness-edit" },
        el("label", { class: "switch", for: en.id }, en, el("span", { class: "switch-track", "aria-hidden": "true" }), el("span", null, "启用")),
        el("label", { class: "sr-only", for: model.id }, `${h.name || id} 的默认模型`), model, datalist,
        el("label", { class: "muted small", for: timeout.id }, "超时（秒）"), timeout,
        fetchModels, save, test, del),
      ok, rmsg);
  }

  api("GET", "/api/harnesses").then(paint, (err) => { list.replaceChildren(); msg.textContent = err.message; });
}
