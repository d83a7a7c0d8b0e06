// Throughput of the panel's own SHA-256 on a 32 MiB binary (the largest package binary), against
// the fastest pure-JavaScript SHA-256 we know of on the npm registry. Prints figures; no test runs
// it:  node tests/bench/sha256_js.mjs [MiB] [rounds]
import { readFileSync } from 'node:fs';
import { createHash, randomFillSync } from 'node:crypto';
import path from 'node:path';
import vm from 'node:vm';
// The library's portable build; its webcrypto entry would hand the work to node itself.
import { sha256 as nobleSha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';

const root = path.resolve(new URL('../..', import.meta.url).pathname);
// Loaded as the browser loads it: a classic script in the page's own realm (a separate vm context
// would put every global lookup behind the context's proxy and slow it down).
vm.runInThisContext(readFileSync(path.join(root, 'manager/panel/sha256.js'), 'utf8'));
const { sha256Hex } = globalThis;

const mib = Number(process.argv[2] || 32);
const rounds = Number(process.argv[3] || 7);
const data = new Uint8Array(mib * 1024 * 1024);
randomFillSync(data);
const want = createHash('sha256').update(data).digest('hex');

const contenders = {
  'panel sha256Hex': () => sha256Hex(data),
  '@noble/hashes sha256': () => bytesToHex(nobleSha256(data)),
  'node crypto (native, for scale)': () => createHash('sha256').update(data).digest('hex'),
};

// Interleaved rounds, best of each: the machine's load changes slower than one round.
const best = {};
for (const name of Object.keys(contenders)) {
  if (contenders[name]() !== want) throw new Error(name + ' gives a wrong digest');
  best[name] = Infinity;
}
for (let r = 0; r < rounds; r++) {
  for (const [name, fn] of Object.entries(contenders)) {
    const t0 = process.hrtime.bigint();
    fn();
    const s = Number(process.hrtime.bigint() - t0) / 1e9;
    best[name] = Math.min(best[name], s);
  }
}
const rate = (name) => mib / best[name];
for (const name of Object.keys(contenders)) {
  console.log(`${name.padEnd(34)} ${rate(name).toFixed(1).padStart(8)} MiB/s`);
}
console.log(`ratio panel / @noble/hashes: ${(rate('panel sha256Hex') / rate('@noble/hashes sha256')).toFixed(2)}`);
