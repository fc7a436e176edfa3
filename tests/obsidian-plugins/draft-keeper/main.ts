import { App, Notice, Plugin, PluginSettingTab, Setting } from 'obsidian';

interface DraftSettings { draft: string; saves: number; }
const DEFAULTS: DraftSettings = { draft: '', saves: 0 };

export default class DraftKeeper extends Plugin {
	settings: DraftSettings;

	async onload() {
		this.settings = Object.assign({}, DEFAULTS, await this.loadData());
		this.addSettingTab(new DraftTab(this.app, this));
		// Fifty saves one after the other without waiting, then a read straight after them.
		this.addCommand({
			id: 'save-burst',
			name: 'Save burst',
			callback: async () => {
				for (let i = 1; i <= 50; i++) {
					this.settings.saves = i;
					this.saveData(this.settings);
				}
				const back = await this.loadData();
				new Notice(`burst read back ${back.saves}`);
			},
		});
	}

	async saveSettings() {
		await this.saveData(this.settings);
	}
}

class DraftTab extends PluginSettingTab {
	constructor(app: App, private plugin: DraftKeeper) { super(app, plugin); }

	display() {
		const { containerEl } = this;
		containerEl.empty();
		new Setting(containerEl)
			.setName('Draft')
			.setDesc('Saved as you type.')
			.addText((text) => text
				.setValue(this.plugin.settings.draft)
				.onChange(async (value) => {
					this.plugin.settings.draft = value;
					await this.plugin.saveSettings();
				}));
	}
}
