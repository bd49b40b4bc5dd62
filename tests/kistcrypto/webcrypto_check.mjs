// Opens the sealed chunks and manifests that kistcrypto_fixture wrote, with
// nothing but Node.js's WebCrypto: keys derived with its HKDF, nonces and
// additional data built here from the format's byte tables. A reader on
// another platform must be able to do exactly this.
// Usage: node webcrypto_check.mjs FIXTURE.json
import { readFileSync } from 'node:fs';

const { subtle } = (await import('node:crypto')).webcrypto;
const enc = new TextEncoder();
const fixture = JSON.parse(readFileSync(process.argv[2], 'utf8'));

// The records the fixture sealed; their plaintext must be exactly what
// JSON.stringify makes of them (same member order, U+2028 raw, no HTML
// escaping).
const manifests = [
  {
    v: 1,
    description: 'Offerte <2024> & "bijlagen"',
    message: 'Beste Jürgen,\u2028zie de bijlagen.\nGroet 🐢 (typ \\u2028 niet)',
    files: [
      {
        id: '11111111-2222-4333-8444-555555555555', name: 'résumé\u2029.pdf', size: 4194305,
        source: 'local', chunks: 2, type: 'application/pdf', modified: '2024-05-01T09:30:00.000Z',
      },
      { id: 'aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee', name: '日本.txt', size: 0, source: 'sharepoint', chunks: 1 },
    ],
  },
  { v: 1, files: [] },
];

let failures = 0;
function check(ok, what) {
  if (!ok) {
    failures++;
    console.error('FAIL: ' + what);
  }
}

const b64 = (s) => new Uint8Array(Buffer.from(s, 'base64'));
const hex = (u8) => Buffer.from(u8).toString('hex');
const same = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};
const be64 = (i) => {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigUint64(0, BigInt(i));
  return b;
};

async function hkdf(boxKey, info) {
  const k = await subtle.importKey('raw', boxKey, 'HKDF', false, ['deriveBits']);
  const bits = await subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(32), info: enc.encode(info) }, k, 256);
  return new Uint8Array(bits);
}

async function open(key, iv, aad, data) {
  const k = await subtle.importKey('raw', key, 'AES-GCM', false, ['decrypt']);
  try {
    return new Uint8Array(await subtle.decrypt({ name: 'AES-GCM', iv, additionalData: aad, tagLength: 128 }, k, data));
  } catch {
    return null;  // authentication failed
  }
}

const chunkNonce = (index) => concat(new Uint8Array(4), be64(index));
const chunkAAD = (fileId, index, last) =>
  concat(enc.encode('zelvo/v1/chunk'), new Uint8Array([0]), enc.encode(fileId), be64(index), new Uint8Array([last ? 1 : 0]));
const manifestAAD = (boxId) => concat(enc.encode('zelvo/v1/manifest'), new Uint8Array([0]), enc.encode(boxId));

// The key text: 43 characters of unpadded base64url for 32 bytes.
check(/^[A-Za-z0-9_-]{43}$/.test(fixture.boxKey), 'box key text form');
const boxKey = new Uint8Array(Buffer.from(fixture.boxKey, 'base64url'));
check(boxKey.length === 32 && Buffer.from(boxKey).toString('base64url') === fixture.boxKey, 'box key decodes to 32 bytes');

const manifestKey = await hkdf(boxKey, 'zelvo/v1/manifest');
check(hex(manifestKey) === fixture.manifestKey, 'manifest key derivation');

let chunksOpened = 0;
for (const c of fixture.chunks) {
  const what = `chunk ${c.fileId}#${c.index}`;
  const fileKey = await hkdf(boxKey, 'zelvo/v1/file/' + c.fileId);
  check(hex(fileKey) === c.fileKey, what + ': file key derivation');
  const plain = b64(c.plaintext);
  const sealed = b64(c.sealed);
  check(sealed.length === plain.length + 16, what + ': sealed size');
  const got = await open(fileKey, chunkNonce(c.index), chunkAAD(c.fileId, c.index, c.last), sealed);
  check(got !== null && same(got, plain), what + ': opens to its plaintext');
  if (got !== null && same(got, plain)) chunksOpened++;
  // The last-chunk flag is authenticated: a chunk opens only as what it is.
  const flipped = await open(fileKey, chunkNonce(c.index), chunkAAD(c.fileId, c.index, !c.last), sealed);
  check(flipped === null, what + `: must not open with last=${c.last ? 0 : 1}`);
}
check(fixture.chunks.some((c) => !c.last), 'fixture has a chunk that is not last');

check(fixture.manifests.length === manifests.length, 'manifest count');
let manifestsOpened = 0;
for (const [i, m] of fixture.manifests.entries()) {
  const what = `manifest ${i}`;
  const sealed = b64(m.sealed);
  const plain = b64(m.plaintext);
  check(sealed[0] === 1, what + ': version byte');
  check(sealed.length === plain.length + 29, what + ': sealed size');
  const got = await open(manifestKey, sealed.subarray(1, 13), manifestAAD(m.boxId), sealed.subarray(13));
  check(got !== null && same(got, plain), what + ': opens to its plaintext');
  if (got === null) continue;
  manifestsOpened++;
  const text = new TextDecoder('utf-8', { fatal: true }).decode(got);
  check(text === JSON.stringify(manifests[i]), what + ': bytes are JSON.stringify of the record\n  got:  ' + text +
    '\n  want: ' + JSON.stringify(manifests[i]));
  if (manifests[i].message?.includes('\u2028')) {
    check(Buffer.from(got).includes(Buffer.from([0xe2, 0x80, 0xa8])), what + ': U+2028 written raw');
  }
  const otherBox = m.boxId.slice(0, -1) + (m.boxId.endsWith('0') ? '1' : '0');
  check(await open(manifestKey, sealed.subarray(1, 13), manifestAAD(otherBox), sealed.subarray(13)) === null,
    what + ': bound to its box id');
}

console.log(`webcrypto: ${chunksOpened}/${fixture.chunks.length} chunks and ${manifestsOpened}/${fixture.manifests.length} manifests opened, ${failures} failures`);
process.exit(failures === 0 ? 0 : 1);
