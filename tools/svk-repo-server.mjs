#!/usr/bin/env node
// Development repository: serves a repository directory (releases.json and the package archives
// that tools/svk-package.mjs writes) to the panel in a browser. The panel's page comes from the
// goggles and the packages from here, so every answer allows cross-origin reads.
//
//   node tools/svk-repo-server.mjs --dir REPO [--port 8090] [--bind 127.0.0.1]
//
// The index is answered at /wp-json/sarvik/v1/releases; download addresses in it that are not
// absolute are resolved against this server's own address, so a repository directory can be
// moved or served under any name without rewriting its index.
import { createReadStream, readFileSync, realpathSync, statSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

export const INDEX_PATH = '/wp-json/sarvik/v1/releases';

const TYPES = { '.zip': 'application/zip', '.json': 'application/json', '.html': 'text/html; charset=utf-8',
  '.txt': 'text/plain; charset=utf-8' };

function headers(extra) {
  return {
    'Access-Control-Allow-Origin': '*',
    // Publishing a new version must show at the next refresh of the panel.
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
    ...extra,
  };
}

function answer(res, status, text, method) {
  const body = Buffer.from(text + '\n');
  res.writeHead(status, headers({ 'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': body.length }));
  res.end(method === 'HEAD' ? undefined : body);
}

// The address this request reached us under, for resolving relative download addresses. Only a
// plain host[:port] is taken from the Host header; anything else falls back to the bound address.
function selfBase(req, fallback) {
  const host = req.headers.host || '';
  return /^[A-Za-z0-9.-]+(:[0-9]{1,5})?$|^\[[0-9A-Fa-f:.]+\](:[0-9]{1,5})?$/.test(host) ? `http://${host}/` : fallback;
}

function serveIndex(req, res, root, fallback) {
  let index;
  try {
    index = JSON.parse(readFileSync(path.join(root, 'releases.json'), 'utf8'));
  } catch (e) {
    answer(res, e.code === 'ENOENT' ? 404 : 500, e.code === 'ENOENT' ? 'no releases.json in the repository'
      : 'releases.json: ' + e.message, req.method);
    return;
  }
  const base = selfBase(req, fallback);
  for (const entry of Array.isArray(index && index.downloads) ? index.downloads : []) {
    for (const v of Array.isArray(entry && entry.versions) ? entry.versions : []) {
      if (v && typeof v.download_url === 'string' && !/^[a-z][a-z0-9+.-]*:/i.test(v.download_url)) {
        v.download_url = new URL(v.download_url, base).href;
      }
    }
  }
  const body = Buffer.from(JSON.stringify(index));
  res.writeHead(200, headers({ 'Content-Type': 'application/json', 'Content-Length': body.length }));
  res.end(req.method === 'HEAD' ? undefined : body);
}

// A file of the repository directory; nothing outside it (no "..", no links out, no dot files).
function serveFile(req, res, root, urlPath) {
  let rel;
  try {
    rel = decodeURIComponent(urlPath);
  } catch (e) {
    answer(res, 400, 'bad path', req.method);
    return;
  }
  const parts = rel.split('/').filter((p) => p !== '');
  if (parts.length === 0 || parts.some((p) => p.startsWith('.') || p.includes('\\') || p.includes('\0'))) {
    answer(res, 404, 'not found', req.method);
    return;
  }
  let file;
  let st;
  try {
    file = realpathSync(path.join(root, ...parts));
    if (!file.startsWith(root + path.sep)) throw new Error('outside');
    st = statSync(file);
    if (!st.isFile()) throw new Error('not a file');
  } catch (e) {
    answer(res, 404, 'not found', req.method);
    return;
  }
  res.writeHead(200, headers({
    'Content-Type': TYPES[path.extname(file).toLowerCase()] || 'application/octet-stream',
    'Content-Length': st.size,
  }));
  if (req.method === 'HEAD') { res.end(); return; }
  createReadStream(file).on('error', () => res.destroy()).pipe(res);
}

// Starts serving dir; resolves to { server, port, url, close() }.
export function startRepoServer({ dir, port = 8090, host = '127.0.0.1' }) {
  const root = realpathSync(dir);
  const server = http.createServer((req, res) => {
    const urlPath = (req.url || '/').split('?')[0];
    if (req.method === 'OPTIONS') {
      // Simple GETs need no preflight, but a browser that sends one anyway gets its answer.
      res.writeHead(204, headers({ 'Access-Control-Allow-Methods': 'GET, HEAD, OPTIONS', 'Access-Control-Max-Age': '600' }));
      res.end();
      return;
    }
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.setHeader('Allow', 'GET, HEAD, OPTIONS');
      answer(res, 405, 'method not allowed', req.method);
      return;
    }
    const fallback = `http://${host.includes(':') ? '[' + host + ']' : host}:${server.address().port}/`;
    if (urlPath === INDEX_PATH || urlPath === INDEX_PATH + '/') serveIndex(req, res, root, fallback);
    else serveFile(req, res, root, urlPath);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      const p = server.address().port;
      resolve({
        server, port: p, url: `http://${host.includes(':') ? '[' + host + ']' : host}:${p}`,
        close: () => new Promise((r) => { server.closeAllConnections(); server.close(() => r()); }),
      });
    });
  });
}

function parseArgs(argv) {
  const o = { dir: null, port: 8090, host: '127.0.0.1' };
  for (let i = 0; i < argv.length; i++) {
    const [k, inline] = argv[i].split(/=(.*)/s, 2);
    const v = inline !== undefined ? inline : argv[++i];
    if (v === undefined) throw new Error('missing value for ' + k);
    if (k === '--dir') o.dir = v;
    else if (k === '--port') {
      if (!/^[0-9]{1,5}$/.test(v) || Number(v) > 65535) throw new Error('bad port: ' + v);
      o.port = Number(v);
    } else if (k === '--bind') o.host = v;
    else throw new Error('unknown option ' + k);
  }
  if (!o.dir) throw new Error('--dir is required');
  return o;
}

if (import.meta.url === pathToFileURL(process.argv[1] || '').href) {
  let o;
  try {
    o = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`svk-repo-server: ${e.message}\n` +
      'usage: node tools/svk-repo-server.mjs --dir REPO [--port 8090] [--bind 127.0.0.1]\n');
    process.exit(2);
  }
  startRepoServer(o).then((s) => {
    console.log(`repository ${path.resolve(o.dir)} at ${s.url} (index ${s.url}${INDEX_PATH})`);
    console.log(`set the panel's "Repository address" to ${s.url}`);
  }, (e) => {
    process.stderr.write(`svk-repo-server: ${e.message}\n`);
    process.exit(1);
  });
}
