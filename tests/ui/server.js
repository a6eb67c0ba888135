'use strict';
// A tiny server for the page's files (every file of the page folder, as the shell embeds
// them), with the content security policy the shell serves them under. It records every path asked for, so a test can prove the page asked
// for nothing else.
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');

const UI_DIR = path.resolve(__dirname, '..', '..', 'ui');

// The configured policy, as the desktop shell has it. The shell's command channel is a message
// handler of the webview, not a network request, so connect-src allows nothing at all.
const BASE_POLICY = "default-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'none'";

// The shell adds script-src with 'self' and the hash of each script, in the order of the
// scripts' names: SHA-256 over the file's bytes exactly as stored, written as 'sha256-' and
// the standard Base64 (with padding) of the 32-byte digest. Equivalent to:
//   openssl dgst -sha256 -binary ui/app.js | openssl base64 -A
function scriptHash(bytes) {
  return "'sha256-" + crypto.createHash('sha256').update(bytes).digest('base64') + "'";
}

// `files` maps each served path to its bytes.
function policyFor(files) {
  const scripts = Object.keys(files).filter((key) => key.endsWith('.js')).sort();
  return BASE_POLICY + "; script-src 'self'" + scripts.map((key) => ' ' + scriptHash(files[key])).join('');
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8'
};
const typeOf = (key) => TYPES[path.extname(key)];

// The paths the page is served under: '/' and the name of each file of the page folder.
const PAGE_FILES = fs.readdirSync(UI_DIR, { withFileTypes: true })
  .filter((entry) => entry.isFile())
  .map((entry) => '/' + entry.name)
  .sort();
for (const key of PAGE_FILES) {
  if (!typeOf(key)) throw new Error('the page folder holds ' + key + ', which is not a page file');
}

function startServer(options = {}) {
  const files = {};
  for (const key of PAGE_FILES) files[key] = fs.readFileSync(path.join(UI_DIR, key.slice(1)));
  // A test may hand in a changed document or script to prove that the policy stops what it
  // must, or that the page copes with a changed text table.
  if (options.indexHtml !== undefined) files['/index.html'] = Buffer.from(options.indexHtml);
  if (options.appJs !== undefined) files['/app.js'] = Buffer.from(options.appJs);
  if (options.textsJs !== undefined) files['/texts.js'] = Buffer.from(options.textsJs);
  const policy = policyFor(files);
  const requests = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    requests.push(url.pathname);
    const body = files[url.pathname];
    if (req.method !== 'GET' || body === undefined) {
      res.writeHead(404, { 'Content-Type': 'text/plain', 'Content-Security-Policy': policy });
      res.end('not found');
      return;
    }
    res.writeHead(200, {
      'Content-Type': typeOf(url.pathname),
      'Content-Security-Policy': policy,
      'Cache-Control': 'no-store'
    });
    res.end(body);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        origin: 'http://127.0.0.1:' + port,
        policy,
        requests,
        close: () => new Promise((done) => server.close(done))
      });
    });
  });
}

module.exports = { startServer, policyFor, scriptHash, BASE_POLICY, UI_DIR, PAGE_FILES };
