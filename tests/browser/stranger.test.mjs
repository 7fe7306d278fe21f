// A program that is not Nimbrel on port 47074, beside the real app, in a real browser: what
// another local account could do by taking 127.0.0.1:47074 while the app is away (quit, restart,
// crash), or [::1]:47074 while it runs. The stranger (stranger.mjs, started here as this account
// and as another one) serves the genuine loader and answers every request as well as it can
// without the page key. It must receive no key, no address or title and no result; the page says
// once that the program is not Nimbrel and joins the real app by itself once it runs. Run with
// NIMBREL_APP and NIMBREL_BROWSER set (see harness.mjs).
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import {App, Browser, NOT_NIMBREL, Stranger, canSwitchAccount, connectedLine, nimbrelLines,
        servePages, sleep, until} from './harness.mjs';

const TITLE = 'Private title 4f1c';
const SECRET = 'secret-result-9d2e';
// The page hands its full address to every request that allows it: a leak would show.
const PAGES = {
  '/page.html': {
    body: `<!doctype html><title>${TITLE}</title><body>here</body>`,
    headers: {'Referrer-Policy': 'unsafe-url'},
  },
};
const ACCOUNTS = [['this account', false], ['another account', true]];
const skipAccount = (asNobody) => asNobody && !canSwitchAccount() && 'needs root and setpriv';

let app, server, baseURL, browser, loader;

before(async () => {
  app = new App();
  await app.startOwningPort();
  loader = await app.loaderBytes();
  ({server, baseURL} = await servePages(PAGES));
  browser = await Browser.launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
  if (app) await app.dispose();
});

// A page without WebSockets joins through the event stream and posts.
const withoutWebSockets = () => { window.WebSocket = undefined; };

async function joinedTab(prepare) {
  const page = await browser.newPage();
  await page.goto(baseURL + '/page.html');
  if (prepare) await page.evaluate(prepare);
  await page.evaluate(app.snippet);
  const id = await until(() => page.evaluate(() => window.__nimbrel && window.__nimbrel.id));
  await until(async () => (await app.listedIds()).includes(id));
  return {page, id};
}

async function closeAll() {
  await browser.closePages();
  await until(async () => (await app.listPages()).length === 0);
}

const said = (page, line) => nimbrelLines(page).filter((l) => l === line).length;

function assertNothingLeaked(stranger) {
  const text = stranger.text();
  const secrets = [['the page key', app.pageKey], ['the address', baseURL + '/page.html'],
                   ['the title', TITLE], ['a result', SECRET], ['an answer to its command',
                   'c1-stranger']];
  for (const [what, secret] of secrets) {
    assert.ok(!text.includes(secret), `the stranger received ${what}: ${text.slice(0, 3000)}`);
  }
}

for (const [account, asNobody] of ACCOUNTS) {
  test(`while the app is away, a stranger on 127.0.0.1 (${account}) gets nothing from joined ` +
       'tabs, and they rejoin the app', {skip: skipAccount(asNobody)}, async () => {
    const tabs = [await joinedTab(), await joinedTab(withoutWebSockets)];
    // A command still running when the app goes: its result must not go to whoever comes next.
    for (const {id} of tabs) {
      app.evalIn(id, `await new Promise((r) => setTimeout(r, 2500)); return '${SECRET}'`, 10000)
        .catch(() => {});
    }
    await sleep(300);
    await app.stop();
    const stranger = await Stranger.start({loader, asNobody});
    try {
      if (asNobody) assert.notEqual(stranger.uid, process.getuid());
      await until(() => tabs.every(({page}) => said(page, NOT_NIMBREL) > 0), 20000);
      await sleep(3000);  // the command ends meanwhile, and the tabs knock again
    } finally {
      await stranger.stop();
    }
    assertNothingLeaked(stranger);
    const hellos = (kind) => stranger.received.filter(
      (e) => e.kind === kind && (kind === 'ws' ? JSON.parse(e.text).type === 'hello'
                                               : e.url === '/hello'));
    assert.ok(hellos('ws').length > 0 && hellos('http').length > 0, stranger.text());

    await app.start();
    for (const {page, id} of tabs) {
      await until(async () => (await app.listedIds()).includes(id), 20000);
      assert.deepEqual(await app.evalIn(id, 'return 6*7', 5000), {ok: true, value: '42'});
      assert.equal(said(page, NOT_NIMBREL), 1);
    }
    await closeAll();
  });
}

test('a snippet pasted while a stranger holds the port gives it nothing, and the page joins ' +
     'the app once it runs', async () => {
  await app.stop();
  const stranger = await Stranger.start({loader});
  const page = await browser.newPage();
  try {
    await page.goto(baseURL + '/page.html');
    await page.evaluate(app.snippet);
    await until(() => said(page, NOT_NIMBREL) > 0, 15000);
    // The loader asks again every 5 s.
    await until(() => stranger.received.filter((e) => e.url === '/hello').length >= 2, 15000);
  } finally {
    await stranger.stop();
  }
  assertNothingLeaked(stranger);
  assert.deepEqual(nimbrelLines(page), [NOT_NIMBREL]);

  await app.start();
  const id = await until(() => page.evaluate(() => window.__nimbrel && window.__nimbrel.id), 20000);
  await until(async () => (await app.listedIds()).includes(id));
  assert.deepEqual(await app.evalIn(id, 'return document.title', 5000),
                   {ok: true, value: JSON.stringify(TITLE)});
  assert.deepEqual(nimbrelLines(page), [NOT_NIMBREL, connectedLine(id)]);
  await closeAll();
});

for (const [account, asNobody] of ACCOUNTS) {
  test(`a stranger on [::1] (${account}) while the app runs gets nothing; tabs answer through ` +
       'the app', {skip: skipAccount(asNobody)}, async () => {
    // The app takes both loopback addresses when it starts: the stranger was there first.
    await app.stop();
    const stranger = await Stranger.start({host: '::1', loader, asNobody});
    let tabs;
    try {
      await app.start();
      assert.ok(await app.ownsPort());
      tabs = {socket: await joinedTab(), events: await joinedTab(withoutWebSockets)};
      for (const {id, page} of Object.values(tabs)) {
        assert.deepEqual(await app.evalIn(id, `return '${SECRET}'`, 5000),
                         {ok: true, value: JSON.stringify(SECRET)});
        await page.evaluate(() => {
          Object.defineProperty(document, 'hidden', {configurable: true, get: () => true});
          document.dispatchEvent(new Event('visibilitychange'));
        });
        await until(async () => (await app.listPages()).find((p) => p.id === id).hidden);
      }
    } finally {
      await stranger.stop();
    }
    assertNothingLeaked(stranger);
    // The WebSocket carries everything to 127.0.0.1. The fallback asks the other name to prove
    // itself before posting there; a browser that tried [::1] for it heard a stranger.
    assert.deepEqual(nimbrelLines(tabs.socket.page), [connectedLine(tabs.socket.id)]);
    const asked = stranger.received.some((e) => e.url === '/hello');
    // The fallback says it joined before it learns who answers the other name.
    assert.deepEqual(nimbrelLines(tabs.events.page),
                     [connectedLine(tabs.events.id), ...(asked ? [NOT_NIMBREL] : [])]);
    await closeAll();
    await app.stop();
    await app.start();
  });
}
