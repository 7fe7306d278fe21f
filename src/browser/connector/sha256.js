// SHA-256 (FIPS 180-4) and HMAC-SHA-256 (RFC 2104) over UTF-8 text, and the page's nonces. A
// page outside a secure context (any http:// site) has no crypto.subtle, so the loader and the
// connector carry this instead; the build puts it in place of their "include sha256.js" line.
// The loader's bytes never change once shipped, and this is part of them: leave it as it is.
/* exported macText, sameText, randomNonce */

var SHA256_ROUNDS = [
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2
];

// The digest of `bytes` (a Uint8Array), 32 bytes. Sums wrap at 32 bits through `| 0` and the
// Int32Array; rotations work on the same 32-bit values.
function sha256Digest(bytes) {
  var length = bytes.length;
  var padded = new Uint8Array(Math.ceil((length + 9) / 64) * 64);
  padded.set(bytes);
  padded[length] = 0x80;
  var view = new DataView(padded.buffer);
  // The message's length in bits, big-endian, in the last 8 bytes.
  view.setUint32(padded.length - 8, Math.floor(length / 0x20000000));
  view.setUint32(padded.length - 4, (length * 8) >>> 0);

  var h = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19];
  var w = new Int32Array(64);
  for (var block = 0; block < padded.length; block += 64) {
    var i;
    for (i = 0; i < 16; i++) w[i] = view.getInt32(block + 4 * i);
    for (i = 16; i < 64; i++) {
      var x = w[i - 15];
      var y = w[i - 2];
      var s0 = (x >>> 7 | x << 25) ^ (x >>> 18 | x << 14) ^ (x >>> 3);
      var s1 = (y >>> 17 | y << 15) ^ (y >>> 19 | y << 13) ^ (y >>> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    var a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (i = 0; i < 64; i++) {
      var sum1 = (e >>> 6 | e << 26) ^ (e >>> 11 | e << 21) ^ (e >>> 25 | e << 7);
      var choice = (e & f) ^ (~e & g);
      var t1 = (k + sum1 + choice + SHA256_ROUNDS[i] + w[i]) | 0;
      var sum0 = (a >>> 2 | a << 30) ^ (a >>> 13 | a << 19) ^ (a >>> 22 | a << 10);
      var majority = (a & b) ^ (a & c) ^ (b & c);
      var t2 = (sum0 + majority) | 0;
      k = g;
      g = f;
      f = e;
      e = (d + t1) | 0;
      d = c;
      c = b;
      b = a;
      a = (t1 + t2) | 0;
    }
    h[0] = (h[0] + a) | 0;
    h[1] = (h[1] + b) | 0;
    h[2] = (h[2] + c) | 0;
    h[3] = (h[3] + d) | 0;
    h[4] = (h[4] + e) | 0;
    h[5] = (h[5] + f) | 0;
    h[6] = (h[6] + g) | 0;
    h[7] = (h[7] + k) | 0;
  }
  var digest = new Uint8Array(32);
  var out = new DataView(digest.buffer);
  for (var j = 0; j < 8; j++) out.setInt32(4 * j, h[j]);
  return digest;
}

// HMAC-SHA-256 of `message` under `key` (both Uint8Arrays), 32 bytes.
function hmacSHA256(key, message) {
  if (key.length > 64) key = sha256Digest(key);
  var inner = new Uint8Array(64 + message.length);
  var outer = new Uint8Array(64 + 32);
  for (var i = 0; i < 64; i++) {
    var byte = i < key.length ? key[i] : 0;
    inner[i] = byte ^ 0x36;
    outer[i] = byte ^ 0x5c;
  }
  inner.set(message, 64);
  outer.set(sha256Digest(inner), 64);
  return sha256Digest(outer);
}

// Bytes as base64url without padding.
function base64url(bytes) {
  var alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
  var text = '';
  for (var i = 0; i < bytes.length; i += 3) {
    var n = bytes[i] << 16 | (bytes[i + 1] || 0) << 8 | (bytes[i + 2] || 0);
    var chars = Math.min(4, Math.ceil((bytes.length - i) * 4 / 3));
    for (var j = 0; j < chars; j++) text += alphabet.charAt(n >>> (18 - 6 * j) & 63);
  }
  return text;
}

// HMAC-SHA-256 of the text `text` under the text `key`, both as UTF-8, in base64url (43 chars).
function macText(key, text) {
  var encoder = new TextEncoder();
  return base64url(hmacSHA256(encoder.encode(key), encoder.encode(text)));
}

// 16 random bytes in base64url (22 chars). crypto.getRandomValues exists in insecure contexts.
function randomNonce() {
  return base64url(crypto.getRandomValues(new Uint8Array(16)));
}

// Whether two texts are the same, in a time that depends on their lengths only.
function sameText(a, b) {
  if (typeof a !== 'string' || typeof b !== 'string' || a.length !== b.length) return false;
  var difference = 0;
  for (var i = 0; i < a.length; i++) difference |= a.charCodeAt(i) ^ b.charCodeAt(i);
  return difference === 0;
}
