// What the browser tests share: the application under test and its socket, a loopback web server
// for test pages, and one small driver over the two browsers. NIMBREL_BROWSER picks the browser:
// "chromium" (Debian's chromium through playwright-core) or "firefox" (Debian's firefox-esr through
// puppeteer-core over WebDriver BiDi). Both are driven headless and are never downloaded.
import assert from 'node:assert/strict';
import {execFileSync, spawn} from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import {chromium} from 'playwright-core';
import puppeteer from 'puppeteer-core';

export const BROWSER = process.env.NIMBREL_BROWSER || 'chromium';
assert.ok(BROWSER === 'chromium' || BROWSER === 'firefox', 'NIMBREL_BROWSER: ' + BROWSER);
export const isFirefox = BROWSER === 'firefox';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `check` until it returns a truthy value, for at most `ms` milliseconds.
export async function until(check, ms = 10000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('condition not met in time: ' + check);
    await sleep(50);
  }
}

export const APP_ORIGIN = 'http://127.0.0.1:47074';

// The line a page says once when the program on the port cannot prove itself.
export const NOT_NIMBREL = 'Nimbrel: the program answering on port 47074 is not Nimbrel, or not ' +
  'the one whose snippet you pasted; this page waits for the real Nimbrel app.';

// The line the loader says once when the program on the port answers as the app does but proves
// another key: the app after a key reset, or a program that only talks like it. `how`: "snippet"
// or "bookmark".
export const KEY_NOT_HELD = (how) => 'Nimbrel: the program on port 47074 does not hold this ' +
  `${how}'s page key. If you reset the key in Nimbrel, ` + (how === 'bookmark'
  ? 'drag the new bookmark from the Nimbrel menu (delete the old one) and click it here'
  : 'copy a new snippet from its menu and paste it here (for a bookmark: drag the new bookmark ' +
    'from the Nimbrel menu and delete the old one)') +
  '; otherwise another program holds the port, and this page waits for the real Nimbrel app.';

// One plain HTTP request to `url`, as a program sends it (node's fetch would add a Sec-Fetch-Mode
// header, which makes a request look like a browser's); resolves with the status, the headers and
// the body.
export function plainRequest(url, {method = 'GET', body} = {}) {
  return new Promise((resolve, reject) => {
    const request = http.request(url, {method}, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({status: response.statusCode, headers: response.headers,
                                        body: Buffer.concat(chunks)}));
    });
    request.on('error', reject);
    request.end(body);
  });
}

// A JSON post as a program sends it; resolves with the answer read as JSON.
export async function postJSON(url, message) {
  const answer = await plainRequest(url, {method: 'POST', body: JSON.stringify(message)});
  return JSON.parse(answer.body.toString('utf8'));
}

// The real nimbrel, with its home in a temporary folder.
export class App {
  // `env`: further environment for the app and its command line (a session bus of the test's
  // own, for resetKey).
  constructor({env = {}} = {}) {
    assert.ok(process.env.NIMBREL_APP, 'NIMBREL_APP names the built application');
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbrel-browser-'));
    this.env = env;
    this.child = null;
  }

  // Runs `nimbrel` with these arguments in this home; resolves with what it printed.
  command(...args) {
    return execFileSync(process.env.NIMBREL_APP, args, {
      env: {...process.env, HOME: this.home, ...this.env},
      encoding: 'utf8',
    }).trim();
  }

  // The user's "Reset Page Key...": the running app, asked over the session bus, drops every
  // page; the snippet and the bookmark are new.
  resetKey() {
    this.command('--reset-key');
    this.snippet = this.command('--snippet');
    this.bookmarklet = this.command('--bookmarklet');
  }

  get socketPath() {
    return path.join(this.home, 'Library', 'Application Support', 'Nimbrel', 'daemon.sock');
  }

  // The page key kept beside the socket.
  get pageKey() {
    return fs.readFileSync(
      path.join(this.home, 'Library', 'Application Support', 'Nimbrel', 'page-key'), 'utf8').trim();
  }

  async start() {
    this.child = spawn(process.env.NIMBREL_APP, [], {
      env: {...process.env, HOME: this.home, ...this.env},
      stdio: 'inherit',
    });
    await until(() => fs.existsSync(this.socketPath));
    // The exact texts the menu copies, with this home's page key.
    this.snippet = this.command('--snippet');
    this.bookmarklet = this.command('--bookmarklet');
  }

  // Starts the application and makes sure that the port is its own, not another nimbrel's: the
  // program on the port proves this home's page key (the proof checked with node's own HMAC).
  async startOwningPort() {
    await this.start();
    assert.ok(await this.ownsPort(), 'the application under test listens on 127.0.0.1:47074');
    assert.deepEqual(await this.listPages(), []);
  }

  // Whether the program answering on `origin` proves this home's page key.
  async ownsPort(origin = APP_ORIGIN) {
    const nonce = crypto.randomBytes(16).toString('base64url');
    try {
      const answer = await postJSON(origin + '/hello', {nonce});
      const proof = crypto.createHmac('sha256', this.pageKey)
        .update(`nimbrel-app\n${nonce}\n${answer.nonce}\n${answer.connector}`).digest('base64url');
      return answer.proof === proof;
    } catch (e) {
      return false;
    }
  }

  // A loader's bytes as the application serves them (`name`: the one new snippets load, or
  // "loader-1.js", which snippets made before pin): public, so a stranger may serve them too.
  async loaderBytes(name = 'loader-2.js') {
    return (await plainRequest(APP_ORIGIN + '/' + name)).body;
  }

  // A snippet as the app made them before loader-2: the same code, loading loader-1 pinned by its
  // hash. Kept snippets like it must go on joining.
  async firstLoaderSnippet() {
    const integrity = 'sha384-' + crypto.createHash('sha384')
      .update(await this.loaderBytes('loader-1.js')).digest('base64');
    const snippet = this.snippet.replace('/loader-2.js', '/loader-1.js')
      .replace(/sha384-[A-Za-z0-9+/=]+/, integrity);
    assert.ok(snippet.includes('/loader-1.js') && snippet.includes(integrity));
    return snippet;
  }

  async stop() {
    const child = this.child;
    this.child = null;
    if (!child) return;
    child.kill('SIGTERM');
    await new Promise((resolve) => child.exitCode !== null ? resolve() : child.on('exit', resolve));
    fs.rmSync(this.socketPath, {force: true});
  }

  async dispose() {
    await this.stop();
    fs.rmSync(this.home, {recursive: true, force: true});
  }

  // One request line over the application's socket; resolves with the parsed response line. The
  // socket's accept backlog is short (16), so a burst of simultaneous requests from a loaded
  // machine may find it full (EAGAIN): such a connect is tried again, a bounded number of times.
  request(message, attempt = 0) {
    return new Promise((resolve, reject) => {
      const socket = net.connect(this.socketPath);
      let reply = '';
      socket.setEncoding('utf8');
      socket.on('connect', () => socket.write(JSON.stringify(message) + '\n'));
      socket.on('data', (chunk) => { reply += chunk; });
      socket.on('error', (error) => {
        if (error.code === 'EAGAIN' && attempt < 40) {
          sleep(50).then(() => this.request(message, attempt + 1)).then(resolve, reject);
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

  async listPages() {
    return (await this.request({op: 'list_pages'})).pages;
  }

  async listedIds() {
    return (await this.listPages()).map((p) => p.id);
  }

  evalIn(pageId, code, timeoutMs) {
    const message = {op: 'eval', code};
    if (pageId) message.page = pageId;
    if (timeoutMs) message.timeout_ms = timeoutMs;
    return this.request(message);
  }
}

// A session bus of the test's own (dbus-daemon), for an app that `nimbrel --reset-key` asks;
// resolves with its address and a way to stop it.
export async function startBus() {
  const child = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'],
                      {stdio: ['ignore', 'pipe', 'inherit']});
  child.stdout.setEncoding('utf8');
  const address = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.split('\n')[0]);
    });
    child.once('exit', (code) => reject(new Error('dbus-daemon ended: ' + code)));
  });
  return {
    address,
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.once('exit', resolve);
      child.kill('SIGTERM');
    }),
  };
}

// A web server on a free loopback port. `pages` maps a path to its HTML, or to
// {body, headers, delayMs} for a page served with headers of its own, or after a while.
export async function servePages(pages) {
  const server = http.createServer((req, res) => {
    const page = pages[req.url.split('?')[0]];
    const {body, headers, delayMs = 0} =
      typeof page === 'string' ? {body: page, headers: {}} : page || {};
    setTimeout(() => {
      res.writeHead(body ? 200 : 404, {'Content-Type': 'text/html', ...headers});
      res.end(body || 'no');
    }, delayMs);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {server, baseURL: `http://127.0.0.1:${server.address().port}`};
}

const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
                       '--no-first-run', '--disable-background-networking',
                       '--disable-component-update', '--disable-sync'];

// One browser with one set of tabs. Tabs are the drivers' own page objects (the calls used here,
// goto, evaluate, reload, frames, mouse, keyboard and close, mean the same in both); each also
// keeps the text of every console message it printed, in `consoleLines`, and each message's
// level with its text ({type, text}, type "log", "info", "warn", "error", ...) in
// `consoleEntries`.
export class Browser {
  // `backForwardCache`: Chromium keeps pages that navigate away (Playwright turns that off by
  // default). `chromiumArgs`: further switches for Chromium. `permissions`: permissions granted
  // to every page of `permissionOrigin` (Chromium). `name`: the browser, when not NIMBREL_BROWSER's.
  static async launch({backForwardCache = false, chromiumArgs = [], permissions = [],
                       permissionOrigin, name = BROWSER} = {}) {
    const self = new Browser();
    self.name = name;
    if (name === 'firefox') {
      self.browser = await puppeteer.launch({
        browser: 'firefox',
        executablePath: '/usr/bin/firefox-esr',
        headless: true,
        extraPrefsFirefox: {'browser.sessionstore.resume_from_crash': false},
      });
      self.context = self.browser;
    } else {
      self.browser = await chromium.launch({
        executablePath: '/usr/bin/chromium',
        headless: true,
        ignoreDefaultArgs: backForwardCache ? ['--disable-back-forward-cache'] : [],
        args: [...CHROMIUM_ARGS, ...chromiumArgs],
      });
      self.context = await self.browser.newContext();
      if (permissions.length) {
        await self.context.grantPermissions(permissions, {origin: permissionOrigin});
      }
    }
    self.open = new Set();
    return self;
  }

  async newPage() {
    const page = await this.context.newPage();
    page.consoleLines = [];
    page.consoleEntries = [];
    // Uncaught errors, and what Firefox reports as such (a WebSocket it could not open).
    page.pageErrors = [];
    page.on('pageerror', (error) => page.pageErrors.push(String(error)));
    page.on('console', (message) => {
      page.consoleLines.push(message.text());
      // Playwright names console.warn's level "warning", Puppeteer "warn".
      const type = message.type() === 'warning' ? 'warn' : message.type();
      page.consoleEntries.push({type, text: message.text()});
    });
    this.open.add(page);
    page.once('close', () => this.open.delete(page));
    return page;
  }

  // The tabs opened by newPage and not closed yet.
  pages() {
    return [...this.open];
  }

  async closePages() {
    for (const page of this.pages()) await page.close();
  }

  async close() {
    await this.browser.close();
    if (this.folder) fs.rmSync(this.folder, {recursive: true, force: true});
  }
}

// The errors a page's console shows: console.error lines, uncaught errors, and (Chromium) the
// network errors that the browser writes to the console itself (the DevTools Log domain).
export async function countErrors(page, browser) {
  const log = [];
  if (browser.name === 'chromium') {
    const session = await page.context().newCDPSession(page);
    session.on('Log.entryAdded', ({entry}) => {
      if (entry.level === 'error') log.push(entry.text);
    });
    await session.send('Log.enable');
  }
  return () => [...page.consoleEntries.filter((e) => e.type === 'error').map((e) => e.text),
                ...page.pageErrors, ...log];
}

// The console lines of `page` that Nimbrel wrote.
export const nimbrelLines = (page) => page.consoleLines.filter((l) => l.startsWith('Nimbrel: '));

// The line a page says, at info level, each time it joins as `id` (with the badge on).
export const connectedLine = (id) => 'Nimbrel: connected. The assistant can now run code in ' +
  `this page (id ${id}). Click the Nimbrel badge to disconnect.`;

// A program that is not Nimbrel on port 47074 (stranger.mjs), started by the test on `host`, with
// the app's `loaders` to serve ({name: bytes}, each at /name, as the app serves them), as
// this account or, with `asNobody`, as another one (setpriv; needs root). `received` holds each
// request and WebSocket message it got, as stranger.mjs prints them. With `relayTo` it is a relay
// to the app on that address instead, and `received` holds what it saw of each connection, both
// ways (complete once it has stopped).
export class Stranger {
  static async start({host = '127.0.0.1', loaders = {}, asNobody = false, relayTo = null} = {}) {
    const self = new Stranger();
    self.folder = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbrel-stranger-'));
    fs.chmodSync(self.folder, 0o755);
    const args = [path.join(import.meta.dirname, 'stranger.mjs'), host, '47074'];
    if (relayTo) {
      args.push('--relay', relayTo);
    } else {
      for (const [name, bytes] of Object.entries(loaders)) {
        args.push(path.join(self.folder, name));
        fs.writeFileSync(args.at(-1), bytes, {mode: 0o644});
      }
    }
    const [command, prefix] = asNobody
      ? ['setpriv', ['--reuid=nobody', '--regid=nogroup', '--clear-groups', process.execPath]]
      : [process.execPath, []];
    self.child = spawn(command, [...prefix, ...args], {stdio: ['ignore', 'pipe', 'inherit']});
    // Closed, not only exited: what it printed last has been read.
    self.closed = new Promise((resolve) => self.child.once('close', resolve));
    self.received = [];
    let rest = '';
    let listening;
    const ready = new Promise((resolve, reject) => {
      listening = resolve;
      self.child.once('exit', (code) => reject(new Error('the stranger ended: ' + code + ' ' +
                                                        JSON.stringify(self.received))));
    });
    self.child.stdout.setEncoding('utf8');
    self.child.stdout.on('data', (chunk) => {
      const lines = (rest + chunk).split('\n');
      rest = lines.pop();
      for (const line of lines) {
        const entry = JSON.parse(line);
        if (entry.kind === 'listening') listening(entry);
        else self.received.push(entry);
      }
    });
    self.uid = (await ready).uid;
    return self;
  }

  // Everything received, as one text to search.
  text() {
    return JSON.stringify(this.received);
  }

  async stop() {
    const child = this.child;
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await this.closed;
    fs.rmSync(this.folder, {recursive: true, force: true});
  }
}

// Whether this process may run a program as another account.
export const canSwitchAccount = () => process.getuid() === 0 && fs.existsSync('/usr/bin/setpriv');

// Turns on "Allow User Scripts" for the Chromium extension `id` (a puppeteer browser's), with a
// click on the switch in its details at chrome://extensions, as a person does.
export async function allowUserScripts(browser, id) {
  const page = await browser.newPage();
  await page.goto(`chrome://extensions/?id=${id}`);
  await page.bringToFront();
  const row = await until(() => page.evaluateHandle(() => document.querySelector('extensions-manager')
    ?.shadowRoot.querySelector('extensions-detail-view')
    ?.shadowRoot.querySelector('#allow-user-scripts') || null)
    .then((handle) => handle.asElement()));
  await row.click();
  await until(() => row.evaluate((element) => element.checked));
  await page.close();
}

// The Nimbrel extension, loaded unpacked from NIMBREL_EXTENSION (the build's extension folder)
// into a headless browser of its own, driven through puppeteer-core for both browsers: Chromium
// loads it at launch, Firefox installs it over WebDriver BiDi. `control` is the extension's
// pairing page, which the extension opens once installed: the test does there what a person
// does there (types the pairing code, clicks to allow), and asks the background, as the page's
// own script may, to join or leave a tab, which is what the toolbar button does.
const FIREFOX_EXTENSION_ID = 'extension@nimbrel.app';
const FIREFOX_EXTENSION_UUID = '6d1c9a8e-0b1f-4c39-9a57-2f3b7c1e5a10';
export class ExtensionBrowser {
  // `hosts`: the sites (match patterns) the person allows the extension when joining tabs.
  // `userScripts` (Chromium): the person turns on "Allow User Scripts" for the extension.
  static async launch({name = BROWSER, chromiumArgs = [], hosts = [],
                       userScripts = process.env.NIMBREL_USER_SCRIPTS === '1'} = {}) {
    assert.ok(process.env.NIMBREL_EXTENSION, 'NIMBREL_EXTENSION names the built extension');
    const self = new ExtensionBrowser();
    self.name = name;
    if (name === 'firefox') {
      self.browser = await puppeteer.launch({
        browser: 'firefox', executablePath: '/usr/bin/firefox-esr', headless: true,
        extraPrefsFirefox: {
          'browser.sessionstore.resume_from_crash': false,
          'extensions.webextensions.uuids':
            JSON.stringify({[FIREFOX_EXTENSION_ID]: FIREFOX_EXTENSION_UUID}),
          // What the person answers to the browser's question: yes.
          'extensions.webextOptionalPermissionPrompts': false,
        },
      });
      await self.browser.installExtension(path.join(process.env.NIMBREL_EXTENSION, 'firefox'));
    } else {
      // Chromium asks for a site's access in a dialog that a headless browser cannot show: the
      // sites a person would allow are given in the copy's manifest instead.
      self.folder = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbrel-extension-'));
      fs.cpSync(path.join(process.env.NIMBREL_EXTENSION, 'chromium'), self.folder,
                {recursive: true});
      const manifest = path.join(self.folder, 'manifest.json');
      fs.writeFileSync(manifest, JSON.stringify(
        {...JSON.parse(fs.readFileSync(manifest, 'utf8')), host_permissions: hosts}));
      self.browser = await puppeteer.launch({
        browser: 'chrome', executablePath: '/usr/bin/chromium', headless: true, pipe: true,
        enableExtensions: [self.folder], args: [...CHROMIUM_ARGS, ...chromiumArgs],
        // Tabs as big as the window, as a person's are: a size the driver made up would hold
        // only for the driver's own view of the tab, not for the extension's.
        defaultViewport: null,
      });
    }
    self.control = await until(async () => {
      for (const page of await self.browser.pages()) {
        try {
          if ((await page.evaluate(() => location.href)).endsWith('/pair.html')) return page;
        } catch (e) {}
      }
      return null;
    }, 20000);
    if (userScripts && name !== 'firefox') await self.allowUserScripts();
    return self;
  }

  // Clicks the switch "Allow User Scripts" in the extension's details, as a person does.
  async allowUserScripts() {
    const worker = await this.browser.waitForTarget((t) => t.type() === 'service_worker');
    await allowUserScripts(this.browser, new URL(worker.url()).host);
  }

  // Types `code` into the pairing page; resolves with what the page says then.
  async pair(code) {
    await this.control.$eval('#code', (field) => { field.value = ''; });
    await this.control.type('#code', code);
    await this.control.keyboard.press('Enter');
    return until(async () => {
      const text = await this.control.$eval('#status', (line) => line.textContent);
      return /^(Paired|Not paired)/.test(text) && text;
    });
  }

  // Gives what a person gives at the first join, by clicks in the extension's page: in Firefox
  // the user scripts that run the code, then access to `hosts` (match patterns). Chromium's were
  // given at launch.
  async allow(hosts) {
    if (this.name !== 'firefox') return;
    await this.control.evaluate((patterns) => {
      const button = document.createElement('button');
      button.id = 'test-allow';
      document.body.append(button);
      const asks = [{permissions: ['userScripts']}, {origins: patterns}];
      window.allowed = [];
      button.addEventListener('click', () => {
        browser.permissions.request(asks[window.allowed.length])
          .then((granted) => window.allowed.push(granted));
      });
    }, hosts);
    for (let i = 1; i <= 2; i++) {
      await this.control.click('#test-allow');
      await until(() => this.control.evaluate((n) => window.allowed.length === n, i));
    }
    assert.deepEqual(await this.control.evaluate(() => window.allowed), [true, true]);
  }

  // A new tab showing `url`.
  async open(url) {
    const page = await this.browser.newPage();
    await page.goto(url);
    return page;
  }

  // The browser's id of the tab showing `page`, brought to the front for the look.
  async tabId(page) {
    await page.bringToFront();
    const id = await this.control.evaluate(async () => {
      const api = globalThis.browser || globalThis.chrome;
      const [tab] = await api.tabs.query({active: true, lastFocusedWindow: true});
      return tab && tab.id;
    });
    await this.control.bringToFront();
    return id;
  }

  // What the toolbar button does for the tab of `page`: joins it ("join") or lets it go
  // ("leave"). Resolves with the background's answer.
  async toolbar(page, type) {
    const tabId = await this.tabId(page);
    return this.control.evaluate((message) => (globalThis.browser || globalThis.chrome)
      .runtime.sendMessage(message), {type, tabId});
  }

  // What the extension keeps: whether it is paired, how many tabs it has joined, and how many of
  // those run their code through the debugger.
  state() {
    return this.control.evaluate(() => (globalThis.browser || globalThis.chrome)
      .runtime.sendMessage({type: 'state'}));
  }

  async close() {
    await this.browser.close();
  }
}

// A PNG's size and its pixels (8-bit RGB or RGBA, not interlaced, as browsers write
// screenshots): `pixel(x, y)` gives [r, g, b].
export function readPNG(bytes) {
  assert.equal(bytes.subarray(0, 8).toString('hex'), '89504e470d0a1a0a', 'a PNG signature');
  let at = 8;
  let width = 0, height = 0, channels = 0;
  const data = [];
  while (at < bytes.length) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString('latin1', at + 4, at + 8);
    const body = bytes.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.equal(body[8], 8, '8 bits a channel');
      assert.equal(body[12], 0, 'not interlaced');
      channels = {2: 3, 6: 4}[body[9]];
      assert.ok(channels, 'RGB or RGBA');
    } else if (type === 'IDAT') {
      data.push(body);
    }
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const rows = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const left = x >= channels ? rows[y * stride + x - channels] : 0;
      const up = y > 0 ? rows[(y - 1) * stride + x] : 0;
      const corner = x >= channels && y > 0 ? rows[(y - 1) * stride + x - channels] : 0;
      const paeth = () => {
        const p = left + up - corner;
        const [a, b, c] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - corner)];
        return a <= b && a <= c ? left : b <= c ? up : corner;
      };
      const predicted = [0, left, up, (left + up) >> 1, paeth()][filter];
      rows[y * stride + x] = (line[x] + predicted) & 0xff;
    }
  }
  const pixel = (x, y) => [...rows.subarray(y * stride + x * channels, y * stride + x * channels + 3)];
  return {width, height, pixel};
}
