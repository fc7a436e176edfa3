import { Editor, ListItemCache, MarkdownView, Notice, Plugin, SectionCache } from 'obsidian';

// Lines of one item and its children, so that a sorted parent keeps what hangs under it.
interface Branch { key: string; lines: string[]; }

export default class ListTools extends Plugin {
	onload() {
		this.addCommand({
			id: 'sort-list',
			name: 'Sort list under cursor',
			editorCheckCallback: (checking: boolean, editor: Editor, view: MarkdownView) => {
				const found = this.listAt(view, editor.getCursor().line);
				if (!found) return false;
				if (!checking) this.sort(editor, found.section, found.items);
				return true;
			},
		});
		this.addCommand({
			id: 'list-blocks',
			name: 'List blocks and footnotes',
			checkCallback: (checking: boolean) => {
				const file = this.app.workspace.getActiveFile();
				const cache = file ? this.app.metadataCache.getFileCache(file) : null;
				if (!cache || (!cache.blocks && !cache.footnotes)) return false;
				if (!checking) {
					const blocks = Object.values(cache.blocks ?? {}).map((b) => `^${b.id}@${b.position.start.line}-${b.position.end.line}`);
					const notes = (cache.footnotes ?? []).map((f) => `[^${f.id}]@${f.position.start.line}`);
					const tasks = (cache.listItems ?? []).filter((i) => i.task !== undefined).map((i) => `${i.position.start.line}:${i.task}`);
					new Notice(`blocks ${blocks.join(' ')} | footnotes ${notes.join(' ')} | tasks ${tasks.join(' ')}`);
				}
				return true;
			},
		});
	}

	listAt(view: MarkdownView, line: number): { section: SectionCache; items: ListItemCache[] } | null {
		if (!view.file) return null;
		const cache = this.app.metadataCache.getFileCache(view.file);
		const section = cache?.sections?.find((s) => s.type === 'list' && s.position.start.line <= line && line <= s.position.end.line);
		if (!section || !cache?.listItems) return null;
		const items = cache.listItems.filter((i) => i.position.start.line >= section.position.start.line && i.position.end.line <= section.position.end.line);
		return { section, items };
	}

	sort(editor: Editor, section: SectionCache, items: ListItemCache[]) {
		const first = section.position.start.line, last = section.position.end.line;
		const roots = items.filter((i) => i.parent < 0);
		const branches: Branch[] = roots.map((r, n) => {
			const end = n + 1 < roots.length ? roots[n + 1].position.start.line - 1 : last;
			const lines: string[] = [];
			for (let l = r.position.start.line; l <= end; l++) lines.push(editor.getLine(l));
			while (lines.length > 1 && lines[lines.length - 1].trim() === '') lines.pop();
			return { key: lines[0].replace(/^\s*([-*+]|\d+[.)])\s+(\[.\]\s+)?/, '').toLowerCase(), lines };
		});
		branches.sort((a, b) => a.key.localeCompare(b.key));
		editor.replaceRange(branches.flatMap((b) => b.lines).join('\n'), { line: first, ch: 0 }, { line: last, ch: editor.getLine(last).length });
		new Notice(`Sorted ${roots.length} items`);
	}
}
