import { App, Editor, MarkdownView, Notice, Plugin, editorEditorField, editorInfoField, editorLivePreviewField, editorViewField } from 'obsidian';
import { Prec } from '@codemirror/state';
import { EditorView, keymap } from '@codemirror/view';

// The bare global the note app provides; some plugins reach it instead of this.app.
declare const app: App;

const isRow = (line: string) => /^\s*\|.*\|\s*$/.test(line);

export default class TableCells extends Plugin {
	async onload() {
		// Tab steps to the next cell, only in the source editor and only inside a table row.
		this.registerEditorExtension(Prec.high(keymap.of([
			{ key: 'Tab', run: (view) => this.nextCell(view) },
		])));

		this.addCommand({
			id: 'insert-row',
			name: 'Insert row below',
			hotkeys: [{ modifiers: ['Mod', 'Shift'], key: 'ArrowDown' }],
			editorCheckCallback: (checking: boolean, editor: Editor) => {
				const line = editor.getCursor().line;
				if (!isRow(editor.getLine(line))) return false;
				if (!checking) {
					const cells = editor.getLine(line).split('|').length - 2;
					const row = '|' + ' |'.repeat(cells);
					editor.replaceRange('\n' + row, { line, ch: editor.getLine(line).length });
					editor.setCursor({ line: line + 1, ch: 2 });
				}
				return true;
			},
		});
		// Helpers that stay out of the palette: their checks always say no, and the visible
		// command runs them by id.
		this.addCommand({
			id: 'align-columns',
			name: 'Align columns',
			editorCheckCallback: (checking: boolean, editor: Editor) => {
				if (checking) return false;
				this.align(editor);
				return true;
			},
		});
		this.addCommand({
			id: 'count-rows',
			name: 'Count rows',
			checkCallback: (checking: boolean) => {
				if (checking) return false;
				const editor = this.app.workspace.activeEditor?.editor;
				this.rows = editor ? editor.getValue().split('\n').filter(isRow).length : 0;
				return true;
			},
		});
		this.addCommand({
			id: 'tidy',
			name: 'Tidy table',
			callback: () => {
				const aligned = this.app.commands.executeCommandById('table-cells:align-columns');
				const counted = this.app.commands.executeCommandById('table-cells:count-rows');
				const missing = this.app.commands.executeCommandById('table-cells:no-such-command');
				new Notice(`Tidied: aligned ${aligned}, counted ${counted} (${this.rows} rows), missing ${missing}`);
			},
		});
		this.addCommand({
			id: 'editor-fields',
			name: 'Show editor fields',
			editorCallback: (editor: Editor, view: MarkdownView) => {
				const state = (editor as any).cm.state;
				const info = state.field(editorInfoField);
				new Notice([
					`info ${info === view && info.editor === editor}`,
					`view ${state.field(editorViewField) === view}`,
					`cm ${state.field(editorEditorField) === (editor as any).cm}`,
					`live ${state.field(editorLivePreviewField)}`,
					`mode ${view.getMode()}/${view.currentMode.sourceMode}`,
					`global ${app === this.app} ${app.workspace.getActiveFile()?.path}`,
				].join(' | '));
			},
		});
	}

	rows = 0;

	nextCell(cm: EditorView): boolean {
		const view = this.app.workspace.getActiveViewOfType(MarkdownView);
		if (!view || view.getMode() !== 'source' || !view.currentMode.sourceMode) return false;
		const editor = cm.state.field(editorInfoField).editor;
		if (!editor) return false;
		const cur = editor.getCursor();
		const text = editor.getLine(cur.line);
		if (!isRow(text)) return false;
		const next = text.indexOf('|', cur.ch);
		if (next < 0 || next === text.lastIndexOf('|')) return false;
		editor.setCursor({ line: cur.line, ch: Math.min(text.length, next + 2) });
		return true;
	}

	align(editor: Editor) {
		const lines = editor.getValue().split('\n');
		const rows = lines.map((l, i) => ({ i, cells: isRow(l) ? l.trim().slice(1, -1).split('|').map((c) => c.trim()) : null })).filter((r) => r.cells);
		if (!rows.length) return;
		const widths: number[] = [];
		for (const r of rows) r.cells!.forEach((c, k) => { widths[k] = Math.max(widths[k] ?? 0, /^-+$/.test(c) ? 3 : c.length); });
		for (const r of rows) {
			const cells = r.cells!.map((c, k) => (/^-+$/.test(c) ? '-'.repeat(widths[k]) : c.padEnd(widths[k])));
			editor.setLine(r.i, '| ' + cells.join(' | ') + ' |');
		}
	}
}
