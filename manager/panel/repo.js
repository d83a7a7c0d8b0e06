// Repository install: the browser fetches the release index and the package archives, checks a
// package completely and shows the plan; only then does anything go to the goggles, through the
// same API as a manual upload. The goggles themselves never reach the internet.

// App names as the manager accepts them: 1 to 47 characters (a 48th would not fit its buffers).
function validName(name) {
  return typeof name === 'string' && /^[A-Za-z0-9_-]{1,47}$/.test(name);
}

// Dotted versions compared part by part as decimal integers; a missing or non-numeric part is 0.
function cmpVer(a, b) {
  const pa = String(a == null ? '' : a).split('.');
  const pb = String(b == null ? '' : b).split('.');
  const num = (s) => (/^[0-9]+$/.test(s || '') ? parseInt(s, 10) : 0);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = num(pa[i]);
    const y = num(pb[i]);
    if (x !== y) return x < y ? -1 : 1;
  }
  return 0;
}

// The manager writes a file through a temporary sibling named like "<name>.tmp-dur.<pid>.<seq>"
// and removes such leftovers at start-up, so an asset with that kind of name would vanish.
const REPO_TEMP_NAME = /^.+\.(tmp-dur|svk-new)\.[0-9]+\.[0-9]+$/;

// The manager's own asset path rule, applied before anything is sent so that a bad package is
// refused whole instead of half-installed. Returns null for a good path, else the reason.
function validateRelPath(p) {
  if (typeof p !== 'string' || p === '') return 'empty path';
  if (p.length >= 160) return 'path too long';
  if (p[0] === '/' || p.includes('\\')) return 'absolute path or backslash';
  if (p === 'app' || p === 'manifest') return 'reserved name';
  const parts = p.split('/');
  // A "/" at the very end closes the path without a further, empty component.
  if (parts.length > 1 && parts[parts.length - 1] === '') parts.pop();
  for (let i = 0; i < parts.length; i++) {
    const c = parts[i];
    if (c === '' || c.length >= 64) return 'bad path component';
    if (c === '.' || c === '..') return 'dot component';
    if (!/^[A-Za-z0-9._-]+$/.test(c)) return 'bad character in path';
    if (REPO_TEMP_NAME.test(c)) return 'reserved name';
    if (i === 4) return 'too deep';
  }
  return null;
}

const REPO_INDEX_PATH = '/wp-json/sarvik/v1/releases';
const REPO_MANAGER = 'Sarvik-Manager';
const REPO_URL_KEY = 'svk-repo-url';
const REPO_MAX_BINARY = 33554432;

let repoApps = [];
let repoErr = null;
let riCtx = null;
// Bumped by every load and every plan, so that an answer arriving after a newer request (or
// after "Cancel") is dropped instead of overwriting what the newer one shows.
let repoSeq = 0;
let riSeq = 0;
let riBusy = false;

// The repository's base address as set by the user, without a trailing "/"; '' when unset.
function repoBase() {
  return (localStorage.getItem(REPO_URL_KEY) || '').trim().replace(/\/+$/, '');
}

// Takes the address field: an http(s) address is kept (http:// serves development
// repositories), anything else is refused with a message and the old setting stays.
function repoSetUrl() {
  const raw = $('repourl').value.trim().replace(/\/+$/, '');
  if (raw !== '') {
    let u = null;
    try { u = new URL(raw); } catch (e) { /* refused below */ }
    if (!u || (u.protocol !== 'https:' && u.protocol !== 'http:') || u.username || u.password) {
      repoStatus(' repository address must start with https:// (or http:// for a development server)', 'err');
      return false;
    }
  }
  $('repourl').value = raw;
  if (raw) localStorage.setItem(REPO_URL_KEY, raw);
  else localStorage.removeItem(REPO_URL_KEY);
  return true;
}

function repoStatus(text, cls) {
  const el = $('repostat');
  el.textContent = text;
  el.className = cls || '';
}

function repoLatest(entry) {
  return typeof entry.latest_version === 'string' && entry.latest_version !== ''
    ? entry.latest_version : entry.versions[0].version;
}

// The usable entries of an index. Version objects without a version text or a download address
// cannot be offered, so they are left out as well, and an entry left with none is dropped.
function repoKeep(index) {
  const list = index && Array.isArray(index.downloads) ? index.downloads : [];
  const keep = [];
  for (const e of list) {
    if (!e || typeof e !== 'object' || typeof e.name !== 'string' || e.name === '') continue;
    if (!Array.isArray(e.versions)) continue;
    const versions = e.versions.filter((v) => v && typeof v.version === 'string' && v.version !== ''
      && typeof v.download_url === 'string' && v.download_url !== '');
    if (versions.length === 0) continue;
    keep.push({ name: e.name, versions, latest_version: e.latest_version });
  }
  return keep;
}

async function repoLoad() {
  const seq = ++repoSeq;
  const base = repoBase();
  if (!base) {
    repoApps = [];
    repoErr = null;
    repoRender();
    return;
  }
  repoStatus(' fetching\u2026', '');
  let apps = [];
  let err = null;
  try {
    // No headers of our own: anything beyond a simple GET would need a CORS preflight, which
    // plain static servers do not answer.
    // The panel's session cookie has no business at the repository.
    const r = await fetch(base + REPO_INDEX_PATH, { cache: 'no-store', credentials: 'omit' });
    if (!r.ok) throw new Error('HTTP ' + r.status);
    apps = repoKeep(await r.json());
  } catch (e) {
    err = (e && e.message) || String(e);
  }
  if (seq !== repoSeq) return;
  // The rows are drawn from the app list: a refresh still on its way (the first one, at
  // start-up) is waited for, so an installed app is not shown as "not installed".
  if (refreshRun) await refreshRun.catch(() => {});
  if (seq !== repoSeq) return;
  repoApps = err ? [] : apps;
  repoErr = err;
  repoRender();
}

function repoId(name) {
  return 'rv_' + name.replace(/[^A-Za-z0-9_-]/g, '_');
}

function repoRender() {
  const rows = $('repo-rows');
  if (!repoBase()) {
    repoStatus(' no repository set: enter its address above (https://\u2026) and press Refresh', '');
    rows.innerHTML = '';
    return;
  }
  if (repoErr !== null) {
    repoStatus(' repository unavailable (' + repoErr
      + ') \u2014 this PC needs internet access while on the goggles Wi-Fi', 'err');
    rows.innerHTML = '';
    return;
  }
  repoStatus(' ' + repoApps.length + ' package(s)', '');
  const apps = Array.isArray(cachedApps) ? cachedApps : [];
  const html = [];
  for (const e of repoApps) {
    const latest = repoLatest(e);
    const older = e.versions.some((v) => v.version !== latest);
    const newer = (cur) => 'v' + esc(cur) + ' \u2192 <b>v' + esc(latest) + '</b>';
    let nameCell = '<b>' + esc(e.name) + '</b>';
    let installed = '';
    let state;
    let button = '';
    let choice = '';
    if (e.name === REPO_MANAGER) {
      const cur = mgrVersion || '';
      nameCell += ' <span class="hint">[panel]</span>';
      installed = cur ? esc(cur) : '\u2014';
      if (cmpVer(latest, cur) > 0) {
        state = newer(cur || '?');
        button = 'Update manager';
      } else {
        state = 'manager up to date (v' + esc(cur || '?') + ')';
      }
    } else if (!validName(e.name)) {
      state = 'not a goggles app';
    } else {
      const inst = apps.find((a) => a.name === e.name);
      if (!inst) {
        state = 'not installed';
        button = 'Install';
      } else {
        installed = esc(inst.version);
        if (cmpVer(latest, inst.version) > 0) {
          state = newer(inst.version);
          button = 'Update';
        } else {
          state = 'up to date (v' + esc(inst.version) + ')';
          if (older) button = 'Install';
        }
      }
      if (older) {
        const opts = ['<option value="' + esc(latest) + '" selected>' + esc(latest) + ' (latest)</option>'];
        for (const v of e.versions) {
          if (v.version !== latest) opts.push('<option value="' + esc(v.version) + '">' + esc(v.version) + '</option>');
        }
        choice = '<select id="' + repoId(e.name) + '" title="target version (rollback)">' + opts.join('') + '</select> ';
      }
    }
    const act = button ? choice + '<button type="button" data-install="' + esc(e.name) + '">' + button + '</button>' : choice;
    html.push('<tr><td>' + nameCell + '</td><td>' + esc(latest) + '</td><td>' + installed + '</td><td>' + state
      + '</td><td>' + act + '</td></tr>');
  }
  rows.innerHTML = html.join('');
}

// The manifest format the goggles read: key=value lines, a later key replacing an earlier one.
function repoParseManifest(text) {
  const out = Object.create(null);
  for (const raw of text.split('\n')) {
    const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
    const eq = line.indexOf('=');
    if (eq < 1) continue;
    out[line.slice(0, eq).trim()] = line.slice(eq + 1).trim();
  }
  return out;
}

function repoFail(text) {
  throw new Error(text);
}

// Opens and checks a package archive. Every name is judged as stored in the archive: the zip
// library tidies names ("a/../b" becomes "b"), and a tidied name would let a hostile package
// place a file somewhere its stored name never said.
async function repoOpenPackage(buf) {
  const zip = await JSZip.loadAsync(buf, { checkCRC32: true });
  const files = [];
  zip.forEach((rel, f) => {
    if (!f.dir) files.push({ name: f.unsafeOriginalName !== undefined ? f.unsafeOriginalName : f.name, f });
  });
  if (files.length === 0) repoFail('empty package');
  const first = files[0].name;
  const slash = first.indexOf('/');
  if (slash > 0) {
    const top = first.slice(0, slash + 1);
    if (files.every((x) => x.name.startsWith(top))) {
      for (const x of files) x.name = x.name.slice(top.length);
    }
  }
  for (const x of files) x.bytes = await x.f.async('uint8array');
  return files;
}

function repoFindBinary(files, notes) {
  const apps = files.filter((x) => x.name.toLowerCase().endsWith('.app'));
  if (apps.length > 1) repoFail('package contains multiple *.app files');
  if (apps.length === 1) return apps[0];
  const elves = files.filter((x) => x.name !== 'manifest' && x.bytes.length > 20 && x.bytes[0] === 0x7f
    && x.bytes[1] === 0x45 && x.bytes[2] === 0x4c && x.bytes[3] === 0x46);
  if (elves.length === 0) repoFail('no goggles (ARM ELF) binary in this package \u2014 likely a Windows/other download');
  if (elves.length > 1) repoFail('ambiguous package: multiple ELF files, none named *.app');
  notes.push('no *.app in package \u2014 assumed the only ELF (legacy format)');
  return elves[0];
}

function repoCheckBinary(b) {
  // The ELF signature is checked with the class and byte order: a ".app" that is no ELF file at
  // all would otherwise pass on two chance bytes and only fail when the goggles start it.
  const elf = b.length >= 52 && b[0] === 0x7f && b[1] === 0x45 && b[2] === 0x4c && b[3] === 0x46;
  if (!elf || b[4] !== 1 || b[5] !== 1) repoFail('binary is not ELF32 little-endian');
  const machine = b[18] | (b[19] << 8);
  if (machine !== 40) repoFail('binary is not ARM (e_machine=' + machine + ')');
  if (b.length > REPO_MAX_BINARY) repoFail('binary too large (>32 MB)');
}

// Lets the browser paint a status text before a long synchronous step (hashing 32 MiB).
function repoYield() {
  return new Promise((r) => setTimeout(r, 0));
}

async function repoInstall(name) {
  const entry = repoApps.find((e) => e.name === name);
  if (!entry || riBusy) return;
  const isMgr = name === REPO_MANAGER;
  if (!isMgr && !validName(name)) return;
  const sel = isMgr ? null : $(repoId(name));
  const version = sel ? sel.value : repoLatest(entry);
  const ver = entry.versions.find((v) => v.version === version);
  if (!ver) {
    alert('version ' + version + ' not found');
    return;
  }
  const seq = ++riSeq;
  riCtx = null;
  const card = $('installcard');
  card.hidden = false;
  $('riname').textContent = name + ' v' + version;
  $('riplan').textContent = 'downloading ' + ver.download_url + ' \u2026';
  repoMsg('', '');
  card.scrollIntoView({ block: 'start' });
  try {
    // Only a web address: anything else would be resolved against the panel and fetched from
    // the goggles themselves.
    let u = null;
    try { u = new URL(ver.download_url); } catch (e) { /* refused below */ }
    if (!u || (u.protocol !== 'https:' && u.protocol !== 'http:')) repoFail('bad download address: ' + ver.download_url);
    const r = await fetch(u.href, { cache: 'no-store', credentials: 'omit' });
    const files = await repoOpenPackage(await r.arrayBuffer());
    if (seq !== riSeq) return;
    const notes = [];
    const bin = repoFindBinary(files, notes);
    repoCheckBinary(bin.bytes);
    const mf = files.find((x) => x !== bin && x.name === 'manifest');
    const man = mf ? repoParseManifest(new TextDecoder().decode(mf.bytes)) : Object.create(null);
    $('riplan').textContent = 'verifying ' + bin.name + ' \u2026';
    await repoYield();
    if (seq !== riSeq) return;
    const sha = sha256Hex(bin.bytes);
    const verified = 'sha256' in man;
    if (verified && man.sha256.toLowerCase() !== sha) {
      repoFail('SHA-256 mismatch \u2014 package manifest disagrees with the binary, refusing');
    }
    if (!verified) notes.push('no sha256 in package manifest \u2014 verification skipped');
    if ('version' in man && man.version !== version) {
      repoFail('package version ' + man.version + ' \u2260 repo version ' + version);
    }
    if ('background' in man && man.background !== '0' && man.background !== '1') {
      repoFail('package manifest background must be exactly 0 or 1 \u2014 refusing');
    }
    const inst = isMgr ? null : (Array.isArray(cachedApps) ? cachedApps : []).find((a) => a.name === name) || null;
    const downgrade = !!inst && cmpVer(version, inst.version) < 0;
    const assets = [];
    for (const x of files) {
      if (x === bin || x === mf) continue;
      if (isMgr) repoFail('manager package must not contain extra files: ' + x.name);
      const why = validateRelPath(x.name);
      if (why) repoFail('asset path rejected: ' + x.name + ' (' + why + ')');
      assets.push({ path: x.name, bytes: x.bytes });
    }
    const inPkg = new Set(assets.map((a) => a.path));
    const stale = inst && Array.isArray(inst.files) ? inst.files.filter((p) => !inPkg.has(p)) : [];
    riCtx = {
      name, version, binPath: bin.name, bin: bin.bytes, man, assets, stale, notes,
      wasRunning: !!(inst && inst.running), isMgr, sha,
    };
    $('riclean').checked = !downgrade;

    const plan = ['package  ' + name + ' v' + version + ('version' in man ? '  (manifest v' + man.version + ')' : ''),
      'binary   ' + bin.name + '  ' + bin.bytes.length + ' B  sha256 ' + sha.slice(0, 16) + '\u2026 '
        + (verified ? 'verified' : '(unverified)')];
    if (isMgr) {
      plan.push('target   manager (staged swap + hash-pin; runs after power-cycle)');
    } else {
      plan.push('modes    ' + (man.modes ? man.modes : 'normal (default)'));
      plan.push('background ' + (man.background === '1' ? '1 (service)' : '0 (regular app)'));
    }
    if (downgrade) plan.push('note:   downgrade \u2014 file cleanup is OFF by default (keeps files made by newer versions)');
    for (const a of assets) plan.push('asset +  ' + a.path + ' (' + a.bytes.length + ' B)');
    for (const p of stale) plan.push('stale \u2212  ' + p);
    for (const n of notes) plan.push('note:   ' + n);
    $('riplan').textContent = plan.join('\n');
  } catch (e) {
    if (seq !== riSeq) return;
    riCtx = null;
    $('riplan').textContent = '';
    repoMsg((e && e.message) || String(e), 'err');
  }
}

function repoMsg(text, cls) {
  const el = $('ristat');
  el.textContent = text;
  el.className = cls || '';
}

// Sends one body to the API with its progress in the install status, as a manual upload shows
// it; resolves with the answer.
function riSend(url, body, label) {
  return sendBytes(url, body, (sent, total) => {
    repoMsg(label + (total ? ' ' + fmtBytes(sent) + ' of ' + fmtBytes(total) + ' (' + Math.floor((sent * 100) / total) + '%)' : ''), 'ok');
  });
}

async function riApply() {
  const ctx = riCtx;
  if (!ctx || riBusy) return;
  riBusy = true;
  $('ri-apply').disabled = true;
  const q = encodeURIComponent(ctx.name);
  // "Cancel" during an install stops it before the next step; the manifest with the new
  // version comes last, so an install stopped early still shows the old version.
  const go = () => riCtx === ctx;
  try {
    if (ctx.isMgr) {
      repoMsg(' installing manager update\u2026', 'ok');
      const r = await riSend('/api/selfupdate?sha256=' + encodeURIComponent(ctx.sha), ctx.bin,
        ' installing manager update\u2026');
      if (!r.ok) throw new Error('self-update: ' + await errText(r));
      repoMsg(' manager v' + ctx.version + ' installed \u2014 POWER-CYCLE the goggles to apply'
        + ' (the panel keeps running the old version until then).', 'ok');
      $('riplan').textContent += '\n[!] restart required: power-cycle the goggles';
      riCtx = null;
      return;
    }
    let r = await riSend('/api/upload?name=' + q, ctx.bin, ' uploading binary\u2026');
    if (!r.ok) throw new Error('upload: ' + await errText(r));
    for (const a of ctx.assets) {
      if (!go()) return;
      r = await riSend('/api/file?name=' + q + '&path=' + encodeURIComponent(a.path), a.bytes, ' file ' + a.path + '\u2026');
      if (!r.ok) throw new Error('file ' + a.path + ': ' + await errText(r));
    }
    if ($('riclean').checked) {
      for (const p of ctx.stale) {
        if (!go()) return;
        repoMsg(' removing ' + p + '\u2026', 'ok');
        r = await api2('/api/file?name=' + q + '&path=' + encodeURIComponent(p) + '&op=delete', 'POST');
        if (!r.ok) throw new Error('delete ' + p + ': ' + await errText(r));
      }
    }
    if (!go()) return;
    repoMsg(' manifest\u2026', 'ok');
    const fields = [['version', ctx.version]];
    for (const k of ['desc', 'args', 'modes']) if (ctx.man[k]) fields.push([k, ctx.man[k]]);
    fields.push(['background', ctx.man.background === '1' ? '1' : '0']);
    r = await form('/api/manifest?name=' + q, fields);
    if (!r.ok) throw new Error('manifest: ' + await r.text());
    if (ctx.wasRunning) {
      repoMsg(' restarting the app\u2026', 'ok');
      try { await api2('/api/stop?name=' + q, 'POST', '0'); } catch (e) { /* a stopped app is fine */ }
      await new Promise((res) => setTimeout(res, 800));
      r = await api2('/api/start?name=' + q, 'POST', '0');
      if (!r.ok) throw new Error('restart: ' + await errText(r));
    }
    repoMsg(' installed ' + ctx.name + ' v' + ctx.version, 'ok');
    if (riCtx === ctx) riCtx = null;
    // Unless another plan was opened meanwhile.
    const shown = riSeq;
    setTimeout(() => { if (riSeq === shown && !riBusy) $('installcard').hidden = true; }, 900);
    // The row must show the new state at once: the list first, then the index drawn from it.
    await refresh();
    await repoLoad();
  } catch (e) {
    repoMsg((e && e.message) || String(e), 'err');
  } finally {
    riBusy = false;
    $('ri-apply').disabled = false;
  }
}

function riClose() {
  riCtx = null;
  riSeq++;
  $('installcard').hidden = true;
}

function repoStart() {
  $('repourl').value = repoBase();
  const apply = () => { if (repoSetUrl()) repoLoad(); };
  $('repourl').addEventListener('change', apply);
  $('repourl').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') { ev.preventDefault(); apply(); }
  });
  $('repo-refresh').addEventListener('click', apply);
  $('repo-rows').addEventListener('click', (ev) => {
    const b = ev.target.closest('button[data-install]');
    if (b) repoInstall(b.getAttribute('data-install'));
  });
  $('ri-apply').addEventListener('click', riApply);
  $('ri-cancel').addEventListener('click', riClose);
  repoLoad();
}

if (MODE === 'app') repoStart();
