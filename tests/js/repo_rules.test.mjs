// The installer's pure rules: app names, version order and the asset path rule, which must refuse
// at least everything the manager refuses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPanelScripts } from './panel_helpers.mjs';

const { validName, cmpVer, validateRelPath } = loadPanelScripts('repo.js');

test('validName takes 1 to 47 characters of the manager\'s alphabet', () => {
  for (const n of ['a', 'osd_clock', 'A-Z_09', 'x'.repeat(47), 'Sarvik-Manager']) assert.equal(validName(n), true, n);
  for (const n of ['', 'x'.repeat(48), 'a b', 'a/b', '..', 'a.b', 'ä', 'a\n', null, undefined, 5]) {
    assert.equal(validName(n), false, String(n));
  }
});

test('cmpVer compares dotted decimal parts', () => {
  const cases = [
    ['1.10', '1.9', 1], ['1.2', '1.2.0', 0], ['1.2.1', '1.2', 1], ['2', '10', -1], ['1.0', '1', 0],
    ['1.a', '1.0', 0], ['1.2b', '1.0', 0], ['', '0', 0], ['0.9', '', 1], ['007', '7', 0], ['1.-1', '1', 0],
    ['3.0.0.1', '3', 1],
  ];
  for (const [a, b, want] of cases) {
    assert.equal(cmpVer(a, b), want, `${a} vs ${b}`);
    assert.equal(cmpVer(b, a), -want || 0, `${b} vs ${a}`);
  }
});

test('validateRelPath: checks in order with their reasons', () => {
  const c63 = 'c'.repeat(63);
  const cases = [
    ['img/logo.png', null], ['a/b/c/d.txt', null], ['sub/app', null], ['sub/manifest', null], ['.hidden', null],
    [c63, null], ['dir/', null], ['a.tmp-dur', null], ['x.svk-new.1', null], ['x.tmp-dur.1.b', null],
    ['', 'empty path'], [undefined, 'empty path'],
    ['a/'.repeat(79) + 'bb', 'path too long'], ['a'.repeat(159), 'bad path component'],
    ['/etc/passwd', 'absolute path or backslash'], ['a\\b', 'absolute path or backslash'],
    ['app', 'reserved name'], ['manifest', 'reserved name'],
    ['a//b', 'bad path component'], ['c'.repeat(64), 'bad path component'], ['a/' + 'c'.repeat(64), 'bad path component'],
    ['..', 'dot component'], ['data/../evil.txt', 'dot component'], ['./a', 'dot component'],
    ['a b', 'bad character in path'], ['é', 'bad character in path'], ['a/b:c', 'bad character in path'],
    ['a/b/c/d/e', 'too deep'], ['a/b/c/d/e/f', 'too deep'],
    // Leftovers of an interrupted write, which the manager removes at start-up.
    ['logo.png.tmp-dur.123.4', 'reserved name'], ['img/run.sh.svk-new.9.0', 'reserved name'],
    // The first failing check wins: a bad character before a later dot component.
    ['a b/..', 'bad character in path'], ['../a b', 'dot component'],
  ];
  for (const [p, want] of cases) assert.equal(validateRelPath(p), want, JSON.stringify(p));
});
