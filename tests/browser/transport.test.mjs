// The connector's connection to the real nimbrel in headless Chromium: many tabs of one site over
// WebSockets, reconnecting after the application restarts, the event-stream fallback, and pages
// that leave without closing (back/forward cache, frozen tabs). Run with NIMBREL_APP set.
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {chromium} from 'playwright-core';

// The page key the application keeps beside its socket, and the exact text the menu copies.
const pageKey = () => fs.readFileSync(
  path.join(home, 'Library', 'Application Support', 'Nimbrel', 'page-key'), 'utf8').trim();
const snippet = () =>
  '(()=>{const s=document.createElement("script");' +
  `s.src="http://127.0.0.1:47074/connector.js?key=${pageKey()}";` +
  'document.head.appendChild(s)})()';
const PAGES = {
  '/page.html': '<!doctype html><title>Test page</title><body>here</body>',
  '/other.html': '<!doctype html><title>Other</title><body>elsewhere</body>',
};

let home, app, server, baseURL, browser, context;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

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

// One request line over the application's socket; resolves with the parsed response line. The
// socket's accept backlog is short (16), so a burst of simultaneous requests from a loaded
// machine may find it full (EAGAIN): such a connect is tried again, a bounded number of times.
function request(message, attempt = 0) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(socketPath());
    let reply = '';
    socket.setEncoding('utf8');
    socket.on('connect', () => socket.write(JSON.stringify(message) + '\n'));
    socket.on('data', (chunk) => { reply += chunk; });
    socket.on('error', (error) => {
      if (error.code === 'EAGAIN' && attempt < 40) {
        sleep(50).then(() => request(message, attempt + 1)).then(resolve, reject);
      } else {
        reject(error);
      }
    });
    socket.on('close', (hadError) => {
      if (hadError) return;
      try {
        resolve(JSON.parse(reply));
      } catch (e) {
        reject(new Error('bad reply: ' + reply));
      }
    });
  });
}

const listPages = async () => (await request({op: 'list_pages'})).pages;
const listedIds = async () => (await listPages()).map((p) => p.id);
const evalIn = (page, code, timeoutMs = 5000) =>
  request({op: 'eval', code, page, timeout_ms: timeoutMs});

async function startApp() {
  app = spawn(process.env.NIMBREL_APP, [], {env: {...process.env, HOME: home}, stdio: 'inherit'});
  await until(() => fs.existsSync(socketPath()));
}

async function stopApp() {
  const child = app;
  app = null;
  child.kill('SIGTERM');
  await new Promise((resolve) => child.exitCode !== null ? resolve() : child.on('exit', resolve));
  fs.rmSync(socketPath(), {force: true});
}

// Opens the test page in a new tab, runs `prepare` in it, pastes the snippet and waits until
// the page is listed.
async function connectedTab(prepare) {
  const page = await context.newPage();
  await page.goto(baseURL + '/page.html');
  if (prepare) await page.evaluate(prepare);
  await page.evaluate(snippet());
  const id = await until(() => page.evaluate(() => window.__nimbrel && window.__nimbrel.id));
  await until(async () => (await listedIds()).includes(id));
  return {page, id};
}

async function closeAll() {
  for (const p of context.pages()) await p.close();
  await until(async () => (await listPages()).length === 0);
}

before(async () => {
  assert.ok(process.env.NIMBREL_APP, 'NIMBREL_APP names the built application');
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbrel-transport-'));
  await startApp();
  // Another running nimbrel may hold the port: make sure a page registered there reaches ours.
  const probe = net.connect(47074, '127.0.0.1');
  probe.on('error', () => {});
  probe.write(`GET /events?key=${pageKey()}&id=port-probe HTTP/1.1\r\n\r\n`);
  const ours = await until(async () => (await listedIds()).includes('port-probe'), 5000)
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
    // Playwright turns the back/forward cache off by default; the pages here must meet it.
    ignoreDefaultArgs: ['--disable-back-forward-cache'],
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  context = await browser.newContext();
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
  if (app) await stopApp();
  if (home) fs.rmSync(home, {recursive: true, force: true});
});

test('thirty tabs of one site connect, answer, and come back after a restart', async () => {
  await closeAll();
  const tabs = [];
  for (let i = 0; i < 30; i++) tabs.push(await connectedTab());
  const ids = tabs.map((t) => t.id);
  assert.equal(new Set(ids).size, 30);
  assert.deepEqual((await listedIds()).sort(), [...ids].sort());

  for (const id of ids) {
    assert.deepEqual(await evalIn(id, 'return window.__nimbrel.id'),
                     {ok: true, value: JSON.stringify(id)});
  }
  const replies = await Promise.all(ids.map((id) => evalIn(id, 'return window.__nimbrel.id')));
  assert.deepEqual(replies, ids.map((id) => ({ok: true, value: JSON.stringify(id)})));

  // Closing a tab unregisters it at once.
  await tabs.pop().page.close();
  const left = ids.slice(0, 29);
  await until(async () => (await listedIds()).length === 29);

  // The tabs reconnect by themselves, with their ids, once the application is back.
  await stopApp();
  await sleep(1000);
  await startApp();
  await until(async () => (await listedIds()).length === 29, 20000);
  assert.deepEqual((await listedIds()).sort(), [...left].sort());
  assert.deepEqual(await evalIn(left[3], 'return 1+1'), {ok: true, value: '2'});
  await closeAll();
});

test('a hidden tab shows hidden, over the WebSocket', async () => {
  const {page, id} = await connectedTab();
  // Headless Chromium keeps tabs visible; the page reports the state and fires the event itself.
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

test('a page whose WebSocket is refused works through the event stream', async () => {
  await closeAll();
  // Every WebSocket of this page fails before it opens, as one refused by the server does.
  const refuseWebSockets = () => {
    window.__attempts = 0;
    window.WebSocket = class {
      constructor() {
        window.__attempts++;
        this.readyState = 0;
        setTimeout(() => {
          this.readyState = 3;
          if (this.onerror) this.onerror(new Event('error'));
          if (this.onclose) this.onclose(new CloseEvent('close', {code: 1006}));
        }, 10);
      }
      send() { throw new Error('not open'); }
      close() {}
    };
  };
  const tabs = [];
  for (let i = 0; i < 3; i++) tabs.push(await connectedTab(refuseWebSockets));
  for (const {page, id} of tabs) {
    assert.deepEqual(await evalIn(id, 'return [window.__attempts, 6*7]'),
                     {ok: true, value: '[1,42]'});
  }
  await closeAll();
});

test('a result over 8 MiB ends its eval at once with the limit named, on either transport',
     async () => {
  await closeAll();
  const refuseWebSockets = () => { window.WebSocket = undefined; };
  const tabs = [await connectedTab(), await connectedTab(refuseWebSockets)];
  const tooLarge = {
    ok: false, code: 'page_error',
    error: 'the result is larger than 8 MiB; return less (for example a slice or a summary)',
  };
  for (const {id} of tabs) {
    const started = Date.now();
    // Three bytes a character: the text is short in characters but long in bytes.
    assert.deepEqual(await evalIn(id, 'return "\u20ac".repeat(3 * 1024 * 1024)', 20000), tooLarge);
    assert.ok(Date.now() - started < 10000, 'answered long before the timeout');
    // The page stays connected and answers the next command.
    assert.deepEqual(await evalIn(id, 'return "x".repeat(3)'), {ok: true, value: '"xxx"'});
  }
  await closeAll();
});

test('a page that navigates away leaves at once and returns from the back/forward cache',
     async () => {
  const {page, id} = await connectedTab();
  await page.evaluate((url) => { location.href = url; }, baseURL + '/other.html');
  await until(async () => !(await listedIds()).includes(id), 1000);
  const between = await evalIn(id, 'return 1', 10000);
  assert.equal(between.ok, false);
  assert.equal(between.code, 'no_page');

  await page.evaluate(() => history.back());
  await until(async () => (await listedIds()).includes(id));
  const listed = (await listPages()).find((p) => p.id === id);
  assert.equal(listed.url, baseURL + '/page.html');
  assert.deepEqual(await evalIn(id, 'return [location.pathname, window.__nimbrel.id]'),
                   {ok: true, value: JSON.stringify(['/page.html', id])});
  await page.close();
});

test('a frozen tab leaves the list and returns when resumed', async () => {
  const {page, id} = await connectedTab();
  // Headless Chromium 156 here neither freezes a tab on Page.setWebLifecycleState (its timers
  // keep running and no freeze event fires) nor hides one, so the page fires the two Page
  // Lifecycle events the browser fires around a freeze.
  const lifecycle = (type) => page.evaluate((name) => document.dispatchEvent(new Event(name)), type);
  await lifecycle('freeze');
  await until(async () => !(await listedIds()).includes(id), 1000);
  assert.equal((await evalIn(id, 'return 1')).code, 'no_page');
  await lifecycle('resume');
  await until(async () => (await listedIds()).includes(id));
  assert.deepEqual(await evalIn(id, 'return 2+2'), {ok: true, value: '4'});
  await page.close();
});
