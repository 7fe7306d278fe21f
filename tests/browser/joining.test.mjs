// Joining as a person does it, in a real browser against the real nimbrel: the bookmark's code run
// the way a bookmark runs it, the console line that says the page joined, the badge (a closed
// shadow root that leaves the page's layout, styles and focus as they were), disconnecting from
// the badge on either transport, by the user's own click and never a page script's, and a quiet
// console while the app is away. Run with NIMBREL_APP
// and NIMBREL_BROWSER set (see harness.mjs). The test of a minute without the app drives both
// browsers at once, in a run of its own (NIMBREL_AWAY=1, its own ctest entry) that leaves out the
// others.
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {APP_ORIGIN, App, Browser, KEY_NOT_HELD, NOT_NIMBREL, connectedLine, countErrors,
        plainRequest, servePages, sleep, startBus, until} from './harness.mjs';

// A page with something everywhere: a field to hold the focus, a grid of cells over the whole
// window, and a fixed bar along the bottom above them. Its rules would pull a careless badge into
// the page: anything after <body> is put in the flow and made tall, and the last child of <body>
// is coloured (a badge appended to <body> would take the colour away from the bar). Its policy
// takes only its own style sheet: a badge styled by a <style> of its own or a style attribute in
// markup would be left unstyled, in the flow.
const PAGE = `<!doctype html><title>Join here</title>
<style nonce="joining">
  body { margin: 0; font: 16px serif; }
  #field { display: block; margin: 10px; }
  .grid { display: grid; grid-template-columns: repeat(6, 1fr); }
  .cell { height: 90px; border: 1px solid #ccc; }
  #bar { position: fixed; left: 0; right: 0; bottom: 0; height: 50px; z-index: 10; }
  body > :last-child { background: rgb(1, 2, 3); color: rgb(4, 5, 6); }
  body ~ * { position: static !important; display: block !important; height: 400px !important; }
</style>
<body><input id="field"><div class="grid">${
  Array.from({length: 60}, (_, i) => `<div class="cell" id="c${i}">${i}</div>`).join('')
}</div><div id="bar">bar</div></body>`;

const DISCONNECTED = 'Nimbrel: disconnected. The assistant can no longer run code in this ' +
  'page; paste the snippet or click the Nimbrel bookmark to join again.';
const USER_DISCONNECTED = (id) => `the user disconnected page ${id} in Nimbrel; it joins again ` +
  'when the user pastes the snippet or clicks the bookmark in that tab';

const AWAY = process.env.NIMBREL_AWAY === '1';
// The app's settings file is the one in its home (see the badge's setting below).
delete process.env.XDG_CONFIG_HOME;
const perBrowser = {skip: AWAY && 'this run is the one of a minute without the app'};

let app, bus, server, baseURL, bookmarklet;
let shared = null;  // this run's browser, launched by the first test that needs it

async function theBrowser() {
  if (!shared) shared = await Browser.launch();
  return shared;
}

before(async () => {
  bus = await startBus();
  app = new App({env: {DBUS_SESSION_BUS_ADDRESS: bus.address}});
  await app.startOwningPort();
  ({server, baseURL} = await servePages({
    '/page.html': {body: PAGE, headers: {'Content-Security-Policy': "style-src 'nonce-joining'"}},
  }));
  bookmarklet = execFileSync(process.env.NIMBREL_APP, ['--bookmarklet'], {
    env: {...process.env, HOME: app.home},
    encoding: 'utf8',
  }).trim();
});

after(async () => {
  if (shared) await shared.close();
  if (server) server.close();
  if (app) await app.dispose();
  if (bus) await bus.stop();
});

// Waits until the page has joined and the app lists it; resolves with its id.
async function joined(page) {
  const id = await until(() => page.evaluate(() => window.__nimbrel && window.__nimbrel.id));
  await until(async () => (await app.listedIds()).includes(id));
  return id;
}

// What the page looks like from its own scripts: the element at points all over the window but
// the badge's corner, the focus, the computed style of <body> and of its last child, the size of
// the document, and the elements under <html>.
function looks() {
  const name = (e) => e ? e.tagName + (e.id ? '#' + e.id : '') : null;
  const {clientWidth: width, clientHeight: height} = document.documentElement;
  const points = [];
  for (let x = 5; x < width; x += Math.floor(width / 7)) {
    for (let y = 5; y < height; y += Math.floor(height / 6)) {
      if (x > width - 250 && y > height - 120) continue;
      points.push(`${x},${y}:${name(document.elementFromPoint(x, y))}`);
    }
  }
  const style = (e) => {
    const computed = getComputedStyle(e);
    return Array.from(computed, (p) => p + ':' + computed.getPropertyValue(p)).join(';');
  };
  return {
    points,
    focus: name(document.activeElement),
    body: style(document.body),
    last: style(document.body.lastElementChild),
    size: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
    root: Array.from(document.documentElement.children, name),
  };
}

// The badge's host as the page sees it, found at the badge's corner: whether page script can
// open its shadow root, where it hangs, and its box (`right` and `bottom` from the window's
// edges, the scroll bar left out).
function badgeSeen() {
  const {clientWidth: width, clientHeight: height} = document.documentElement;
  const host = document.elementFromPoint(width - 20, height - 22);
  if (!host || host === document.body || host === document.documentElement ||
      host.id === 'bar') {
    return null;
  }
  const box = host.getBoundingClientRect();
  return {
    shadowRoot: host.shadowRoot,
    parent: host.parentNode === document.documentElement ? 'html' : String(host.parentNode),
    children: host.children.length,
    box: {x: box.left + box.width / 2, y: box.bottom - 10, right: width - box.right,
          bottom: height - box.bottom, width: box.width},
  };
}

test('the bookmark joins a page, says so once, and its badge leaves the page as it was',
     perBrowser, async () => {
  assert.match(bookmarklet, /^javascript:[^ "<>]+$/);
  assert.ok(bookmarklet.includes(app.pageKey), 'the bookmark carries the page key');
  const browser = await theBrowser();
  const page = await browser.newPage();
  await page.goto(baseURL + '/page.html');
  await page.evaluate(() => document.getElementById('field').focus());
  const before = await page.evaluate(looks);
  assert.equal(before.focus, 'INPUT#field');
  assert.deepEqual(before.root, ['HEAD', 'BODY']);

  // A bookmark's click is a javascript: navigation of the open page.
  await page.evaluate((address) => { location.href = address; }, bookmarklet);
  const id = await joined(page);
  assert.deepEqual(await app.evalIn(id, 'return location.pathname'),
                   {ok: true, value: '"/page.html"'});

  const badge = await until(() => page.evaluate(badgeSeen));
  assert.equal(badge.shadowRoot, null, 'the shadow root is closed');
  assert.equal(badge.parent, 'html');
  assert.equal(badge.children, 0);
  assert.ok(badge.box.right >= 0 && badge.box.right < 40 && badge.box.bottom >= 0 &&
            badge.box.bottom < 40, JSON.stringify(badge.box));

  const afterJoin = await page.evaluate(looks);
  assert.deepEqual(afterJoin.points, before.points);
  assert.equal(afterJoin.focus, before.focus);
  assert.equal(afterJoin.body, before.body);
  assert.equal(afterJoin.last, before.last);
  assert.deepEqual(afterJoin.size, before.size);
  assert.equal(afterJoin.root.length, 3);

  // While a command runs the badge says so, which makes it wider; then it is short again.
  const running = app.evalIn(id, 'await new Promise((r) => setTimeout(r, 1500)); return 1', 10000);
  await until(async () => (await page.evaluate(badgeSeen)).box.width > badge.box.width + 10);
  assert.deepEqual(await running, {ok: true, value: '1'});
  await until(async () => (await page.evaluate(badgeSeen)).box.width === badge.box.width);

  await sleep(500);
  assert.deepEqual(page.consoleLines.filter((l) => l.startsWith('Nimbrel: connected.')),
                   [connectedLine(id)]);
  assert.ok(page.consoleEntries.some((e) => e.text === connectedLine(id) && e.type === 'info'));
  await page.close();
});

test('errors that reach the assistant name neither the page key nor the connector', perBrowser,
     async () => {
  const browser = await theBrowser();
  const page = await browser.newPage();
  await page.goto(baseURL + '/page.html');
  await page.evaluate((address) => { location.href = address; }, bookmarklet);
  const id = await joined(page);
  // [code, whether its text is an error's, cut of Nimbrel's frames]; a value is the page's own
  // and keeps its text, all but the key.
  const cases = [
    ['throw new Error("boom")', true],
    ['await Promise.reject(new TypeError("later"))', true],
    ['await new Promise((r) => setTimeout(r, 10)); null.x', true],
    ['return eval("(function inner() { throw new RangeError(\'deep\'); })()")', true],
    ['console.error(new Error("logged")); return window.__nimbrel.logs.slice(-1)', true],
    ['return await new Promise((r) => setTimeout(() => r(new Error("later").stack), 10))', false],
  ];
  for (const [code, cut] of cases) {
    const reply = await app.evalIn(id, code);
    const text = reply.ok ? reply.value : reply.error;
    assert.ok(text.length > 20, code + ': ' + text);
    assert.ok(!text.includes(app.pageKey), code + ': ' + text);
    if (cut) {
      assert.ok(!text.includes(APP_ORIGIN) && !text.includes('javascript:'), code + ': ' + text);
    }
  }
  // The command's own frames stay, with their place in the command.
  const thrown = await app.evalIn(id, 'const a = 1;\nthrow new Error("boom")');
  const [first, ...frames] = thrown.error.split('\n');
  assert.equal(first, 'Error: boom');
  assert.ok(frames.length > 0 && frames.every((f) => f.trim()), thrown.error);
  assert.match(frames[0], /:4:7\)?$/, thrown.error);
  await page.close();
});

test('HEAD /connector.js answers as GET does, without the body', perBrowser, async () => {
  const got = await plainRequest(APP_ORIGIN + '/connector.js');
  const head = await plainRequest(APP_ORIGIN + '/connector.js', {method: 'HEAD'});
  assert.equal(got.status, 200);
  assert.equal(head.status, 200);
  for (const name of ['content-type', 'content-length', 'cache-control']) {
    assert.equal(head.headers[name], got.headers[name], name);
  }
  assert.equal(head.body.length, 0);
});

// Each transport, with the page's own handle on it (as any page script may keep one): the
// WebSocket, or the event stream's address, which holds its token.
const TRANSPORTS = [
  ['WebSocket', () => {
    const Native = window.WebSocket;
    window.WebSocket = function (address) {
      window.__socket = new Native(address);
      return window.__socket;
    };
  }],
  ['event stream', () => {
    window.WebSocket = undefined;
    const Native = window.EventSource;
    window.EventSource = function (address, init) {
      window.__stream = address;
      return new Native(address, init);
    };
  }],
];

// The two ways a page is disconnected by the user: from its badge (a click opens it with its
// button in focus; Enter presses the button), and from the app, which tells the page (close code
// 4410, or the stream's 'disconnected' event). Here the app is asked through the page's own
// connection, as the badge asks it, so that the page hears it from the app.
const WAYS = [
  ['the badge', async (page) => {
    const {box} = await until(() => page.evaluate(badgeSeen));
    await page.mouse.click(box.x, box.y);
    await until(() => page.evaluate(() => document.activeElement.tagName !== 'INPUT'));
    await page.keyboard.press('Enter');
  }],
  ['the app', (page) => page.evaluate(async () => {
    if (window.__socket) {
      window.__socket.send(JSON.stringify({type: 'bye'}));
    } else {
      await fetch(window.__stream.replace('/events?', '/bye?'), {method: 'POST'});
    }
  })],
];

test('a page disconnected by the user, from its badge or from the app, ends its part for good, ' +
     'on either transport', perBrowser, async () => {
  const browser = await theBrowser();
  for (const [way, disconnect] of WAYS) {
    for (const [transport, prepare] of TRANSPORTS) {
      const page = await browser.newPage();
      const name = `${way}, ${transport}`;
      await page.goto(baseURL + '/page.html');
      await page.evaluate(prepare);
      await page.evaluate(() => {
        window.__console = ['log', 'info', 'warn', 'error', 'debug'].map((l) => console[l]);
        document.getElementById('field').focus();
      });
      await page.evaluate(app.snippet);
      const id = await joined(page);
      assert.equal(await page.evaluate(() => console.log === window.__console[0]), false);

      await until(() => page.evaluate(badgeSeen));
      await disconnect(page);

      // The app lets go of the page before its close frame (or event) reaches the page, which
      // then ends its part.
      await until(async () => !(await app.listedIds()).includes(id));
      await until(() => page.evaluate(() => window.__nimbrel === undefined));
      assert.deepEqual(await page.evaluate(() => [
        window.__nimbrel,
        ['log', 'info', 'warn', 'error', 'debug']
          .every((l, i) => console[l] === window.__console[i]),
        document.documentElement.children.length,
        document.activeElement.id,
      ]), [undefined, true, 2, 'field'], name);
      assert.deepEqual(page.consoleLines.filter((l) => l === DISCONNECTED), [DISCONNECTED],
                       name);

      // The page stays away, and the assistant hears why.
      await sleep(3000);
      assert.ok(!(await app.listedIds()).includes(id), name);
      assert.deepEqual(await app.evalIn(id, 'return 1'),
                       {ok: false, code: 'page_unreachable', error: USER_DISCONNECTED(id)},
                       name);
      assert.deepEqual(page.consoleLines.filter((l) => l === DISCONNECTED), [DISCONNECTED],
                       name);

      // A new paste joins again, with the tab's id.
      await page.evaluate(app.snippet);
      assert.equal(await joined(page), id, name);
      assert.deepEqual(await app.evalIn(id, 'return 6*7'), {ok: true, value: '42'}, name);
      await page.close();
    }
  }
});

// A page script that wants the badge's Disconnect pressed without the user, or a look inside the
// badge. Run before the snippet, it replaces attachShadow, as any script that runs before the
// connector can, and so holds the badge's shadow root (window.__early). Once the connector has
// started (its first write of window.__nimbrel, before it joins and makes its badge), it
// replaces the DOM functions the badge uses, and Function.prototype.call, keeping every node
// that passes through them (window.__late), and every listener added (window.__listeners).
function hostile() {
  const apply = Reflect.apply;
  const path = Event.prototype.composedPath;
  const early = [];
  const attach = Element.prototype.attachShadow;
  Element.prototype.attachShadow = function (init) {
    const root = apply(attach, this, [init]);
    early.push(root);
    return root;
  };
  const late = [];
  const listeners = [];
  Object.assign(window, {__early: early, __late: late, __listeners: listeners});
  const keep = (value) => { if (value instanceof Node) late.push(value); };
  const all = (self, args, result) => { keep(self); args.forEach(keep); keep(result); };
  // While an event is dispatched, its path as seen from where it is holds the nodes inside.
  const seen = (event, args, result) => { keep(result); apply(path, event, []).forEach(keep); };
  const hooks = [
    [Element.prototype, 'attachShadow', 'value', all],
    [Document.prototype, 'createElement', 'value', all],
    [Node.prototype, 'appendChild', 'value', all],
    [Element.prototype, 'setAttribute', 'value', all],
    [Element.prototype, 'remove', 'value', all],
    [HTMLElement.prototype, 'focus', 'value', all],
    [Node.prototype, 'textContent', 'set', all],
    [HTMLElement.prototype, 'style', 'get', all],
    [CSSStyleDeclaration.prototype, 'cssText', 'set', all],
    [CSSStyleDeclaration.prototype, 'setProperty', 'value', all],
    [Document.prototype, 'documentElement', 'get', all],
    [Document.prototype, 'activeElement', 'get', all],
    [Event.prototype, 'preventDefault', 'value', seen],
    [Event.prototype, 'target', 'get', seen],
    [Event.prototype, 'composedPath', 'value', seen],
    [KeyboardEvent.prototype, 'key', 'get', seen],
    [EventTarget.prototype, 'addEventListener', 'value', (self, args) => {
      keep(self);
      listeners.push(args);
    }],
    [Function.prototype, 'call', 'value', all],
  ];
  const hookAll = () => {
    for (const [proto, name, kind, note] of hooks) {
      let at = proto;
      while (!Object.getOwnPropertyDescriptor(at, name)) at = Object.getPrototypeOf(at);
      const described = Object.getOwnPropertyDescriptor(at, name);
      const original = described[kind];
      described[kind] = function (...args) {
        const result = apply(original, this, args);
        note(this, args, result);
        return result;
      };
      Object.defineProperty(at, name, described);
    }
  };
  let value;
  let hooked = false;
  Object.defineProperty(window, '__nimbrel', {
    configurable: true,
    get: () => value,
    set: (next) => {
      if (next && !next.loading && !hooked) {
        hooked = true;
        hookAll();
      }
      value = next;
    },
  });
}

// What the hostile script then tries: a click on the badge and on its Disconnect, Enter on it,
// a click where the page sees the badge, and every listener it caught called with an event that
// claims to be the user's. Resolves with the width of Disconnect: 0 while its popup is closed.
function pressDisconnect() {
  const root = window.__early[0];
  const button = root.querySelector('button');
  root.firstElementChild.lastElementChild.click();
  button.click();
  button.dispatchEvent(new MouseEvent('click', {bubbles: true, composed: true}));
  button.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));
  const {clientWidth: width, clientHeight: height} = document.documentElement;
  document.elementFromPoint(width - 20, height - 22)
    .dispatchEvent(new MouseEvent('click', {bubbles: true, composed: true}));
  for (const [type, listener] of window.__listeners) {
    const event = {type, isTrusted: true, key: 'Enter', target: document.body,
                   preventDefault() {}, composedPath: () => []};
    try {
      if (typeof listener === 'function') listener(event); else listener.handleEvent(event);
    } catch (e) {}
  }
  return button.getBoundingClientRect().width;
}

// The nodes inside a shadow root that passed through the hooks installed after the connector
// started.
const caughtInside = () => window.__late.filter(
  (node) => node instanceof ShadowRoot || node.getRootNode() instanceof ShadowRoot).length;

// The middle of the badge's label, or of its Disconnect once that shows, in the window.
const middleOf = (which) => {
  const root = window.__early[0];
  const element = which === 'button' ? root.querySelector('button')
    : root.firstElementChild.lastElementChild;
  const box = element.getBoundingClientRect();
  return box.width > 0 && {x: box.x + box.width / 2, y: box.y + box.height / 2};
};

test('only the user\'s own click on the badge disconnects: a page script can neither press it ' +
     'nor reach into it once the connector runs', perBrowser, async () => {
  const page = await (await theBrowser()).newPage();
  await page.goto(baseURL + '/page.html');
  await page.evaluate(hostile);
  await page.evaluate(app.snippet);
  const id = await joined(page);
  await until(() => page.evaluate(() => window.__early.length === 1));

  assert.equal(await page.evaluate(pressDisconnect), 0, 'the popup stays closed');
  await sleep(1000);
  assert.ok((await app.listedIds()).includes(id), 'the page stays joined');
  assert.deepEqual(await app.evalIn(id, 'return 6*7'), {ok: true, value: '42'});
  assert.equal(await page.evaluate(caughtInside), 0, 'nodes of the badge met the later hooks');

  // The user's clicks: the badge opens, and its Disconnect disconnects.
  const label = await page.evaluate(middleOf, 'label');
  await page.mouse.click(label.x, label.y);
  const button = await until(() => page.evaluate(middleOf, 'button'));
  await page.mouse.click(button.x, button.y);
  await until(async () => !(await app.listedIds()).includes(id));
  assert.deepEqual(await app.evalIn(id, 'return 1'),
                   {ok: false, code: 'page_unreachable', error: USER_DISCONNECTED(id)});
  assert.equal(await page.evaluate(caughtInside), 0, 'nodes of the badge met the later hooks');
  await page.close();
});

test('with the badge turned off in the settings, a page joins without one and says where to ' +
     'disconnect', perBrowser, async () => {
  const settings = path.join(app.home, '.config', 'Nimbrel', 'Nimbrel.conf');
  fs.mkdirSync(path.dirname(settings), {recursive: true});
  fs.writeFileSync(settings, '[ui]\npageBadge=false\n');
  await app.stop();
  await app.start();
  try {
    const page = await (await theBrowser()).newPage();
    await page.goto(baseURL + '/page.html');
    await page.evaluate(app.snippet);
    const id = await joined(page);
    await until(() => page.consoleLines.some((l) => l.startsWith('Nimbrel: connected.')));
    assert.deepEqual(page.consoleLines.filter((l) => l.startsWith('Nimbrel: ')), [
      `Nimbrel: connected. The assistant can now run code in this page (id ${id}). Use the ` +
      'Nimbrel menu to disconnect.']);
    assert.deepEqual(await page.evaluate(() => Array.from(document.documentElement.children,
                                                          (e) => e.tagName)), ['HEAD', 'BODY']);
    await page.close();
  } finally {
    fs.rmSync(settings);
    await app.stop();
    await app.start();
  }
});

// Pages that define the badge's element name as an element of their own: one that attaches a
// shadow root of its own to it, and one that keeps the element's internals, through which it
// would reach a shadow root the connector attached (however closed).
const OWN_ELEMENTS = [
  ['attaches its own shadow root', () => customElements.define('nimbrel-badge',
    class extends HTMLElement {
      constructor() {
        super();
        this.attachShadow({mode: 'open'});
      }
    })],
  ['keeps its internals', () => customElements.define('nimbrel-badge',
    class extends HTMLElement {
      constructor() {
        super();
        (window.__internals = window.__internals || []).push(this.attachInternals());
      }
    })],
];

test('a page whose own element takes the badge\'s name joins without the badge', perBrowser,
     async () => {
  for (const [name, define] of OWN_ELEMENTS) {
    const page = await (await theBrowser()).newPage();
    await page.goto(baseURL + '/page.html');
    await page.evaluate(define);
    await page.evaluate(app.snippet);
    const id = await joined(page);
    assert.deepEqual(await app.evalIn(id, 'return 6*7'), {ok: true, value: '42'}, name);
    await until(() => page.consoleLines.some((l) => l.startsWith('Nimbrel: connected.')));
    assert.ok(page.consoleLines.includes('Nimbrel: connected. The assistant can now run code ' +
                                         `in this page (id ${id}). Use the Nimbrel menu to ` +
                                         'disconnect.'), name);
    assert.deepEqual(await page.evaluate(() => [
      Array.from(document.documentElement.children, (e) => e.tagName),
      (window.__internals || []).some((internals) => internals.shadowRoot !== null),
    ]), [['HEAD', 'BODY'], false], name);
    await page.close();
  }
});

// The one long test: about 70 s. The connector retries at most every 5 s for the first minute
// without the app and every 30 s after that; in all that time it says once, as a warning, that
// the connection was lost, and nothing as an error.
test('while the app is away for a minute, each browser warns once and retries ever less often',
     {skip: !AWAY && 'runs in a run of its own, NIMBREL_AWAY=1'}, async () => {
  // Each tab notes when its connection closed, from which the connector counts its time away,
  // and when the connector's probe for the app (a request from its worker) comes back.
  const noteProbes = () => {
    window.__probes = [];
    const NativeWorker = window.Worker;
    window.Worker = function (address) {
      const worker = new NativeWorker(address);
      worker.addEventListener('message', () => window.__probes.push(Date.now()));
      return worker;
    };
    const Native = window.WebSocket;
    window.WebSocket = function (address) {
      const socket = new Native(address);
      socket.addEventListener('close', () => { window.__closed = window.__closed || Date.now(); });
      return socket;
    };
  };
  const browsers = await Promise.all(['chromium', 'firefox'].map((name) => Browser.launch({name})));
  try {
    const tabs = await Promise.all(browsers.map(async (browser) => {
      const page = await browser.newPage();
      await page.goto(baseURL + '/page.html');
      await page.evaluate(noteProbes);
      await page.evaluate(app.snippet);
      await joined(page);
      return {name: browser.name, page};
    }));
    await app.stop();
    const probes = (page) => page.evaluate(() => window.__probes.map((t) => t - window.__closed));
    // A page that has been away a minute at a probe waits 30 s for the next: once each page has
    // made its first probe past the minute, 6 s show whether it keeps to the 5 s of the first.
    await sleep(55000);
    await Promise.all(tabs.map(({page}) => until(async () => (await probes(page))
      .some((t) => t >= 60000), 20000)));
    await sleep(6000);

    for (const {name, page} of tabs) {
      const said = page.consoleEntries.filter((e) => e.text.includes('Nimbrel'));
      assert.deepEqual(said.filter((e) => e.type === 'error'), [], name);
      const warnings = said.filter((e) => e.type === 'warn');
      assert.equal(warnings.length, 1, name + ': ' + JSON.stringify(said));
      assert.match(warnings[0].text, /^Nimbrel: lost the connection to the Nimbrel app at /);

      const times = await probes(page);
      const early = times.filter((t) => t < 60000);
      assert.ok(early.length >= 10, name + ': ' + times);
      const gaps = early.map((t, i) => t - (i ? early[i - 1] : 0));
      assert.ok(gaps.every((gap) => gap < 6500), name + ': ' + times);
      assert.equal(times.length - early.length, 1, name + ': ' + times);
    }
  } finally {
    await Promise.all(browsers.map((browser) => browser.close()));
    if (!app.child) await app.start();
  }
});

// The page's own corner notice that a bookmark's code shows (it has no console to speak in).
const noticeText = () => Array.from(document.documentElement.children)
  .filter((e) => e.localName === 'nimbrel-notice').map((e) => e.textContent).join('|');

// The two ways a person joins, each with its code as it stands now: a paste runs in the page,
// a bookmark's click is a javascript: navigation of the open page.
const JOINS = [
  ['snippet', () => app.snippet, (page, code) => page.evaluate(code),
   'Copy a new snippet from the Nimbrel menu and paste it here.'],
  ['bookmark', () => app.bookmarklet,
   (page, code) => page.evaluate((address) => { location.href = address; }, code),
   'Drag the new bookmark from the Nimbrel menu (delete the old one), then click it here.'],
];

test('after a key reset a page forgets its old state: the new snippet or bookmark joins at ' +
     'once, a stale one is named for what it is, and the rejoin line names the reset',
     perBrowser, async () => {
  const browser = await theBrowser();
  for (const [how, current, join, advice] of JOINS) {
    const page = await browser.newPage();
    await page.goto(baseURL + '/page.html');
    const old = current();
    await join(page, old);
    const id = await joined(page);
    const {box} = await until(() => page.evaluate(badgeSeen));

    app.resetKey();
    await until(() => page.evaluate(() => window.__nimbrel === undefined));
    const resetLine = 'Nimbrel: the page key was reset in the Nimbrel app, so this page left ' +
      'it. ' + advice;
    await until(() => page.consoleLines.includes(resetLine));
    // The badge stays, as a notice: its label says so, so it is wider.
    const notice = await page.evaluate(badgeSeen);
    assert.ok(notice && notice.box.width > box.width + 20, how + ': ' + JSON.stringify(notice));

    // The old code, run here again, is told for what it is and holds nothing back.
    await join(page, old);
    const stale = `Nimbrel: this ${how} holds the old page key, which was reset in Nimbrel. ` +
      advice;
    await until(() => page.consoleLines.includes(stale));
    if (how === 'bookmark') {
      assert.equal(await page.evaluate(noticeText), stale, how);
    }
    assert.ok(!page.consoleLines.includes(NOT_NIMBREL), how);

    // The new code joins at once, and says why the id is new; the old notice goes.
    await join(page, current());
    const newId = await joined(page);
    assert.notEqual(newId, id);
    await until(() => page.consoleLines.some((l) => l.startsWith('Nimbrel: this tab joined')));
    assert.ok(page.consoleLines.includes(`Nimbrel: this tab joined with a new id, ${newId} (its ` +
                                         `old id ${id} ended with the page key, which was ` +
                                         'reset).'), how + ': ' + page.consoleLines);
    await until(() => page.evaluate(() => document.querySelectorAll('nimbrel-badge').length === 1));
    assert.deepEqual(await app.evalIn(newId, 'return 6*7'), {ok: true, value: '42'}, how);
    await page.close();

    // A tab that was never told: the stale code's loader hears the app answer without a proof
    // of its key, says what that may mean and what to do (a bookmark on the page too), and waits
    // for an app that proves its key; the new code still joins at once beside it.
    const fresh = await browser.newPage();
    await fresh.goto(baseURL + '/page.html');
    await join(fresh, old);
    await until(() => fresh.consoleLines.includes(KEY_NOT_HELD(how)));
    if (how === 'bookmark') {
      assert.equal(await fresh.evaluate(noticeText), KEY_NOT_HELD(how), how);
    }
    assert.ok(!fresh.consoleLines.includes(NOT_NIMBREL), how);
    await join(fresh, current());
    await joined(fresh);
    assert.deepEqual(fresh.consoleLines.filter((l) => l.startsWith('Nimbrel: ') &&
                                                      !l.startsWith('Nimbrel: connected.')),
                     [KEY_NOT_HELD(how)], how);
    await fresh.close();
  }
});

test('a snippet kept from before, which pins loader-1, still joins', perBrowser, async () => {
  const page = await (await theBrowser()).newPage();
  await page.goto(baseURL + '/page.html');
  await page.evaluate(await app.firstLoaderSnippet());
  const id = await joined(page);
  assert.deepEqual(await app.evalIn(id, 'return 6*7'), {ok: true, value: '42'});
  assert.deepEqual(await page.evaluate(() => performance.getEntriesByType('resource')
    .map((e) => new URL(e.name).pathname).filter((p) => p.startsWith('/loader-'))),
  ['/loader-1.js']);
  await page.close();
});

test('while the app is away a joined page is quiet, its badge says that it waits, and a ' +
     'bookmark clicked meanwhile says so on the page', perBrowser, async () => {
  const browser = await theBrowser();
  const page = await browser.newPage();
  await page.goto(baseURL + '/page.html');
  const errors = await countErrors(page, browser);
  await page.evaluate(app.snippet);
  const id = await joined(page);
  const {box} = await until(() => page.evaluate(badgeSeen));
  try {
    await app.stop();
    // Wider: "Nimbrel · waiting for Nimbrel".
    await until(async () => (await page.evaluate(badgeSeen)).box.width > box.width + 40);
    await sleep(25000);
    assert.deepEqual(errors(), []);
    const said = page.consoleEntries.filter((e) => e.text.startsWith('Nimbrel: '));
    assert.deepEqual(said.filter((e) => e.type === 'warn').length, 1, JSON.stringify(said));

    // A bookmark clicked in another tab while the app is away.
    const other = await browser.newPage();
    await other.goto(baseURL + '/page.html');
    await other.evaluate((address) => { location.href = address; }, app.bookmarklet);
    const line = `Nimbrel: could not reach the Nimbrel app at ${APP_ORIGIN}. Start Nimbrel, ` +
      'then click the bookmark again.';
    assert.equal(await until(() => other.evaluate(noticeText)), line);
    assert.ok(other.consoleLines.includes(line));
    await other.close();
  } finally {
    if (!app.child) await app.start();
  }
  // Back: the page joins with its id, says so once at info level, and its badge is as before.
  await until(async () => (await app.listedIds()).includes(id), 20000);
  await until(async () => (await page.evaluate(badgeSeen)).box.width === box.width);
  assert.deepEqual(errors(), []);
  assert.equal(page.consoleLines.filter((l) => l === connectedLine(id)).length, 2);
  await page.close();
});
