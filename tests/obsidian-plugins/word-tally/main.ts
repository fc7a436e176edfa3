import { Editor, MarkdownView, Plugin } from 'obsidian';
import { EditorState, Facet, RangeSetBuilder, StateField } from '@codemirror/state';
import { Decoration, DecorationSet, EditorView, ViewPlugin, ViewUpdate } from '@codemirror/view';
import { syntaxTree } from '@codemirror/language';
import { Tree } from '@lezer/common';

// The class our heading marks carry; a facet so that a theme could swap it.
const headingClass = Facet.define<string, string>({ combine: (v) => v[0] ?? 'tally-heading' });

// How many edits this editor has seen since it was made.
const editCount = StateField.define<number>({
	create: () => 0,
	update: (n, tr) => (tr.docChanged ? n + 1 : n),
});

function countText(text: string) {
	const words = text.split(/\s+/).filter((w) => w.length > 0).length;
	return { words, chars: text.length };
}

function headingMarks(view: EditorView): DecorationSet {
	const builder = new RangeSetBuilder<Decoration>();
	const mark = Decoration.mark({ class: view.state.facet(headingClass) });
	for (const { from, to } of view.visibleRanges) {
		syntaxTree(view.state).iterate({
			from, to,
			enter: (node) => {
				if (/^ATXHeading\d$/.test(node.name)) builder.add(node.from, node.to, mark);
			},
		});
	}
	return builder.finish();
}

export default class WordTally extends Plugin {
	statusEl: HTMLElement;

	onload() {
		this.statusEl = this.addStatusBarItem();
		this.statusEl.addClass('word-tally-status');
		this.statusEl.setText('tally: no note');
		const plugin = this;

		const marks = ViewPlugin.fromClass(class {
			decorations: DecorationSet;
			constructor(view: EditorView) { this.decorations = headingMarks(view); plugin.show(view.state); }
			update(u: ViewUpdate) {
				if (u.docChanged || u.viewportChanged) this.decorations = headingMarks(u.view);
				if (u.docChanged || u.selectionSet) plugin.show(u.state);
			}
		}, { decorations: (v) => v.decorations });
		this.registerEditorExtension([headingClass.of('tally-heading'), editCount, marks]);

		this.addCommand({
			id: 'where-am-i',
			name: 'Describe the cursor',
			editorCallback: (editor: Editor, view: MarkdownView) => {
				const cm = (editor as any).cm as EditorView | undefined;
				if (!cm) { editor.replaceSelection('[no editor view]'); return; }
				const tree = syntaxTree(cm.state);
				const head = cm.state.selection.main.head;
				const node = tree.resolveInner(head, -1);
				const line = cm.state.doc.lineAt(head).number;
				editor.replaceSelection(`[${node.name} on line ${line}, ${cm.state.field(editCount)} edits, tree ${tree instanceof Tree && tree.length === cm.state.doc.length ? 'whole' : 'partial'}, ${view.file?.basename}]`);
			},
		});
	}

	show(state: EditorState) {
		const sel = state.selection.main;
		if (!sel.empty) {
			const c = countText(state.sliceDoc(sel.from, sel.to));
			this.statusEl.setText(`selected ${c.words} words, ${c.chars} characters`);
			return;
		}
		const c = countText(state.doc.toString());
		this.statusEl.setText(`${c.words} words, ${c.chars} characters`);
	}
}
