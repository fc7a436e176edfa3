// The interface pieces plugins build from: modals (plain, suggestion and fuzzy-search ones),
// menus, setting rows with their controls, and setting tabs. They draw into the host frame with
// the class names of the desktop application, so plugins' own style sheets apply. A modal, a
// menu or a settings tab counts as an overlay: while one is open the editor lays the frame over
// itself (ui.overlay reports the count) and gives it the focus.

export function makeUI({ Component, icons, overlay }) {
  const doc = document;
  // The open overlays, the last on top; Esc closes the top one.
  const stack = [];
  function push(o) { stack.push(o); overlay(stack.length); }
  function pop(o) { const i = stack.indexOf(o); if (i >= 0) stack.splice(i, 1); overlay(stack.length); }
  doc.addEventListener("keydown", (e) => {
    if (e.key !== "Escape" || !stack.length) return;
    e.preventDefault();
    stack[stack.length - 1].close();
  }, true);
  // When the editor hands the frame the focus, it goes to the top overlay's own field.
  window.addEventListener("focus", () => { const top = stack[stack.length - 1]; if (top && top.focusFirst) top.focusFirst(); });
  // The frame has no size until the editor lays it over the page, so menus are placed again then.
  window.addEventListener("resize", () => { for (const o of stack) if (o.place) o.place(); });

  class Modal {
    constructor(app) {
      this.app = app;
      this.scope = { register() { return null; }, unregister() {} };
      this.shouldRestoreSelection = false;
      this.containerEl = createDiv({ cls: "modal-container mod-dim" });
      this.bgEl = this.containerEl.createDiv({ cls: "modal-bg" });
      this.modalEl = this.containerEl.createDiv({ cls: "modal", attr: { role: "dialog", "aria-modal": "true", tabindex: "-1" } });
      this.closeButtonEl = this.modalEl.createDiv({ cls: "modal-close-button", attr: { role: "button", "aria-label": "关闭", tabindex: "0" } });
      this.titleEl = this.modalEl.createDiv({ cls: "modal-title" });
      this.contentEl = this.modalEl.createDiv({ cls: "modal-content" });
      this.bgEl.addEventListener("click", () => this.close());
      this.closeButtonEl.addEventListener("click", () => this.close());
      this._open = false;
      this._closeCb = null;
    }
    open() {
      if (this._open) return;
      this._open = true;
      doc.body.append(this.containerEl);
      push(this);
      const r = this.onOpen();
      const focus = () => this.focusFirst();
      if (r && typeof r.then === "function") r.then(focus, (e) => console.error(e)); else focus();
    }
    // The first field of the content takes the focus, else the modal itself (so Esc reaches it).
    focusFirst() {
      const f = this.contentEl.querySelector("input:not([type=hidden]),textarea,select");
      (f || this.modalEl).focus();
    }
    close() {
      if (!this._open) return;
      this._open = false;
      this.containerEl.remove();
      pop(this);
      try { this.onClose(); } finally { if (this._closeCb) this._closeCb(); }
    }
    onHistoryBack() { this.close(); }
    onOpen() {}
    onClose() {}
    setTitle(t) { this.titleEl.setText(t); return this; }
    setContent(c) { this.contentEl.setText(c); return this; }
    setCloseCallback(cb) { this._closeCb = cb; return this; }
  }

  // One row per value in box, drawn by the owner's renderSuggestion; the mouse chooses and takes.
  function fillSuggestions(owner, box, values) {
    owner._els = values.map((v, i) => {
      const el = box.createDiv({ cls: "suggestion-item", attr: { role: "option" } });
      el.addEventListener("mousemove", () => owner._select(i));
      el.addEventListener("click", (e) => owner.selectSuggestion(v, e));
      owner.renderSuggestion(v, el);
      return el;
    });
    owner._select(0);
  }

  // Marks row i (wrapping around) as the chosen one and keeps it in sight.
  function selectSuggestionRow(owner, i) {
    if (!owner._els.length) return;
    owner._sel = (i + owner._els.length) % owner._els.length;
    owner._els.forEach((el, j) => { el.toggleClass("is-selected", j === owner._sel); el.setAttr("aria-selected", j === owner._sel); });
    owner._els[owner._sel].scrollIntoView({ block: "nearest" });
  }

  class SuggestModal extends Modal {
    constructor(app) {
      super(app);
      this.limit = 100;
      this.emptyStateText = "没有找到结果。";
      this.modalEl.addClass("prompt");
      this.titleEl.detach();
      this.contentEl.detach();
      const box = this.modalEl.createDiv({ cls: "prompt-input-container" });
      this.inputEl = box.createEl("input", { cls: "prompt-input", type: "text", attr: { enterkeyhint: "done", spellcheck: "false" } });
      this.resultContainerEl = this.modalEl.createDiv({ cls: "prompt-results", attr: { role: "listbox" } });
      this.instructionsEl = this.modalEl.createDiv({ cls: "prompt-instructions" });
      this._values = []; this._els = []; this._sel = 0; this._seq = 0;
      this.inputEl.addEventListener("input", () => this._update());
      this.inputEl.addEventListener("keydown", (e) => {
        if (e.key === "ArrowDown" || e.key === "ArrowUp") { e.preventDefault(); this._select(this._sel + (e.key === "ArrowDown" ? 1 : -1)); }
        else if (e.key === "Enter" && !e.isComposing) { e.preventDefault(); this.selectActiveSuggestion(e); }
      });
    }
    setPlaceholder(p) { this.inputEl.placeholder = p; }
    setInstructions(list) {
      this.instructionsEl.empty();
      for (const i of list || []) {
        const d = this.instructionsEl.createDiv({ cls: "prompt-instruction" });
        d.createSpan({ cls: "prompt-instruction-command", text: i.command });
        d.createSpan({ text: i.purpose });
      }
    }
    open() { super.open(); this._update(); }
    focusFirst() { this.inputEl.focus(); }
    onNoSuggestion() { this.resultContainerEl.empty(); this.resultContainerEl.createDiv({ cls: "suggestion-empty", text: this.emptyStateText }); }
    async _update() {
      const seq = ++this._seq;
      let list = await this.getSuggestions(this.inputEl.value);
      if (seq !== this._seq) return;
      list = (list || []).slice(0, this.limit);
      this._values = list;
      this.resultContainerEl.empty();
      if (!list.length) { this.onNoSuggestion(); return; }
      fillSuggestions(this, this.resultContainerEl, list);
    }
    _select(i) { selectSuggestionRow(this, i); }
    selectActiveSuggestion(evt) { if (this._values.length) this.selectSuggestion(this._values[this._sel], evt); }
    selectSuggestion(value, evt) { this.close(); this.onChooseSuggestion(value, evt); }
    getSuggestions() { return []; }
    renderSuggestion(v, el) { el.setText(String(v)); }
    onChooseSuggestion() {}
  }

  class FuzzySuggestModal extends SuggestModal {
    getSuggestions(query) {
      const fuzzy = prepareFuzzySearch(query);
      const out = [];
      for (const item of this.getItems()) {
        const match = query ? fuzzy(this.getItemText(item)) : { score: 0, matches: [] };
        if (match) out.push({ item, match });
      }
      if (query) out.sort((a, b) => b.match.score - a.match.score);
      return out;
    }
    renderSuggestion(res, el) { renderMatches(el, this.getItemText(res.item), res.match && res.match.matches); }
    onChooseSuggestion(res, evt) { this.onChooseItem(res.item, evt); }
    getItems() { return []; }
    getItemText(i) { return String(i); }
    onChooseItem() {}
  }

  // A list of suggestions that floats over the page (above modals) under the element it serves;
  // it joins the overlays while shown, so Esc closes it before the modal beneath it.
  class PopoverSuggest {
    constructor(app, scope) {
      this.app = app;
      this.scope = scope || { register() { return null; }, unregister() {} };
      this.suggestEl = createDiv({ cls: "suggestion-container" });
      this.suggestEl.addEventListener("mousedown", (e) => e.preventDefault()); // keeps the focus in the field
      this._listEl = this.suggestEl.createDiv({ cls: "suggestion", attr: { role: "listbox" } });
      this.isOpen = false;
      this._values = []; this._els = []; this._sel = 0;
    }
    open() {
      if (this.isOpen) return;
      this.isOpen = true;
      doc.body.append(this.suggestEl);
      push(this);
      this.place();
    }
    close() {
      this._seq = (this._seq || 0) + 1; // an answer still on its way does not open it again
      if (!this.isOpen) return;
      this.isOpen = false;
      this.suggestEl.detach();
      pop(this);
    }
    place() {}
    setSuggestions(list) {
      this._values = list || [];
      this._listEl.empty();
      fillSuggestions(this, this._listEl, this._values);
    }
    _select(i) { selectSuggestionRow(this, i); }
    // Arrow keys move the choice, Enter takes it; true when the key was the list's.
    _key(e) {
      if (!this.isOpen || !this._els.length) return false;
      if (e.key === "ArrowDown" || e.key === "ArrowUp") { this._select(this._sel + (e.key === "ArrowDown" ? 1 : -1)); return true; }
      if (e.key === "Enter" && !e.isComposing) { this.selectSuggestion(this._values[this._sel], e); return true; }
      return false;
    }
    renderSuggestion(v, el) { el.setText(String(v)); }
    selectSuggestion() {}
  }

  // Suggestions for a text field (a folder or file picker in a settings tab): asked of
  // getSuggestions on every input, shown under the field.
  class AbstractInputSuggest extends PopoverSuggest {
    constructor(app, textInputEl) {
      super(app);
      this.inputEl = textInputEl;
      this.textInputEl = textInputEl;
      this.limit = 100;
      this._seq = 0;
      this._onSelect = null;
      const refresh = () => this._refresh();
      textInputEl.addEventListener("input", refresh);
      textInputEl.addEventListener("focus", refresh);
      textInputEl.addEventListener("click", () => { if (!this.isOpen) refresh(); });
      textInputEl.addEventListener("blur", () => this.close());
      textInputEl.addEventListener("keydown", (e) => { if (this._key(e)) e.preventDefault(); });
    }
    // Answered at once when getSuggestions gives a list, so that a plugin's own input event
    // followed by close() (the usual way to take a choice) leaves the list closed.
    async _refresh() {
      const seq = ++this._seq;
      let list;
      try {
        list = this.getSuggestions(this.getValue());
        if (list && typeof list.then === "function") list = await list;
      } catch (e) { console.error(e); list = []; }
      if (seq !== this._seq || !this.inputEl.isConnected) return;
      list = (list || []).slice(0, this.limit);
      if (!list.length) { this.close(); return; }
      this.setSuggestions(list);
      this.open();
      this.place();
    }
    place() {
      const r = this.inputEl.getBoundingClientRect();
      this.suggestEl.style.left = Math.max(0, r.left) + "px";
      this.suggestEl.style.top = r.bottom + 2 + "px";
      this.suggestEl.style.minWidth = r.width + "px";
    }
    setValue(v) { this.inputEl.value = v; }
    getValue() { return this.inputEl.value; }
    onSelect(cb) { this._onSelect = cb; return this; }
    selectSuggestion(value, evt) {
      if (this._onSelect) this._onSelect(value, evt);
      this.close();
    }
    getSuggestions() { return []; }
  }

  class MenuItem {
    constructor(menu) {
      this.menu = menu;
      this.dom = createDiv({ cls: "menu-item", attr: { role: "menuitem", tabindex: "-1" } });
      this.iconEl = this.dom.createDiv({ cls: "menu-item-icon" });
      this.titleEl = this.dom.createDiv({ cls: "menu-item-title" });
      this.checked = null; this.disabled = false; this.section = ""; this.callback = null;
      this.dom.addEventListener("click", (e) => this.handleEvent(e));
    }
    handleEvent(e) {
      if (this.disabled) return;
      this.menu.hide();
      if (this.callback) this.callback(e);
    }
    setTitle(t) { this.titleEl.setText(t); return this; }
    setIcon(name) { icons.setIcon(this.iconEl, name); return this; }
    setChecked(c) { this.checked = c; this.dom.toggleClass("mod-checked", !!c); this.dom.setAttr("aria-checked", c === null ? null : !!c); return this; }
    setDisabled(d) { this.disabled = !!d; this.dom.toggleClass("is-disabled", !!d); return this; }
    setWarning(w) { this.dom.toggleClass("is-warning", !!w); return this; }
    setIsLabel(l) { this.dom.toggleClass("is-label", !!l); return this; }
    setSection(s) { this.section = s; return this; }
    setSubmenu() { return new Menu(); }
    onClick(cb) { this.callback = cb; return this; }
  }

  class Menu extends Component {
    constructor() {
      super();
      this.dom = createDiv({ cls: "menu", attr: { role: "menu" } });
      this.items = [];
      this._hideCbs = [];
      this._shown = false;
      this.bgEl = createDiv({ cls: "menu-bg" });
      this.bgEl.addEventListener("mousedown", () => this.hide());
    }
    setNoIcon() { this.dom.addClass("mod-no-icon"); return this; }
    setUseNativeMenu() { return this; }
    addItem(cb) { const i = new MenuItem(this); this.items.push(i); cb(i); return this; }
    addSeparator() { this.items.push({ dom: createDiv({ cls: "menu-separator" }), separator: true }); return this; }
    setParentElement() { return this; }
    showAtMouseEvent(evt) { return this.showAtPosition({ x: evt && evt.clientX || 0, y: evt && evt.clientY || 0 }); }
    showAtPosition(pos) {
      this.dom.empty();
      for (const i of this.items) this.dom.append(i.dom);
      doc.body.append(this.bgEl, this.dom);
      this._pos = pos || { x: 0, y: 0 };
      this.place();
      if (!this._shown) { this._shown = true; push(this); this.load(); }
      return this;
    }
    // At the asked point, moved in where the window's edge would cut the menu.
    place() {
      const w = window.innerWidth, h = window.innerHeight, r = this.dom.getBoundingClientRect(), p = this._pos || {};
      if (!w || !h) return;
      this.dom.style.left = Math.max(0, Math.min(p.x || 0, w - r.width - 4)) + "px";
      this.dom.style.top = Math.max(0, Math.min(p.y || 0, h - r.height - 4)) + "px";
    }
    focusFirst() { const f = this.items.find((i) => !i.separator && !i.disabled); if (f) f.dom.focus(); }
    hide() {
      if (!this._shown) return this;
      this._shown = false;
      this.dom.remove(); this.bgEl.remove();
      pop(this);
      this.unload();
      for (const cb of this._hideCbs) cb();
      return this;
    }
    close() { this.hide(); }
    onHistoryBack() { this.hide(); }
    onHide(cb) { this._hideCbs.push(cb); }
    static forEvent() { return new Menu(); }
  }

  class BaseComponent {
    constructor() { this.disabled = false; }
    then(cb) { cb(this); return this; }
    setDisabled(d) { this.disabled = !!d; return this; }
  }
  class ValueComponent extends BaseComponent {
    registerOptionListener(listeners, key) { listeners[key] = (v) => { if (v !== undefined) this.setValue(v); return this.getValue(); }; return this; }
  }
  const changeOf = (c, el, type) => (cb) => { el.addEventListener(type, () => cb(c.getValue())); return c; };

  class AbstractTextComponent extends ValueComponent {
    constructor(inputEl) { super(); this.inputEl = inputEl; this.onChange = changeOf(this, inputEl, "input"); }
    setDisabled(d) { super.setDisabled(d); this.inputEl.disabled = !!d; return this; }
    getValue() { return this.inputEl.value; }
    setValue(v) { this.inputEl.value = v ?? ""; return this; }
    setPlaceholder(p) { this.inputEl.placeholder = p; return this; }
    onChanged() {}
  }
  class TextComponent extends AbstractTextComponent {
    constructor(containerEl) { super(containerEl.createEl("input", { type: "text", cls: "input" })); }
  }
  class SearchComponent extends AbstractTextComponent {
    constructor(containerEl) {
      const box = containerEl.createDiv({ cls: "search-input-container" });
      super(box.createEl("input", { type: "search", cls: "input" }));
      this.containerEl = box;
      this.clearButtonEl = box.createDiv({ cls: "search-input-clear-button", attr: { "aria-label": "清除" } });
      this.clearButtonEl.addEventListener("click", () => { this.setValue(""); this.inputEl.dispatchEvent(new Event("input")); });
    }
    setClass(c) { this.containerEl.addClass(c); return this; }
  }
  class TextAreaComponent extends AbstractTextComponent {
    constructor(containerEl) { super(containerEl.createEl("textarea", { cls: "input" })); }
  }
  class MomentFormatComponent extends TextComponent {
    setDefaultFormat(f) { this.defaultFormat = f; this.inputEl.placeholder = f; return this; }
    setSampleEl(el) { this.sampleEl = el; this.updateSample(); this.inputEl.addEventListener("input", () => this.updateSample()); return this; }
    updateSample() { if (this.sampleEl && window.moment) this.sampleEl.setText(window.moment().format(this.getValue() || this.defaultFormat || "")); }
  }
  class ToggleComponent extends ValueComponent {
    constructor(containerEl) {
      super();
      this.toggleEl = containerEl.createDiv({ cls: "checkbox-container", attr: { role: "switch", tabindex: "0", "aria-checked": "false" } });
      this.toggleEl.createEl("input", { type: "checkbox", attr: { tabindex: "-1" } });
      this.value = false; this._cbs = [];
      const flip = () => { if (this.disabled) return; this.setValue(!this.value); for (const cb of this._cbs) cb(this.value); };
      this.toggleEl.addEventListener("click", (e) => { e.preventDefault(); flip(); });
      this.toggleEl.addEventListener("keydown", (e) => { if (e.key === " " || e.key === "Enter") { e.preventDefault(); flip(); } });
    }
    setDisabled(d) { super.setDisabled(d); this.toggleEl.toggleClass("is-disabled", !!d); return this; }
    getValue() { return this.value; }
    setValue(v) { this.value = !!v; this.toggleEl.toggleClass("is-enabled", this.value); this.toggleEl.setAttr("aria-checked", String(this.value)); this.toggleEl.querySelector("input").checked = this.value; return this; }
    setTooltip(t) { this.toggleEl.setAttr("aria-label", t); this.toggleEl.title = t; return this; }
    onClick() { this.toggleEl.click(); }
    onChange(cb) { this._cbs.push(cb); return this; }
  }
  class SliderComponent extends ValueComponent {
    constructor(containerEl) {
      super();
      this.sliderEl = containerEl.createEl("input", { type: "range", cls: "slider" });
      this.sliderEl.min = "0"; this.sliderEl.max = "100"; this.sliderEl.step = "1";
      this._instant = false; this._fmt = null; this._cbs = [];
      const fire = () => { this._tip(); for (const cb of this._cbs) cb(this.getValue()); };
      this.sliderEl.addEventListener("input", () => { this._tip(); if (this._instant) fire(); });
      this.sliderEl.addEventListener("change", () => { if (!this._instant) fire(); });
    }
    setDisabled(d) { super.setDisabled(d); this.sliderEl.disabled = !!d; return this; }
    setInstant(i) { this._instant = !!i; return this; }
    setLimits(min, max, step) {
      if (min !== null && min !== undefined) this.sliderEl.min = String(min);
      if (max !== null && max !== undefined) this.sliderEl.max = String(max);
      if (step !== null && step !== undefined) this.sliderEl.step = String(step);
      return this;
    }
    getValue() { return Number(this.sliderEl.value); }
    setValue(v) { this.sliderEl.value = String(v); this._tip(); return this; }
    getValuePretty() { return this._fmt ? this._fmt(this.getValue()) : String(this.getValue()); }
    setDisplayFormat(f) { this._fmt = f; return this; }
    setDynamicTooltip() {
      this._tipEl = this._tipEl || this.sliderEl.insertAdjacentElement("afterend", createSpan({ cls: "slider-value" }));
      this._tip();
      return this;
    }
    showTooltip() { this._tip(); }
    _tip() { const t = this.getValuePretty(); this.sliderEl.title = t; this.sliderEl.setAttr("aria-valuetext", t); if (this._tipEl) this._tipEl.setText(t); }
    onChange(cb) { this._cbs.push(cb); return this; }
  }
  class DropdownComponent extends ValueComponent {
    constructor(containerEl) { super(); this.selectEl = containerEl.createEl("select", { cls: "dropdown" }); this.onChange = changeOf(this, this.selectEl, "change"); }
    setDisabled(d) { super.setDisabled(d); this.selectEl.disabled = !!d; return this; }
    addOption(v, label) { this.selectEl.createEl("option", { value: v, text: label }); return this; }
    addOptions(m) { for (const [v, l] of Object.entries(m || {})) this.addOption(v, l); return this; }
    getValue() { return this.selectEl.value; }
    setValue(v) { this.selectEl.value = v; return this; }
  }
  class ColorComponent extends ValueComponent {
    constructor(containerEl) { super(); this.colorPickerEl = containerEl.createEl("input", { type: "color" }); this.onChange = changeOf(this, this.colorPickerEl, "change"); }
    getValue() { return this.colorPickerEl.value; }
    setValue(v) { this.colorPickerEl.value = v; return this; }
    getValueRgb() { const h = this.getValue().slice(1); return { r: parseInt(h.slice(0, 2), 16), g: parseInt(h.slice(2, 4), 16), b: parseInt(h.slice(4, 6), 16) }; }
    setValueRgb(c) { this.setValue("#" + [c.r, c.g, c.b].map((x) => Number(x).toString(16).padStart(2, "0")).join("")); return this; }
  }
  class ButtonComponent extends BaseComponent {
    constructor(containerEl) { super(); this.buttonEl = containerEl.createEl("button", { type: "button" }); }
    setDisabled(d) { super.setDisabled(d); this.buttonEl.disabled = !!d; return this; }
    setCta() { this.buttonEl.addClass("mod-cta"); return this; }
    removeCta() { this.buttonEl.removeClass("mod-cta"); return this; }
    setWarning() { this.buttonEl.addClass("mod-warning"); return this; }
    setTooltip(t) { this.buttonEl.setAttr("aria-label", t); this.buttonEl.title = t; return this; }
    setButtonText(t) { this.buttonEl.setText(t); return this; }
    setIcon(name) { icons.setIcon(this.buttonEl, name); return this; }
    setClass(c) { this.buttonEl.addClass(c); return this; }
    onClick(cb) { this.buttonEl.addEventListener("click", (e) => cb(e)); return this; }
  }
  class ExtraButtonComponent extends BaseComponent {
    constructor(containerEl) {
      super();
      this.extraSettingsEl = containerEl.createEl("button", { type: "button", cls: "clickable-icon extra-setting-button" });
      this.setIcon("settings");
    }
    setDisabled(d) { super.setDisabled(d); this.extraSettingsEl.disabled = !!d; this.extraSettingsEl.toggleClass("is-disabled", !!d); return this; }
    setTooltip(t) { this.extraSettingsEl.setAttr("aria-label", t); this.extraSettingsEl.title = t; return this; }
    setIcon(name) { icons.setIcon(this.extraSettingsEl, name === "gear" ? "settings" : name); return this; }
    onClick(cb) { this.extraSettingsEl.addEventListener("click", () => cb()); return this; }
  }
  class ProgressBarComponent extends ValueComponent {
    constructor(containerEl) { super(); this.progressBar = containerEl.createEl("progress", { attr: { max: 100, value: 0 } }); }
    getValue() { return Number(this.progressBar.value); }
    setValue(v) { this.progressBar.value = v; return this; }
  }

  class Setting {
    constructor(containerEl) {
      this.settingEl = containerEl.createDiv({ cls: "setting-item" });
      this.infoEl = this.settingEl.createDiv({ cls: "setting-item-info" });
      this.nameEl = this.infoEl.createDiv({ cls: "setting-item-name" });
      this.descEl = this.infoEl.createDiv({ cls: "setting-item-description" });
      this.controlEl = this.settingEl.createDiv({ cls: "setting-item-control" });
      this.components = [];
    }
    setName(n) { this.nameEl.setText(n); return this; }
    setDesc(d) { this.descEl.setText(d); return this; }
    setClass(c) { this.settingEl.addClass(c); return this; }
    setTooltip(t) { this.nameEl.title = t; return this; }
    setHeading() { this.settingEl.addClass("setting-item-heading"); return this; }
    setDisabled(d) { this.settingEl.toggleClass("is-disabled", !!d); for (const c of this.components) c.setDisabled && c.setDisabled(d); return this; }
    add(Cls, cb) { const c = new Cls(this.controlEl); this.components.push(c); if (cb) cb(c); return this; }
    addButton(cb) { return this.add(ButtonComponent, cb); }
    addExtraButton(cb) { return this.add(ExtraButtonComponent, cb); }
    addToggle(cb) { return this.add(ToggleComponent, cb); }
    addText(cb) { return this.add(TextComponent, cb); }
    addSearch(cb) { return this.add(SearchComponent, cb); }
    addTextArea(cb) { return this.add(TextAreaComponent, cb); }
    addMomentFormat(cb) { return this.add(MomentFormatComponent, cb); }
    addDropdown(cb) { return this.add(DropdownComponent, cb); }
    addColorPicker(cb) { return this.add(ColorComponent, cb); }
    addProgressBar(cb) { return this.add(ProgressBarComponent, cb); }
    addSlider(cb) { return this.add(SliderComponent, cb); }
    addComponent(cb) { const c = cb(this.controlEl); if (c) this.components.push(c); return this; }
    then(cb) { cb(this); return this; }
    clear() { this.controlEl.empty(); this.components = []; return this; }
  }

  class PluginSettingTab {
    constructor(app, plugin) { this.app = app; this.plugin = plugin; this.containerEl = createDiv({ cls: "vertical-tab-content" }); }
    display() {}
    hide() {}
  }

  // The settings of one plugin, shown like a modal over the editor.
  class SettingsModal extends Modal {
    constructor(app, tab, title) { super(app); this.tab = tab; this.modalEl.addClass("mod-settings"); this.setTitle(title); }
    onOpen() { this.tab.containerEl.empty(); this.contentEl.replaceChildren(this.tab.containerEl); return this.tab.display(); }
    onClose() { this.tab.hide(); }
  }

  return {
    Modal, SuggestModal, FuzzySuggestModal, Menu, MenuItem, Setting, PluginSettingTab, SettingsModal, PopoverSuggest, AbstractInputSuggest,
    BaseComponent, ValueComponent, AbstractTextComponent, TextComponent, SearchComponent, TextAreaComponent,
    MomentFormatComponent, ToggleComponent, SliderComponent, DropdownComponent, ColorComponent, ButtonComponent,
    ExtraButtonComponent, ProgressBarComponent,
    closeAll() { for (const o of [...stack].reverse()) o.close(); },
  };
}

// Fuzzy matching as the application's search offers it: every character of the query, in order,
// case-insensitive; runs of adjacent characters and an early start score higher.
export function prepareFuzzySearch(query) {
  const q = String(query || "").toLowerCase().replace(/\s+/g, "");
  return (text) => {
    const t = String(text || "").toLowerCase();
    if (!q) return { score: 0, matches: [] };
    const matches = [];
    let ti = 0, score = 0, run = null;
    for (const ch of q) {
      const at = t.indexOf(ch, ti);
      if (at < 0) return null;
      if (run && run[1] === at) { run[1] = at + 1; score += 2; } else { run = [at, at + 1]; matches.push(run); score -= at - ti; }
      ti = at + 1;
    }
    return { score: score - matches.length - t.length / 100, matches };
  };
}

export function prepareSimpleSearch(query) {
  const words = String(query || "").toLowerCase().split(/\s+/).filter(Boolean);
  return (text) => {
    const t = String(text || "").toLowerCase(), matches = [];
    for (const w of words) { const at = t.indexOf(w); if (at < 0) return null; matches.push([at, at + w.length]); }
    return { score: 0, matches };
  };
}

export function renderMatches(el, text, matches, offset = 0) {
  let at = 0;
  for (const [a0, b0] of matches || []) {
    const a = a0 + offset, b = b0 + offset;
    if (a > at) el.appendText(text.slice(at, a));
    el.createSpan({ cls: "suggestion-highlight", text: text.slice(Math.max(a, at), b) });
    at = b;
  }
  if (at < text.length) el.appendText(text.slice(at));
}
