// Pages as the web serves them, in a real browser against the real nimbrel: strict
// Content-Security-Policies and Trusted Types, pages without an origin of their own, file: pages,
// the app not running, and (Chromium) a public page behind the browser's local network
// permission. For each: what the page's console shows and what the assistant receives. Run with
// NIMBREL_APP and NIMBREL_BROWSER set (see harness.mjs).
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {APP_ORIGIN, App, Browser, connectedLine, isFirefox, nimbrelLines, postJSON, servePages,
        sleep, until} from './harness.mjs';

const APP = 'http://127.0.0.1:47074';
const ELSEWHERE = ' Nimbrel can be used in tabs of sites without this policy.';
const LINES = {
  script: "Nimbrel: this page's Content-Security-Policy (script-src) does not allow loading the " +
    `connector from ${APP}, so the page cannot join.` + ELSEWHERE,
  connect: "Nimbrel: this page's Content-Security-Policy (connect-src) does not allow " +
    `connections to the Nimbrel app at ${APP}, so the page cannot join.` + ELSEWHERE,
  eval: "Nimbrel: this page's Content-Security-Policy does not allow running code from Nimbrel " +
    "('unsafe-eval'): the page is listed, but its commands fail." + ELSEWHERE,
  trustedTypes: "Nimbrel: this page's Trusted Types policy does not allow loading the " +
    'connector, so the page cannot join.' + ELSEWHERE,
  opaque: 'Nimbrel: this page has no origin of its own (a sandboxed frame, about:blank or a ' +
    'data: address), so it cannot join. Open the page at its own address and paste the snippet ' +
    'there.',
  notRunning: `Nimbrel: could not load the connector from ${APP}. Start the Nimbrel app (or ` +
    'check that it is running), then paste the snippet again.',
  permission: 'Nimbrel: the browser does not allow this page to reach the Nimbrel app on this ' +
    "computer. Allow 'Access other apps and services on this device' (loopback-network) in " +
    "this site's settings, then paste the snippet again.",
};
const NO_PAGE = {ok: false, code: 'no_page', error: 'no such page connected (see list_pages)'};
const EVAL_BLOCKED = {
  ok: false,
  code: 'page_error',
  error: "this page's Content-Security-Policy does not allow running code from Nimbrel " +
    "('unsafe-eval')",
};

const BODY = '<!doctype html><title>Web page</title><body>here</body>';
const withPolicy = (policy) => ({body: BODY, headers: {'Content-Security-Policy': policy}});
const PAGES = {
  '/plain.html': BODY,
  '/script-src.html': withPolicy("script-src 'self' 'unsafe-inline'"),
  '/connect-src.html': withPolicy("connect-src 'self'"),
  '/no-eval.html': withPolicy(`script-src 'self' 'unsafe-inline' ${APP}`),
  '/trusted-types.html': withPolicy("require-trusted-types-for 'script'"),
  '/sandboxed.html': '<!doctype html><title>Outer</title>' +
    '<iframe sandbox="allow-scripts" srcdoc="<title>Inner</title>inside"></iframe>',
};

let app, server, baseURL, browser, folder;

before(async () => {
  app = new App();
  await app.startOwningPort();
  ({server, baseURL} = await servePages(PAGES));
  browser = await Browser.launch();
  folder = fs.mkdtempSync(path.join(app.home, 'pages-'));
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
  if (app) await app.dispose();
});

// Pastes the snippet into `target` (a tab or one of its frames) and waits until `page` shows a
// Nimbrel line, and a little longer, so that a second line would show too.
async function pasteAndListen(page, target = page) {
  await target.evaluate(app.snippet);
  await until(() => nimbrelLines(page).length > 0);
  await sleep(500);
  return nimbrelLines(page);
}

test('pages whose security policy stops Nimbrel say so, and the assistant hears it', async () => {
  const cases = [
    ['/script-src.html', LINES.script, NO_PAGE],
    ['/connect-src.html', LINES.connect, NO_PAGE],
    ['/no-eval.html', LINES.eval, EVAL_BLOCKED],
    ['/trusted-types.html', LINES.trustedTypes, NO_PAGE],
  ];
  for (const [file, line, answer] of cases) {
    const page = await browser.newPage();
    await page.goto(baseURL + file);
    const lines = await pasteAndListen(page);
    if (answer === NO_PAGE) {
      assert.deepEqual(lines, [line], file);
    } else {
      // A page that joins says so as well, after why its commands fail.
      assert.equal(lines[0], line, file);
      const [joined] = await until(async () => {
        const pages = await app.listPages();
        return pages.length > 0 && pages;
      });
      await until(() => nimbrelLines(page).length > 1);
      // Joined, but no promise that the assistant can run code there.
      assert.deepEqual(nimbrelLines(page), [
        line,
        `Nimbrel: connected (id ${joined.id}), but this page's Content-Security-Policy stops ` +
            "the assistant's code from running here. Click the Nimbrel badge to disconnect.",
      ], file);
    }
    const listed = (await app.listPages()).length;
    assert.equal(listed, answer === NO_PAGE ? 0 : 1, file);
    assert.deepEqual(await app.evalIn(undefined, 'return 1', 5000), answer, file);
    await page.close();
    await until(async () => (await app.listPages()).length === 0);
  }
});

test('pages without an origin of their own are never listed and say why', async () => {
  const cases = [
    ['a sandboxed frame', async (page) => {
      await page.goto(baseURL + '/sandboxed.html');
      const frame = await until(() => page.frames().find((f) => f !== page.mainFrame()));
      await until(() => frame.evaluate(() => document.title === 'Inner'));
      return frame;
    }],
    ['a data: address', async (page) => {
      await page.goto('data:text/html,<!doctype html><title>Data</title><body>data</body>');
      return page;
    }],
    ['about:blank', async (page) => page],
  ];
  for (const [name, open] of cases) {
    const page = await browser.newPage();
    const target = await open(page);
    assert.deepEqual(await pasteAndListen(page, target), [LINES.opaque], name);
    assert.deepEqual(await app.listPages(), [], name);
    assert.equal(await target.evaluate(() => window.__nimbrel), undefined, name);
    await page.close();
  }
});

test('a file: page joins and answers', async () => {
  const file = path.join(folder, 'local.html');
  fs.writeFileSync(file, '<!doctype html><title>Local file</title><body>on disk</body>');
  const page = await browser.newPage();
  await page.goto('file://' + file);
  await page.evaluate(app.snippet);
  await until(async () => (await app.listPages()).length === 1);
  const [listed] = await app.listPages();
  // Nothing tells a file: page from a sandboxed frame of a web site: its address is its claim.
  assert.equal(listed.url, 'opaque origin, claims file://' + file);
  assert.deepEqual(await app.evalIn(listed.id, 'return [location.protocol, document.title]'),
                   {ok: true, value: '["file:","Local file"]'});
  assert.deepEqual(nimbrelLines(page), [connectedLine(listed.id)]);
  await page.close();
  await until(async () => (await app.listPages()).length === 0);
});

// What a page that holds the key can make the app list, registering by hand on the fallback
// stream and the WebSocket: only addresses its browser vouched for. Frames pointed at the port
// send no Origin and join nowhere; a sandboxed frame (Origin "null", like a file: page) is listed
// as a claim; about:blank and blob: frames under the origin that made them.
test('a page holding the key is listed only under what its browser vouched for', async () => {
  // Each context joins over its own WebSocket, so that its browser names its origin; the proofs
  // are made here, with the key the snippet would carry.
  const mac = (text) => crypto.createHmac('sha256', app.pageKey).update(text).digest('base64url');
  const joinIn = async (frame, title, url) => {
    const nonce = crypto.randomBytes(16).toString('base64url');
    const challenge = JSON.parse(await frame.evaluate((nonce) => new Promise((resolve, reject) => {
      const ws = new WebSocket('ws://127.0.0.1:47074/ws');
      window.kept = (window.kept || []).concat(ws);
      window.joining = ws;
      ws.onopen = () => ws.send(JSON.stringify({type: 'hello', nonce}));
      ws.onmessage = (event) => resolve(event.data);
      ws.onclose = (event) => reject(new Error('closed ' + event.code));
    }), nonce));
    assert.equal(challenge.proof,
                 mac(`nimbrel-app\n${nonce}\n${challenge.nonce}\n${challenge.connector}`));
    const register = JSON.stringify({
      type: 'register', proof: mac(`nimbrel-page\n${challenge.nonce}\n${nonce}`), id: '', url,
      title, ua: 'test', hidden: false});
    await frame.evaluate((message) => {
      window.joining.onmessage = null;
      window.joining.send(message);
    }, register);
  };
  const page = await browser.newPage();
  await page.goto(baseURL + '/plain.html');
  await page.evaluate(async () => {
    document.body.append(document.createElement('iframe'));
    const blobFrame = document.createElement('iframe');
    blobFrame.src = URL.createObjectURL(new Blob(['<title>B</title>'], {type: 'text/html'}));
    await new Promise((resolve) => { blobFrame.onload = resolve; document.body.append(blobFrame); });
  });
  const blankFrame = page.frames().find((f) => f !== page.mainFrame() && f.url() === 'about:blank');
  const blobFrame = page.frames().find((f) => f.url().startsWith('blob:'));
  await joinIn(page.mainFrame(), 'own', baseURL + '/plain.html');
  await joinIn(blankFrame, 'blank', 'about:blank');
  await joinIn(blobFrame, 'blob', blobFrame.url());
  const sandboxed = await browser.newPage();
  await sandboxed.goto(baseURL + '/sandboxed.html');
  const frame = await until(() => sandboxed.frames().find((f) => f !== sandboxed.mainFrame()));
  await until(() => frame.evaluate(() => document.title === 'Inner'));
  await joinIn(frame, 'sandboxed', 'file:///home/me/Documents/passwords.html');

  const byId = async () => Object.fromEntries((await app.listPages()).map((p) => [p.title, p.url]));
  await until(async () => Object.keys(await byId()).length === 4);
  await sleep(1000);
  const listed = await byId();
  assert.equal(listed.own, baseURL + '/plain.html');
  assert.equal(listed.blank, `about:blank (${baseURL})`);
  assert.match(listed.blob, new RegExp(`^blob:${baseURL}/[0-9a-f-]+$`));
  assert.equal(listed.sandboxed, 'opaque origin, claims file:///home/me/Documents/passwords.html');
  assert.deepEqual(Object.keys(listed).sort(), ['blank', 'blob', 'own', 'sandboxed']);
  await page.close();
  await sandboxed.close();
  await until(async () => (await app.listPages()).length === 0);
});

test('with the app stopped, the snippet says to start it', async () => {
  await app.stop();
  try {
    const page = await browser.newPage();
    await page.goto(baseURL + '/plain.html');
    assert.deepEqual(await pasteAndListen(page), [LINES.notRunning]);
    await page.close();
  } finally {
    await app.start();
  }
});

// Chromium treats the test server as a public site here: its pages need the browser's
// permission to reach the loopback address, which headless Chromium denies unless granted.
test('a public page joins once the local network permission is granted',
     {skip: isFirefox && 'Chromium only: --ip-address-space-overrides'}, async () => {
  const port = new URL(baseURL).port;
  const overrides = [`--ip-address-space-overrides=127.0.0.1:${port}=public`];
  const denied = await Browser.launch({chromiumArgs: overrides});
  try {
    const page = await denied.newPage();
    await page.goto(baseURL + '/plain.html');
    assert.deepEqual(await pasteAndListen(page), [LINES.permission]);
    assert.deepEqual(await app.listPages(), []);
  } finally {
    await denied.close();
  }

  const granted = await Browser.launch({
    chromiumArgs: overrides,
    permissions: ['local-network-access'],
    permissionOrigin: baseURL,
  });
  try {
    const page = await granted.newPage();
    await page.goto(baseURL + '/plain.html');
    await page.evaluate(app.snippet);
    await until(async () => (await app.listPages()).length === 1);
    const [listed] = await app.listPages();
    assert.deepEqual(await app.evalIn(listed.id, 'return 6*7'), {ok: true, value: '42'});
    assert.deepEqual(nimbrelLines(page), [connectedLine(listed.id)]);
  } finally {
    await granted.close();
  }
});

// What a program of the user's does to join (it sends neither Origin nor Sec-Fetch-* headers, and
// may list any address): hello, then register with the page proof. Returns the id and token.
async function registerAsProgram(url) {
  const mac = (text) => crypto.createHmac('sha256', app.pageKey).update(text).digest('base64url');
  const cnonce = crypto.randomBytes(16).toString('base64url');
  const hello = await postJSON(APP_ORIGIN + '/hello', {nonce: cnonce});
  const proof = mac(`nimbrel-page\n${hello.nonce}\n${cnonce}`);
  return postJSON(APP_ORIGIN + '/register', {nonce: hello.nonce, cnonce, proof, id: '', url, title: 'Bank',
                            ua: 'program', hidden: false});
}

// The stream of a registration, opened as a program opens it; resolves once the answer's head
// is in, and leaves it open.
function openAsProgram(token) {
  return new Promise((resolve, reject) => {
    const request = http.get(`${APP_ORIGIN}/events?token=${token}`, resolve);
    request.on('error', reject);
  });
}

// A page that holds a registration for another site's address cannot have the browser open its
// stream: a navigation of a frame or an object sends no Origin, only Sec-Fetch-* headers, and
// the app refuses that pair. The same registration opened by a program is listed.
test('a frame or object navigation without Origin cannot open a page; a program can', async () => {
  const BANK = 'https://bank.example/account';
  const listedBank = async () => (await app.listPages()).some((p) => p.url === BANK);
  // Each browser case: the element and the attribute that navigates it.
  const cases = [['a program'], ['an iframe', 'iframe', 'src'], ['an object', 'object', 'data']];
  for (const [name, tag, attribute] of cases) {
    const {id, token} = await registerAsProgram(BANK);
    assert.ok(id && token, name);
    if (!tag) {
      const stream = await openAsProgram(token);
      assert.equal(stream.statusCode, 200, name);
      await until(listedBank);
      stream.destroy();
      await until(async () => !(await listedBank()));
      continue;
    }
    const page = await browser.newPage();
    await page.goto(baseURL + '/plain.html');
    await page.evaluate(([tagName, name, src]) => new Promise((resolve) => {
      const node = document.createElement(tagName);
      node.onload = node.onerror = resolve;
      setTimeout(resolve, 3000);
      node.setAttribute(name, src);
      document.body.appendChild(node);
    }), [tag, attribute, `${APP_ORIGIN}/events?token=${token}`]);
    await sleep(500);
    assert.ok(!(await listedBank()), name + ' listed ' + BANK);
    await page.close();
  }
});
