'use strict';
// The frame around the page: the content security policy it is served under, the document's
// shape, and that the script never writes markup, sets timers, stores or fetches anything.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');
const { Browser, view, status } = require('./harness');
const { startServer, BASE_POLICY, UI_DIR, PAGE_FILES } = require('./server');

const INDEX = fs.readFileSync(path.join(UI_DIR, 'index.html'), 'utf8');
const APP_JS = fs.readFileSync(path.join(UI_DIR, 'app.js'), 'utf8');
const TEXTS_JS = fs.readFileSync(path.join(UI_DIR, 'texts.js'), 'utf8');
const APP_CSS = fs.readFileSync(path.join(UI_DIR, 'app.css'), 'utf8');

const browsers = [];
after(async () => {
  for (const b of browsers) await b.stop();
});
async function browserWith(options) {
  const b = new Browser();
  browsers.push(b);
  return b.start(options);
}

test('the files are served under the policy with the hash of each script', async () => {
  assert.deepEqual(PAGE_FILES, ['/app.css', '/app.js', '/index.html', '/texts.js']);
  const server = await startServer();
  try {
    const res = await fetch(server.origin + '/index.html');
    const policy = res.headers.get('content-security-policy');
    // The scripts in the order of their names, each by the hash of its bytes on disk.
    let sources = '';
    for (const script of ['app.js', 'texts.js']) {
      const digest = execFileSync('openssl', ['dgst', '-sha256', '-binary', path.join(UI_DIR, script)]);
      assert.equal(digest.length, 32);
      assert.equal(crypto.createHash('sha256').update(fs.readFileSync(path.join(UI_DIR, script))).digest('base64'), digest.toString('base64'));
      sources += " 'sha256-" + digest.toString('base64') + "'";
    }
    const expected = BASE_POLICY + "; script-src 'self'" + sources;
    assert.equal(policy, expected);
    assert.match(policy, /^default-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'none'; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}=' 'sha256-[A-Za-z0-9+/]{43}='$/);
    for (const p of ['/app.css', '/app.js', '/texts.js']) assert.equal((await fetch(server.origin + p)).headers.get('content-security-policy'), policy);
    assert.equal((await fetch(server.origin + '/texts.js')).headers.get('content-type'), 'text/javascript; charset=utf-8');
    assert.equal((await fetch(server.origin + '/other.png')).status, 404);
  } finally {
    await server.close();
  }
});

test('the document has its six hidden screens, its two scripts at the end and nothing inline', () => {
  assert.match(INDEX, /^<!doctype html>\n<html lang="en">/);
  assert.match(INDEX, /<meta name="viewport" content="width=device-width, initial-scale=1">/);
  assert.match(INDEX, /<title>dravik<\/title>/);
  const sections = Array.from(INDEX.matchAll(/<section id="([^"]+)"( hidden)?>/g), (m) => [m[1], !!m[2]]);
  assert.deepEqual(sections, ['s-move', 's-folder', 's-signin', 's-first', 's-status', 's-settings'].map((s) => [s, true]));
  const scripts = Array.from(INDEX.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/g));
  // The texts first: app.js reads their table as it starts.
  assert.equal(scripts.length, 2);
  assert.equal(scripts[0][0], '<script src="texts.js"></script>');
  assert.equal(scripts[1][0], '<script src="app.js"></script>');
  assert.match(INDEX, /<script src="texts.js"><\/script>\n<script src="app.js"><\/script>\n<\/body>/);
  assert.doesNotMatch(INDEX, /\son[a-z]+\s*=/i, 'no inline event handlers');
  assert.doesNotMatch(INDEX, /\sstyle\s*=|<style/i, 'no inline style');
  assert.doesNotMatch(INDEX, /javascript:/i);
  assert.match(INDEX, /<svg class="mark" width="26" height="26"[^>]*aria-hidden="true"/);
  assert.match(INDEX, /<link rel="stylesheet" href="app.css">/);
  for (const id of ['move-err', 'folder-err', 'signin-err', 'first-err', 'pair-err']) {
    assert.match(INDEX, new RegExp('id="' + id + '" class="err" role="alert" hidden'), id);
  }
  assert.match(INDEX, /id="root-msg" class="quiet" role="status" hidden/);
  assert.match(INDEX, /id="state" class="state" role="status" aria-live="polite"/);
  for (const id of ['folder', 'r-types', 'r-names']) {
    assert.match(INDEX, new RegExp('id="' + id + '" type="text" spellcheck="false" autocomplete="off"'), id);
  }
});

test('every element the script looks up by id is in the document', () => {
  const ids = new Set(Array.from(INDEX.matchAll(/\sid="([^"]+)"/g), (m) => m[1]));
  const wanted = Array.from(APP_JS.matchAll(/\$\('([^']+)'\)/g), (m) => m[1]);
  assert.ok(wanted.length > 60);
  for (const id of wanted) assert.ok(ids.has(id), 'missing #' + id);
  for (const id of ['s-move', 's-folder', 's-signin', 's-first', 's-status', 's-settings']) assert.ok(ids.has(id));
});

test('the script writes text only and uses no timers, storage or network', () => {
  const forbidden = [
    /\.innerHTML\b/, /\.outerHTML\b/, /insertAdjacentHTML/, /document\.write/, /\beval\(/, /new Function/,
    /createContextualFragment/, /DOMParser/, /setTimeout/, /setInterval/, /requestAnimationFrame/,
    /\bfetch\(/, /XMLHttpRequest/, /WebSocket/, /EventSource/, /sendBeacon/, /localStorage/, /sessionStorage/,
    /indexedDB/, /document\.cookie/, /\.style\b/, /__TAURI/, /window\.open/, /location\s*=/
  ];
  for (const pattern of forbidden) assert.doesNotMatch(APP_JS, pattern, String(pattern));
  assert.match(APP_JS, /^\/\/[^\n]*\n[\s\S]*\(function \(\) \{\n  'use strict';/);
  assert.match(APP_JS, /window\.dravik/);
  // The texts' script holds the table and nothing that runs.
  for (const pattern of forbidden) assert.doesNotMatch(TEXTS_JS, pattern, String(pattern));
  assert.match(TEXTS_JS, /^(\/\/[^\n]*\n)+'use strict';\n\nconst W = \{\n[\s\S]*\n\};\n$/);
  assert.doesNotMatch(TEXTS_JS, /\bfunction\b|=>|window|document/);
});

test('the style sheet has both schemes, the hidden rule and reduced motion', () => {
  assert.match(APP_CSS, /\[hidden\] \{ display: none !important; \}/);
  assert.match(APP_CSS, /@media \(prefers-color-scheme: dark\)/);
  assert.match(APP_CSS, /@media \(prefers-reduced-motion: reduce\) \{\s*\.pip\.syncing \{ animation: none; \}/);
  assert.doesNotMatch(APP_CSS, /@import|url\(/, 'no further files');
});

test('an inline script or handler added to the document does not run, app.js does', async () => {
  const tampered = INDEX.replace(
    '<main>',
    '<script>window.__inline = 1;</script><button id="trap" onclick="window.__clicked = 1">x</button><div id="styled" style="color: red">y</div><main>'
  );
  const b = await browserWith({ indexHtml: tampered });
  const h = await b.open({ answers: { view: view({ status: status('UpToDate') }) } });
  assert.equal(await h.screen(), 's-status', 'app.js ran');
  assert.equal(await h.eval(() => window.__inline), undefined);
  await h.page.click('#trap');
  assert.equal(await h.eval(() => window.__clicked), undefined);
  assert.notEqual(await h.eval(() => getComputedStyle(document.getElementById('styled')).color), 'rgb(255, 0, 0)');
  const csp = await h.eval(() => window.__csp);
  assert.ok(csp.some((v) => v.startsWith('script-src-elem inline')), csp.join('; '));
  assert.ok(csp.some((v) => v.startsWith('script-src-attr inline')), csp.join('; '));
  assert.ok(csp.some((v) => v.startsWith('style-src-attr inline')), csp.join('; '));
  await h.done({ csp: true, problems: (p) => /Content Security Policy/.test(p) });
});

test('the page can reach no network address, the commands still work', async () => {
  const b = await browserWith();
  const h = await b.open({ answers: { view: view({ status: status('UpToDate') }) } });
  const outcome = await h.eval(async (origin) => {
    const results = [];
    for (const url of [origin + '/app.js', 'http://127.0.0.1:9/x', 'https://example.invalid/']) {
      try {
        await fetch(url);
        results.push('fetched ' + url);
      } catch (e) {
        results.push('refused');
      }
    }
    return results;
  }, b.server.origin);
  assert.deepEqual(outcome, ['refused', 'refused', 'refused']);
  const csp = await h.eval(() => window.__csp);
  assert.equal(csp.filter((v) => v.startsWith('connect-src')).length, 3);
  await h.clearCalls();
  await h.click('#now');
  assert.deepEqual(await h.callNames(), ['sync_now', 'view']);
  await h.done({ csp: true, problems: (p) => /Content Security Policy|Failed to fetch|connect-src/.test(p) });
});

test('calls the shell would refuse are caught by the stub', async () => {
  // The stub itself: a misspelt command or a wrong argument type must fail a test.
  const b = await browserWith();
  const h = await b.open();
  const refused = await h.eval(async () => {
    const out = [];
    for (const [name, args] of [['Sync_now', {}], ['pause', { on: 'yes' }], ['set_limits', { up: 1.5, down: 0 }], ['set_when', { mode: 'now', every: 4294967296, from: 0, to: 0 }], ['answer', {}], ['view', { extra: 1 }]]) {
      try {
        await window.dravik.invoke(name, args);
        out.push('accepted');
      } catch (e) {
        out.push(e);
      }
    }
    window.__stub.violations.splice(0);
    return out;
  });
  assert.deepEqual(refused, [
    'unknown command "Sync_now"',
    'invalid args `on` for command `pause`: expected a boolean, got string',
    'invalid args `up` for command `set_limits`: expected a u64, got 1.5',
    'invalid args `every` for command `set_when`: expected a u32, got 4294967296',
    'command answer missing required key remove',
    'view: unexpected key extra'
  ]);
  await h.done();
});
