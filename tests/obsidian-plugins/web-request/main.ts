import { Notice, Plugin, PluginSettingTab, Setting, App } from 'obsidian';
import * as http from 'http';
import * as https from 'https';
import * as net from 'net';

interface Settings { endpoint: string; }

function post(url: string, body: string): Promise<{ status: number; text: string; type: string }> {
	const lib = url.startsWith('https:') ? https : http;
	return new Promise((resolve, reject) => {
		const req = lib.request(url, { method: 'POST', headers: { 'Content-Type': 'text/plain', 'X-Plugin': 'web-request' } }, (res) => {
			let text = '';
			res.setEncoding('utf8');
			res.on('data', (c) => { text += c; });
			res.on('end', () => resolve({ status: res.statusCode || 0, text, type: String(res.headers['content-type']) }));
		});
		req.on('error', reject);
		req.write(body);
		req.end();
	});
}

export default class WebRequestPlugin extends Plugin {
	settings: Settings = { endpoint: '' };

	async onload() {
		this.settings = Object.assign({ endpoint: '' }, await this.loadData());
		this.addSettingTab(new WebRequestSettings(this.app, this));
		this.addCommand({
			id: 'post-note',
			name: 'Post current note',
			callback: async () => {
				const file = this.app.workspace.getActiveFile();
				const text = file ? await this.app.vault.read(file) : '';
				const progress = new Notice('Posting…', 0);
				try {
					const r = await post(this.settings.endpoint, text);
					progress.setMessage(`posted: ${r.status} ${r.type} ${r.text}`);
				} catch (e) {
					progress.setMessage(`post failed: ${(e as Error).message}`);
				}
			},
		});
		this.addCommand({
			id: 'private-address',
			name: 'Reach a private address',
			callback: () => {
				const progress = new Notice('Reaching…', 0);
				https.get('https://10.0.0.1/hook', () => new Notice('private: reached')).on('error', (e) => {
					progress.hide();
					new Notice(`private: ${e.message}`);
				});
			},
		});
		this.addCommand({
			id: 'raw-socket',
			name: 'Open a raw socket',
			callback: () => {
				try {
					net.connect(25, '127.0.0.1');
					new Notice('socket: opened');
				} catch (e) {
					new Notice(`socket: ${(e as Error).message}`);
				}
			},
		});
	}
}

class WebRequestSettings extends PluginSettingTab {
	constructor(app: App, private plugin: WebRequestPlugin) { super(app, plugin); }
	display() {
		this.containerEl.empty();
		new Setting(this.containerEl).setName('Endpoint').addText((t) => t.setValue(this.plugin.settings.endpoint).onChange(async (v) => {
			this.plugin.settings.endpoint = v;
			await this.plugin.saveData(this.plugin.settings);
		}));
	}
}
