// The Nimbrel extension in a real browser against the real nimbrel: pairing with the code the app
// prints, joining tabs whose security policies stop the snippet, exact values from them, how the
// list shows them, leaving, the page key's reset, and pages that try to use the extension. Run
// with NIMBREL_APP, NIMBREL_EXTENSION and NIMBREL_BROWSER set (see harness.mjs).
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import {App, ExtensionBrowser, isFirefox, readPNG, servePages, startBus, until} from './harness.mjs';
import {VALUE_CASES} from './value_cases.mjs';

const BODY = '<!doctype html><title>Strict page</title><body><p id="here">here</p></body>';
const withHeaders = (headers) => ({body: BODY, headers});
const policy = (text) => withHeaders({'Content-Security-Policy': text});
// Pages the snippet cannot join, or joins without being able to run anything.
const KINDS = {
  'script-src': policy("script-src 'self'"),
  'connect-src': policy("connect-src 'self'"),
  'no unsafe-eval': policy("default-src 'self'"),
  'trusted types': policy("require-trusted-types-for 'script'; trusted-types 'none'"),
  'isolated (COOP/COEP)': withHeaders({'Cross-Origin-Opener-Policy': 'same-origin',
                                       'Cross-Origin-Embedder-Policy': 'require-corp'}),
};
const pathOf = (kind) => '/' + kind.replace(/[^a-z]+/g, '-') + '.html';
const PAGES = Object.fromEntries(Object.entries(KINDS).map(([kind, page]) => [pathOf(kind), page]));
// A page that links to the next, and one that takes a while to come.
PAGES['/first.html'] = policy("script-src 'self'");
PAGES['/first.html'].body = '<!doctype html><title>First</title><a id="next" href="/slow.html">next</a>';
PAGES['/slow.html'] = {body: '<!doctype html><title>Slow</title>slow', headers: {}, delayMs: 1500};
// A red block on white, for the screenshot; and a plain page for the snippet.
PAGES['/colour.html'] = policy("default-src 'none'; style-src 'unsafe-inline'");
PAGES['/colour.html'].body = '<!doctype html><title>Colour</title><body style="margin: 0; ' +
  'background: #fff"><div style="position: fixed; left: 0; top: 0; width: 200px; height: 100px; ' +
  'background: rgb(255, 0, 0)"></div></body>';
PAGES['/plain.html'] = '<!doctype html><title>Plain</title>plain';
PAGES['/hostile.html'] = '<!doctype html><title>Hostile</title><body>' +
  '<script src="/hostile.js"></script></body>';
PAGES['/hostile.js'] = {
  headers: {'Content-Type': 'text/javascript'},
  // Everything a page can reach without the extension's help: messages to the window and to
  // every frame, events on the document, a made-up pairing page in a frame, the extension's
  // runtime (which web pages do not have), and the key it might find lying about.
  body: `
    for (const message of [{type: 'join'}, {type: 'pair', code: 'nimbrel-pair:x'}, {type: 'state'}])
      window.postMessage(message, '*');
    document.dispatchEvent(new CustomEvent('nimbrel', {detail: {type: 'join'}}));
    for (const api of [globalThis.chrome, globalThis.browser]) {
      if (api && api.runtime && api.runtime.sendMessage) {
        try { api.runtime.sendMessage('extension@nimbrel.app', {type: 'join'}); } catch (e) {}
      }
    }`,
};

// Chromium runs the code as user scripts once the person allowed them (ExtensionBrowser turns the
// switch on for this entry), through the debugger otherwise.
const userScripts = process.env.NIMBREL_USER_SCRIPTS === '1';

let app, bus, server, baseURL, browser;

before(async () => {
  bus = await startBus();
  app = new App({env: {DBUS_SESSION_BUS_ADDRESS: bus.address}});
  await app.startOwningPort();
  ({server, baseURL} = await servePages(PAGES));
  const port = new URL(baseURL).port;
  // Chromium treats the test site as public: a pasted snippet there would need the browser's
  // local network permission, which is not granted; the extension's own connection does not.
  const hosts = ['http://127.0.0.1/*', 'http://localhost/*'];
  browser = await ExtensionBrowser.launch({
    chromiumArgs: [`--ip-address-space-overrides=127.0.0.1:${port}=public`], hosts,
  });
  // Firefox takes a screenshot of a tab only with access to all sites, which a person gives in the
  // extension's page.
  await browser.allow(isFirefox ? [...hosts, '<all_urls>'] : hosts);
  assert.match(await browser.pair(app.command('--pairing-code')), /^Paired/);
});

after(async () => {
  await browser?.close();
  server?.close();
  await app?.dispose();
  await bus?.stop();
});

// Joins the tab of `page`; resolves with its listing.
async function join(page) {
  const before = new Set(await app.listedIds());
  assert.deepEqual(await browser.toolbar(page, 'join'), {joined: true, tabId: await browser.tabId(page)});
  return until(async () => (await app.listPages()).find((p) => !before.has(p.id)));
}

test('pairing takes only the app\'s own code', async () => {
  assert.match(await browser.pair('nimbrel-pair:' + 'A'.repeat(43)),
               /^Not paired: the Nimbrel app on this computer holds another key/);
  assert.match(await browser.pair('not a code'), /^Not paired: that is not a Nimbrel pairing code/);
  // A wrong code leaves the right one in place.
  assert.equal((await browser.state()).paired, true);
  assert.match(await browser.pair(app.command('--pairing-code')), /^Paired/);
});

test('pages of every strict kind join and answer exactly what they computed', async () => {
  const values = [
    ['return 0.1 + 0.2', '0.30000000000000004'],
    ['return document.getElementById("here").textContent', '"here"'],
    ['return [1, "\u2028", {a: null}, -0]', '[1,"\u2028",{"a":null},0]'],
    ['await new Promise((r) => setTimeout(r, 50)); return "late"', '"late"'],
    ['return document.querySelector("p")', '"<p id=\\"here\\">here</p>"'],
    ['return undefined', '"undefined"'],
    ['return "y".repeat(70000).length', '70000'],
  ];
  for (const kind of Object.keys(KINDS)) {
    const page = await browser.open(baseURL + pathOf(kind));
    const listed = await join(page);
    assert.equal(listed.url, baseURL + pathOf(kind), kind);
    assert.equal(listed.title, 'Strict page', kind);
    assert.equal(listed.joined, 'extension', kind);
    // Chromium's debugger is the way only where the person did not allow user scripts.
    const viaDebugger = !isFirefox && !userScripts;
    assert.equal((await browser.state()).debugging, viaDebugger ? 1 : 0, kind);
    for (const [code, value] of values) {
      assert.deepEqual(await app.evalIn(listed.id, code), {ok: true, value}, `${kind}: ${code}`);
    }
    const long = await app.evalIn(listed.id, 'return "y".repeat(1000000)');
    assert.equal(long.value, JSON.stringify('y'.repeat(1000000)), kind);
    const thrown = await app.evalIn(listed.id, 'throw new TypeError("bad thing")');
    assert.equal(thrown.code, 'page_error', kind);
    assert.match(thrown.error, /^TypeError: bad thing\n.*:3:7/, kind);
    assert.doesNotMatch(thrown.error, /nimbrel-extension|nimbrel-command:1:|moz-extension|chrome-extension/,
                        kind);
    assert.deepEqual(await app.evalIn(listed.id, 'return "x".repeat(9 * 1024 * 1024)'), {
      ok: false, code: 'page_error',
      error: 'the result is larger than 8 MiB; return less (for example a slice or a summary)',
    }, kind);
    await page.close();
    await until(async () => !(await app.listedIds()).includes(listed.id));
  }
});

test('values come back as the page\'s own JSON.stringify writes them', async () => {
  const page = await browser.open(baseURL + pathOf('script-src'));
  const listed = await join(page);
  for (const [name, body] of VALUE_CASES) {
    const answer = await app.evalIn(listed.id, `${body} window.__value = v; return v;`, 20000);
    assert.equal(answer.ok, true, `${name}: ${JSON.stringify(answer).slice(0, 300)}`);
    const own = await page.evaluate(() => JSON.stringify(window.__value));
    if (answer.value !== own) {
      let at = 0;
      while (answer.value[at] === own[at]) at++;
      assert.fail(`${name}: differs at ${at}: received ${JSON.stringify(answer.value.slice(at, at + 40))}` +
                  `, the page has ${JSON.stringify(own.slice(at, at + 40))}`);
    }
  }
  await page.close();
  await until(async () => !(await app.listedIds()).includes(listed.id));
});

test('a page cannot reach the extension, its key or another tab', async () => {
  const hostile = await browser.open(baseURL + '/hostile.html');
  const strict = await browser.open(baseURL + pathOf('script-src'));
  const listed = await join(strict);
  // Nothing the hostile page did joined it, or anything else.
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.deepEqual(await app.listedIds(), [listed.id]);
  assert.equal((await browser.state()).joined, 1);
  // The key never entered the joined page's world either, whatever the assistant's code looks at.
  const world = await app.evalIn(listed.id, 'return document.documentElement.outerHTML + ' +
                                 'JSON.stringify(Object.keys(window)) + JSON.stringify(localStorage)');
  assert.equal(world.ok, true);
  assert.ok(!world.value.includes(app.pageKey));
  await hostile.close();
  await strict.close();
  await until(async () => (await app.listedIds()).length === 0);
});

test('the toolbar and the page\'s badge let a tab go; a reset key drops every tab and asks ' +
     'for pairing again', async () => {
  const first = await browser.open(baseURL + pathOf('connect-src'));
  const second = await browser.open(baseURL + pathOf('script-src'));
  const third = await browser.open(baseURL + pathOf('trusted types'));
  const one = await join(first);
  const two = await join(second);
  const three = await join(third);
  assert.deepEqual(await browser.toolbar(first, 'leave'), {left: true});
  await until(async () => !(await app.listedIds()).includes(one.id));
  // The badge, in the page's corner, as a person uses it: a click opens it, Enter disconnects.
  // A click the page's script makes on it does nothing.
  await third.bringToFront();
  const {width, height} = await third.evaluate(() => ({width: innerWidth, height: innerHeight}));
  await app.evalIn(three.id, 'document.querySelector("nimbrel-extension-badge").click(); ' +
                   'document.querySelector("nimbrel-extension-badge")' +
                   '.dispatchEvent(new KeyboardEvent("keydown", {key: "Enter"}))');
  assert.ok((await app.listedIds()).includes(three.id));
  await third.mouse.click(width - 30, height - 22);
  await third.keyboard.press('Enter');
  await until(async () => !(await app.listedIds()).includes(three.id));
  assert.deepEqual(await app.listedIds(), [two.id]);
  await third.close();

  app.resetKey();
  await until(async () => (await app.listedIds()).length === 0);
  await until(async () => (await browser.state()).paired === false);
  assert.equal((await browser.state()).joined, 0);
  // Paired again with the new code, the tab joins again.
  assert.match(await browser.pair(app.command('--pairing-code')), /^Paired/);
  const again = await join(second);
  assert.deepEqual(await app.evalIn(again.id, 'return 6 * 7'), {ok: true, value: '42'});
  await first.close();
  await second.close();
});

test('a joined tab keeps its id across the page\'s own navigation and reloads', async () => {
  const page = await browser.open(baseURL + '/first.html');
  const listed = await join(page);
  const at = async () => (await app.listPages()).find((p) => p.id === listed.id);
  // A command sent while the next page loads is run there, once it has loaded.
  await page.bringToFront();
  await page.click('#next');
  const answer = app.evalIn(listed.id, 'return document.title + " " + location.pathname');
  assert.deepEqual(await answer, {ok: true, value: '"Slow /slow.html"'});
  await until(async () => (await at())?.url === baseURL + '/slow.html');
  assert.equal((await at()).title, 'Slow');
  // Another site (the same server under another name) and a reload: the same page still.
  const elsewhere = baseURL.replace('127.0.0.1', 'localhost') + '/first.html';
  await page.goto(elsewhere);
  await until(async () => (await at())?.url === elsewhere);
  assert.deepEqual(await app.evalIn(listed.id, 'return location.host'),
                   {ok: true, value: JSON.stringify(new URL(elsewhere).host)});
  await page.reload();
  assert.deepEqual(await app.evalIn(listed.id, 'return document.title'), {ok: true, value: '"First"'});
  assert.deepEqual(await app.listedIds(), [listed.id]);
  await page.close();
  await until(async () => (await app.listedIds()).length === 0);
});

// A navigate or screenshot request over the app's socket; the value read back as JSON.
async function ask(op, fields) {
  const answer = await app.request({op, ...fields});
  return answer.ok ? {ok: true, value: JSON.parse(answer.value)} : answer;
}

test('navigate moves a joined tab and answers once it has loaded; it keeps its id', async () => {
  const page = await browser.open(baseURL + '/first.html');
  const listed = await join(page);
  const id = listed.id;
  const elsewhere = baseURL.replace('127.0.0.1', 'localhost') + '/plain.html';
  const steps = [
    [{url: baseURL + pathOf('script-src')}, baseURL + pathOf('script-src'), 'Strict page'],
    [{url: elsewhere}, elsewhere, 'Plain'],
    [{action: 'back'}, baseURL + pathOf('script-src'), 'Strict page'],
    [{action: 'forward'}, elsewhere, 'Plain'],
    [{action: 'reload'}, elsewhere, 'Plain'],
    [{url: elsewhere + '#part'}, elsewhere + '#part', 'Plain'],  // within the document
    [{url: baseURL + '/slow.html'}, baseURL + '/slow.html', 'Slow'],
  ];
  for (const [to, url, title] of steps) {
    assert.deepEqual(await ask('navigate', {page: id, ...to}), {ok: true, value: {url, title}},
                     JSON.stringify(to));
    assert.deepEqual(await app.evalIn(id, 'return location.href'),
                     {ok: true, value: JSON.stringify(url)}, JSON.stringify(to));
    const now = (await app.listPages()).find((p) => p.id === id);
    assert.deepEqual([now.url, now.title], [url, title], JSON.stringify(to));
  }
  await page.close();
  await until(async () => (await app.listedIds()).length === 0);
});

test('screenshot shows what the tab shows, in front or behind', async () => {
  const page = await browser.open(baseURL + '/colour.html');
  const listed = await join(page);
  await page.bringToFront();
  for (const behind of [false, true]) {
    if (behind) await (await browser.open(baseURL + '/plain.html')).bringToFront();
    const shot = await ask('screenshot', {page: listed.id});
    assert.equal(shot.ok, true, JSON.stringify(shot).slice(0, 300));
    // The tab's size as it was for the picture (in Chromium the debugging bar, where the first
    // picture brought it, takes its room).
    const size = await page.evaluate(() => [innerWidth * devicePixelRatio,
                                            innerHeight * devicePixelRatio]);
    const picture = readPNG(Buffer.from(shot.value.png, 'base64'));
    assert.deepEqual([picture.width, picture.height], size, `behind: ${behind}`);
    assert.deepEqual([shot.value.width, shot.value.height], size);
    assert.deepEqual(picture.pixel(50, 50), [255, 0, 0], `behind: ${behind}`);
    assert.deepEqual(picture.pixel(300, 200), [255, 255, 255], `behind: ${behind}`);
  }
  await page.close();
});

test('a page joined by the snippet can be sent on, and leaves; it has no screenshot', async () => {
  // A site of its own, which Chromium does not take for public: the snippet needs no permission.
  const {server: second, baseURL: local} = await servePages(PAGES);
  const page = await browser.open(local + '/plain.html');
  await page.evaluate(app.snippet);
  const listed = await until(async () => (await app.listPages()).find((p) => p.joined === 'snippet'));
  const shot = await app.request({op: 'screenshot', page: listed.id});
  assert.equal(shot.ok, false);
  assert.equal(shot.code, 'page_error');
  assert.match(shot.error, /^screenshots need the Nimbrel browser extension/);
  const target = local + '/first.html';
  assert.deepEqual(await ask('navigate', {page: listed.id, url: target}),
                   {ok: true, value: {left: true, url: target}});
  await until(async () => !(await app.listedIds()).includes(listed.id));
  await until(async () => (await page.evaluate(() => location.href)) === target);
  await page.close();
  second.close();
});

// User scripts run under the page's own policy for code from strings; Chromium's debugger does
// not.
test('code from strings inside a command follows the browser', async () => {
  const page = await browser.open(baseURL + pathOf('no unsafe-eval'));
  const listed = await join(page);
  const answer = await app.evalIn(listed.id, 'return eval("2 + 2")');
  if (isFirefox || userScripts) {
    assert.equal(answer.ok, false);
    assert.match(answer.error, /^EvalError/);
  } else {
    assert.deepEqual(answer, {ok: true, value: '4'});
  }
  await page.close();
});
