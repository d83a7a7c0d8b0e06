// The panel script: reads the mode and the CSRF token the manager put into the page, shows the
// section of that mode, and talks to the JSON API. Every change of mode is a reload.
'use strict';
const CSRF = (document.querySelector('meta[name="svk-csrf"]') || {}).content || '';
const MODE = document.body.getAttribute('data-mode') || '';

function $(id) { return document.getElementById(id); }

async function api(url, method, body) {
  const opt = { method: method || 'GET', credentials: 'same-origin' };
  if (method) opt.headers = { 'X-SVK-CSRF': CSRF };
  if (body !== undefined) opt.body = body;
  return fetch(url, opt);
}

// A 401 or 403 means the session ended (expiry, restart, another login): a reload lands on the
// login screen with a fresh token.
async function api2(url, method, body) {
  const r = await api(url, method, body);
  if (r.status === 401 || r.status === 403) {
    location.reload();
    throw new Error('session expired');
  }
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

async function errText(r) {
  const t = await r.text();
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

function esc(s) {
  return s == null ? '' : String(s).replace(/[&<>"']/g, (c) => (
    { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

async function doSetup(ev) {
  ev.preventDefault();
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
}

async function doLogin(ev) {
  ev.preventDefault();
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
}

async function doLogout() {
  try { await api('/api/logout', 'POST'); } catch (e) { /* reload all the same */ }
  location.reload();
}

async function doChangePassword(ev) {
  ev.preventDefault();
  msg('cpwstat', '', true);
  let r;
  try {
    r = await form('/api/password', [['current', $('curpw').value], ['new', $('newpw').value]]);
  } catch (e) {
    msg('cpwstat', 'Failed: ' + e.message, false);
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
}

function showMode() {
  const sec = $('sec-' + MODE);
  if (sec) sec.hidden = false;
  if (MODE === 'setup') {
    $('setup-form').addEventListener('submit', doSetup);
    $('pw1').focus();
  } else if (MODE === 'login') {
    $('login-form').addEventListener('submit', doLogin);
    $('pw').focus();
  } else if (MODE === 'app') {
    $('cpw-form').addEventListener('submit', doChangePassword);
    $('logout-btn').addEventListener('click', doLogout);
  }
}

showMode();
