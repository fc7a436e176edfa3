import { AbstractInputSuggest, App, Editor, FileSystemAdapter, Plugin, PluginSettingTab, Setting, TFolder, normalizePath } from 'obsidian';

interface FolderLinksSettings { folder: string; note: string; }
const DEFAULTS: FolderLinksSettings = { folder: '', note: 'Lighthouse' };

// Offers the vault's folders while the user types into a settings field.
class FolderInput extends AbstractInputSuggest<TFolder> {
	constructor(app: App, private field: HTMLInputElement, private picked: (path: string) => void) {
		super(app, field);
	}
	getSuggestions(query: string): TFolder[] {
		const q = query.toLowerCase();
		return this.app.vault.getAllLoadedFiles()
			.filter((f): f is TFolder => f instanceof TFolder && !f.isRoot() && f.path.toLowerCase().includes(q))
			.sort((a, b) => a.path.localeCompare(b.path));
	}
	renderSuggestion(folder: TFolder, el: HTMLElement) {
		el.addClass('folder-links-choice');
		el.setText(folder.path);
	}
	selectSuggestion(folder: TFolder) {
		this.field.value = folder.path;
		this.field.trigger('input');
		this.picked(folder.path);
		this.close();
	}
}

class FolderLinksTab extends PluginSettingTab {
	constructor(app: App, private plugin: FolderLinks) { super(app, plugin); }
	display() {
		const { containerEl } = this;
		containerEl.empty();
		new Setting(containerEl)
			.setName('Folder')
			.setDesc('Where the linked notes live')
			.addSearch((search) => {
				search.setPlaceholder('Pick a folder').setValue(this.plugin.settings.folder);
				search.inputEl.addClass('folder-links-folder');
				new FolderInput(this.app, search.inputEl, async (path) => {
					this.plugin.settings.folder = path;
					await this.plugin.saveSettings();
				});
			});
		new Setting(containerEl)
			.setName('Note')
			.addText((t) => t.setValue(this.plugin.settings.note).onChange(async (v) => {
				this.plugin.settings.note = v;
				await this.plugin.saveSettings();
			}));
	}
}

export default class FolderLinks extends Plugin {
	settings: FolderLinksSettings;

	async onload() {
		this.settings = Object.assign({}, DEFAULTS, await this.loadData());
		this.addSettingTab(new FolderLinksTab(this.app, this));
		this.addCommand({
			id: 'insert-absolute-path',
			name: 'Insert absolute path',
			editorCallback: (editor: Editor) => {
				const adapter = this.app.vault.adapter;
				if (!(adapter instanceof FileSystemAdapter)) { editor.replaceSelection('(not on desktop)'); return; }
				const rel = normalizePath(`${this.settings.folder}/${this.settings.note}.md`);
				const base = (adapter as any).basePath as string;
				const same = adapter.getFullPath(rel) === `${adapter.getBasePath()}/${rel}` ? 'same' : 'differs';
				editor.replaceSelection(`${base}/${rel} (${adapter.getName()}, ${same})`);
			},
		});
	}

	async saveSettings() { await this.saveData(this.settings); }
}
