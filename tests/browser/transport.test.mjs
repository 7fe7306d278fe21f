// The connector's connection to the real nimbrel in a real browser: many tabs of one site over
// WebSockets, reconnecting after the application restarts, the event-stream fallback, tabs hidden
// while they join, and pages that leave without closing (back/forward cache, frozen tabs). Run
// with NIMBREL_APP and NIMBREL_BROWSER set (see harness.mjs).
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import {App, Browser, isFirefox, nimbrelLines, servePages, sleep, until} from
  './harness.mjs';

const PAGES = {
  '/page.html': '<!doctype html><title>Test page</title><body>here</body>',
  '/other.html': '<!doctype html><title>Other</title><body>elsewhere</body>',
};

let app, server, baseURL, browser;

const listPages = () => app.listPages();
const listedIds = () => app.listedIds();
const evalIn = (page, code, timeoutMs = 5000) => app.evalIn(page, code, timeoutMs);

// Opens the test page in a new tab, runs `prepare` in it, pastes the snippet (or `snippet`) and,
// unless told otherwise, waits until the page is listed.
async function connectedTab(prepare, {listed = true, snippet = app.snippet} = {}) {
  const page = await browser.newPage();
  await page.goto(baseURL + '/page.html');
  if (prepare) await page.evaluate(prepare);
  await page.evaluate(snippet);
  // The app gives the id in its welcome: a tab that cannot join yet has none.
  if (!listed) return {page, id: ''};
  const id = await until(() => page.evaluate(() => window.__nimbrel && window.__nimbrel.id));
  await until(async () => (await listedIds()).includes(id));
  return {page, id};
}

async function closeAll() {
  await browser.closePages();
  await until(async () => (await listPages()).length === 0);
}

before(async () => {
  app = new App();
  await app.startOwningPort();
  ({server, baseURL} = await servePages(PAGES));
  // The pages here must meet the back/forward cache.
  browser = await Browser.launch({backForwardCache: true});
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
  if (app) await app.dispose();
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
  await app.stop();
  await sleep(1000);
  await app.start();
  await until(async () => (await listedIds()).length === 29, 20000);
  assert.deepEqual((await listedIds()).sort(), [...left].sort());
  assert.deepEqual(await evalIn(left[3], 'return 1+1'), {ok: true, value: '2'});
  await closeAll();
});

test('a tab hidden while it joins is listed hidden', async () => {
  // The tab goes to the background between opening its WebSocket (visible) and registering: its
  // visibility change cannot reach the app before the page is registered.
  // (Headless browsers keep tabs visible; the page reports the state and fires the event itself.)
  const hideWhileJoining = () => {
    const Native = window.WebSocket;
    window.WebSocket = function (url) {
      const socket = new Native(url);
      Object.defineProperty(document, 'hidden', {configurable: true, get: () => true});
      document.dispatchEvent(new Event('visibilitychange'));
      return socket;
    };
  };
  const {page, id} = await connectedTab(hideWhileJoining);
  await until(async () => (await listPages()).find((p) => p.id === id).hidden === true);
  await page.evaluate(() => {
    Object.defineProperty(document, 'hidden', {configurable: true, get: () => false});
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await until(async () => (await listPages()).find((p) => p.id === id).hidden === false);
  await page.close();
});

// The snippet as the menu copies it loads from 127.0.0.1; one edited to load from [::1] works as
// well. Either way the fallback's posts go to the other loopback address, by its literal, once
// the app proved to answer there.
const ADDRESSES = [
  ['127.0.0.1', 'http://[::1]:47074', (snippet) => snippet],
  ['[::1]', 'http://127.0.0.1:47074',
   (snippet) => snippet.replace('"http://127.0.0.1:47074"', '"http://[::1]:47074"')],
];

test('a page whose WebSocket is refused works through the event stream', async () => {
  // Every WebSocket of this page fails before it opens, as one refused by the server does; the
  // page notes where each of its posts went.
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
    window.__posts = [];
    const fetchNative = window.fetch;
    window.fetch = function (address, init) {
      if (init && init.method === 'POST') window.__posts.push(String(address).split('?')[0]);
      return fetchNative.apply(this, arguments);
    };
  };
  for (const [address, other, snippetFor] of ADDRESSES) {
    await closeAll();
    const snippet = snippetFor(app.snippet);
    assert.ok(snippet.includes(`"http://${address}:47074"`), address);
    // A browser keeps at most six connections per site, and each tab on the event stream holds
    // one.
    const tabs = [];
    for (let i = 0; i < 6; i++) tabs.push(await connectedTab(refuseWebSockets, {snippet}));
    for (const {id, page} of tabs) {
      assert.deepEqual(await evalIn(id, 'return [window.__attempts, 6*7]'),
                       {ok: true, value: '[1,42]'}, address);
      const posts = await page.evaluate(() => window.__posts);
      assert.ok(posts.includes(other + '/result'), address + ': ' + posts);
      assert.deepEqual(posts.filter((p) => !p.startsWith(other) &&
                                           !/^http:\/\/[^/]+\/(hello|register)$/.test(p)), [],
                       address);
    }
    // A seventh tab waits for a free connection, and says so; it joins once another tab closes.
    const seventh = await connectedTab(refuseWebSockets, {listed: false, snippet});
    await until(() => nimbrelLines(seventh.page).length > 0, 15000);
    assert.deepEqual(nimbrelLines(seventh.page), [
      'Nimbrel: this tab is still waiting for a connection to the Nimbrel app: the browser ' +
      'allows six per site, and other tabs of this site that use Nimbrel hold them. Close some ' +
      'of those tabs; this one joins as soon as a connection is free.'], address);
    assert.equal(await seventh.page.evaluate(() => window.__nimbrel && window.__nimbrel.id), '');
    assert.equal((await listedIds()).length, 6);
    await tabs[0].page.close();
    seventh.id = await until(() => seventh.page.evaluate(() => window.__nimbrel &&
                                                               window.__nimbrel.id), 15000);
    await until(async () => (await listedIds()).includes(seventh.id));
    assert.deepEqual(await evalIn(seventh.id, 'return 7'), {ok: true, value: '7'}, address);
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
  if (isFirefox) {
    // Firefox keeps no page that had a WebSocket in its back/forward cache: Back loads the page
    // afresh, without the connector, until the snippet is pasted again.
    await until(() => page.evaluate(() => location.pathname === '/page.html' &&
                                           document.readyState === 'complete'));
    assert.equal(await page.evaluate(() => window.__nimbrel), undefined);
    await page.evaluate(app.snippet);
    await until(async () => (await listedIds()).includes(id));
  } else {
    await until(async () => (await listedIds()).includes(id));
  }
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
