// The panel script: reads the mode and the CSRF token the manager put into the page, shows the
// section of that mode, and talks to the JSON API. Every change of mode is a reload.
'use strict';
const CSRF = (document.querySelector('meta[name="svk-csrf"]') || {}).content || '';
const MODE = document.body.getAttribute('data-mode') || '';

let cachedApps = [];   // the last answer of /api/list
let logName = null;    // the app whose log is shown
let gogglesMode = '';  // from /api/status; empty until known
let mgrVersion = '';
let editName = null;   // the app in the edit card

function $(id) { return document.getElementById(id); }
function enc(s) { return encodeURIComponent(s); }

// signal (optional): an AbortSignal that cancels the request.
async function api(url, method, body, signal) {
  const opt = { method: method || 'GET', credentials: 'same-origin' };
  if (method) opt.headers = { 'X-SVK-CSRF': CSRF };
  if (body !== undefined) opt.body = body;
  if (signal) opt.signal = signal;
  return fetch(url, opt);
}

// A 401 or 403 means the session ended (expiry, restart, another login) or the token went
// stale: a reload lands on the login screen, or back here with a fresh token.
function sessionGone() {
  location.reload();
  return new Error('session expired');
}

async function api2(url, method, body, signal) {
  const r = await api(url, method, body, signal);
  if (r.status === 401 || r.status === 403) throw sessionGone();
  return r;
}

async function form(url, fields) {
  const p = new URLSearchParams();
  p.append('csrf', CSRF);
  for (const [k, v] of fields) p.append(k, v);
  return fetch(url, {
    method: 'POST', credentials: 'same-origin',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: p.toString(),
  });
}

// sendBytes(url, body, progress) -> Promise<{ status, ok, text }>
//   POSTs body (ArrayBuffer, typed array or Blob) with the CSRF header, reporting progress as it
//   goes. progress is either a function (sentBytes, totalBytes) or the id of a <progress> element;
//   an element with that id plus "txt", when present, gets "<sent> of <total>" as text.
//   401/403 reloads the page and rejects with "session expired", like api2; a network failure
//   rejects with "network error". Any other answer resolves; errText() reads its error.
// fetch cannot report upload progress, and a streamed fetch body goes out chunked, which the
// manager refuses; XMLHttpRequest with a whole body sends a Content-Length.
let uploadsRunning = 0;
function sendBytes(url, body, progress) {
  const total = body.byteLength !== undefined ? body.byteLength : body.size;
  const report = typeof progress === 'function' ? progress
    : progress ? (sent, all) => showProgress(progress, sent, all) : () => {};
  return new Promise((resolve, reject) => {
    const x = new XMLHttpRequest();
    x.open('POST', url);
    x.setRequestHeader('X-SVK-CSRF', CSRF);
    x.upload.onprogress = (e) => report(e.loaded, e.lengthComputable ? e.total : total);
    x.onload = () => {
      uploadsRunning--;
      if (x.status === 401 || x.status === 403) { reject(sessionGone()); return; }
      report(total, total);
      resolve({ status: x.status, ok: x.status >= 200 && x.status < 300, text: x.responseText });
    };
    x.onerror = x.onabort = x.ontimeout = () => { uploadsRunning--; reject(new Error('network error')); };
    uploadsRunning++;
    report(0, total);
    x.send(body);
  });
}

function fmtBytes(n) {
  if (n < 1024) return n + ' B';
  if (n < 1048576) return (n / 1024).toFixed(1) + ' KiB';
  return (n / 1048576).toFixed(1) + ' MiB';
}

function showProgress(id, sent, total) {
  const bar = $(id);
  if (!bar) return;
  bar.max = total || 1;
  bar.value = sent;
  const t = $(id + 'txt');
  if (t) t.textContent = fmtBytes(sent) + ' of ' + fmtBytes(total)
    + (total ? ' (' + Math.floor(sent * 100 / total) + '%)' : '');
}

// Takes a fetch Response or a sendBytes result.
async function errText(r) {
  const t = typeof r.text === 'function' ? await r.text() : String(r.text);
  try {
    const j = JSON.parse(t);
    if (j && typeof j.error === 'string') return j.error;
  } catch (e) { /* not JSON: the text itself */ }
  return t;
}

function msg(id, text, ok) {
  const el = $(id);
  el.textContent = text;
  el.className = ok ? 'ok' : 'err';
}

function stat(text, ok) { msg('opstat', text ? ' ' + text : '', ok); }

// For code that builds markup from strings; this script itself sets texts with textContent.
function esc(s) {
  return s == null ? '' : String(s).replace(/[&<>"']/g, (c) => (
    { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

function failText(e) { return e && e.message ? e.message : String(e); }

// A button stays disabled while its request runs. The key survives redraws of the table, so a
// refresh that lands in the middle cannot re-enable it.
const busy = new Set();
async function whileBusy(key, fn) {
  if (busy.has(key)) return;
  busy.add(key);
  applyBusy();
  try { await fn(); } finally { busy.delete(key); applyBusy(); }
}

function applyBusy() {
  for (const el of document.querySelectorAll('[data-busy]')) el.disabled = busy.has(el.dataset.busy);
}

// ---- setup, sign-in, password, sign-out ------------------------------------------------

async function doSetup(ev) {
  ev.preventDefault();
  await whileBusy('setup', async () => {
    msg('setup-msg', '', true);
    let r;
    try {
      r = await form('/api/setup', [['pw1', $('pw1').value], ['pw2', $('pw2').value]]);
    } catch (e) {
      msg('setup-msg', 'Could not set password.', false);
      return;
    }
    if (r.ok) { location.reload(); return; }
    const t = await errText(r);
    msg('setup-msg', /match|characters/.test(t) ? 'Passwords must match and have 8-72 characters.'
      : 'Could not set password.', false);
  });
}

async function doLogin(ev) {
  ev.preventDefault();
  await whileBusy('login', async () => {
    msg('login-msg', '', true);
    let r;
    try {
      r = await form('/api/login', [['password', $('pw').value]]);
    } catch (e) {
      msg('login-msg', 'Wrong password.', false);
      return;
    }
    if (r.ok) { location.reload(); return; }
    const t = await errText(r);
    msg('login-msg', t.includes('locked') ? 'Too many attempts \u2014 wait a minute and try again.'
      : 'Wrong password.', false);
  });
}

async function doLogout() {
  $('logout-btn').disabled = true;
  try { await api('/api/logout', 'POST'); } catch (e) { /* reload all the same */ }
  location.reload();
}

async function doChangePassword(ev) {
  ev.preventDefault();
  await whileBusy('cpw', async () => {
    msg('cpwstat', '', true);
    let r;
    try {
      r = await form('/api/password', [['current', $('curpw').value], ['new', $('newpw').value]]);
    } catch (e) {
      msg('cpwstat', 'Failed: ' + failText(e), false);
      return;
    }
    if (r.ok) {
      $('curpw').value = '';
      $('newpw').value = '';
      msg('cpwstat', 'Password changed.', true);
      return;
    }
    const t = await r.text();
    msg('cpwstat', 'Failed: ' + (t.includes('wrong') ? 'wrong current password' : t), false);
  });
}

// ---- periodic refresh ------------------------------------------------------------------

const REFRESH_MS = 2000;
// A refresh that hangs (Wi-Fi gone, goggles off) counts as failed after this long, so the pilot
// hears about it instead of staring at a frozen page.
const REFRESH_TIMEOUT_MS = 8000;
let unreachable = 0;
let lastStatus = null;

async function timedGet(url) {
  const ctl = new AbortController();
  const t = setTimeout(() => ctl.abort(), REFRESH_TIMEOUT_MS);
  try {
    return await api2(url, undefined, undefined, ctl.signal);
  } finally { clearTimeout(t); }
}

function isSessionEnd(e) { return e && e.message === 'session expired'; }

function showStatusLine() {
  const el = $('statusline');
  if (unreachable >= 3) {
    el.textContent = 'goggles not reachable \u2014 check the Wi-Fi connection';
    el.className = 'hint err';
    return;
  }
  el.className = 'hint';
  if (!lastStatus) return;
  const s = lastStatus;
  let t = 'manager ' + s.version + ' \u00b7 uptime ' + Math.round(s.uptime_s / 60) + ' min \u00b7 '
    + s.apps + ' app(s)';
  if (gogglesMode && gogglesMode !== 'unknown') {
    t += ' \u00b7 goggles: ' + gogglesMode + (gogglesMode === 'av' ? ' (analog)' : '');
  }
  // The boot hook went back to the previous manager on its own; a pilot who sees the old
  // version must learn why, or the next update looks as if it had never been installed.
  const fb = s.fallback;
  if (fb && fb.boots > 0) {
    t += ' \u00b7 the update ' + String(fb.failed).slice(0, 12) + ' did not start in ' + fb.boots
      + ' boots; the previous manager runs again';
    el.className = 'hint err';
  }
  el.textContent = t;
}

// One refresh at a time: the timer skips a tick while one is still out (no pile of requests
// on a single-threaded manager), and a refresh asked for by an action runs once more after the
// current one, so it shows the action's outcome.
let refreshRun = null;
let refreshNext = null;
function refresh() {
  if (!refreshRun) {
    refreshRun = refreshOnce().finally(() => { refreshRun = null; });
    return refreshRun;
  }
  if (!refreshNext) refreshNext = refreshRun.then(() => { refreshNext = null; return refresh(); });
  return refreshNext;
}

function tick() { if (!refreshRun) refresh(); }

async function refreshOnce() {
  let reached = false;
  let failed = false;
  try {
    try {
      const r = await timedGet('/api/status');
      reached = true;
      if (r.ok) {
        const s = await r.json();
        lastStatus = s;
        gogglesMode = s.goggles_mode || '';
        mgrVersion = s.version || '';
      }
    } catch (e) {
      if (isSessionEnd(e)) return;
      failed = true;
    }
    try {
      const r = await timedGet('/api/list');
      reached = true;
      if (!r.ok) throw new Error('HTTP ' + r.status);
      const list = await r.json();
      cachedApps = Array.isArray(list) ? list : [];
      drawApps();
    } catch (e) {
      if (isSessionEnd(e)) return;
      if (!reached) failed = true;
      $('cnt').textContent = 'error';
    }
    if (logName) await refreshLog();
  } finally {
    // Uploads hold the single-threaded manager busy; a slow answer then is not a lost link.
    if (reached) unreachable = 0;
    else if (failed && uploadsRunning === 0) unreachable++;
    showStatusLine();
  }
}

// ---- the app table ---------------------------------------------------------------------

function appModes(a) { return a.modes || 'normal'; }

function compatible(a) {
  if (!gogglesMode || gogglesMode === 'unknown') return true;
  return appModes(a).split(',').map((m) => m.trim()).includes(gogglesMode);
}

function setText(el, t) { if (el.textContent !== t) el.textContent = t; }

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

// Rows are made once per app and then only updated, so typing, focus and a press in progress
// survive the refresh every two seconds.
const rowsByName = new Map();

function makeRow(name) {
  const tr = el('tr');
  tr.dataset.name = name;
  const nm = el('td', 'nm', name);
  const ds = el('td', 'ds');
  const st = el('td', 'st');
  const au = el('td', 'au');
  const lab = el('label', 'ar');
  const cb = el('input');
  cb.type = 'checkbox';
  cb.title = 'start at boot';
  cb.setAttribute('aria-label', 'start ' + name + ' at boot');
  cb.dataset.busy = 'autorun:' + name;
  cb.addEventListener('change', () => toggleAutorun(name, cb));
  lab.appendChild(cb);
  au.appendChild(lab);
  const ac = el('td');
  const acts = el('div', 'acts');
  const args = el('input');
  args.type = 'text';
  args.id = 'args_' + name;
  args.placeholder = 'args (opt.)';
  args.autocomplete = 'off';
  args.autocapitalize = 'none';
  args.spellcheck = false;
  args.setAttribute('aria-label', 'one-off arguments for ' + name);
  args.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); startApp(name); } });
  const bStart = el('button', '', 'Start');
  const bStop = el('button', 'red', 'Stop');
  const bEdit = el('button', 'gray', 'Edit');
  const bLog = el('button', 'gray', 'Log');
  for (const [b, key, fn, label] of [[bStart, 'start', startApp, 'Start'], [bStop, 'stop', stopApp, 'Stop'],
    [bEdit, '', openEdit, 'Edit'], [bLog, '', openLog, 'Show the log of']]) {
    b.type = 'button';
    b.setAttribute('aria-label', label + ' ' + name);
    if (key) b.dataset.busy = key + ':' + name;
    b.addEventListener('click', () => fn(name));
  }
  acts.append(args, bStart, bStop, bEdit, bLog);
  ac.appendChild(acts);
  tr.append(nm, ds, st, au, ac);
  return { tr, ds, st, cb, bStart };
}

// Why an app is not running, as far as the list tells: its exit code, the signal that ended it,
// or a restart that is pending or given up.
function statusText(a) {
  if (a.running) return 'RUNNING (pid ' + a.pid + ')';
  if (a.state === 'crash loop') return 'crash loop';
  if (a.state === 'restarting') return 'restarting';
  if (a.state === 'crashed' && a.exit_signal) return 'crashed (' + a.exit_signal + ')';
  if (a.state === 'exited' && a.exit_code != null) return 'stopped (exit ' + a.exit_code + ')';
  return 'stopped';
}

function fillRow(r, a) {
  // Description, then version and modes as hints.
  const parts = [];
  if (a.desc) parts.push(['', a.desc]);
  if (a.version && a.version !== '1') parts.push(['hint', ' v' + a.version]);
  if (a.modes && a.modes !== 'normal') parts.push(['hint', ' [' + a.modes + ']']);
  const key = JSON.stringify(parts);
  if (r.dsKey !== key) {
    r.dsKey = key;
    r.ds.replaceChildren(...parts.map(([c, t]) => (c ? el('span', c, t) : document.createTextNode(t))));
  }
  setText(r.st, statusText(a));
  r.st.className = 'st ' + (a.running ? 'run' : 'stop');
  // While its request runs the box shows what the pilot chose, not the old state.
  if (!busy.has('autorun:' + a.name)) r.cb.checked = !!a.autorun;
  if (compatible(a)) {
    r.bStart.className = '';
    r.bStart.removeAttribute('title');
  } else {
    r.bStart.className = 'gray';
    r.bStart.title = "needs mode '" + appModes(a) + "' \u2014 goggles are " + gogglesMode;
  }
}

function drawApps() {
  const tbody = $('rows');
  const seen = new Set();
  let prev = null;
  for (const a of cachedApps) {
    const name = String(a.name);
    seen.add(name);
    let r = rowsByName.get(name);
    if (!r) { r = makeRow(name); rowsByName.set(name, r); }
    fillRow(r, a);
    // Moving a node drops its focus; only move rows that are out of place.
    const want = prev ? prev.nextSibling : tbody.firstChild;
    if (want !== r.tr) tbody.insertBefore(r.tr, want);
    prev = r.tr;
  }
  for (const [name, r] of rowsByName) {
    if (!seen.has(name)) { r.tr.remove(); rowsByName.delete(name); }
  }
  $('cnt').textContent = String(cachedApps.length);
  $('hint').hidden = cachedApps.length !== 0;
  applyBusy();
}

function findCached(name) { return cachedApps.find((a) => a.name === name); }

async function startApp(name) {
  await whileBusy('start:' + name, async () => {
    const field = $('args_' + name);
    const args = field ? field.value.trim() : '';
    let url = '/api/start?name=' + enc(name);
    if (args) url += '&args=' + enc(args);
    try {
      const r = await api2(url, 'POST', '0');
      if (r.ok) stat(name + ' started', true);
      else stat('start failed: ' + await errText(r), false);
    } catch (e) {
      if (isSessionEnd(e)) return;
      stat('start failed: ' + failText(e), false);
      return;
    }
    await refresh();
  });
}

async function stopApp(name) {
  await whileBusy('stop:' + name, async () => {
    try {
      const r = await api2('/api/stop?name=' + enc(name), 'POST', '0');
      if (r.ok) stat(name + ' stopped', true);
      else stat('stop failed: ' + await r.text(), false);
    } catch (e) {
      if (isSessionEnd(e)) return;
      stat('stop failed: ' + failText(e), false);
      return;
    }
    await refresh();
  });
}

async function toggleAutorun(name, cb) {
  const on = cb.checked;
  await whileBusy('autorun:' + name, async () => {
    let problem = null;
    try {
      const r = await api2('/api/autorun?name=' + enc(name) + '&on=' + (on ? '1' : '0'), 'POST');
      if (!r.ok) problem = await r.text();
    } catch (e) {
      if (isSessionEnd(e)) return;
      problem = failText(e);
    }
    if (problem !== null) {
      cb.checked = !on;
      alert('Could not change autorun: ' + problem);
    }
  });
  await refresh();
}

// ---- edit card -------------------------------------------------------------------------

function openEdit(name) {
  const a = findCached(name);
  if (!a) return;
  editName = name;
  $('ename').textContent = name;
  $('edesc').value = a.desc || '';
  $('ever').value = a.version || '';
  $('eargs').value = a.args || '';
  const sel = $('emodes');
  for (const o of [...sel.options]) if (o.dataset.extra) o.remove();
  const modes = appModes(a);
  if (![...sel.options].some((o) => o.value === modes)) {
    const o = el('option', '', 'modes: ' + modes);
    o.value = modes;
    o.dataset.extra = '1';
    sel.appendChild(o);
  }
  sel.value = modes;
  $('ebg').value = a.background === true ? '1' : a.background === false ? '0' : '';
  const rs = $('erestart');
  rs.value = ['no', 'on-failure', 'always'].includes(a.restart) ? a.restart : '';
  rs.dataset.was = rs.value;
  msg('estat', '', true);
  $('editcard').hidden = false;
  $('editcard').scrollIntoView({ block: 'nearest' });
  $('edesc').focus();
}

function closeEdit() {
  editName = null;
  $('editcard').hidden = true;
}

async function saveEdit(ev) {
  ev.preventDefault();
  const name = editName;
  if (!name) return;
  await whileBusy('esave', async () => {
    const fields = [['desc', $('edesc').value], ['version', $('ever').value], ['args', $('eargs').value],
      ['modes', $('emodes').value]];
    const bg = $('ebg').value;
    if (bg === '0' || bg === '1') fields.push(['background', bg]);
    // Sent only when changed, like a field the pilot touched.
    const rs = $('erestart');
    if (rs.value && rs.value !== rs.dataset.was) fields.push(['restart', rs.value]);
    let r;
    try {
      r = await form('/api/manifest?name=' + enc(name), fields);
    } catch (e) {
      msg('estat', 'save failed: ' + failText(e), false);
      return;
    }
    if (!r.ok) { msg('estat', 'save failed: ' + await r.text(), false); return; }
    msg('estat', 'saved', true);
    setTimeout(() => { if (editName === name) closeEdit(); }, 500);
    await refresh();
  });
}

// ---- upload ----------------------------------------------------------------------------

const MAX_UPLOAD = 32 * 1024 * 1024;

async function doUpload(ev) {
  ev.preventDefault();
  await whileBusy('upload', async () => {
    const name = $('aname').value.trim();
    const file = $('afile').files[0];
    if (!name || !file) { msg('ustat', ' enter a name and choose a file', false); return; }
    // The manager refuses bodies over 32 MiB; say so before the file crosses the Wi-Fi.
    if (file.size > MAX_UPLOAD) { msg('ustat', ' file too large (the limit is 32 MiB)', false); return; }
    msg('ustat', '', true);
    $('uprogbox').hidden = false;
    let r;
    try {
      const bytes = await file.arrayBuffer();
      r = await sendBytes('/api/upload?name=' + enc(name), bytes, 'uprog');
    } catch (e) {
      if (!isSessionEnd(e)) msg('ustat', ' ' + failText(e), false);
      return;
    }
    if (!r.ok) { msg('ustat', ' ' + await errText(r), false); return; }
    const desc = prompt('Short app description (optional):');
    if (desc) {
      let m;
      try {
        m = await form('/api/manifest?name=' + enc(name), [['desc', desc]]);
      } catch (e) {
        msg('ustat', ' uploaded, but saving the description failed: ' + failText(e), false);
        await refresh();
        return;
      }
      if (!m.ok) {
        msg('ustat', ' uploaded, but saving the description failed: ' + await errText(m), false);
        await refresh();
        return;
      }
    }
    msg('ustat', ' uploaded', true);
    await refresh();
  });
}

// ---- log view --------------------------------------------------------------------------

const LOG_CAPTION = 'choose "Log" next to an app';

async function refreshLog() {
  const name = logName;
  let text;
  try {
    const r = await timedGet('/api/log?name=' + enc(name));
    text = await r.text();
  } catch (e) {
    return;
  }
  if (logName !== name) return;
  const box = $('log');
  if (box.textContent === text) return;
  // Follow the end while it grows, unless the pilot scrolled up to read.
  const atEnd = box.dataset.follow === '1' || box.scrollTop + box.clientHeight >= box.scrollHeight - 8;
  box.textContent = text;
  delete box.dataset.follow;
  if (atEnd) box.scrollTop = box.scrollHeight;
}

function openLog(name) {
  logName = name;
  $('lname').textContent = name;
  $('ldown').href = '/api/log?name=' + enc(name) + '&full=1';
  $('ldown').hidden = false;
  const box = $('log');
  box.textContent = '';
  box.dataset.follow = '1';
  $('logcard').scrollIntoView({ block: 'nearest' });
  refresh();
}

function closeLog() {
  logName = null;
  $('log').textContent = '';
  $('ldown').hidden = true;
  $('lname').textContent = LOG_CAPTION;
}

// ---- start-up --------------------------------------------------------------------------

function showMode() {
  const sec = $('sec-' + MODE);
  if (sec) sec.hidden = false;
  if (MODE === 'setup') {
    $('setup-btn').dataset.busy = 'setup';
    $('setup-form').addEventListener('submit', doSetup);
    $('pw1').focus();
  } else if (MODE === 'login') {
    $('login-btn').dataset.busy = 'login';
    $('login-form').addEventListener('submit', doLogin);
    $('pw').focus();
  } else if (MODE === 'app') {
    $('cpw-btn').dataset.busy = 'cpw';
    $('esave').dataset.busy = 'esave';
    $('ubtn').dataset.busy = 'upload';
    $('cpw-form').addEventListener('submit', doChangePassword);
    $('logout-btn').addEventListener('click', doLogout);
    $('edit-form').addEventListener('submit', saveEdit);
    $('ecancel').addEventListener('click', closeEdit);
    $('upload-form').addEventListener('submit', doUpload);
    $('lclose').addEventListener('click', closeLog);
    refresh();
    setInterval(tick, REFRESH_MS);
  }
}

showMode();
