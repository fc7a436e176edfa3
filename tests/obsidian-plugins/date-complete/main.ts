import { Editor, EditorPosition, EditorSuggest, EditorSuggestContext, EditorSuggestTriggerInfo, Plugin, TFile, moment } from 'obsidian';

interface DateChoice { word: string; date: string; }
interface DateSettings { anchor: string; format: string; }
const OFFSETS: Record<string, number> = { yesterday: -1, today: 0, tomorrow: 1, 'next week': 7 };

class DateSuggest extends EditorSuggest<DateChoice> {
	constructor(private plugin: DateComplete) {
		super(plugin.app);
		this.setInstructions([{ command: '↑↓', purpose: 'to move' }, { command: '↵', purpose: 'to insert' }]);
	}
	onTrigger(cursor: EditorPosition, editor: Editor, _file: TFile | null): EditorSuggestTriggerInfo | null {
		const before = editor.getLine(cursor.line).slice(0, cursor.ch);
		const at = before.lastIndexOf('@');
		if (at < 0 || (at > 0 && !/\s/.test(before[at - 1]))) return null;
		const query = before.slice(at + 1);
		if (!/^[a-z ]{0,12}$/i.test(query)) return null;
		return { start: { line: cursor.line, ch: at }, end: cursor, query };
	}
	getSuggestions(ctx: EditorSuggestContext): DateChoice[] {
		const q = ctx.query.toLowerCase();
		const { anchor, format } = this.plugin.settings;
		return Object.keys(OFFSETS)
			.filter((w) => w.startsWith(q))
			.map((word) => ({ word, date: moment(anchor, 'YYYY-MM-DD').add(OFFSETS[word], 'days').format(format) }));
	}
	renderSuggestion(choice: DateChoice, el: HTMLElement) {
		el.createSpan({ text: choice.word });
		el.createSpan({ cls: 'date-complete-hint', text: choice.date });
	}
	selectSuggestion(choice: DateChoice, _evt: MouseEvent | KeyboardEvent) {
		if (!this.context) return;
		this.context.editor.replaceRange(choice.date, this.context.start, this.context.end);
	}
}

export default class DateComplete extends Plugin {
	settings: DateSettings = { anchor: '2024-03-05', format: 'YYYY-MM-DD' };
	async onload() {
		this.settings = Object.assign(this.settings, await this.loadData());
		this.registerEditorSuggest(new DateSuggest(this));
	}
}
