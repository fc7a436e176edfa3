import { Plugin } from 'obsidian';
import { EditorState, Prec, Transaction } from '@codemirror/state';
import { EditorView, keymap } from '@codemirror/view';

interface Outline { items: { depth: number }[]; }

// A release with a bug: the outline it reads before every key and cursor move is never built,
// so its Tab and Enter bindings and its cursor hook throw.
export default class StrictKeys extends Plugin {
	outline: Outline | undefined;

	async onload() {
		const depth = () => this.outline!.items.length;
		this.registerEditorExtension([
			Prec.highest(keymap.of([
				{ key: 'Tab', run: () => depth() > 0 },
				{ key: 'Enter', run: () => depth() > 0 },
			])),
			EditorState.transactionFilter.of((tr: Transaction) => {
				if (tr.selection && !tr.docChanged && depth() < 0) return [];
				return tr;
			}),
			EditorView.domEventHandlers({ keydown: () => depth() < 0 }),
		]);
	}
}
