// The page's SHA-256 against node's, over the lengths where padding changes shape.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomFillSync } from 'node:crypto';
import { loadPanelScripts } from './panel_helpers.mjs';

const { sha256Hex } = loadPanelScripts('sha256.js');
const ref = (b) => createHash('sha256').update(b).digest('hex');

test('published digests', () => {
  assert.equal(sha256Hex(new Uint8Array(0)), 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
  assert.equal(sha256Hex(new TextEncoder().encode('abc')),
    'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
  assert.equal(sha256Hex(new TextEncoder().encode('abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq')),
    '248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1');
});

test('every length around the block and padding edges', () => {
  const buf = new Uint8Array(300);
  randomFillSync(buf);
  for (const n of [1, 3, 4, 54, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 183, 184, 191, 192, 255, 256, 300]) {
    const b = buf.subarray(0, n);
    assert.equal(sha256Hex(b), ref(b), 'length ' + n);
  }
});

test('a view into a larger buffer and an ArrayBuffer hash only their own bytes', () => {
  const buf = new Uint8Array(200);
  randomFillSync(buf);
  const view = buf.subarray(7, 7 + 121);
  assert.equal(sha256Hex(view), ref(view));
  assert.equal(sha256Hex(buf.buffer), ref(buf));
});

test('32 MiB plus a rest that needs a second padding block', () => {
  const big = new Uint8Array(32 * 1024 * 1024 + 61);
  randomFillSync(big);
  assert.equal(sha256Hex(big), ref(big));
});
