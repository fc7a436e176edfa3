import { Notice, Plugin, TFile, moment as obsidianMoment } from 'obsidian';
import { EventEmitter } from 'events';
import { Buffer } from 'buffer';
import { createHash, randomBytes } from 'crypto';
import * as util from 'util';
import { URL, parse as parseUrl } from 'url';
import * as querystring from 'querystring';
import { StringDecoder } from 'string_decoder';
import { Readable } from 'stream';
import * as punycode from 'punycode';
import { gzipSync, gunzipSync } from 'zlib';
import { setImmediate } from 'timers';
import assert from 'assert';
import * as path from 'path';
import * as os from 'os';
import moment from 'moment';
import { createElement, Leaf } from 'lucide';

const REPORT = 'node-libs-report.md';

class Counter extends EventEmitter {
	count = 0;
	bump() { this.count++; this.emit('bump', this.count); }
}

export default class NodeLibsPlugin extends Plugin {
	async onload() {
		this.addCommand({ id: 'write-report', name: 'Write report', callback: () => this.report() });
		const item = this.addStatusBarItem();
		item.addClass('node-libs-icon');
		item.appendChild(createElement(Leaf));
		item.appendText(' libs');
	}

	async report() {
		const lines: string[] = [];
		const counter = new Counter();
		let heard = 0;
		counter.on('bump', (n: number) => { heard = n; });
		counter.bump(); counter.bump();
		lines.push(`events: ${heard}`);
		lines.push(`buffer: ${Buffer.from('héllo').toString('base64')} ${Buffer.from('68690a', 'hex').toString()}`.trim());
		lines.push(`sha256: ${createHash('sha256').update('abc').digest('hex')}`);
		lines.push(`md5: ${createHash('md5').update('abc').digest('hex')}`);
		lines.push(`random: ${randomBytes(8).length}`);
		lines.push(`util: ${util.format('%s=%d', 'n', 42)} ${util.inspect({ a: [1] })}`);
		const u = new URL('https://example.com/a/b?x=1&y=two#frag');
		lines.push(`url: ${u.hostname} ${u.searchParams.get('y')} ${parseUrl('http://h.test:8080/p?q=1').port}`);
		lines.push(`querystring: ${querystring.stringify({ a: 1, b: 'x y' })} ${querystring.parse('k=v&k=w').k}`);
		const dec = new StringDecoder('utf8');
		const euro = Buffer.from('€');
		lines.push(`string_decoder: ${dec.write(euro.subarray(0, 1))}${dec.write(euro.subarray(1))}`);
		const chunks: string[] = [];
		await new Promise<void>((resolve) => {
			Readable.from(['a', 'b', 'c']).on('data', (c: string) => chunks.push(String(c))).on('end', () => resolve());
		});
		lines.push(`stream: ${chunks.join('')}`);
		lines.push(`punycode: ${punycode.toASCII('mañana.com')}`);
		lines.push(`zlib: ${gunzipSync(gzipSync(Buffer.from('compress me'))).toString()}`);
		await new Promise<void>((r) => setImmediate(() => r()));
		lines.push('timers: ok');
		assert.strictEqual(1 + 1, 2);
		assert.throws(() => assert.strictEqual(1, 2));
		lines.push('assert: ok');
		lines.push(`process: ${typeof process.nextTick} ${process.platform}`);
		lines.push(`path: ${path.join('a', 'b', '../c.md')} ${path.extname('x.tar.gz')} ${os.EOL === '\n'}`);
		lines.push(`moment: ${moment('2024-02-29').add(1, 'day').format('YYYY-MM-DD')} ${obsidianMoment === moment}`);
		const body = lines.join('\n') + '\n';
		const f = this.app.vault.getAbstractFileByPath(REPORT);
		if (f instanceof TFile) await this.app.vault.modify(f, body);
		else await this.app.vault.create(REPORT, body);
		new Notice(`Node libs report: ${lines.length} lines`);
	}
}
