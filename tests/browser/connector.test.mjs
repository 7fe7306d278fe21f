// The connector in headless Chromium against the real nimbrel: a test page served on loopback,
// the loader snippet pasted into it as a user would, then eval requests over the application's
// socket. Run with NIMBREL_APP set to the built application.
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {chromium} from 'playwright-core';

// The exact text the menu copies.
// The page key the application keeps beside its socket, and the exact text the menu copies.
const pageKey = () => fs.readFileSync(
  path.join(home, 'Library', 'Application Support', 'Nimbrel', 'page-key'), 'utf8').trim();
const snippet = () =>
  '(()=>{const s=document.createElement("script");' +
  `s.src="http://127.0.0.1:47074/connector.js?key=${pageKey()}";` +
  'document.head.appendChild(s)})()';

const LONG_BODY = 'b'.repeat(25000);
const LINK_TEXT = 'l'.repeat(2500);
const PAGES = {
  '/page.html': `<!doctype html><title>Test page</title><body><div>${LONG_BODY}</div>` +
    `<a href="#1">${LINK_TEXT}</a><a href="#2">two</a><a href="#3">${LINK_TEXT}</a></body>`,
  '/other.html': '<!doctype html><title>Other</title><body>elsewhere</body>',
};

let home, app, server, baseURL, browser, context;

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls `check` until it returns a truthy value, for at most `ms` milliseconds.
async function until(check, ms = 10000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('condition not met in time: ' + check);
    await sleep(50);
  }
}

const socketPath = () => path.join(home, 'Library', 'Application Support', 'Nimbrel', 'daemon.sock');

// One request line over the application's socket; resolves with the parsed response line.
function request(message) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(socketPath());
    let reply = '';
    socket.setEncoding('utf8');
    socket.on('connect', () => socket.write(JSON.stringify(message) + '\n'));
    socket.on('data', (chunk) => { reply += chunk; });
    socket.on('error', reject);
    socket.on('close', () => {
      try {
        resolve(JSON.parse(reply));
      } catch (e) {
        reject(new Error('bad reply: ' + reply));
      }
    });
  });
}

const listPages = async () => (await request({op: 'list_pages'})).pages;

async function evalIn(pageId, code, timeoutMs) {
  const message = {op: 'eval', code};
  if (pageId) message.page = pageId;
  if (timeoutMs) message.timeout_ms = timeoutMs;
  return request(message);
}

// Opens the test page in a new tab, pastes the snippet and waits until the page is listed.
async function connectedTab(file = '/page.html') {
  const page = await context.newPage();
  await page.goto(baseURL + file);
  return {page, id: await paste(page)};
}

async function paste(page) {
  await page.evaluate(snippet());
  const id = await until(() => page.evaluate(() => window.__nimbrel && window.__nimbrel.id));
  await until(async () => (await listPages()).some((p) => p.id === id));
  return id;
}

before(async () => {
  assert.ok(process.env.NIMBREL_APP, 'NIMBREL_APP names the built application');
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbrel-browser-'));
  app = spawn(process.env.NIMBREL_APP, [], {env: {...process.env, HOME: home}, stdio: 'inherit'});
  await until(() => fs.existsSync(socketPath()));
  // Another running nimbrel may hold the port: make sure a stream opened there reaches ours.
  const probe = net.connect(47074, '127.0.0.1');
  probe.on('error', () => {});
  probe.write(`GET /events?key=${pageKey()}&id=port-probe HTTP/1.1\r\n\r\n`);
  const ours = await until(async () => (await listPages()).some((p) => p.id === 'port-probe'), 5000)
    .catch(() => false);
  probe.destroy();
  assert.ok(ours, 'the application under test listens on 127.0.0.1:47074');
  await until(async () => (await listPages()).length === 0);

  server = http.createServer((req, res) => {
    const body = PAGES[req.url.split('?')[0]];
    res.writeHead(body ? 200 : 404, {'Content-Type': 'text/html'});
    res.end(body || 'no');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  baseURL = `http://127.0.0.1:${server.address().port}`;

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  context = await browser.newContext();
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
  if (app) {
    app.kill('SIGTERM');
    await new Promise((resolve) => app.exitCode !== null ? resolve() : app.on('exit', resolve));
  }
  if (home) fs.rmSync(home, {recursive: true, force: true});
});

test('results come back prepared as the page would write them', async () => {
  const {page, id} = await connectedTab();
  const cases = [
    ['return 1+1', '2'],
    ['const a = 1;', '"undefined"'],
    ['await new Promise((r) => setTimeout(r, 200)); return 5', '5'],
    ['return NaN', 'null'],
    ['return new Date(Date.UTC(2024, 0, 2, 3, 4, 5))', '"2024-01-02T03:04:05.000Z"'],
    ['return "s".repeat(30000)', JSON.stringify('s'.repeat(30000))],
    ['return {a: [1, 2.5, "x"], b: null}', '{"a":[1,2.5,"x"],"b":null}'],
  ];
  for (const [code, value] of cases) {
    assert.deepEqual(await evalIn(id, code), {ok: true, value}, code);
  }

  const body = await evalIn(id, 'return document.body');
  const bodyHTML = await page.evaluate(() => document.body.outerHTML);
  assert.equal(JSON.parse(body.value), bodyHTML.slice(0, 20000));

  const links = await evalIn(id, "return document.querySelectorAll('a')");
  const linkHTML = await page.evaluate(
    () => Array.from(document.querySelectorAll('a'), (a) => a.outerHTML.slice(0, 2000)));
  assert.deepEqual(JSON.parse(links.value), linkHTML);
  assert.equal(linkHTML[0].length, 2000);
  await page.close();
});

test('a thrown error comes back as page_error with its stack', async () => {
  const {page, id} = await connectedTab();
  const reply = await evalIn(id, 'throw new Error("x")');
  assert.equal(reply.ok, false);
  assert.equal(reply.code, 'page_error');
  assert.match(reply.error, /^Error: x\n\s+at /);

  const syntax = await evalIn(id, 'return (');
  assert.equal(syntax.code, 'page_error');
  assert.match(syntax.error, /SyntaxError/);
  await page.close();
});

test('the log keeps the last 500 console entries', async () => {
  const {page, id} = await connectedTab();
  const reply = await evalIn(id, `
    const logs = window.__nimbrel.logs;
    logs.length = 0;
    for (let i = 0; i < 501; i++) console.log('n' + i);
    console.warn('a', {b: 1});
    return [logs.length, logs[0].msg, logs[498].msg, logs[499].level, logs[499].msg];`);
  assert.deepEqual(JSON.parse(reply.value), [500, 'n2', 'n500', 'warn', 'a {"b":1}']);
  await page.close();
});

test('a second paste leaves one stream and one console capture', async () => {
  const {page, id} = await connectedTab();
  await page.evaluate(snippet());
  await until(() => page.evaluate(
    () => performance.getEntriesByType('resource')
      .filter((e) => e.name.includes('/connector.js?key=')).length === 2));
  const reply = await evalIn(id, `
    const logs = window.__nimbrel.logs;
    logs.length = 0;
    console.log('once');
    return logs.length;`);
  assert.equal(reply.value, '1');
  assert.deepEqual((await listPages()).filter((p) => p.id === id).length, 1);
  await page.close();
});

test('hiding and showing the tab shows in list_pages', async () => {
  const {page, id} = await connectedTab();
  // Headless Chromium 156 keeps every tab visible here, whatever window or tab is in front and
  // with focus emulation off, so the page's visibility is switched from inside the page: the
  // document reports the state and fires the event the browser would fire.
  const setHidden = (hidden) => page.evaluate((value) => {
    Object.defineProperty(document, 'hidden', {configurable: true, get: () => value});
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
  const listedHidden = async () => (await listPages()).find((p) => p.id === id).hidden;
  await setHidden(true);
  await until(async () => (await listedHidden()) === true);
  await setHidden(false);
  await until(async () => (await listedHidden()) === false);
  await page.close();
});

test('a reload followed by a new paste keeps the id; a new tab gets another', async () => {
  const {page, id} = await connectedTab();
  await page.reload();
  await until(async () => !(await listPages()).some((p) => p.id === id));
  assert.equal(await paste(page), id);
  const other = await connectedTab();
  assert.notEqual(other.id, id);
  await other.page.close();
  await page.close();
});

test('two tabs without a page name give several_pages', async () => {
  for (const p of context.pages()) await p.close();
  await until(async () => (await listPages()).length === 0);
  const first = await connectedTab();
  const second = await connectedTab();
  const reply = await evalIn(undefined, 'return 1');
  assert.equal(reply.ok, false);
  assert.equal(reply.code, 'several_pages');
  assert.deepEqual(await evalIn(second.id, 'return 2'), {ok: true, value: '2'});
  await first.page.close();
  await second.page.close();
});

test('six tabs of one site all answer', async () => {
  // Each tab holds an event stream, and Chromium allows six connections per host name for a
  // site: the connector's posts must not queue behind the streams.
  for (const p of context.pages()) await p.close();
  await until(async () => (await listPages()).length === 0);
  const tabs = [];
  for (let i = 0; i < 6; i++) tabs.push(await connectedTab());
  for (const {id} of tabs) {
    assert.deepEqual(await evalIn(id, 'return window.__nimbrel.id', 5000),
                     {ok: true, value: JSON.stringify(id)});
  }
  for (const {page} of tabs) await page.close();
});

test('navigating away drops the page and its pending eval times out', async () => {
  const {page, id} = await connectedTab();
  const pending = evalIn(id, 'window.__started = true; await new Promise(() => {});', 3000);
  await until(() => page.evaluate(() => window.__started === true));
  await page.goto(baseURL + '/other.html');
  await until(async () => !(await listPages()).some((p) => p.id === id));
  const reply = await pending;
  assert.equal(reply.ok, false);
  assert.equal(reply.code, 'timed_out');
  await page.close();
});
