// Values reach the assistant as the page wrote them: one tab in headless Chromium joined by the
// loader snippet, the real nimbrel, and nimbrel-mcp driven over standard input and output as an
// MCP client drives it. For each value, the text the client receives must be the page's own
// JSON.stringify of it (read through the browser's devtools connection, not through Nimbrel),
// and must come well before the call's timeout.
// Run with NIMBREL_APP and NIMBREL_MCP set to the built programs.
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync, spawn} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {chromium} from 'playwright-core';
import {until} from './harness.mjs';
import {VALUE_CASES as CASES} from './value_cases.mjs';

const TIMEOUT_MS = 20000;

const appFolder = () => path.join(home, 'Library', 'Application Support', 'Nimbrel');
// The exact text the menu copies, with this home's page key.
const snippet = () => execFileSync(process.env.NIMBREL_APP, ['--snippet'], {
  env: {...process.env, HOME: home}, encoding: 'utf8',
}).trim();

let home, app, helper, server, browser, page;

// A minimal MCP client: JSON-RPC 2.0, one message a line, over the helper's stdio.
class Client {
  constructor(child) {
    this.next = 1;
    this.waiting = new Map();
    let buffer = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      buffer += chunk;
      for (let end; (end = buffer.indexOf('\n')) >= 0;) {
        const line = buffer.slice(0, end);
        buffer = buffer.slice(end + 1);
        const message = JSON.parse(line);
        this.waiting.get(message.id)?.(message);
        this.waiting.delete(message.id);
      }
    });
    this.child = child;
  }
  request(method, params) {
    const id = this.next++;
    this.child.stdin.write(JSON.stringify({jsonrpc: '2.0', id, method, params}) + '\n');
    return new Promise((resolve) => this.waiting.set(id, resolve));
  }
  notify(method, params) {
    this.child.stdin.write(JSON.stringify({jsonrpc: '2.0', method, params}) + '\n');
  }
}

let client;

before(async () => {
  for (const name of ['NIMBREL_APP', 'NIMBREL_MCP']) assert.ok(process.env[name], name + ' is set');
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbrel-values-'));
  const env = {...process.env, HOME: home};
  app = spawn(process.env.NIMBREL_APP, [], {env, stdio: 'inherit'});
  await until(() => fs.existsSync(path.join(appFolder(), 'daemon.sock')) &&
    fs.existsSync(path.join(appFolder(), 'page-key')), 15000);

  server = http.createServer((req, res) => {
    res.writeHead(200, {'Content-Type': 'text/html'});
    res.end('<!doctype html><title>Values</title><body>values</body>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  page = await (await browser.newContext()).newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.evaluate(snippet());

  helper = spawn(process.env.NIMBREL_MCP, [], {env, stdio: ['pipe', 'pipe', 'inherit']});
  client = new Client(helper);
  await client.request('initialize', {protocolVersion: '2025-06-18', capabilities: {},
                                      clientInfo: {name: 'values-test', version: '1'}});
  client.notify('notifications/initialized', {});
  await until(async () => (await client.request('tools/call', {name: 'list_pages', arguments: {}}))
    .result?.content?.[0]?.text?.includes('Values'), 15000);
});

after(async () => {
  if (helper) helper.kill('SIGTERM');
  if (browser) await browser.close();
  if (server) server.close();
  if (app) {
    app.kill('SIGTERM');
    await new Promise((resolve) => app.exitCode !== null ? resolve() : app.on('exit', resolve));
  }
  if (home) fs.rmSync(home, {recursive: true, force: true});
});

test('the client receives the text of the page\'s own JSON.stringify', async () => {
  for (const [name, body] of CASES) {
    const started = performance.now();
    const reply = await client.request('tools/call', {
      name: 'eval', arguments: {code: `${body} window.__value = v; return v;`, timeout_ms: TIMEOUT_MS},
    });
    const elapsed = performance.now() - started;
    assert.ok(reply.result && !reply.result.isError, `${name}: ${JSON.stringify(reply).slice(0, 300)}`);
    const received = reply.result.content[0].text;
    const own = await page.evaluate(() => JSON.stringify(window.__value));
    if (received !== own) {
      let at = 0;
      while (received[at] === own[at]) at++;
      assert.fail(`${name}: differs at ${at}: received ${JSON.stringify(received.slice(at, at + 40))}` +
                  `, the page has ${JSON.stringify(own.slice(at, at + 40))}`);
    }
    assert.deepEqual(JSON.parse(received), JSON.parse(own), name);
    assert.ok(elapsed < TIMEOUT_MS / 4, `${name}: answered in ${Math.round(elapsed)} ms`);
  }
});
