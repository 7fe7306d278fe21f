// End to end: nimbrel, a loopback test page in headless Chromium joined by the loader snippet, and
// nimbrel-mcp driven over stdio as an MCP client drives it. Prints p50 / p99 latency and calls per
// second of `eval` for 1+1, a 30,000-character string and a 1 MB string, and the resident memory
// of the application and of the helper.
// Usage: node e2e.mjs PATH_TO_NIMBREL PATH_TO_NIMBREL_MCP
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import {chromium} from '../../tests/browser/node_modules/playwright-core/index.mjs';

const [appPath, helperPath] = process.argv.slice(2);
// The page key the application keeps beside its socket, and the exact text the menu copies.
const pageKey = () => fs.readFileSync(
  path.join(home, 'Library', 'Application Support', 'Nimbrel', 'page-key'), 'utf8').trim();
const snippet = () =>
  '(()=>{const s=document.createElement("script");' +
  `s.src="http://127.0.0.1:47074/connector.js?key=${pageKey()}";` +
  'document.head.appendChild(s)})()';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const residentKB = (pid) => {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
};

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbrel-e2e-'));
const socketPath = path.join(home, 'Library', 'Application Support', 'Nimbrel', 'daemon.sock');
const app = spawn(appPath, [], {env: {...process.env, HOME: home}, stdio: 'ignore'});
const server = http.createServer((req, res) => res.end('<!doctype html><title>e2e</title><body>e2e</body>'));
let browser, helper;

// The helper, spoken to one JSON-RPC line at a time.
function startHelper() {
  const child = spawn(helperPath, ['--socket-path', socketPath], {stdio: ['pipe', 'pipe', 'inherit']});
  const lines = readline.createInterface({input: child.stdout, crlfDelay: Infinity});
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.(JSON.parse(line)));
  let id = 0;
  const call = (method, params) => new Promise((resolve) => {
    waiting.push(resolve);
    child.stdin.write(JSON.stringify({jsonrpc: '2.0', id: ++id, method, params}) + '\n');
  });
  return {child, call};
}

function percentile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * (sorted.length - 1)))];
}

async function measure(label, code, calls, expectedLength) {
  const times = [];
  const started = performance.now();
  for (let i = 0; i < calls; i++) {
    const t0 = performance.now();
    const response = await helper.call('tools/call', {name: 'eval', arguments: {code}});
    times.push(performance.now() - t0);
    const result = response.result;
    if (!result || result.isError || result.content[0].text.length < expectedLength) {
      throw new Error(`${label}: unexpected answer ${JSON.stringify(response).slice(0, 200)}`);
    }
  }
  const seconds = (performance.now() - started) / 1000;
  times.sort((a, b) => a - b);
  console.log(`${label.padEnd(24)} p50 ${percentile(times, 0.5).toFixed(2).padStart(8)} ms  ` +
              `p99 ${percentile(times, 0.99).toFixed(2).padStart(8)} ms  ` +
              `${(calls / seconds).toFixed(0).padStart(6)} calls/s  (${calls} calls)`);
}

try {
  for (let i = 0; i < 200 && !fs.existsSync(socketPath); i++) await sleep(25);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = await (await browser.newContext()).newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.evaluate(snippet());

  helper = startHelper();
  await helper.call('initialize', {protocolVersion: '2025-06-18', capabilities: {},
                                   clientInfo: {name: 'e2e', version: '1'}});
  helper.child.stdin.write(JSON.stringify({jsonrpc: '2.0', method: 'notifications/initialized'}) + '\n');
  for (let i = 0; i < 200; i++) {
    const listed = await helper.call('tools/call', {name: 'list_pages', arguments: {}});
    if (listed.result.content[0].text.includes('"id"')) break;
    await sleep(25);
  }
  await measure('eval 1+1', '1+1', 300, 1);
  await measure('eval 30,000 characters', "return 'x'.repeat(30000)", 200, 30000);
  await measure('eval 1 MB string', "return 'y'.repeat(1000000)", 50, 1000000);
  console.log(`resident memory: nimbrel ${residentKB(app.pid)} KB, nimbrel-mcp ${residentKB(helper.child.pid)} KB`);
} finally {
  helper?.child.kill();
  await browser?.close();
  server.close();
  app.kill('SIGTERM');
  await sleep(200);
  fs.rmSync(home, {recursive: true, force: true});
}
