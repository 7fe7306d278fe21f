// End to end: nimbrel, loopback test pages in headless Chromium joined by the loader snippet, and
// nimbrel-mcp driven over stdio as an MCP client drives it. Prints p50 / p99 latency and calls per
// second of `eval` for 1+1, a 30,000-character string and a 1 MB string; where the time of a 1 MB
// value goes; `1+1` on one tab while another tab returns 8 MB values back to back; the resident
// memory of the application and of the helper; and `1+1` and `list_pages` with 100 tabs of one
// site joined.
//
// Beside Nimbrel's 1 MB string and its `1+1` it prints the browser's floor, measured in the same
// run with the same Chromium: a minimal WebSocket server of this program's own (node's HTTP
// upgrade and a frame reader, no extensions) asks the page for a 1 MB string, or for one
// character, and acks it once the whole message has been read. No server can take a value from
// that page faster, so Nimbrel / floor says how much Nimbrel adds.
//
// Chromium runs on its own, with no devtools connection: a driver attached to it is sent every
// WebSocket frame of the page as a devtools event, and would be measured with the product. The
// page runs the snippet as its own script, as if pasted. The client times a call from writing its
// line to the end of the answer's line; reading that line as JSON is its own figure.
//
// Then the same through the Nimbrel extension, in a Chromium that loads it: `1+1` from a tab the
// extension joined beside the same from a tab the snippet joined, in turns, a 1 MB string beside
// the browser's floor from the extension's tab, and a screenshot of a 1280x800 tab. A driver
// pairs the extension and joins the tab (as a person would, in the extension's page), then lets
// go of the browser before anything is measured. Last, the browser's own share: the call that
// hands each command to the tab, timed alone in the extension's worker.
// Usage: node e2e.mjs PATH_TO_NIMBREL PATH_TO_NIMBREL_MCP [PATH_TO_CHROMIUM_EXTENSION]
import {execFileSync, spawn} from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const [appPath, helperPath, extensionPath] = process.argv.slice(2);
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbrel-e2e-'));
const appFolder = path.join(home, 'Library', 'Application Support', 'Nimbrel');
const socketPath = path.join(appFolder, 'daemon.sock');
// The exact text the menu copies, with this home's page key, once the app has made the key.
let snippetText = null;
const snippet = () => {
  snippetText ??= execFileSync(appPath, ['--snippet'], {
    env: {...process.env, HOME: home}, encoding: 'utf8',
  }).trim();
  return snippetText;
};

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const residentKB = (pid) =>
  Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
// User and system CPU time of a process so far, in milliseconds.
const cpuMs = (pid) => {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) * 1000 / ticksPerSecond;
};
const ticksPerSecond = 100;

// All the benchmark's pages are of one site: more than the 64 a site may join by default.
const configHome = path.join(home, '.config');
fs.mkdirSync(path.join(configHome, 'Nimbrel'), {recursive: true});
fs.writeFileSync(path.join(configHome, 'Nimbrel', 'Nimbrel.conf'), '[pages]\nmaxPerOrigin=128\n');
const app = spawn(appPath, [], {env: {...process.env, HOME: home, XDG_CONFIG_HOME: configHome},
                                stdio: 'ignore'});
// Every page joins by its snippet, but the one the extension joins.
const server = http.createServer((req, res) => {
  const title = req.url.slice(1) || 'e2e';
  const script = title === 'by-extension' ? '' : `<script>${snippet()}</script>`;
  res.end(`<!doctype html><title>${title}</title><body>${title}${script}</body>`);
});
const browsers = [];
const helpers = [];

// A headless Chromium of its own showing `url`; resolves with its profile folder.
function startBrowser(url, flags = []) {
  const profile = fs.mkdtempSync(path.join(home, 'chromium-'));
  const child = spawn('/usr/bin/chromium', [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ...flags, `--user-data-dir=${profile}`, url], {stdio: 'ignore', detached: true});
  browsers.push(child);
  return profile;
}

// The floor's server side: the WebSocket a page opens to /floor on the page server (the newest
// one: `expect()` before a page opens another). Frames are
// read as RFC 6455 has them (no extension is offered back, so none is used); `round` sends the
// page "go" and resolves with the milliseconds until the page's answer is read and unmasked.
const floor = {socket: null, opened: null, waiting: null};
floor.expect = () => { floor.opened = new Promise((resolve) => { floor.open = resolve; }); };
floor.expect();

function frame(text) {
  const payload = Buffer.from(text);
  return Buffer.concat([Buffer.from([0x81, payload.length]), payload]);  // short texts only
}

// XORs a client's payload with its mask, four bytes at a time where they are aligned.
function unmask(payload, mask) {
  const n = payload.length;
  const start = Math.min(n, (4 - payload.byteOffset % 4) % 4);
  for (let i = 0; i < start; i++) payload[i] ^= mask[i % 4];
  const words = Math.floor((n - start) / 4);
  if (words > 0) {
    const word = Buffer.from([0, 1, 2, 3].map((k) => mask[(start + k) % 4])).readUInt32LE(0);
    const view = new Uint32Array(payload.buffer, payload.byteOffset + start, words);
    for (let i = 0; i < words; i++) view[i] ^= word;
  }
  for (let i = start + words * 4; i < n; i++) payload[i] ^= mask[i % 4];
}

// Calls `onMessage(payload)` for each whole text or binary message read from `socket`. The
// bytes of a frame are joined once, when all of them are there.
function readFrames(socket, onMessage) {
  let chunks = [];
  let size = 0;
  let fragments = [];
  return (chunk) => {
    chunks.push(chunk);
    size += chunk.length;
    for (;;) {
      if (size < 2) return;
      if (chunks[0].length < Math.min(size, 14)) chunks = [Buffer.concat(chunks, size)];
      const head = chunks[0];
      let length = head[1] & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (head.length < 4) return;
        length = head.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        if (head.length < 10) return;
        length = Number(head.readBigUInt64BE(2));
        offset = 10;
      }
      const masked = (head[1] & 0x80) !== 0;
      const end = offset + (masked ? 4 : 0) + length;
      if (size < end) return;
      const all = chunks.length === 1 ? chunks[0] : Buffer.concat(chunks, size);
      const payload = all.subarray(end - length, end);
      if (masked) unmask(payload, all.subarray(offset, offset + 4));
      const rest = all.subarray(end);
      chunks = rest.length ? [rest] : [];
      size = rest.length;
      const opcode = all[0] & 0x0f;
      if (opcode === 0x8) {
        socket.end();
        return;
      }
      if (opcode === 0x9) socket.write(Buffer.concat([Buffer.from([0x8a, payload.length]), payload]));
      if (opcode > 0x2) continue;
      fragments.push(payload);
      if (all[0] & 0x80) {
        const message = fragments.length === 1 ? fragments[0] : Buffer.concat(fragments);
        fragments = [];
        onMessage(message);
      }
    }
  };
}

server.on('upgrade', (req, socket, head) => {
  if (!req.url.startsWith('/floor')) {
    socket.destroy();
    return;
  }
  const accept = crypto.createHash('sha1')
    .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
  socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
               `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
  socket.setNoDelay(true);
  const read = readFrames(socket, (message) => floor.waiting?.(message));
  socket.on('data', read);
  if (head.length) read(head);
  floor.socket = socket;
  floor.open();
});

// One round: the server asks for a value of `bytes` characters ("go" for 1 MB, "go1" for one)
// and acks it once it has arrived whole.
floor.round = (bytes = 1000000) => new Promise((resolve, reject) => {
  const sent = performance.now();
  floor.waiting = (message) => {
    const ms = performance.now() - sent;
    floor.waiting = null;
    floor.socket.write(frame('ok'));
    if (message.length !== bytes || message[0] !== 0x79 || message[bytes - 1] !== 0x79) {
      reject(new Error(`the floor page sent ${message.length} unexpected bytes`));
    }
    resolve(ms);
  };
  floor.socket.write(frame(bytes === 1 ? 'go1' : 'go'));
});

// Run in a joined page: a WebSocket to the floor's server that answers "go" with the string and
// "go1" with one character.
const floorPage =
  "const ws = new WebSocket(location.origin.replace('http', 'ws') + '/floor');" +
  " ws.onmessage = (event) => { if (event.data === 'go') ws.send('y'.repeat(1000000));" +
  " else if (event.data === 'go1') ws.send('y'); };" +
  ' await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });' +
  " return 'open';";

// The helper, spoken to one JSON-RPC line at a time. `call` resolves with the answer, the time
// from writing the request to the end of the answer's line, and the time to read it as JSON.
function startHelper() {
  const child = spawn(helperPath, ['--socket-path', socketPath], {stdio: ['pipe', 'pipe', 'inherit']});
  helpers.push(child);
  let chunks = [];
  let waiting = null;
  child.stdout.on('data', (chunk) => {
    for (;;) {
      const end = chunk.indexOf(10);
      if (end < 0) {
        chunks.push(chunk);
        return;
      }
      const arrived = performance.now();
      chunks.push(chunk.subarray(0, end));
      const line = Buffer.concat(chunks);
      chunks = [];
      chunk = chunk.subarray(end + 1);
      const parseStart = performance.now();
      const message = JSON.parse(line.toString('utf8'));
      const done = waiting;
      waiting = null;
      done?.({message, arrived, parseMs: performance.now() - parseStart});
    }
  });
  let id = 0;
  const call = (method, params) => new Promise((resolve) => {
    const sent = performance.now();
    waiting = ({message, arrived, parseMs}) => resolve({message, ms: arrived - sent, parseMs});
    child.stdin.write(JSON.stringify({jsonrpc: '2.0', id: ++id, method, params}) + '\n');
  });
  return {child, call};
}

async function initialize(helper) {
  await helper.call('initialize', {protocolVersion: '2025-06-18', capabilities: {},
                                   clientInfo: {name: 'e2e', version: '1'}});
  helper.child.stdin.write(JSON.stringify({jsonrpc: '2.0', method: 'notifications/initialized'}) + '\n');
}

// The pages listed, once `count` of them are.
async function pages(helper, count, attempts = 400) {
  for (let i = 0; i < attempts; i++) {
    const {message} = await helper.call('tools/call', {name: 'list_pages', arguments: {}});
    const text = message.result.content[0].text;
    if (text.startsWith('[')) {
      const list = JSON.parse(text);
      if (list.length >= count) return list;
    }
    await sleep(25);
  }
  throw new Error(`fewer than ${count} pages joined`);
}

function percentile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * (sorted.length - 1)))];
}

async function evalOnce(helper, code, page, expectedLength) {
  const args = {code};
  if (page) args.page = page;
  const answer = await helper.call('tools/call', {name: 'eval', arguments: args});
  const result = answer.message.result;
  if (!result || result.isError || result.content[0].text.length < expectedLength) {
    throw new Error(`unexpected answer ${JSON.stringify(answer.message).slice(0, 200)}`);
  }
  return answer;
}

// Prints a line of figures and returns the p50.
function report(label, times, seconds) {
  times.sort((a, b) => a - b);
  console.log(`${label.padEnd(34)} p50 ${percentile(times, 0.5).toFixed(2).padStart(8)} ms  ` +
              `p99 ${percentile(times, 0.99).toFixed(2).padStart(8)} ms  ` +
              `${(times.length / seconds).toFixed(0).padStart(6)} calls/s  (${times.length} calls)`);
  return percentile(times, 0.5);
}

async function measure(helper, label, code, calls, expectedLength, page) {
  const times = [];
  const started = performance.now();
  for (let i = 0; i < calls; i++) times.push((await evalOnce(helper, code, page, expectedLength)).ms);
  return report(label, times, (performance.now() - started) / 1000);
}

// `runs` calls through Nimbrel and as many rounds of the floor's server, taken in turns so that
// both see the same machine, from the same page; prints both and resolves with their ratio and
// the floor's p50.
async function inTurns(label, nimbrelCall, floorLabel, floorCall, runs) {
  const nimbrel = [];
  const floorTimes = [];
  let nimbrelMs = 0;
  let floorMs = 0;
  for (let i = 0; i < runs; i++) {
    let started = performance.now();
    nimbrel.push(await nimbrelCall());
    nimbrelMs += performance.now() - started;
    started = performance.now();
    floorTimes.push(await floorCall());
    floorMs += performance.now() - started;
  }
  const ours = report(label, nimbrel, nimbrelMs / 1000);
  const least = report(floorLabel, floorTimes, floorMs / 1000);
  return {ratio: ours / least, least};
}

// A 1 MB string through Nimbrel and through the floor's server.
async function againstFloor(helper, page, runs) {
  await evalOnce(helper, floorPage, page, 4);
  await floor.opened;
  for (let i = 0; i < 5; i++) await floor.round();  // warm-up
  const {ratio} = await inTurns(
    'eval 1 MB string', async () => (await evalOnce(helper, "return 'y'.repeat(1000000)", page,
                                                    1000000)).ms,
    'browser floor, 1 MB string', () => floor.round(), runs);
  console.log(`1 MB string p50: Nimbrel / browser floor = ${ratio.toFixed(2)}`);
}

// `1+1` through Nimbrel and one character through the floor's server (the floor's socket must
// be open: againstFloor() opens it).
async function smallAgainstFloor(helper, page, runs) {
  for (let i = 0; i < 20; i++) await floor.round(1);  // warm-up
  const {ratio} = await inTurns(
    'eval 1+1 (in turns)', async () => (await evalOnce(helper, '1+1', page, 1)).ms,
    'browser floor, one character', () => floor.round(1), runs);
  console.log(`1+1 p50: Nimbrel / browser floor = ${ratio.toFixed(2)}`);
}

// Where the time of a 1 MB string goes: the page's own work on the value (the connector sends a
// long string as itself, after checking it), the CPU the application and the helper spend per
// call, the client's reading of the answer, and the rest (WebSocket, socket and
// pipe transfers, waking threads).
async function breakdown(helper, page) {
  const code = "return 'y'.repeat(1000000)";
  const calls = 150;  // CPU times come in 10 ms ticks: enough calls for a few percent
  // What the connector does with a long string value before sending it as itself: checks it for
  // lone surrogates and size, and looks for the page key in it.
  const pageWork = await evalOnce(helper,
    "const t = performance.now(); for (let i = 0; i < 20; i++) { const v = 'y'.repeat(1000000); " +
    "v.isWellFormed(); " +
    "v.indexOf('abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG'); " +
    "JSON.stringify({type: 'result', cmdId: 'c', ok: true, string: true}); }" +
    ' return (performance.now() - t) / 20;', page, 1);
  const pageMs = Number(pageWork.message.result.content[0].text);
  const appCpu = cpuMs(app.pid);
  const helperCpu = cpuMs(helper.child.pid);
  const times = [];
  const parse = [];
  for (let i = 0; i < calls; i++) {
    const answer = await evalOnce(helper, code, page, 1000000);
    times.push(answer.ms);
    parse.push(answer.parseMs);
  }
  const appMs = (cpuMs(app.pid) - appCpu) / calls;
  const helperMs = (cpuMs(helper.child.pid) - helperCpu) / calls;
  times.sort((a, b) => a - b);
  parse.sort((a, b) => a - b);
  const total = percentile(times, 0.5);
  const client = percentile(parse, 0.5);
  const rest = total - pageMs - appMs - helperMs;
  console.log(`1 MB string, p50 ${total.toFixed(2)} ms to the end of the answer, of which: ` +
              `page ${pageMs.toFixed(2)} ms, app CPU ${appMs.toFixed(2)} ms, ` +
              `helper CPU ${helperMs.toFixed(2)} ms, transfers and wake-ups ${rest.toFixed(2)} ms; ` +
              `then the client reads the answer as JSON in ${client.toFixed(2)} ms`);
}

// `1+1` on one tab while a second helper has another tab return 8 MB values back to back.
async function underLoad(quiet, busy, busyPage, calls) {
  let running = true;
  let large = 0;
  const loop = (async () => {
    while (running) {
      await evalOnce(busy, "return 'z'.repeat(8000000)", busyPage, 8000000);
      large++;
    }
  })();
  await sleep(300);
  const times = [];
  const started = performance.now();
  for (let i = 0; i < calls; i++) times.push((await evalOnce(quiet.helper, '1+1', quiet.page, 1)).ms);
  const seconds = (performance.now() - started) / 1000;
  running = false;
  await loop;
  report('eval 1+1 beside 8 MB results', times, seconds);
  console.log(`  (the other tab returned ${large} ${large === 1 ? 'value' : 'values'} of 8 MB meanwhile)`);
}

// `count` tabs of one site, opened with window.open from one joined page in a Chromium of their
// own; each joins by itself. `1+1` on the opener while it is the site's one tab and then with
// all of them, and `list_pages` with every page joined.
async function manyTabs(base, count, calls) {
  startBrowser(`${base}/tabs`, ['--disable-popup-blocking']);
  const helper = startHelper();
  await initialize(helper);
  const others = (await pages(helper, 0)).filter((p) => p.title !== 'tabs').length;
  const opener = (await pages(helper, others + 1)).find((p) => p.title === 'tabs');
  await sleep(1000);  // the new browser settles before the figures
  for (let i = 0; i < 20; i++) await evalOnce(helper, '1+1', opener.id, 1);  // warm-up
  const one = await measure(helper, 'eval 1+1, one tab of the site', '1+1', calls, 1, opener.id);
  await evalOnce(helper, `for (let i = 1; i < ${count}; i++) window.open('/tab-' + i); return 'opened'`,
                 opener.id, 1);
  const joined = await pages(helper, others + count, 2400);
  await sleep(1000);
  for (let i = 0; i < 20; i++) await evalOnce(helper, '1+1', opener.id, 1);  // warm-up
  const many = await measure(helper, `eval 1+1, ${count} tabs of the site`, '1+1', calls, 1,
                             opener.id);
  console.log(`1+1 p50 with ${count} tabs / with one tab = ${(many / one).toFixed(2)}`);
  const times = [];
  const started = performance.now();
  for (let i = 0; i < calls; i++) {
    times.push((await helper.call('tools/call', {name: 'list_pages', arguments: {}})).ms);
  }
  report(`list_pages, ${joined.length} pages`, times, (performance.now() - started) / 1000);
}

async function driverLibrary() {
  const {default: puppeteer} = await import(new URL(
    '../../tests/browser/node_modules/puppeteer-core/lib/esm/puppeteer/puppeteer-core.js',
    import.meta.url));
  return puppeteer;
}

// What the browser itself takes to hand a command to the extension's tab and its value back:
// the call the extension makes for each command (userScripts.execute, or the debugger's
// Runtime.evaluate), timed in the extension's own worker with nothing else around it. A driver
// attaches to the worker alone, once Nimbrel's figures are taken. Every command through the
// extension pays this on top of what a tab joined by the snippet pays.
async function browserHandOver(port, userScripts, snippetMs, floorMs) {
  const puppeteer = await driverLibrary();
  const driver = await puppeteer.connect({browserURL: `http://127.0.0.1:${port}`});
  try {
    const target = await driver.waitForTarget((t) => t.type() === 'service_worker');
    const worker = await target.worker();
    const figures = await worker.evaluate(async (userScripts) => {
      const [tab] = await chrome.tabs.query({url: '*://*/by-extension'});
      const run = userScripts ?
        (code) => chrome.userScripts.execute({js: [{code}], target: {tabId: tab.id}, world: 'MAIN',
                                             injectImmediately: true}) :
        (code) => chrome.debugger.sendCommand({tabId: tab.id}, 'Runtime.evaluate',
                                              {expression: code, returnByValue: true});
      // A worker's clock counts in tenths of a millisecond: small calls are timed ten at a time.
      const p50 = async (code, rounds, each) => {
        const times = [];
        for (let i = 0; i < rounds + 5; i++) {
          const started = performance.now();
          for (let j = 0; j < each; j++) await run(code);
          if (i >= 5) times.push((performance.now() - started) / each);
        }
        times.sort((a, b) => a - b);
        return times[times.length >> 1];
      };
      return {small: await p50('1+1', 60, 10), large: await p50("'y'.repeat(1000000)", 30, 1)};
    }, userScripts);
    const call = userScripts ? 'userScripts.execute' : 'debugger Runtime.evaluate';
    console.log(`browser's own ${call}, in the extension: 1+1 p50 ${figures.small.toFixed(2)} ms, ` +
                `a 1 MB string p50 ${figures.large.toFixed(2)} ms`);
  console.log(`the hand-over alone: 1+1 / the snippet's whole eval = ` +
              `${(figures.small / snippetMs).toFixed(2)}, 1 MB / browser floor = ` +
              `${(figures.large / floorMs).toFixed(2)}`);
  } finally {
    await driver.disconnect();
  }
}

// The extension in a Chromium of its own: loaded at launch with access to the benchmark's site,
// paired and given one tab by a driver that then disconnects; with `userScripts`, the driver
// first turns on "Allow User Scripts" for it, as a person does. Resolves with the page ids of
// that tab and of a tab the snippet joined in the same browser.
async function extensionBrowser(base, helper, userScripts) {
  const puppeteer = await driverLibrary();
  const before = new Set((await pages(helper, 0)).map((p) => p.id));
  const copy = fs.mkdtempSync(path.join(home, 'extension-'));
  fs.cpSync(extensionPath, copy, {recursive: true});
  const manifest = path.join(copy, 'manifest.json');
  fs.writeFileSync(manifest, JSON.stringify(
    {...JSON.parse(fs.readFileSync(manifest, 'utf8')), host_permissions: ['http://127.0.0.1/*']}));
  const profile = startBrowser(`${base}/by-snippet`, [
    // Headless Chromium's window holds 143 pixels more than its tab shows: the tab is 1280x800.
    `--load-extension=${copy}`, '--remote-debugging-port=0', '--window-size=1280,943']);
  const portFile = path.join(profile, 'DevToolsActivePort');
  for (let i = 0; i < 400 && !fs.existsSync(portFile); i++) await sleep(25);
  const port = fs.readFileSync(portFile, 'utf8').split('\n')[0];
  const driver = await puppeteer.connect({browserURL: `http://127.0.0.1:${port}`});
  try {
    let control = null;
    for (let i = 0; i < 200 && !control; i++) {
      control = (await driver.pages()).find((p) => p.url().endsWith('/pair.html'));
      if (!control) await sleep(50);
    }
    if (!control) throw new Error('the extension opened no pairing page');
    const code = execFileSync(appPath, ['--pairing-code'], {env: {...process.env, HOME: home},
                                                           encoding: 'utf8'}).trim();
    await control.type('#code', code);
    await control.keyboard.press('Enter');
    await control.waitForFunction(
      () => document.getElementById('status').textContent.startsWith('Paired'));
    if (userScripts) {
      const {allowUserScripts} = await import(new URL('../../tests/browser/harness.mjs',
                                                      import.meta.url));
      await allowUserScripts(driver, new URL(control.url()).host);
    }
    const tab = await driver.newPage();
    await tab.goto(`${base}/by-extension`);
    await tab.bringToFront();
    const answer = await control.evaluate(async () => {
      const [active] = await chrome.tabs.query({active: true, lastFocusedWindow: true});
      return chrome.runtime.sendMessage({type: 'join', tabId: active.id});
    });
    if (!answer || !answer.joined) throw new Error('the tab did not join: ' + JSON.stringify(answer));
  } finally {
    await driver.disconnect();
  }
  let joined = [];
  for (let i = 0; i < 400 && joined.length < 2; i++) {
    if (i > 0) await sleep(25);
    joined = (await pages(helper, 0)).filter((p) => !before.has(p.id));
  }
  if (joined.length < 2) throw new Error('the extension\'s tab and the snippet\'s did not both join');
  return {
    port,
    extension: joined.find((p) => p.joined === 'extension').id,
    snippet: joined.find((p) => p.joined !== 'extension').id,
  };
}

// The extension's figures beside the snippet's and the floor's, from the same Chromium, with the
// code run through the debugger or as user scripts.
async function extensionFigures(base, helper, userScripts) {
  console.log(userScripts ? 'the extension, user scripts allowed:' : 'the extension, as installed (the debugger):');
  const {port, extension, snippet} = await extensionBrowser(base, helper, userScripts);
  await sleep(1000);
  for (let i = 0; i < 20; i++) {
    await evalOnce(helper, '1+1', extension, 1);
    await evalOnce(helper, '1+1', snippet, 1);
  }
  const small = await inTurns(
    'eval 1+1, tab joined by the extension', async () => (await evalOnce(helper, '1+1', extension,
                                                                       1)).ms,
    'eval 1+1, tab joined by the snippet', async () => (await evalOnce(helper, '1+1', snippet,
                                                                     1)).ms, 300);
  console.log(`1+1 p50: extension / snippet = ${small.ratio.toFixed(2)}`);

  floor.expect();
  await evalOnce(helper, floorPage, extension, 4);
  await floor.opened;
  for (let i = 0; i < 5; i++) await floor.round();  // warm-up
  const large = await inTurns(
    'eval 1 MB string, extension', async () => (await evalOnce(
      helper, "return 'y'.repeat(1000000)", extension, 1000000)).ms,
    'browser floor, 1 MB string', () => floor.round(), 60);
  console.log(`1 MB string p50: extension / browser floor = ${large.ratio.toFixed(2)}`);

  const shots = [];
  const started = performance.now();
  let size = '';
  for (let i = 0; i < 30; i++) {
    const answer = await helper.call('tools/call', {name: 'screenshot', arguments: {page: extension}});
    const result = answer.message.result;
    const image = result && !result.isError && result.content.find((c) => c.type === 'image');
    if (!image) throw new Error('no screenshot: ' + JSON.stringify(answer.message).slice(0, 300));
    const png = Buffer.from(image.data, 'base64');
    size = `${png.readUInt32BE(16)}x${png.readUInt32BE(20)}, ${(png.length / 1024).toFixed(0)} KB`;
    shots.push(answer.ms);
  }
  report(`screenshot (${size})`, shots, (performance.now() - started) / 1000);
  await browserHandOver(port, userScripts, small.least, large.least);
  // This Chromium is done: the next figures have the machine to themselves.
  process.kill(-browsers.at(-1).pid, 'SIGKILL');
}

try {
  for (let i = 0; i < 400 && !fs.existsSync(path.join(appFolder, 'page-key')); i++) await sleep(25);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  startBrowser(`${base}/quiet`);
  const helper = startHelper();
  await initialize(helper);
  const [quiet] = await pages(helper, 1);

  for (let i = 0; i < 20; i++) await evalOnce(helper, '1+1', quiet.id, 1);  // warm-up
  await measure(helper, 'eval 1+1', '1+1', 500, 1, quiet.id);
  await measure(helper, 'eval 30,000 characters', "return 'x'.repeat(30000)", 300, 30000, quiet.id);
  await againstFloor(helper, quiet.id, 60);
  await smallAgainstFloor(helper, quiet.id, 300);
  await breakdown(helper, quiet.id);
  console.log(`resident memory: nimbrel ${residentKB(app.pid)} KB, ` +
              `nimbrel-mcp ${residentKB(helper.child.pid)} KB`);

  startBrowser(`${base}/busy`);
  const busy = startHelper();
  await initialize(busy);
  const busyPage = (await pages(busy, 2)).find((p) => p.title === 'busy');
  await underLoad({helper, page: quiet.id}, busy, busyPage.id, 300);

  await manyTabs(base, 100, 300);

  if (extensionPath) {
    await extensionFigures(base, helper, false);
    await extensionFigures(base, helper, true);
  }
} finally {
  // Each Chromium runs in a process group of its own, ended as a whole: a browser process that
  // is still closing writes into its profile and would leave the folder behind. Every child is
  // waited for, a few seconds at most.
  const exited = (child) => child.exitCode !== null || child.signalCode !== null ? null :
    new Promise((resolve) => child.once('exit', resolve));
  const children = [...helpers, ...browsers, app];
  for (const child of helpers) child.kill();
  for (const child of browsers) {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch (e) {
      // already gone
    }
  }
  server.close();
  app.kill('SIGTERM');
  await Promise.race([Promise.all(children.map(exited)), sleep(5000)]);
  try {
    fs.rmSync(home, {recursive: true, force: true, maxRetries: 10, retryDelay: 200});
  } catch (e) {
    console.log(`could not remove ${home}: ${e.message}`);
  }
}
