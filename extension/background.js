// Nimbrel extension: joins the tabs the user picks to the Nimbrel app on this computer and runs
// the app's commands in them. The background holds everything: the page key (in the extension's
// own storage, never in a page), one WebSocket to the app per joined tab, and the way into each
// tab's own world (user scripts, or in Chromium the debugger where the user did not allow them).
// No web page can reach it:
// it listens to no page and to no other extension, only to the browser, its own pages, and the
// app that proved the key.
'use strict';
/* global macText, nimbrelRunner, randomNonce, sameText */
if (typeof importScripts === 'function') importScripts('sha256.js', 'runner.js');

const api = globalThis.browser || globalThis.chrome;
const APP = 'http://127.0.0.1:47074';
const SOCKET = 'ws://127.0.0.1:47074/ws';
// The app takes results of up to 8 MiB, their head included; this is what is left for a value.
const MAX_RESULT_BYTES = 8384512;
const RESULT_TOO_LARGE =
    'the result is larger than 8 MiB; return less (for example a slice or a summary)';
// A message at least this often keeps the socket (and Chromium's service worker) alive.
const KEEP_ALIVE_MS = 20000;
// How long a navigation may take to bring another document before it counts as one within the
// document, and how often the tab is looked at meanwhile.
const SAME_DOCUMENT_MS = 1500;
const NAVIGATION_POLL_MS = 50;
const NAVIGATION_MOST_MS = 300000;
const HANDSHAKE_MS = 10000;

// Close codes of the app: the user disconnected the page (from the menu), the page key was
// reset, the app refused the key or the registration, too many pages.
const DISCONNECTED = 4410;
const KEY_RESET = 4401;
const REFUSED = 4403;
const CROWDED = 4429;

// ---- The page key ----

async function pageKey() {
  const stored = await api.storage.local.get('key');
  return typeof stored.key === 'string' ? stored.key : '';
}

// The key in what the user pasted: the pairing code the app's menu copies, "nimbrel-pair:KEY".
function keyInPairingCode(text) {
  const match = /^\s*nimbrel-pair:([A-Za-z0-9_-]{20,200})\s*$/.exec(String(text));
  return match ? match[1] : '';
}

// Whether `answer` (the app's challenge) proves `key` over `nonce`, as the app reached at APP.
function appProven(key, nonce, answer) {
  return answer !== null && typeof answer === 'object' && answer.type === 'challenge' &&
      typeof answer.nonce === 'string' && typeof answer.connector === 'string' &&
      sameText(answer.proof, macText(key, 'nimbrel-app\n' + nonce + '\n' + answer.nonce + '\n' +
                                          answer.connector)) &&
      sameText(answer.road, macText(key, 'nimbrel-road\n' + nonce + '\n' + answer.nonce + '\n' +
                                         APP));
}

function parsed(text) {
  try {
    const value = JSON.parse(text);
    return value !== null && typeof value === 'object' ? value : null;
  } catch (e) {
    return null;
  }
}

// Checks `key` against the app without joining anything: resolves with '' when the app proves
// it, or with what went wrong.
function checkKey(key) {
  return new Promise((resolve) => {
    let ws;
    try {
      ws = new WebSocket(SOCKET);
    } catch (e) {
      resolve('the Nimbrel app cannot be reached');
      return;
    }
    const nonce = randomNonce();
    const done = (why) => {
      clearTimeout(timer);
      ws.onclose = ws.onerror = ws.onmessage = null;
      ws.close();
      resolve(why);
    };
    const timer = setTimeout(() => done('the Nimbrel app did not answer'), HANDSHAKE_MS);
    ws.onopen = () => ws.send(JSON.stringify({type: 'hello', nonce: nonce}));
    ws.onmessage = (event) => {
      done(appProven(key, nonce, parsed(event.data)) ? ''
        : 'the Nimbrel app on this computer holds another key: choose "Set Up the Browser ' +
          'Extension..." in its menu again, then paste the code it copies');
    };
    ws.onerror = ws.onclose = () => done('the Nimbrel app is not running');
  });
}

// ---- The way into a tab's own world ----

// Where a tab is, read in its document: its address, title, whether it is hidden, whether it
// has loaded, and when the document began (which tells one document from the next).
const PLACE = '[location.href, document.title, document.hidden, document.readyState, ' +
    'performance.timeOrigin]';
function placeOf(value) {
  return {url: String(value[0] || ''), title: String(value[1] || ''), hidden: !!value[2],
          loaded: value[3] === 'complete', began: Number(value[4]) || 0};
}

// Chromium, unless the user allowed user scripts: the debugger. Its bar ("started debugging this
// browser") stays while a tab is joined: the browser's own sign that the extension can act in it.
const debuggerWay = {
  async open(tabId) {
    try {
      await api.debugger.attach({tabId: tabId}, '1.3');
    } catch (error) {
      if (!/already attached/i.test(String(error && error.message))) throw error;
    }
  },
  async close(tabId) {
    try {
      await api.debugger.detach({tabId: tabId});
    } catch (e) {}
  },
  send(tabId, method, params) {
    return api.debugger.sendCommand({tabId: tabId}, method, params || {});
  },
  // The command is one script (see commandScript), compiled by the browser as it compiles the
  // page's own scripts, so the page's policy on code from strings does not apply to it: one
  // round trip to the tab, which answers the runner's outcome.
  async run(tabId, code) {
    const ran = await this.send(tabId, 'Runtime.evaluate', {
      expression: commandScript(code), awaitPromise: true, returnByValue: true, silent: true,
    });
    if (ran.exceptionDetails) return {ok: false, json: JSON.stringify(thrownText(ran))};
    return ran.result.value;
  },
  // Runs `expression` in the tab's world, for what it does.
  async evaluate(tabId, expression) {
    const ran = await this.send(tabId, 'Runtime.evaluate', {expression: expression, silent: true});
    if (ran.exceptionDetails) throw new Error(thrownText(ran));
  },
  // What the tab shows, whether it is in front or not.
  async screenshot(tabId) {
    const shot = await this.send(tabId, 'Page.captureScreenshot', {format: 'png'});
    return picture(shot.data);
  },

  async place(tabId) {
    const read = await this.send(tabId, 'Runtime.evaluate', {
      expression: PLACE, returnByValue: true,
      silent: true,
    });
    const value = read.result && Array.isArray(read.result.value) ? read.result.value : [];
    return placeOf(value);
  },
};
// A command as the script the tab runs: the runner on its first line, the code as the body of an
// async function from the third, as in a function the page made. The runner's frames are those
// on line 1 of that script, which its name tells from the page's own.
const RUNNER_LINE = nimbrelRunner.toString().split('\n').map((line) => line.trim()).join(' ');
const COMMAND_SCRIPT = 'nimbrel-command';
function commandScript(code) {
  return '(' + RUNNER_LINE + ')(async function anonymous(\n) {\n' + code + '\n}, ' +
      MAX_RESULT_BYTES + ', ' + JSON.stringify(RESULT_TOO_LARGE) + ', ' +
      JSON.stringify(literal(COMMAND_SCRIPT) + ':1:') + ')\n//# sourceURL=' + COMMAND_SCRIPT + '\n';
}

// Firefox, and Chromium once the user turned on "Allow User Scripts" for Nimbrel: user scripts,
// run in the tab's own world.
const NEEDS_USER_SCRIPTS = 'Firefox has not allowed Nimbrel to run code in tabs: click the ' +
    'Nimbrel button in the toolbar and allow it';
const userScriptWay = {
  async open() {
    if (!(await api.permissions.contains({permissions: ['userScripts']}))) {
      throw new Error(NEEDS_USER_SCRIPTS);
    }
  },
  // Chromium takes a screenshot of a tab in the back through the debugger alone: the first
  // screenshot of a join attaches it, and it stays until the join ends (its bar comes once, and
  // the tab's size does not change at every picture).
  async close(tabId) {
    if (api.debugger) await debuggerWay.close(tabId);
  },
  async execute(tabId, source) {
    const [injection] = await api.userScripts.execute({
      js: [{code: source}], target: {tabId: tabId}, world: 'MAIN', injectImmediately: true,
    });
    if (!injection) throw new Error('the tab ran nothing');
    if (injection.error !== undefined) return {thrown: injection.error};
    return {value: injection.result};
  },
  async run(tabId, code) {
    const ran = await this.execute(tabId, commandScript(code));
    if ('thrown' in ran) return {ok: false, json: JSON.stringify(String(ran.thrown))};
    return ran.value;
  },
  async evaluate(tabId, expression) {
    const ran = await this.execute(tabId, expression);
    if ('thrown' in ran) throw new Error(String(ran.thrown));
  },
  async screenshot(tabId) {
    if (api.debugger) {
      await debuggerWay.open(tabId);
      return debuggerWay.screenshot(tabId);
    }
    if (typeof api.tabs.captureTab !== 'function') throw new Failure(NO_SCREENSHOTS);
    const address = await api.tabs.captureTab(tabId, {format: 'png'});
    return picture(address.slice(address.indexOf(',') + 1));
  },
  async place(tabId) {
    const ran = await this.execute(tabId, PLACE);
    const value = Array.isArray(ran.value) ? ran.value : [];
    return placeOf(value);
  },
};

// Whether going from `from` to `to` stays in the same document: they differ in the #fragment
// alone, and `to` has one.
function sameDocument(from, to) {
  try {
    const a = new URL(from);
    const b = new URL(to, from);
    const bare = (u) => u.href.slice(0, u.href.length - u.hash.length);
    return b.hash !== '' && bare(a) === bare(b);
  } catch (e) {
    return false;
  }
}

// A screenshot's answer: the PNG in base64 and its size, read from its header (IHDR).
function picture(base64) {
  const head = atob(base64.slice(0, 44));
  const number = (at) => ((head.charCodeAt(at) << 24) | (head.charCodeAt(at + 1) << 16) |
                          (head.charCodeAt(at + 2) << 8) | head.charCodeAt(at + 3)) >>> 0;
  return {png: base64, width: number(16), height: number(20)};
}

function literal(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// What the debugger says was thrown where the runner could not catch it (a syntax error).
function thrownText(answer) {
  const details = answer.exceptionDetails;
  const thrown = details.exception && details.exception.description;
  return String(thrown || details.text || 'the code could not run').split('\n')[0];
}

// ---- Joined tabs ----

// One joined tab: its socket to the app, the page id the app gave it, the commands it runs.
class Join {
  constructor(tabId, claimedId) {
    this.tabId = tabId;
    this.id = claimedId || '';
    this.ws = null;
    this.open = false;        // the app welcomed this socket
    this.ended = false;       // the user (or the app) ended the join
    this.retryDelay = 500;
    this.retryTimer = null;
    this.keepAlive = null;
    this.loaded = Promise.resolve();  // settles once the tab's document has loaded
    this.markLoaded = null;
    this.sawLoading = false;  // the tab went loading since a navigate began
    this.unproven = false;    // the last answer on the port did not prove the key
    this.waitingFor = '';     // why the tab is not joined yet, while it tries again
    this.way = wayToJoin();
  }

  async start() {
    await this.way.open(this.tabId);
    this.connect();
  }

  async connect() {
    if (this.ended) return;
    const key = await pageKey();
    if (!key) {
      this.end('not paired');
      return;
    }
    const ws = new WebSocket(SOCKET);
    const nonce = randomNonce();
    let challenged = false;
    this.ws = ws;
    const deadline = setTimeout(() => ws.close(), HANDSHAKE_MS);
    ws.onopen = () => ws.send(JSON.stringify({type: 'hello', nonce: nonce}));
    ws.onmessage = async (event) => {
      if (this.ws !== ws) return;
      if (this.open) {
        this.command(event.data);
        return;
      }
      const message = parsed(event.data);
      if (!challenged) {
        // Another key (reset while this browser was away), or a program that is not Nimbrel:
        // the tab waits for the app that proves this key, and the button says why.
        this.unproven = !appProven(key, nonce, message);
        if (this.unproven) {
          ws.close();
          return;
        }
        challenged = true;
        const place = await this.place().catch(() => null);
        if (!place) {
          ws.close();
          return;
        }
        ws.send(JSON.stringify({
          type: 'register', proof: macText(key, 'nimbrel-page\n' + message.nonce + '\n' + nonce),
          id: this.id, url: place.url, title: place.title, ua: navigator.userAgent,
          hidden: place.hidden, via: 'extension',
        }));
        return;
      }
      if (!message || message.type !== 'welcome' || typeof message.id !== 'string') {
        ws.close();
        return;
      }
      clearTimeout(deadline);
      this.open = true;
      this.id = message.id;
      this.retryDelay = 500;
      this.waitingFor = '';
      remember();
      showJoined(this.tabId, true);
      pageBadge(this.tabId, true);
      this.keepAlive = setInterval(() => this.reportVisibility(), KEEP_ALIVE_MS);
    };
    ws.onclose = (event) => {
      clearTimeout(deadline);
      if (this.ws !== ws) return;
      this.ws = null;
      this.open = false;
      clearInterval(this.keepAlive);
      if (event.code === DISCONNECTED) {
        this.end();
      } else if (event.code === KEY_RESET && challenged) {
        keyWasReset();
      } else if (event.code === REFUSED) {
        this.end('the Nimbrel app refused the key');
      } else if (event.code === CROWDED) {
        // The app holds its most pages, of this site or in all, and says which.
        this.retryLater(30000, 'the Nimbrel app did not take this tab: ' +
                        (event.reason || 'too many pages') + '; it tries again every 30 seconds');
      } else {
        this.retryLater(0);
      }
    };
  }

  retryLater(delay, why) {
    if (this.ended) return;
    this.waitingFor = why || (this.unproven ? UNPROVEN : 'waiting for the Nimbrel app');
    showJoined(this.tabId, false, this.waitingFor);
    clearTimeout(this.retryTimer);
    this.retryTimer = setTimeout(() => this.connect(), delay || this.retryDelay);
    this.retryDelay = Math.min(this.retryDelay * 2, 5000);
  }

  // Where the tab is: read in the tab, or from the browser where the extension may not act in
  // the tab's site (Firefox, once the tab went to another site); empty where neither can tell.
  async place() {
    try {
      return await this.way.place(this.tabId);
    } catch (e) {
      try {
        const tab = await api.tabs.get(this.tabId);
        return {url: tab.url || '', title: tab.title || '', hidden: !tab.active,
                loaded: tab.status === 'complete', began: 0};
      } catch (gone) {
        throw new Failure('the tab was closed');
      }
    }
  }

  async reportVisibility() {
    if (!this.open) return;
    // Sent even when the tab cannot be read just now (it keeps the socket alive), as last seen.
    const place = await this.place().catch(() => null);
    if (place) this.hidden = place.hidden;
    this.send(JSON.stringify({type: 'visibility', id: this.id, hidden: !!this.hidden}));
  }

  send(text) {
    if (this.ws && this.open && this.ws.readyState === WebSocket.OPEN) this.ws.send(text);
  }

  // Runs one command from the app, once the tab has loaded, and answers on the socket it came
  // down (a result on another is refused by the app).
  async command(data) {
    const ws = this.ws;
    const command = parsed(data);
    if (!command || typeof command.cmdId !== 'string') return;
    let answer;
    try {
      await this.loaded;
      if (command.op === 'navigate') {
        answer = {ok: true, json: JSON.stringify(await this.navigate(command))};
      } else if (command.op === 'screenshot') {
        answer = {ok: true, json: JSON.stringify(await this.way.screenshot(this.tabId))};
      } else {
        answer = await this.way.run(this.tabId, String(command.code));
      }
    } catch (error) {
      answer = {ok: false, json: JSON.stringify(wayFailure(error))};
    }
    if (this.ws !== ws || !this.open) return;
    if (typeof answer.string === 'string') {
      ws.send(JSON.stringify({type: 'result', cmdId: command.cmdId, ok: true, string: true,
                              length: answer.string.length}));
      ws.send(answer.string);
      return;
    }
    const head = JSON.stringify({type: 'result', cmdId: command.cmdId, ok: !!answer.ok});
    ws.send(head.slice(0, -1) + ',"' + (answer.ok ? 'value' : 'error') + '":' + answer.json + '}');
  }

  // Sends the tab to `command.url`, or back, forward or reloads it, and answers once the new
  // document has loaded with where the tab is then.
  async navigate(command) {
    const tabs = api.tabs;
    const before = await this.place();
    // Whether another document comes: not for a move to a #fragment of this one; for back and
    // forward, only the tab's loading can tell.
    let another = true;
    if (typeof command.url === 'string') another = !sameDocument(before.url, command.url);
    if (command.action === 'back' || command.action === 'forward') another = null;
    this.sawLoading = false;
    if (typeof command.url === 'string') {
      await tabs.update(this.tabId, {url: command.url});
    } else if (command.action === 'back' || command.action === 'forward') {
      // The page's own history goes to the entry next to it; the browser's Back (Chromium's)
      // passes over entries the user never acted in. Where the extension cannot act in the page,
      // the browser's it is.
      const back = command.action === 'back';
      try {
        await this.way.evaluate(this.tabId, back ? 'history.back()' : 'history.forward()');
      } catch (e) {
        await (back ? tabs.goBack(this.tabId) : tabs.goForward(this.tabId));
      }
    } else if (command.action === 'reload') {
      await tabs.reload(this.tabId);
    } else {
      throw new Error('the app asked for a navigation this extension does not know');
    }
    const place = await this.arrival(before, another);
    if (!place.url) throw new Failure(NO_ACCESS);
    this.reportLocation(place);
    return {url: place.url, title: place.title};
  }

  // Where the tab is once the navigation from `before` has loaded: read until another document
  // is there and complete, when `another` says one comes (or, when it cannot say, once the tab
  // went loading). A move within the document brings no other: a short while after it, the tab
  // is where it left it. The app's timeout ends a load that never does.
  async arrival(before, another) {
    const started = Date.now();
    for (;;) {
      await new Promise((resolve) => setTimeout(resolve, NAVIGATION_POLL_MS));
      const place = await this.place();
      const waited = Date.now() - started;
      const coming = another === null ? this.sawLoading || waited < SAME_DOCUMENT_MS : another;
      if (place.loaded && (place.began !== before.began || !coming)) return place;
      // A loaded tab the extension cannot read (Firefox, on a site without its access).
      if (!place.url && place.loaded && waited >= SAME_DOCUMENT_MS) return place;
      if (Date.now() - started > NAVIGATION_MOST_MS) {
        throw new Failure('the tab did not finish loading in ' + NAVIGATION_MOST_MS / 1000 + ' s');
      }
    }
  }

  reportLocation(place) {
    if (!place.url) return;
    this.send(JSON.stringify({type: 'location', url: place.url, title: place.title}));
  }

  loading() {
    if (this.markLoaded) return;
    this.loaded = new Promise((resolve) => { this.markLoaded = resolve; });
  }

  loadedNow() {
    if (!this.markLoaded) return;
    this.markLoaded();
    this.markLoaded = null;
  }

  // Ends the join: says bye to the app, lets the tab go. `why` is shown on the button.
  end(why) {
    if (this.ended) return;
    this.ended = true;
    clearTimeout(this.retryTimer);
    clearInterval(this.keepAlive);
    this.loadedNow();
    if (this.ws) {
      const ws = this.ws;
      this.ws = null;
      if (this.open && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({type: 'bye'}));
      setTimeout(() => ws.close(), 1000);
    }
    joins.delete(this.tabId);
    remember();
    pageBadge(this.tabId, false);
    this.way.close(this.tabId);
    showJoined(this.tabId, false, why);
  }
}

// A failure whose message is for the assistant as it stands.
class Failure extends Error {}
const UNPROVEN = 'the program on port 47074 does not prove the key this extension was paired ' +
    'with; if you reset the key in Nimbrel, pair the extension again';
const NO_ACCESS = 'the tab is on a site the Nimbrel extension has no access to: click the ' +
    'Nimbrel button in that tab to allow it';
const NO_SCREENSHOTS = 'Firefox lets the Nimbrel extension take screenshots only with access to ' +
    'all sites: in about:addons, open Nimbrel\'s preferences (its pairing page) and click ' +
    '"Allow screenshots"';

function wayFailure(error) {
  if (error instanceof Failure) return error.message;
  const text = String(error && error.message || error);
  if (/missing host permission|cannot access contents/i.test(text)) return NO_ACCESS;
  if (/navigat|context.*destroyed|target closed|detached/i.test(text)) {
    return 'the page navigated away or closed while the code ran';
  }
  return 'the extension could not run the code in this tab: ' + text;
}

// Chromium offers its user scripts only once the user turned them on for the extension (the
// "Allow User Scripts" switch of its details in chrome://extensions); Firefox always, once the
// permission is given. Each join keeps the way it started with.
function userScriptsOn() {
  try {
    return !!api.userScripts && typeof api.userScripts.execute === 'function';
  } catch (e) {
    return false;
  }
}
const firefox = !api.debugger;
const wayToJoin = () => firefox || userScriptsOn() ? userScriptWay : debuggerWay;
const joins = new Map();  // tab id -> Join

// The joined tabs and their page ids, kept for the browser's session so that a background that
// the browser stopped and started again picks its joins up.
function remember() {
  const kept = {};
  for (const [tabId, entry] of joins) kept[tabId] = entry.id;
  api.storage.session.set({joins: kept}).catch(() => {});
}

async function join(tabId) {
  if (joins.has(tabId)) return joins.get(tabId);
  const entry = new Join(tabId, '');
  joins.set(tabId, entry);
  try {
    await entry.start();
  } catch (error) {
    entry.end('this tab cannot be joined: ' + String(error && error.message || error));
    throw error;
  }
  return entry;
}

function leave(tabId) {
  const entry = joins.get(tabId);
  if (entry) entry.end();
}

function keyWasReset() {
  api.storage.local.remove('key');
  for (const entry of Array.from(joins.values())) entry.end('the page key was reset: pair again');
}

// ---- The toolbar button ----

function showJoined(tabId, joined, why) {
  api.action.setBadgeText({tabId: tabId, text: joined ? 'on' : why ? '!' : ''}).catch(() => {});
  api.action.setBadgeBackgroundColor({tabId: tabId, color: joined ? '#15803d' : '#b91c1c'})
    .catch(() => {});
  api.action.setTitle({
    tabId: tabId,
    title: joined ? 'Nimbrel: the assistant can act in this tab. Click to disconnect.'
      : 'Nimbrel: ' + (why ? why + '. ' : '') +
        (joins.has(tabId) ? 'Click to stop trying.' : 'Click to join this tab.'),
  }).catch(() => {});
}

// The badge in the page itself (badge.js, in the extension's own world beside the page), where
// the extension may put it: on a site the user gave it access to. Elsewhere the toolbar button's
// badge is the only sign.
function pageBadge(tabId, shown) {
  const target = {tabId: tabId};
  const done = api.scripting.executeScript(shown ? {target: target, files: ['badge.js']} : {
    target: target,
    func: () => globalThis.nimbrelBadge && globalThis.nimbrelBadge.hide(),
  });
  done.catch(() => {});
}

function originPattern(url) {
  try {
    const parsedURL = new URL(url);
    if (!/^(https?|file):$/.test(parsedURL.protocol)) return null;
    // Match patterns name no port: access to a host is for each of its ports.
    return parsedURL.protocol === 'file:' ? 'file:///*'
      : parsedURL.protocol + '//' + parsedURL.hostname + '/*';
  } catch (e) {
    return null;
  }
}

// Whether the extension holds a key, kept up to date for the button's click.
let paired = false;
pageKey().then((key) => { paired = !!key; }, () => {});
api.storage.onChanged.addListener((changes, area) => {
  if (area === 'local' && changes.key) paired = typeof changes.key.newValue === 'string';
});

// Whether Firefox lets the extension run user scripts, kept up to date so that a click can ask
// for it at once: the browser asks only from the user's action, and one thing at a time.
let userScriptsAllowed = false;
function learnUserScripts() {
  if (!firefox) return;
  api.permissions.contains({permissions: ['userScripts']})
    .then((allowed) => { userScriptsAllowed = allowed; }, () => {});
}
learnUserScripts();
api.permissions.onAdded.addListener(learnUserScripts);
api.permissions.onRemoved.addListener(learnUserScripts);

// A click joins the tab, or disconnects it. What joining needs is asked for here, in the click
// itself: in Firefox first the user scripts that run the code (a click of its own), then access
// to the tab's site. An unpaired extension opens its pairing page first.
api.action.onClicked.addListener((tab) => {
  if (joins.has(tab.id)) {
    leave(tab.id);
    return;
  }
  if (!paired) {
    api.runtime.openOptionsPage();
    return;
  }
  if (firefox && !userScriptsAllowed) {
    api.permissions.request({permissions: ['userScripts']}).then((granted) => {
      showJoined(tab.id, false, granted ? 'allowed: click again to join this tab'
        : 'Nimbrel needs to run code in the tabs you join');
    }, (error) => showJoined(tab.id, false, String(error && error.message || error)));
    return;
  }
  const pattern = originPattern(tab.url);
  const asked = pattern ? api.permissions.request({origins: [pattern]}) : Promise.resolve(true);
  asked.then(async (granted) => {
    if (!granted) {
      showJoined(tab.id, false, 'access to this site was not given');
      return;
    }
    await join(tab.id);
  }).catch((error) => showJoined(tab.id, false, String(error && error.message || error)));
});

// ---- The browser's own events ----

api.tabs.onRemoved.addListener((tabId) => leave(tabId));
api.tabs.onUpdated.addListener((tabId, change) => {
  const entry = joins.get(tabId);
  if (!entry) return;
  if (change.status === 'loading') {
    entry.loading();
    entry.sawLoading = true;
  }
  if (change.status === 'complete') {
    entry.loadedNow();
    showJoined(tabId, entry.open, entry.waitingFor);
    if (entry.open) pageBadge(tabId, true);
  }
  // Where the tab is now, once it has loaded or its title changed: the app lists it there.
  if (change.status === 'complete' || change.title !== undefined || change.url !== undefined) {
    entry.place().then((place) => entry.reportLocation(place), () => {});
  }
});
if (api.debugger && api.debugger.onDetach) {
  // The user closed the debugging bar, or the tab went: a join that runs through the debugger
  // ends with it.
  api.debugger.onDetach.addListener((source) => {
    const entry = joins.get(source.tabId);
    if (entry && entry.way === debuggerWay) entry.end();
  });
}

// Only the extension's own pages talk to the background: the pairing page, and the badge in a
// joined tab, which may only let its own tab go. Nothing from a web page or another extension
// is taken.
api.runtime.onMessage.addListener((message, sender, reply) => {
  if (sender.id === api.runtime.id && sender.tab && sender.frameId === 0 && message &&
      message.type === 'leave-this-tab') {
    leave(sender.tab.id);
    return false;
  }
  if (sender.id !== api.runtime.id || !sender.url ||
      !sender.url.startsWith(api.runtime.getURL(''))) {
    return false;
  }
  if (message && message.type === 'pair') {
    const key = keyInPairingCode(message.code);
    if (!key) {
      reply({error: 'that is not a Nimbrel pairing code: choose "Set Up the Browser ' +
                    'Extension..." in the Nimbrel menu, which copies it, then paste it here'});
      return false;
    }
    checkKey(key).then(async (why) => {
      if (!why) await api.storage.local.set({key: key});
      reply(why ? {error: why} : {paired: true});
    });
    return true;
  }
  // The extension's own pages may join a tab or let it go, as its button does; the access the
  // tab needs must have been given already (only a click on the button or in those pages asks).
  if (message && (message.type === 'join' || message.type === 'leave') &&
      Number.isInteger(message.tabId)) {
    if (message.type === 'leave') {
      leave(message.tabId);
      reply({left: true});
      return false;
    }
    join(message.tabId).then((entry) => reply({joined: true, tabId: entry.tabId}),
                             (error) => reply({error: String(error && error.message || error)}));
    return true;
  }
  if (message && message.type === 'state') {
    const debugging = Array.from(joins.values()).filter((entry) => entry.way === debuggerWay);
    pageKey().then((key) => reply({paired: !!key, joined: joins.size, debugging: debugging.length}));
    return true;
  }
  return false;
});

// Once installed, the pairing page opens: pairing is the first thing to do.
api.runtime.onInstalled.addListener((details) => {
  if (details.reason === 'install') api.tabs.create({url: api.runtime.getURL('pair.html')});
});

// A background the browser started again takes up the joins it held.
api.storage.session.get('joins').then(async (stored) => {
  for (const [tabId, id] of Object.entries(stored.joins || {})) {
    const number = Number(tabId);
    if (joins.has(number)) continue;
    const entry = new Join(number, id);
    joins.set(number, entry);
    entry.start().catch(() => entry.end());
  }
}).catch(() => {});
