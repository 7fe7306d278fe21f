// The connector in a real browser against the real nimbrel: a test page served on loopback, the
// loader snippet pasted into it as a user would, then eval requests over the application's socket.
// Run with NIMBREL_APP and NIMBREL_BROWSER set (see harness.mjs).
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import {App, Browser, isFirefox, servePages, sleep, until} from './harness.mjs';

const LONG_BODY = 'b'.repeat(25000);
const LINK_TEXT = 'l'.repeat(2500);
const PAGES = {
  '/page.html': `<!doctype html><title>Test page</title><body><div>${LONG_BODY}</div>` +
    `<a href="#1">${LINK_TEXT}</a><a href="#2">two</a><a href="#3">${LINK_TEXT}</a></body>`,
  '/other.html': '<!doctype html><title>Other</title><body>elsewhere</body>',
};

let app, server, baseURL, browser;

const listPages = () => app.listPages();
const evalIn = (pageId, code, timeoutMs) => app.evalIn(pageId, code, timeoutMs);

// Opens the test page in a new tab, pastes the snippet and waits until the page is listed.
async function connectedTab(file = '/page.html') {
  const page = await browser.newPage();
  await page.goto(baseURL + file);
  return {page, id: await paste(page)};
}

async function paste(page) {
  await page.evaluate(app.snippet);
  const id = await until(() => page.evaluate(() => window.__nimbrel && window.__nimbrel.id));
  await until(async () => (await listPages()).some((p) => p.id === id));
  return id;
}

before(async () => {
  app = new App();
  await app.startOwningPort();
  ({server, baseURL} = await servePages(PAGES));
  browser = await Browser.launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
  if (app) await app.dispose();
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
    ['return {toJSON() { return {x: [1]}; }}', '{"x":[1]}'],
    ['return [undefined, () => 1, Symbol("s")]', '[null,null,null]'],
    ['return {f() {}, u: undefined, a: 1}', '{"a":1}'],
    // What JSON.stringify leaves out or refuses is sent as the value's string.
    ['return () => 1', '"() => 1"'],
    ['return Symbol("s")', '"Symbol(s)"'],
    ['return 10n', '"10"'],
    ['return {n: 10n}', '"[object Object]"'],
    ['const o = {}; o.o = o; return o', '"[object Object]"'],
    ['return {toJSON() { return undefined; }}', '"[object Object]"'],
    ['return {toJSON() { throw new Error("no"); }}', '"[object Object]"'],
  ];
  for (const [code, value] of cases) {
    assert.deepEqual(await evalIn(id, code), {ok: true, value}, code);
  }

  // Long strings travel as themselves (where the browser can tell that they have no lone
  // surrogate) and come back as the page's JSON.stringify writes them; the page key is blotted
  // out of short and long values alike.
  const tricky = Array.from({length: 32}, (_, i) => String.fromCharCode(i)).join('') +
      '"\\/\u007f\u2028\u2029é中😀';
  const key = app.pageKey;
  const blotted = '[the Nimbrel page key]';
  const strings = [
    [`return ${JSON.stringify(tricky)}.repeat(3000)`, JSON.stringify(tricky.repeat(3000))],
    ['return "y".repeat(70000) + "\\ud800"', JSON.stringify('y'.repeat(70000) + '\ud800')],
    [`return "k=" + ${JSON.stringify(key)}`, JSON.stringify('k=' + blotted)],
    [`return "y".repeat(70000) + ${JSON.stringify(key)} + "\\n"`,
     JSON.stringify('y'.repeat(70000) + blotted + '\n')],
  ];
  for (const [code, value] of strings) {
    const reply = await evalIn(id, code);
    assert.ok(reply.ok && reply.value === value, `${code.slice(0, 60)}: ` +
              `${JSON.stringify(reply).slice(0, 200)}`);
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

test('errors come back as page_error with name, message and stack', async () => {
  const {page, id} = await connectedTab();
  // Each error text opens with "name: message", then at least one line of the stack.
  const cases = [
    ['throw new Error("boom")', 'Error: boom'],
    ['throw new TypeError("bad type")', 'TypeError: bad type'],
    ['await Promise.reject(new RangeError("far"))', 'RangeError: far'],
    ['return (', /^SyntaxError: ./],
  ];
  for (const [code, first] of cases) {
    const reply = await evalIn(id, code);
    assert.equal(reply.ok, false, code);
    assert.equal(reply.code, 'page_error', code);
    const [line, ...stack] = reply.error.split('\n');
    if (typeof first === 'string') assert.equal(line, first, code);
    else assert.match(line, first, code);
    if (!code.startsWith('return (')) assert.ok(stack.length > 0 && stack[0].trim(), reply.error);
  }
  // Values without a stack come back as their text.
  assert.deepEqual(await evalIn(id, 'throw "plain"'),
                   {ok: false, code: 'page_error', error: 'plain'});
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
  await page.evaluate(app.snippet);
  const loads = (name) => page.evaluate((part) => performance.getEntriesByType('resource')
    .filter((e) => e.name.endsWith(part)).length, name);
  await until(async () => (await loads('/loader-2.js')) === 2);
  // The second loader sees the connector running and leaves it alone.
  await sleep(500);
  assert.equal(await loads('/connector.js'), 1);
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
  // with focus emulation off (and headless Firefox alike), so the page's visibility is switched
  // from inside the page: the document reports the state and fires the event the browser would
  // fire.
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

// Chromium's driver gives the tab a page opens; the copy of sessionStorage is the same in Firefox.
test('a tab opened with window.open from a joined tab gets an id of its own; both answer',
     {skip: isFirefox && 'driven through Chromium only'}, async () => {
  const {page, id} = await connectedTab();
  // The copy starts with the opener's sessionStorage, and so with its id.
  const [copy] = await Promise.all([
    browser.context.waitForEvent('page'),
    page.evaluate((url) => { window.open(url); }, baseURL + '/other.html'),
  ]);
  await copy.waitForLoadState();
  assert.equal(await copy.evaluate(() => sessionStorage.getItem('__nimbrel_id')), id);
  await copy.evaluate(app.snippet);
  const copyId = await until(async () => {
    const now = await copy.evaluate(() => window.__nimbrel && window.__nimbrel.id);
    return now && now !== id && (await listPages()).some((p) => p.id === now) ? now : null;
  });
  assert.equal(await copy.evaluate(() => sessionStorage.getItem('__nimbrel_id')), copyId);

  const listed = await listPages();
  assert.equal(listed.find((p) => p.id === id).url, baseURL + '/page.html');
  assert.equal(listed.find((p) => p.id === copyId).url, baseURL + '/other.html');
  assert.deepEqual(await evalIn(id, 'return location.pathname'), {ok: true, value: '"/page.html"'});
  assert.deepEqual(await evalIn(copyId, 'return location.pathname'),
                   {ok: true, value: '"/other.html"'});
  await copy.close();
  await page.close();
});

test('two tabs without a page name give several_pages', async () => {
  await browser.closePages();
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
  // Browsers allow six connections per host name for a site: the connector's results must not
  // queue behind the tabs' connections.
  await browser.closePages();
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
