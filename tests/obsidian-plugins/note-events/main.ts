import { Editor, MarkdownView, Notice, Plugin, TAbstractFile, TFile, debounce, getAllTags, moment } from 'obsidian';

const LOG = 'note-events-log.md';

export default class NoteEventsPlugin extends Plugin {
	status: HTMLElement;
	typed = 0;
	lines: string[] = [];
	private writing: Promise<void> = Promise.resolve();
	private flush = debounce(() => this.writeLog(), 200, true);

	async onload() {
		this.status = this.addStatusBarItem();
		this.status.addClass('note-events-status');
		this.status.setText('note events: ready');

		this.registerEvent(this.app.vault.on('create', (f) => this.note('create', f)));
		this.registerEvent(this.app.vault.on('modify', (f) => this.note('modify', f)));
		this.registerEvent(this.app.vault.on('delete', (f) => this.note('delete', f)));
		this.registerEvent(this.app.vault.on('rename', (f, oldPath) => this.note('rename', f, oldPath)));
		this.registerEvent(this.app.workspace.on('file-open', (file) => {
			this.status.setText(`open: ${file ? file.path : 'none'}`);
		}));
		this.registerEvent(this.app.workspace.on('active-leaf-change', (leaf) => {
			this.status.setAttr('aria-label', leaf && leaf.view instanceof MarkdownView ? 'markdown leaf' : 'no leaf');
		}));
		this.registerEvent(this.app.workspace.on('editor-change', (editor: Editor) => {
			this.typed++;
			this.status.setText(`typed: ${this.typed} · ${editor.lineCount()} lines`);
		}));
		this.registerEvent(this.app.metadataCache.on('changed', (file, _data, cache) => {
			if (file.path === LOG) return;
			this.lines.push(`- changed ${file.path}: ${(cache.headings || []).map((h) => h.heading).join(' / ')}`);
			this.flush();
		}));

		this.addCommand({
			id: 'show-outline',
			name: 'Show outline of current note',
			checkCallback: (checking) => {
				const file = this.app.workspace.getActiveFile();
				if (!file) return false;
				if (!checking) this.outline(file);
				return true;
			},
		});
		this.addCommand({
			id: 'stamp-front-matter',
			name: 'Stamp front matter',
			callback: async () => {
				const file = this.app.workspace.getActiveFile();
				if (!file) { new Notice('No active note'); return; }
				await this.app.fileManager.processFrontMatter(file, (fm) => {
					fm.reviewed = true;
					fm.reviews = (fm.reviews || 0) + 1;
					fm.tags = Array.from(new Set([...(fm.tags || []), 'checked']));
				});
				new Notice(`Stamped ${file.basename}`);
			},
		});
		this.addCommand({
			id: 'new-daily-note',
			name: 'New dated note',
			callback: async () => {
				const name = `Daily ${moment('2024-03-05').format('YYYY-MM-DD')}.md`;
				const file = this.app.vault.getAbstractFileByPath(name) || await this.app.vault.create(name, '# Today\n\nSee [[hello]].\n');
				await this.app.workspace.getLeaf().openFile(file as TFile);
			},
		});
	}

	note(kind: string, file: TAbstractFile, oldPath?: string) {
		if (file.path === LOG) return;
		const text = kind === 'rename' ? `rename: ${oldPath} -> ${file.path}` : `${kind}: ${file.path}`;
		this.status.setText(text);
		this.lines.push(`- ${text}`);
		this.flush();
	}

	outline(file: TFile) {
		const cache = this.app.metadataCache.getFileCache(file);
		if (!cache) { new Notice('No metadata'); return; }
		const headings = (cache.headings || []).map((h) => `${'#'.repeat(h.level)} ${h.heading}@${h.position.start.line}`).join(', ');
		const links = (cache.links || []).map((l) => l.link).join(', ');
		const tags = (getAllTags(cache) || []).join(' ');
		const fm = cache.frontmatter ? Object.keys(cache.frontmatter).join('+') : '-';
		const out = this.app.metadataCache.resolvedLinks[file.path] || {};
		const dest = this.app.metadataCache.getFirstLinkpathDest('world', file.path);
		new Notice(`outline ${file.basename} | headings: ${headings} | links: ${links} | tags: ${tags} | fm: ${fm} | resolved: ${Object.keys(out).join(',')} | world→${dest ? dest.path : 'none'}`, 0);
	}

	writeLog() {
		this.writing = this.writing.then(() => this.saveLog()).catch((e) => console.error(e));
	}

	async saveLog() {
		const body = this.lines.join('\n') + '\n';
		const existing = this.app.vault.getAbstractFileByPath(LOG);
		if (existing instanceof TFile) await this.app.vault.modify(existing, body);
		else await this.app.vault.create(LOG, body);
	}
}
