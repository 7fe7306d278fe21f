// eval of 1+1 through the application's socket into headless Chromium and back: p50 and p99 over
// 200 calls. Usage: node eval_roundtrip.mjs PATH_TO_NIMBREL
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
function request(message) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(socketPath);
    let reply = '';
    socket.on('connect', () => socket.write(JSON.stringify(message) + '\n'));
    socket.on('data', (chunk) => { reply += chunk; });
    socket.on('error', reject);
    socket.on('close', () => resolve(JSON.parse(reply)));
  });
}

const app = spawn(process.argv[2], [], {env: {...process.env, HOME: home}, stdio: 'ignore'});
const server = http.createServer((req, res) => res.end('<!doctype html><title>bench</title>'));
let browser;
try {
  await until(() => fs.existsSync(socketPath));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium', headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = await (await browser.newContext()).newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.evaluate(snippet());
  const id = await until(() => page.evaluate(() => window.__nimbrel && window.__nimbrel.id));
  await until(async () => (await request({op: 'list_pages'})).pages.some((p) => p.id === id));

  for (let i = 0; i < 20; i++) await request({op: 'eval', code: 'return 1+1', page: id});
  const times = [];
  for (let i = 0; i < CALLS; i++) {
    const start = process.hrtime.bigint();
    const reply = await request({op: 'eval', code: 'return 1+1', page: id});
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
    if (reply.value !== '2') throw new Error('unexpected reply ' + JSON.stringify(reply));
  }
  times.sort((a, b) => a - b);
  console.log(`eval of 1+1 through the socket into headless Chromium and back, ${CALLS} calls: ` +
              `p50 ${times[CALLS / 2].toFixed(2)} ms, p99 ${times[Math.floor(CALLS * 0.99)].toFixed(2)} ms`);
} finally {
  if (browser) await browser.close();
  server.close();
  app.kill('SIGTERM');
  fs.rmSync(home, {recursive: true, force: true});
}
