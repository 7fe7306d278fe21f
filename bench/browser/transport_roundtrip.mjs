// The page transports in headless Chromium: eval of 1+1 into one tab over the WebSocket and over
// the event-stream fallback (p50 / p99 over 200 calls each), then 30 tabs of one site each
// answering one command sent to all at once (median and maximum).
// Usage: node transport_roundtrip.mjs PATH_TO_NIMBREL
import {execFileSync, spawn} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {chromium} from '../../tests/browser/node_modules/playwright-core/index.mjs';

// The exact text the menu copies, with this home's page key.
const snippet = () => execFileSync(process.argv[2], ['--snippet'], {
  env: {...process.env, HOME: home}, encoding: 'utf8',
}).trim();
const CALLS = 200;
const TABS = 30;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function until(check, ms = 10000) {
  for (const deadline = Date.now() + ms; Date.now() < deadline; await sleep(20)) {
    const value = await check();
    if (value) return value;
  }
  throw new Error('condition not met in time');
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbrel-bench-'));
const socketPath = path.join(home, 'Library', 'Application Support', 'Nimbrel', 'daemon.sock');
// The socket's accept backlog is short (16): a connect that finds it full (EAGAIN) during the
// burst of 30 is tried again, a bounded number of times.
function request(message, attempt = 0) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(socketPath);
    let reply = '';
    socket.on('connect', () => socket.write(JSON.stringify(message) + '\n'));
    socket.on('data', (chunk) => { reply += chunk; });
    socket.on('error', (error) => {
      if (error.code === 'EAGAIN' && attempt < 40) {
        sleep(50).then(() => request(message, attempt + 1)).then(resolve, reject);
      } else {
        reject(error);
      }
    });
    socket.on('close', (hadError) => { if (!hadError) resolve(JSON.parse(reply)); });
  });
}

// A page in which every WebSocket fails before it opens, so the connector takes the event stream.
function refuseWebSockets() {
  window.WebSocket = class {
    constructor() {
      setTimeout(() => this.onclose && this.onclose(new CloseEvent('close', {code: 1006})), 0);
    }
    close() {}
  };
}

async function connectedTab(context, url, prepare) {
  const page = await context.newPage();
  await page.goto(url);
  if (prepare) await page.evaluate(prepare);
  await page.evaluate(snippet());
  const id = await until(() => page.evaluate(() => window.__nimbrel && window.__nimbrel.id));
  await until(async () => (await request({op: 'list_pages'})).pages.some((p) => p.id === id));
  return {page, id};
}

async function timedEval(id) {
  const start = process.hrtime.bigint();
  const reply = await request({op: 'eval', code: 'return 1+1', page: id});
  if (reply.value !== '2') throw new Error('unexpected reply ' + JSON.stringify(reply));
  return Number(process.hrtime.bigint() - start) / 1e6;
}

const at = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))];

const app = spawn(process.argv[2], [], {env: {...process.env, HOME: home}, stdio: 'ignore'});
const server = http.createServer((req, res) => res.end('<!doctype html><title>bench</title>'));
let browser;
try {
  await until(() => fs.existsSync(socketPath));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}/`;
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium', headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const context = await browser.newContext();

  for (const [name, prepare] of [['WebSocket', null], ['event stream', refuseWebSockets]]) {
    const {page, id} = await connectedTab(context, url, prepare);
    for (let i = 0; i < 20; i++) await timedEval(id);
    const times = [];
    for (let i = 0; i < CALLS; i++) times.push(await timedEval(id));
    times.sort((a, b) => a - b);
    console.log(`eval of 1+1 into one tab over the ${name}, ${CALLS} calls: ` +
                `p50 ${at(times, 0.5).toFixed(2)} ms, p99 ${at(times, 0.99).toFixed(2)} ms`);
    await page.close();
  }

  const tabs = [];
  for (let i = 0; i < TABS; i++) tabs.push(await connectedTab(context, url));
  for (const {id} of tabs) await timedEval(id);
  const times = (await Promise.all(tabs.map(({id}) => timedEval(id)))).sort((a, b) => a - b);
  console.log(`${TABS} tabs of one site over WebSockets, one eval each sent at once: ` +
              `median ${at(times, 0.5).toFixed(2)} ms, max ${times[times.length - 1].toFixed(2)} ms`);
} finally {
  if (browser) await browser.close();
  server.close();
  app.kill('SIGTERM');
  fs.rmSync(home, {recursive: true, force: true});
}
