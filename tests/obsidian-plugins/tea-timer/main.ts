import { App, Editor, MarkdownView, Modal, Notice, Plugin, PluginSettingTab, Setting } from 'obsidian';

interface TeaSettings { tea: string; minutes: number; ring: boolean; }
const DEFAULTS: TeaSettings = { tea: 'green', minutes: 4, ring: true };

export default class TeaTimer extends Plugin {
	settings: TeaSettings;
	statusEl: HTMLElement;
	clicks = 0;

	async onload() {
		this.settings = Object.assign({}, DEFAULTS, await this.loadData());

		const button = this.addRibbonIcon('coffee', 'Tea Timer', () => {
			new Notice(`Steeping ${this.settings.tea} tea for ${this.settings.minutes} min`);
		});
		button.addClass('tea-timer-ribbon');

		this.statusEl = this.addStatusBarItem();
		this.statusEl.setText('Tea: idle');

		this.addCommand({ id: 'show-brew-card', name: 'Show brew card', callback: () => new BrewCard(this.app, this.settings).open() });
		// The form only makes sense beside an open note.
		this.addCommand({
			id: 'log-a-brew',
			name: 'Log a brew',
			checkCallback: (checking: boolean) => {
				if (!this.app.workspace.getActiveViewOfType(MarkdownView)) return false;
				if (!checking) new BrewCard(this.app, this.settings, true).open();
				return true;
			},
		});
		this.addCommand({
			id: 'label-selection',
			name: 'Label the selection with the tea',
			editorCallback: (editor: Editor) => editor.replaceSelection(`(${this.settings.tea}) ${editor.getSelection()}`),
		});

		this.addSettingTab(new TeaSettingsTab(this.app, this));
		this.registerDomEvent(document, 'click', () => { this.clicks++; });
		this.registerInterval(window.setInterval(() => this.statusEl.setAttr('data-clicks', String(this.clicks)), 60 * 1000));
	}

	async saveSettings() {
		await this.saveData(this.settings);
		this.statusEl.setText(`Tea: ${this.settings.tea}`);
	}
}

class BrewCard extends Modal {
	constructor(app: App, private settings: TeaSettings, private asForm = false) { super(app); }

	onOpen() {
		const { contentEl } = this;
		this.setTitle(this.asForm ? 'Log a brew' : 'Brew card');
		contentEl.setText(`${this.settings.minutes} minutes`);
		if (this.settings.ring) contentEl.createEl('p', { text: `Pot of ${this.settings.tea}`, cls: 'tea-timer-pot' });
		const who = contentEl.createEl('input', { type: 'text', attr: { 'data-tea': 'who', placeholder: 'Who is brewing?' } });
		if (this.asForm) {
			const done = contentEl.createEl('button', { text: 'Done', cls: 'mod-cta' });
			done.addEventListener('click', () => {
				if (who.value) new Notice(`Enjoy, ${who.value}`);
				this.close();
			});
		}
	}

	onClose() { this.contentEl.empty(); }
}

class TeaSettingsTab extends PluginSettingTab {
	constructor(app: App, private plugin: TeaTimer) { super(app, plugin); }

	display() {
		const { containerEl } = this;
		containerEl.empty();
		containerEl.createEl('h2', { text: 'Brewing' });
		new Setting(containerEl)
			.setName('Tea')
			.setDesc('What goes in the pot')
			.addText((t) => t.setPlaceholder('green, black, oolong…').setValue(this.plugin.settings.tea).onChange(async (v) => {
				this.plugin.settings.tea = v;
				await this.plugin.saveSettings();
			}));
		new Setting(containerEl)
			.setName('Ring when done')
			.addToggle((t) => t.setValue(this.plugin.settings.ring).onChange(async (v) => {
				this.plugin.settings.ring = v;
				await this.plugin.saveSettings();
			}));
		new Setting(containerEl)
			.setName('Minutes')
			.setDesc('One to ten')
			.addSlider((s) => s.setLimits(1, 10, 1).setValue(this.plugin.settings.minutes).setDynamicTooltip().onChange(async (v) => {
				this.plugin.settings.minutes = v;
				await this.plugin.saveSettings();
			}))
			.addExtraButton((b) => b.setIcon('reset').setTooltip('Back to four minutes').onClick(async () => {
				this.plugin.settings.minutes = DEFAULTS.minutes;
				await this.plugin.saveSettings();
				this.display();
			}));
	}
}
