import { App, Editor, FuzzySuggestModal, MarkdownView, Menu, Notice, Plugin, SuggestModal, TFile, addIcon } from 'obsidian';

interface Snippet { label: string; text: string; }
const SNIPPETS: Snippet[] = [
	{ label: 'Callout', text: '> [!note]\n> ' },
	{ label: 'Divider', text: '\n---\n' },
	{ label: 'Todo', text: '- [ ] ' },
];

class NotePicker extends FuzzySuggestModal<TFile> {
	constructor(app: App, private onPick: (f: TFile) => void) {
		super(app);
		this.setPlaceholder('Type a note name');
		this.setInstructions([{ command: '↵', purpose: 'to open' }, { command: 'esc', purpose: 'to dismiss' }]);
	}
	getItems(): TFile[] { return this.app.vault.getMarkdownFiles(); }
	getItemText(item: TFile): string { return item.basename; }
	onChooseItem(item: TFile): void { this.onPick(item); }
}

class SnippetPicker extends SuggestModal<Snippet> {
	constructor(app: App, private editor: Editor) { super(app); this.emptyStateText = 'No snippet matches'; }
	getSuggestions(query: string): Snippet[] {
		return SNIPPETS.filter((s) => s.label.toLowerCase().includes(query.toLowerCase()));
	}
	renderSuggestion(s: Snippet, el: HTMLElement) {
		el.addClass('quick-picker-item');
		el.createEl('span', { text: s.label });
		el.createEl('small', { text: JSON.stringify(s.text) });
	}
	onChooseSuggestion(s: Snippet) {
		const cur = this.editor.getCursor();
		this.editor.replaceRange(s.text, cur);
		this.editor.setCursor({ line: cur.line, ch: cur.ch + s.text.length });
		new Notice(`Inserted ${s.label} at ${cur.line}:${cur.ch}`);
	}
}

export default class QuickPicker extends Plugin {
	async onload() {
		addIcon('quick-picker-logo', '<circle cx="50" cy="50" r="40" stroke="currentColor" stroke-width="8" fill="none"/><path d="M30 50h40" stroke="currentColor" stroke-width="8"/>');
		this.addCommand({
			id: 'open-note',
			name: 'Open note…',
			callback: () => new NotePicker(this.app, (f) => this.app.workspace.getLeaf(false).openFile(f)).open(),
		});
		this.addCommand({
			id: 'insert-snippet',
			name: 'Insert snippet…',
			editorCallback: (editor: Editor) => new SnippetPicker(this.app, editor).open(),
		});
		this.addCommand({
			id: 'stamp-position',
			name: 'Stamp cursor position',
			editorCallback: (editor: Editor, view: MarkdownView) => {
				const from = editor.getCursor('from');
				const to = editor.getCursor('to');
				const picked = editor.getSelection();
				const stamp = `[${from.line}:${from.ch}-${to.line}:${to.ch} "${picked}" of ${editor.lineCount()} in ${view.file ? view.file.basename : '?'}]`;
				editor.replaceSelection(stamp);
				const after = editor.getCursor();
				editor.replaceRange(`{${after.line}:${after.ch}}`, { line: 0, ch: 0 });
				editor.setCursor(editor.lastLine(), editor.getLine(editor.lastLine()).length);
			},
		});
		this.addCommand({
			id: 'duplicate-line',
			name: 'Duplicate line',
			editorCallback: (editor: Editor) => {
				const { line } = editor.getCursor();
				const text = editor.getLine(line);
				editor.replaceRange(text + '\n', { line, ch: 0 });
				editor.setCursor({ line: line + 1, ch: text.length });
			},
		});
		this.addRibbonIcon('quick-picker-logo', 'Quick Picker menu', (evt: MouseEvent) => {
			const menu = new Menu();
			menu.addItem((item) => item.setTitle('Open note…').setIcon('file-search').onClick(() => {
				new NotePicker(this.app, (f) => this.app.workspace.getLeaf().openFile(f)).open();
			}));
			menu.addSeparator();
			menu.addItem((item) => item.setTitle('Say hello').setIcon('smile').onClick(() => new Notice('Hello from the menu')));
			menu.showAtMouseEvent(evt);
		});
	}
}
