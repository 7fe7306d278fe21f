// A program that is not Nimbrel on port 47074, beside the real app, in a real browser: what
// another local account could do by taking 127.0.0.1:47074 while the app is away (quit, restart,
// crash), or [::1]:47074 while it runs. The stranger (stranger.mjs, started here as this account
// and as another one) serves the genuine loaders and answers every request as well as it can
// without the page key, or, on [::1], passes every connection on to the app itself. It must
// receive no key, no address or title, no result and no token; the page says once that the
// program is not Nimbrel and joins the real app by itself once it runs. Run with NIMBREL_APP and
// NIMBREL_BROWSER set (see harness.mjs).
import {after, before, test} from 'node:test';
import assert from 'node:assert/strict';
import {App, Browser, KEY_NOT_HELD, NOT_NIMBREL, Stranger, canSwitchAccount, connectedLine,
        countErrors, nimbrelLines, servePages, sleep, until} from './harness.mjs';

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

let app, server, baseURL, browser, loaders;

before(async () => {
  app = new App();
  await app.startOwningPort();
  loaders = {'loader-2.js': await app.loaderBytes(),
             'loader-1.js': await app.loaderBytes('loader-1.js')};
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

// Fails, naming each, when the stranger received any of the page's secrets or of `more`
// ([what, text] pairs).
function assertNothingLeaked(stranger, more = []) {
  const text = stranger.text();
  const secrets = [['the page key', app.pageKey], ['the address', baseURL + '/page.html'],
                   ['the title', TITLE], ['a result', SECRET], ['an answer to its command',
                   'c1-stranger'], ...more];
  for (const [what, secret] of secrets) {
    assert.ok(typeof secret === 'string' && secret.length >= 8, what);
  }
  const leaked = secrets.filter(([, secret]) => text.includes(secret)).map(([what]) => what);
  assert.deepEqual(leaked, [],
                   `the stranger received ${leaked.join(', ')}: ${text.slice(0, 3000)}`);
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
    const stranger = await Stranger.start({loaders, asNobody});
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

// A joined page whose app went away keeps asking for it; a program on the port that answers but
// cannot prove the key must not turn each of those retries into an error in the page's console
// (a WebSocket or a hello the page itself sends there): the page says once that it is not
// Nimbrel, and then finds the app again without a word.
test('while a stranger holds the port for half a minute, tabs whose app went away say so once ' +
     'and nothing more, then rejoin the app', async () => {
  const tabs = [await joinedTab(), await joinedTab(withoutWebSockets)];
  const errors = await Promise.all(tabs.map(({page}) => countErrors(page, browser)));
  await app.stop();
  const stranger = await Stranger.start({loaders});
  try {
    await until(() => tabs.every(({page}) => said(page, NOT_NIMBREL) > 0), 20000);
    await sleep(25000);
  } finally {
    await stranger.stop();
  }
  assertNothingLeaked(stranger);
  tabs.forEach(({page}, i) => assert.deepEqual(errors[i](), [NOT_NIMBREL],
                                               ['WebSocket', 'event stream'][i]));
  await app.start();
  for (const {page, id} of tabs) {
    await until(async () => (await app.listedIds()).includes(id), 20000);
    assert.deepEqual(await app.evalIn(id, 'return 6*7', 5000), {ok: true, value: '42'});
    assert.equal(said(page, NOT_NIMBREL), 1);
  }
  assert.ok(tabs.every((tab, i) => errors[i]().length === 1));
  await closeAll();
});

test('a snippet pasted while a stranger holds the port gives it nothing, and the page joins ' +
     'the app once it runs', async () => {
  await app.stop();
  const stranger = await Stranger.start({loaders});
  const page = await browser.newPage();
  try {
    await page.goto(baseURL + '/page.html');
    await page.evaluate(app.snippet);
    // It answers as the app does, so it may be the app with another key: the line says both.
    await until(() => said(page, KEY_NOT_HELD('snippet')) > 0, 15000);
    // The loader asks again every 5 s.
    await until(() => stranger.received.filter((e) => e.url === '/hello').length >= 2, 15000);
  } finally {
    await stranger.stop();
  }
  assertNothingLeaked(stranger);
  assert.deepEqual(nimbrelLines(page), [KEY_NOT_HELD('snippet')]);

  await app.start();
  const id = await until(() => page.evaluate(() => window.__nimbrel && window.__nimbrel.id), 20000);
  await until(async () => (await app.listedIds()).includes(id));
  assert.deepEqual(await app.evalIn(id, 'return document.title', 5000),
                   {ok: true, value: JSON.stringify(TITLE)});
  assert.deepEqual(nimbrelLines(page), [KEY_NOT_HELD('snippet'), connectedLine(id)]);
  await closeAll();
});

// A tab whose snippet was edited to load from [::1] instead of 127.0.0.1: the connector then asks
// the app there, and knows 127.0.0.1 as its other address.
const atIPv6 = (snippet) => {
  const edited = snippet.replace('"http://127.0.0.1:47074"', '"http://[::1]:47074"');
  assert.notEqual(edited, snippet);
  return edited;
};

// The fallback, with the page's own handle on its stream's address, which holds its token.
const withoutWebSocketsKeepingToken = () => {
  window.WebSocket = undefined;
  const Native = window.EventSource;
  window.EventSource = function (address, init) {
    window.__token = new URL(address).searchParams.get('token');
    return new Native(address, init);
  };
};

// What holds [::1]:47074 before the app starts: a stranger answering for itself, or a relay that
// hands every connection on to the app on 127.0.0.1, so that the app's own proofs pass through
// it. Either way the app serves 127.0.0.1 alone. A tab that joined on 127.0.0.1 asks [::1] too
// (on the fallback, to post there) and must find it not the app: a relay's answers carry the
// app's proof, but a road for 127.0.0.1. A tab whose snippet names [::1] talks to that program
// alone and must never join through it: its loader says that the stranger does not prove the
// key (it may be the app with another), and that the relay is not the app.
const SQUATTERS = [['a stranger', null, KEY_NOT_HELD('snippet')],
                   ['a relay to the app', '127.0.0.1', NOT_NIMBREL]];

for (const [squatter, relayTo, astrayLine] of SQUATTERS) {
  for (const [account, asNobody] of ACCOUNTS) {
    test(`${squatter} on [::1] (${account}) while the app runs gets nothing; tabs answer ` +
         'through the app', {skip: skipAccount(asNobody)}, async () => {
      // The app takes both loopback addresses when it starts: the squatter was there first.
      await app.stop();
      const stranger = await Stranger.start({host: '::1', loaders, asNobody, relayTo});
      let tabs, astray;
      try {
        if (asNobody) assert.notEqual(stranger.uid, process.getuid());
        await app.start();
        assert.ok(await app.ownsPort());
        assert.equal(await app.ownsPort('http://[::1]:47074'), relayTo !== null);
        tabs = {socket: await joinedTab(),
                events: await joinedTab(withoutWebSocketsKeepingToken)};
        for (const {id, page} of Object.values(tabs)) {
          assert.deepEqual(await app.evalIn(id, `return '${SECRET}'`, 5000),
                           {ok: true, value: JSON.stringify(SECRET)});
          await page.evaluate(() => {
            Object.defineProperty(document, 'hidden', {configurable: true, get: () => true});
            document.dispatchEvent(new Event('visibilitychange'));
          });
          await until(async () => (await app.listPages()).find((p) => p.id === id).hidden);
        }
        // The snippet as it is now, on either transport; and one kept from before, whose loader
        // (loader-1) checks the app's proof alone and leaves the road to the connector.
        const firstLoader = await app.firstLoaderSnippet();
        astray = [];
        for (const [prepare, snippet, line] of [
          [null, app.snippet, astrayLine], [withoutWebSocketsKeepingToken, app.snippet, astrayLine],
          [null, firstLoader, NOT_NIMBREL]]) {
          const page = await browser.newPage();
          await page.goto(baseURL + '/page.html');
          if (prepare) await page.evaluate(prepare);
          await page.evaluate(atIPv6(snippet));
          astray.push({page, line});
        }
        // Each says that the program is not the app (or, were it to trust it, joins).
        const settled = async ({page, line}) => said(page, line) > 0 ||
          page.evaluate(() => Boolean(window.__nimbrel && window.__nimbrel.id));
        await until(async () => (await Promise.all(astray.map(settled))).every(Boolean), 15000);
        await sleep(1500);
      } finally {
        await stranger.stop();
      }
      assertNothingLeaked(stranger, [['the fallback\'s token',
                                      await tabs.events.page.evaluate(() => window.__token)]]);
      assert.deepEqual((await app.listedIds()).sort(), [tabs.socket.id, tabs.events.id].sort());
      if (relayTo) {
        // The relay was no bystander: the app answered through it, proof, road and all, the
        // WebSocket hello of the kept snippet's connector in the tab that named [::1] among what
        // it passed on.
        const seen = stranger.received;
        assert.ok(seen.some((e) => e.fromPage.startsWith('POST /hello ') &&
                                   e.fromApp.includes('"road":')), stranger.text());
        assert.ok(seen.some((e) => e.ws.some((m) => JSON.parse(m).type === 'hello') &&
                                   e.fromApp.includes('"road":')), stranger.text());
      }
      // The WebSocket carries everything to 127.0.0.1. The fallback asks [::1] to prove itself
      // before posting there, hears that it is not the app, and says so after it joined.
      assert.deepEqual(nimbrelLines(tabs.socket.page), [connectedLine(tabs.socket.id)]);
      await until(() => said(tabs.events.page, NOT_NIMBREL) > 0);
      assert.deepEqual(nimbrelLines(tabs.events.page),
                       [connectedLine(tabs.events.id), NOT_NIMBREL]);
      for (const {page, line} of astray) assert.deepEqual(nimbrelLines(page), [line]);
      await closeAll();
      await app.stop();
      await app.start();
    });
  }
}
