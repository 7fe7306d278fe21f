// sha256.js, the digest and MAC the loader and the connector carry, against the published test
// vectors (FIPS 180-4's examples, RFC 4231) and against node's own crypto for the lengths where
// padding changes shape. The file is run exactly as the build inlines it.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';

const piece = fs.readFileSync(new URL('./sha256.js', import.meta.url), 'utf8');
const {sha256Digest, hmacSHA256, base64url, macText, sameText, randomNonce} = new Function(
  piece + '\nreturn {sha256Digest, hmacSHA256, base64url, macText, sameText, randomNonce};')();

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const bytes = (text) => new TextEncoder().encode(text);
const repeat = (byte, n) => new Uint8Array(n).fill(byte);

test('SHA-256 of the FIPS 180-4 examples', () => {
  const cases = [
    ['', 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'],
    ['abc', 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad'],
    ['abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq',
     '248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1'],
    ['abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr' +
     'lmnopqrsmnopqrstnopqrstu',
     'cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1'],
    ['a'.repeat(1000000), 'cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0'],
  ];
  for (const [message, digest] of cases) {
    assert.equal(hex(sha256Digest(bytes(message))), digest, message.slice(0, 20));
  }
});

test('SHA-256 agrees with node for every length around the padding boundaries', () => {
  const data = crypto.randomBytes(200);
  for (let n = 0; n <= 200; n++) {
    const message = data.subarray(0, n);
    assert.equal(hex(sha256Digest(new Uint8Array(message))),
                 crypto.createHash('sha256').update(message).digest('hex'), `${n} bytes`);
  }
});

test('HMAC-SHA-256 of the RFC 4231 cases', () => {
  const counting = Uint8Array.from({length: 25}, (_, i) => i + 1);
  const cases = [
    [repeat(0x0b, 20), bytes('Hi There'),
     'b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7'],
    [bytes('Jefe'), bytes('what do ya want for nothing?'),
     '5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843'],
    [repeat(0xaa, 20), repeat(0xdd, 50),
     '773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe'],
    [counting, repeat(0xcd, 50),
     '82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b'],
    // Case 5 compares the first 128 bits only.
    [repeat(0x0c, 20), bytes('Test With Truncation'), 'a3b6167473100ee06e0c796c2955552b'],
    [repeat(0xaa, 131), bytes('Test Using Larger Than Block-Size Key - Hash Key First'),
     '60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54'],
    [repeat(0xaa, 131), bytes('This is a test using a larger than block-size key and a larger ' +
       'than block-size data. The key needs to be hashed before being used by the HMAC algorithm.'),
     '9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2'],
  ];
  for (const [key, message, mac] of cases) {
    assert.equal(hex(hmacSHA256(key, message)).slice(0, mac.length), mac);
  }
});

test('macText writes the handshake texts as the app reads them', () => {
  // A page key is 43 base64url chars; the texts hashed are ASCII lines, and a key of 64 bytes or
  // more is hashed first. UTF-8 text goes in as its bytes.
  const key = crypto.randomBytes(32).toString('base64url');
  const cases = [
    [key, 'nimbrel-app\nnc\nna\nsha384-' + crypto.randomBytes(48).toString('base64')],
    [key, 'nimbrel-page\n' + 'n'.repeat(22) + '\n' + 'c'.repeat(22)],
    [key, 'nimbrel-id\nhttps://example.com:8443\nAbCd-_09'],
    [key, 'nimbrel-id\n\nAbCd-_09'],
    ['k'.repeat(64), 'a block-long key'],
    ['k'.repeat(200), 'a longer key'],
    ['ключ', 'Grüße, 世界 😀'],
  ];
  for (const [k, text] of cases) {
    const mac = macText(k, text);
    assert.match(mac, /^[A-Za-z0-9_-]{43}$/);
    assert.equal(mac, crypto.createHmac('sha256', k).update(text).digest('base64url'), text);
  }
});

test('base64url without padding, for every length of a last group', () => {
  const data = crypto.randomBytes(64);
  for (let n = 0; n <= 64; n++) {
    const part = data.subarray(0, n);
    assert.equal(base64url(new Uint8Array(part)), part.toString('base64url'), `${n} bytes`);
  }
  assert.equal(base64url(Uint8Array.from([0xfb, 0xff, 0xbf])), '-_-_');
});

test('sameText compares whole texts', () => {
  const mac = 'A'.repeat(43);
  const cases = [
    [mac, mac, true],
    [mac, 'A'.repeat(42) + 'B', false],
    ['B' + 'A'.repeat(42), mac, false],
    [mac, mac.slice(0, 42), false],
    ['', '', true],
    [mac, undefined, false],
    [undefined, undefined, false],
    [mac, {toString: () => mac}, false],
  ];
  for (const [a, b, same] of cases) assert.equal(sameText(a, b), same, `${a} ${b}`);
});

test('nonces are 16 fresh bytes', () => {
  const seen = new Set();
  for (let i = 0; i < 1000; i++) {
    const nonce = randomNonce();
    assert.match(nonce, /^[A-Za-z0-9_-]{22}$/);
    assert.equal(Buffer.from(nonce, 'base64url').length, 16);
    seen.add(nonce);
  }
  assert.equal(seen.size, 1000);
});
