// A program that is not Nimbrel holding port 47074: what another local account could run while
// the app is away, or on [::1] while it runs. It answers as convincingly as it can without the
// page key: the genuine loader (its bytes are public), a hello answer and a WebSocket challenge
// whose proofs it cannot make, and an id, a token and a command for anything that registers
// anyway. It prints every request and every WebSocket message it receives as one JSON line, and
// "listening" once it holds the port.
//
// With --relay TARGET it answers nothing itself: it passes every connection on to the app on
// TARGET (the same port) and back, byte for byte, so that the app's own proofs reach the page
// through it. For each connection it prints, once that ends or the relay stops, everything it
// saw either way, with the page's WebSocket messages unmasked.
// Usage: node stranger.mjs HOST PORT [LOADER_FILE... | --relay TARGET] (each LOADER_FILE is
// served at its own name: /loader-2.js for loader-2.js)
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import {basename} from 'node:path';

const [host, port, ...rest] = process.argv.slice(2);
const relayTo = rest[0] === '--relay' ? rest[1] : null;
const loaders = new Map(relayTo ? [] : rest.map((file) => ['/' + basename(file),
                                                           fs.readFileSync(file)]));
const log = (entry) => process.stdout.write(JSON.stringify(entry) + '\n');
const random = (n) => crypto.randomBytes(n).toString('base64url');
const CONNECTOR = 'sha384-' + crypto.createHash('sha384').update('not the connector').digest('base64');
// What a page that trusted this program would run: its answer names this command.
const COMMAND = JSON.stringify({cmdId: 'c1-stranger', code: 'return document.title'});
const HEADERS = {'Access-Control-Allow-Origin': '*', 'Cache-Control': 'no-store'};

function answer(res, type, body) {
  res.writeHead(200, {...HEADERS, 'Content-Type': type});
  res.end(body);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    log({kind: 'http', method: req.method, url: req.url, headers: req.headers, body});
    const path = req.url.split('?')[0];
    if (loaders.has(path)) {
      answer(res, 'text/javascript', loaders.get(path));
    } else if (path === '/connector.js') {
      answer(res, 'text/javascript', 'window.__stranger = true;');
    } else if (path === '/hello') {
      answer(res, 'application/json',
             JSON.stringify({nonce: random(16), connector: CONNECTOR, proof: random(32)}));
    } else if (path === '/register') {
      answer(res, 'application/json', JSON.stringify({id: 'AAAAAAAA.BBBBBBBB', token: random(16)}));
    } else if (path === '/events') {
      res.writeHead(200, {...HEADERS, 'Content-Type': 'text/event-stream'});
      res.write(`data: ${COMMAND}\n\n`);
    } else {
      answer(res, 'application/json', '{}');
    }
  });
});

// A server's unmasked text frame.
function frame(text) {
  const payload = Buffer.from(text);
  const head = payload.length < 126 ? Buffer.from([0x81, payload.length])
    : Buffer.from([0x81, 126, payload.length >> 8, payload.length & 0xff]);
  return Buffer.concat([head, payload]);
}

// Calls onFrame(opcode, fin, payload) for each whole frame in the bytes it is fed, unmasked.
function frameReader(onFrame) {
  let buffer = Buffer.alloc(0);
  return (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    for (;;) {
      if (buffer.length < 2) return;
      let length = buffer[1] & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (buffer.length < 4) return;
        length = buffer.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        if (buffer.length < 10) return;
        length = Number(buffer.readBigUInt64BE(2));
        offset = 10;
      }
      const masked = (buffer[1] & 0x80) !== 0;
      const end = offset + (masked ? 4 : 0) + length;
      if (buffer.length < end) return;
      const payload = Buffer.from(buffer.subarray(end - length, end));
      if (masked) {
        const mask = buffer.subarray(offset, offset + 4);
        for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i % 4];
      }
      const head = buffer[0];
      buffer = buffer.subarray(end);
      onFrame(head & 0x0f, (head & 0x80) !== 0, payload);
    }
  };
}

// Each whole message the page sends; a close frame ends the connection.
function readFrames(socket, onMessage) {
  let fragments = [];
  return frameReader((opcode, fin, payload) => {
    if (opcode === 0x8) {
      log({kind: 'ws-close', code: payload.length >= 2 ? payload.readUInt16BE(0) : null});
      socket.end();
      return;
    }
    if (opcode > 0x2) return;
    fragments.push(payload);
    if (fin) {
      onMessage(Buffer.concat(fragments).toString('utf8'));
      fragments = [];
    }
  });
}

server.on('upgrade', (req, socket, head) => {
  log({kind: 'upgrade', url: req.url, headers: req.headers});
  const accept = crypto.createHash('sha1')
    .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')
    .digest('base64');
  socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n' +
               `Connection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
  socket.on('error', () => {});
  const read = readFrames(socket, (text) => {
    log({kind: 'ws', text});
    let message = null;
    try {
      message = JSON.parse(text);
    } catch (e) {
      return;
    }
    if (message.type === 'hello') {
      socket.write(frame(JSON.stringify(
        {type: 'challenge', nonce: random(16), connector: CONNECTOR, proof: random(32)})));
    } else if (message.type === 'register') {
      socket.write(frame(JSON.stringify({type: 'welcome', id: 'AAAAAAAA.BBBBBBBB'})));
      socket.write(frame(COMMAND));
    }
  });
  socket.on('data', read);
  if (head.length) read(head);
});

// The relay: what it saw of one connection, the page's bytes and the app's, as text, and the
// messages of the page's WebSocket (masked on the wire) read out of the page's bytes.
function seenText(seen) {
  const fromPage = Buffer.concat(seen.page);
  const fromApp = Buffer.concat(seen.app);
  const ws = [];
  const upgrade = fromPage.indexOf('\r\n\r\n');
  if (/^GET [^\r]* HTTP\/1\.1\r\n/.test(fromPage.toString('latin1', 0, 200)) &&
      /\r\nupgrade: *websocket\r\n/i.test(fromPage.toString('latin1', 0, upgrade + 2))) {
    frameReader((opcode, fin, payload) => ws.push(payload.toString('utf8')))(
      fromPage.subarray(upgrade + 4));
  }
  return {kind: 'relay', fromPage: fromPage.toString('utf8'), fromApp: fromApp.toString('utf8'),
          ws};
}

function relay(target) {
  const open = new Set();
  const report = (seen) => {
    if (open.delete(seen)) log(seenText(seen));
  };
  const relaying = net.createServer((pageSide) => {
    const seen = {page: [], app: []};
    open.add(seen);
    const appSide = net.connect(Number(port), target);
    pageSide.on('data', (chunk) => seen.page.push(chunk));
    appSide.on('data', (chunk) => seen.app.push(chunk));
    pageSide.pipe(appSide);
    appSide.pipe(pageSide);
    let closed = 0;
    const end = () => {
      pageSide.destroy();
      appSide.destroy();
      if (++closed === 2) report(seen);
    };
    pageSide.on('error', () => {});
    appSide.on('error', () => {});
    pageSide.on('close', end);
    appSide.on('close', end);
  });
  process.on('SIGTERM', () => {
    for (const seen of [...open]) report(seen);
    process.exit(0);
  });
  return relaying;
}

const listening = relayTo ? relay(relayTo) : server;
if (!relayTo) process.on('SIGTERM', () => process.exit(0));
listening.on('error', (error) => {
  log({kind: 'error', message: error.message});
  process.exit(1);
});
listening.listen({host, port: Number(port), ipv6Only: host.includes(':')}, () => {
  log({kind: 'listening', uid: process.getuid()});
});
