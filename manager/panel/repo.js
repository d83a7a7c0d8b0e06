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
