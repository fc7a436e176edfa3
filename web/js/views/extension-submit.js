// The extension submission dialog (from the palette's "提交插件" and the plugins view): paste a
// repository or link, let the workbench read it and prefill the form, correct it and send it to
// the web service; a second tab lists the user's own submissions with their review state.
import { api, el, toast, openDialog } from "../api.js";

const CHANNELS = [["plugin", "工作台插件"], ["gallery", "图库"], ["skill", "技能"], ["obsidian", "写作插件"]];
const STATUS = { pending: "审核中", approved: "已收录", rejected: "未通过" };

function field(label, input) {
  return el("label", { class: "field" }, el("span", { class: "field-label" }, label), input);
}

export async function openSubmissionDialog() {
  const repo = el("input", { class: "input", id: "sub-repo", placeholder: "GitHub / Gitee 仓库地址、owner/repo，或资源链接" });
  const channel = el("select", { class: "input", id: "sub-channel" }, ...CHANNELS.map(([v, l]) => el("option", { value: v }, l)));
  const inputs = {
    name: el("input", { class: "input", id: "sub-name" }),
    description: el("textarea", { class: "input", id: "sub-description", rows: 3 }),
    authorName: el("input", { class: "input", id: "sub-author" }),
    version: el("input", { class: "input", id: "sub-version" }),
    homepageUrl: el("input", { class: "input", id: "sub-homepage" }),
    tags: el("input", { class: "input", id: "sub-tags", placeholder: "用逗号分隔，最多 5 个" }),
    contact: el("input", { class: "input", id: "sub-contact", placeholder: "联系方式（可选）" }),
    notes: el("textarea", { class: "input", id: "sub-notes", rows: 2, placeholder: "补充说明（可选）" }),
  };
  let slug = "";
  const status = el("p", { class: "muted small", id: "sub-status" });
  const inspect = el("button", { type: "button", class: "btn", id: "sub-inspect" }, "读取信息");
  inspect.addEventListener("click", async () => {
    inspect.disabled = true;
    status.textContent = "正在读取仓库信息…";
    try {
      const r = await api("POST", "/api/extensions/submissions/inspect", { repoUrl: repo.value, channel: channel.value });
      const i = r.info || {};
      channel.value = i.channel || channel.value;
      inputs.name.value = i.name || "";
      inputs.description.value = i.description || "";
      inputs.authorName.value = i.authorName || "";
      inputs.version.value = i.version || "";
      inputs.homepageUrl.value = i.homepageUrl || "";
      inputs.tags.value = (i.tags || []).join(", ");
      slug = i.slug || "";
      if (i.repoUrl) repo.value = i.repoUrl;
      status.textContent = `${r.parsedBy === "ai" ? "已由 AI 整理" : "已按清单文件填写"}（${(r.detectedFiles || []).join("、") || "未找到清单文件"}），请核对后提交`;
    } catch (err) {
      status.textContent = err.message;
    } finally {
      inspect.disabled = false;
    }
  });
  const form = el("div", { class: "form", id: "sub-form" },
    el("div", { class: "row" }, repo, inspect), status,
    field("栏目", channel), field("名称", inputs.name), field("简介", inputs.description), field("作者", inputs.authorName),
    field("版本", inputs.version), field("主页", inputs.homepageUrl), field("标签", inputs.tags), inputs.contact, inputs.notes);
  const mine = el("div", { id: "sub-mine", hidden: true });
  const tabForm = el("button", { type: "button", class: "btn btn-small active", id: "sub-tab-form" }, "提交");
  const tabMine = el("button", { type: "button", class: "btn btn-small", id: "sub-tab-mine" }, "我的提交");
  tabForm.addEventListener("click", () => { form.hidden = false; mine.hidden = true; tabForm.classList.add("active"); tabMine.classList.remove("active"); });
  tabMine.addEventListener("click", async () => {
    form.hidden = true;
    mine.hidden = false;
    tabMine.classList.add("active");
    tabForm.classList.remove("active");
    mine.replaceChildren(el("p", { class: "muted" }, "读取中…"));
    try {
      const r = await api("GET", "/api/extensions/submissions/mine?limit=50");
      if (!r.loggedIn) { mine.replaceChildren(el("p", { class: "muted" }, "登录后可查看你提交的扩展")); return; }
      const items = r.items || [];
      mine.replaceChildren(items.length ? el("ul", { class: "skill-list" }, ...items.map((it) => el("li", { class: "skill-row" },
        el("div", { class: "skill-main" },
          el("strong", null, it.name || it.repoUrl || ""),
          el("span", { class: "muted small" }, ` ${it.channelLabel || it.channel || ""} · ${STATUS[it.status] || it.status || ""}${it.createdAt ? " · " + new Date(it.createdAt).toLocaleDateString() : ""}`),
          it.adminNote ? el("p", { class: "muted small" }, it.adminNote) : null)))) : el("p", { class: "muted" }, "还没有提交过扩展"));
    } catch (err) { mine.replaceChildren(el("p", { class: "muted" }, err.message)); }
  });
  await openDialog({
    title: "提交扩展",
    className: "dialog-wide",
    body: el("div", null, el("div", { class: "page-actions" }, tabForm, tabMine), form, mine),
    buttons: [{ label: "关闭", value: "" }, {
      label: "提交", value: "ok", primary: true,
      onClick: async () => {
        if (form.hidden) return false;
        try {
          await api("POST", "/api/extensions/submissions", {
            channel: channel.value, name: inputs.name.value, slug, repoUrl: repo.value, homepageUrl: inputs.homepageUrl.value,
            description: inputs.description.value, authorName: inputs.authorName.value, version: inputs.version.value,
            tags: inputs.tags.value.split(/[,，]/).map((t) => t.trim()).filter(Boolean), contact: inputs.contact.value, notes: inputs.notes.value,
          });
          toast("已提交，审核通过后会出现在扩展市场");
          return true;
        } catch (err) { toast(err.message, "error"); return false; }
      },
    }],
  });
}
