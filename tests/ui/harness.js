'use strict';
// Drives the page in headless Chromium behind a stub of the shell's bridge. The stub knows the
// shell's 28 commands with their argument keys and types and refuses, and records, any call
// that does not match; the answers are scripted by each test. Every test ends with `done()`,
// which fails on a refused call, a console error, a page error, a policy violation or a request
// for anything but the page's own three files.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { startServer, PAGE_FILES } = require('./server');

const ARTIFACTS = path.join(__dirname, 'artifacts');

// The commands the shell answers, with their arguments: text, bool, u32, u64, list (of text)
// and opt (text, null or missing).
const COMMANDS = {
  view: {},
  setup: { folder: 'text', lang: 'text' },
  start: {},
  pause: { on: 'bool', how: 'opt' },
  answer: { remove: 'bool' },
  sign_in: {},
  sign_out: {},
  sync_now: {},
  open_web: {},
  settings: {},
  set_when: { mode: 'text', every: 'u32', from: 'u32', to: 'u32' },
  set_login: { on: 'bool' },
  set_rules: { types: 'text', names: 'text', maxMb: 'u64' },
  first_plan: {},
  set_limits: { up: 'u64', down: 'u64' },
  add_folder: { local: 'text', there: 'text', backup: 'bool' },
  set_alerts: { on: 'bool' },
  open_folder: {},
  set_folders: { skip: 'list' },
  set_battery: { on: 'bool' },
  move_folder: {},
  move_to_apps: {},
  choose_folder: {},
  open_download: {},
  suggest_there: { local: 'text' },
  remove_folder: { id: 'text' },
  set_on_demand: { on: 'bool' },
  set_folder_mode: { id: 'text', backup: 'bool' }
};

function view(over = {}) {
  return Object.assign(
    {
      configured: true,
      signed_in: true,
      started: true,
      folder: '/home/ana/dravik',
      device: 'ana-laptop',
      lang: 'en',
      paused: false,
      pause_until: null,
      status: null,
      suggested: '/home/ana/dravik',
      update: null,
      installer: false,
      others: [],
      open: null
    },
    over
  );
}

function report(over = {}) {
  return Object.assign(
    {
      sent: 0,
      fetched: 0,
      moved: 0,
      kept_both: 0,
      removed_here: 0,
      removed_there: 0,
      cleared: 0,
      same: 0,
      held: 0,
      held_in: 0,
      odd: [],
      problems: [],
      again: false,
      full: false,
      big: 0,
      placed: 0,
      freed: 0
    },
    over
  );
}

function status(state, over = {}) {
  return Object.assign({ state, note: '', report: null, wait: null }, over);
}

function settingsView(over = {}) {
  return Object.assign(
    {
      folders: [],
      skip: [],
      up_kbps: 0,
      down_kbps: 0,
      login: false,
      version: '0.2.0 (abcdef1)',
      update: null,
      pairs: [],
      root: '/home/ana/dravik',
      computers: [],
      rules: { types: [], names: [], max_mb: 0 },
      when: { mode: 'now', every: 60, from: 1, to: 6 },
      battery: false,
      alerts: true,
      on_demand: null
    },
    over
  );
}

// Runs inside the page before any of its scripts. Kept self-contained: it is sent as source.
function installStub(config) {
  const COMMANDS = config.commands;
  config.defaults = JSON.parse(sessionStorage.getItem('stub-defaults') || '{}');
  const calls = [];
  const violations = [];
  const listeners = {};
  const scripted = {};
  const held = [];
  let inflight = 0;
  // The shell stores each status before it emits it, so a `view` answered after an emitted
  // status carries that status, unless the test scripted the answer later still.
  let moment = 0;
  let emitted = null;

  const kind = (v) => (v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v);
  const copy = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));

  function check(name, args) {
    if (typeof name !== 'string' || !Object.prototype.hasOwnProperty.call(COMMANDS, name)) {
      return 'unknown command ' + JSON.stringify(name);
    }
    if (kind(args) !== 'object') return name + ': arguments are not an object but ' + kind(args);
    const spec = COMMANDS[name];
    for (const key of Object.keys(args)) {
      if (!Object.prototype.hasOwnProperty.call(spec, key)) return name + ': unexpected key ' + key;
    }
    for (const [key, type] of Object.entries(spec)) {
      const has = Object.prototype.hasOwnProperty.call(args, key);
      const v = args[key];
      if (type === 'opt') {
        if (has && v !== null && typeof v !== 'string') return name + ': ' + key + ' is not text';
        continue;
      }
      if (!has) return 'command ' + name + ' missing required key ' + key;
      const bad = (what) => 'invalid args `' + key + '` for command `' + name + '`: ' + what;
      if (type === 'text' && typeof v !== 'string') return bad('expected a string, got ' + kind(v));
      if (type === 'bool' && typeof v !== 'boolean') return bad('expected a boolean, got ' + kind(v));
      if (type === 'u32' || type === 'u64') {
        const max = type === 'u32' ? 4294967295 : Number.MAX_SAFE_INTEGER;
        if (typeof v !== 'number' || !Number.isInteger(v) || v < 0 || v > max) {
          return bad('expected a ' + type + ', got ' + JSON.stringify(v));
        }
      }
      if (type === 'list' && !(Array.isArray(v) && v.every((x) => typeof x === 'string'))) {
        return bad('expected a list of strings');
      }
    }
    return null;
  }

  function outcomeFor(name) {
    const queue = scripted[name];
    if (queue && queue.length) return queue.length > 1 ? queue.shift() : queue[0];
    if (Object.prototype.hasOwnProperty.call(config.defaults, name)) return config.defaults[name];
    return { value: null };
  }

  function deliver(name, outcome, resolve, reject) {
    if (Object.prototype.hasOwnProperty.call(outcome, 'error')) {
      reject(outcome.error);
      return;
    }
    const value = copy(outcome.value);
    if (name === 'view' && value && emitted && emitted.at > (outcome.at || 0)) value.status = copy(emitted.status);
    resolve(value);
  }

  window.__stub = {
    calls,
    violations,
    // Answers for the next calls of a command, in order; the last one stays.
    script(name, outcomes) {
      moment++;
      scripted[name] = outcomes.map((o) => Object.assign({ at: moment }, o));
    },
    emit(event, payload) {
      moment++;
      if (event === 'status') emitted = { at: moment, status: copy(payload) };
      for (const handler of listeners[event] || []) handler(copy(payload));
    },
    heldCount(name) {
      return held.filter((h) => h.name === name).length;
    },
    settle(name, outcome) {
      const i = held.findIndex((h) => h.name === name);
      if (i < 0) throw new Error('no held call of ' + name);
      const [h] = held.splice(i, 1);
      moment++;
      inflight++;
      setTimeout(() => {
        inflight--;
        deliver(name, Object.assign({ at: moment }, outcome), h.resolve, h.reject);
      }, 0);
    },
    get inflight() {
      return inflight;
    },
    listening(event) {
      return (listeners[event] || []).length;
    }
  };

  const bridge = {
    invoke(name, args) {
      calls.push({ name, args: copy(args) });
      const problem = check(name, args);
      if (problem) {
        violations.push(problem);
        return Promise.reject(problem);
      }
      const outcome = outcomeFor(name);
      return new Promise((resolve, reject) => {
        if (outcome.hold) {
          held.push({ name, resolve, reject });
          return;
        }
        inflight++;
        setTimeout(() => {
          inflight--;
          deliver(name, outcome, resolve, reject);
        }, 0);
      });
    },
    listen(event, handler) {
      if (!['status', 'update', 'open'].includes(event) || typeof handler !== 'function') {
        violations.push('listen called with ' + JSON.stringify(event) + ', ' + typeof handler);
        return Promise.resolve(() => {});
      }
      (listeners[event] = listeners[event] || []).push(handler);
      return Promise.resolve(() => {});
    }
  };
  Object.defineProperty(window, 'dravik', { value: Object.freeze(bridge), writable: false });

  window.__csp = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__csp.push(e.violatedDirective + ' ' + e.blockedURI);
  });
}

const LAUNCH = {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: [
    '--no-sandbox',
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--no-first-run'
  ]
};

class Browser {
  async start(serverOptions) {
    this.pool = new Map();
    this.server = await startServer(serverOptions);
    this.browser = await chromium.launch(LAUNCH);
    return this;
  }

  async stop() {
    if (this.browser) await this.browser.close();
    if (this.server) await this.server.close();
  }

  // Opens the page with the given scripted answers: { view, settings, ... } become the
  // commands' default answers ({ value } or { error }), locale and colorScheme set the webview.
  // A webview is kept per setting and the page is loaded afresh in it for every test: the
  // answers reach the stub through the tab's session storage, which the page itself never uses.
  async open(options = {}) {
    const defaults = {};
    const answers = Object.assign({ view: view(), settings: settingsView() }, options.answers || {});
    for (const [name, a] of Object.entries(answers)) defaults[name] = outcome(a);
    const settings = {
      locale: options.locale || 'en-US',
      colorScheme: options.colorScheme || 'light',
      reducedMotion: options.reducedMotion || 'no-preference',
      timezoneId: options.timezoneId || 'Europe/Madrid'
    };
    const key = JSON.stringify(settings);
    let slot = this.pool.get(key);
    if (!slot) {
      const context = await this.browser.newContext(
        Object.assign({ viewport: { width: 440, height: 620 }, deviceScaleFactor: 1 }, settings)
      );
      const page = await context.newPage();
      await page.addInitScript(installStub, { commands: COMMANDS });
      await page.goto(this.server.origin + '/index.html');
      slot = { context, page };
      this.pool.set(key, slot);
    }
    const page = slot.page;
    await page.evaluate((d) => sessionStorage.setItem('stub-defaults', JSON.stringify(d)), defaults);
    const h = new Page(this.server, page);
    h.attach();
    await page.reload();
    if (options.wait !== false) await h.idle();
    return h;
  }
}

function outcome(a) {
  const scripted = a && typeof a === 'object' && !Array.isArray(a) &&
    (a.error !== undefined || a.hold || Object.prototype.hasOwnProperty.call(a, 'value'));
  return scripted ? a : { value: a };
}

class Page {
  constructor(server, page) {
    this.server = server;
    this.page = page;
    this.problems = [];
    this.servedFrom = server.requests.length;
  }

  attach() {
    this.onConsole = (msg) => {
      if (msg.type() === 'error' || msg.type() === 'warning') this.problems.push('console ' + msg.type() + ': ' + msg.text());
    };
    this.onError = (err) => this.problems.push('page error: ' + err.message);
    this.onRequest = (req) => {
      const url = new URL(req.url());
      const own = url.origin === this.server.origin && PAGE_FILES.includes(url.pathname);
      if (!own) this.problems.push('request outside the page: ' + req.url());
    };
    this.page.on('console', this.onConsole);
    this.page.on('pageerror', this.onError);
    this.page.on('request', this.onRequest);
  }

  detach() {
    this.page.off('console', this.onConsole);
    this.page.off('pageerror', this.onError);
    this.page.off('request', this.onRequest);
  }

  // Waits until every answer the stub scheduled has been handed over and the page had a few
  // turns to act on it (an answer may lead to a further call).
  async idle() {
    await this.page.waitForFunction(
      () =>
        new Promise((resolve) => {
          let quiet = 0;
          const tick = () => {
            quiet = window.__stub.inflight === 0 ? quiet + 1 : 0;
            if (quiet >= 4) resolve(true);
            else setTimeout(tick, 0);
          };
          tick();
        }),
      null,
      { timeout: 10000 }
    );
  }

  eval(fn, arg) {
    return this.page.evaluate(fn, arg);
  }

  async calls(name) {
    const all = await this.eval(() => window.__stub.calls);
    return name ? all.filter((c) => c.name === name) : all;
  }

  async callNames() {
    return (await this.calls()).map((c) => c.name);
  }

  async clearCalls() {
    await this.eval(() => window.__stub.calls.splice(0));
  }

  async script(name, outcomes) {
    const list = outcomes.map(outcome);
    await this.eval(([n, l]) => window.__stub.script(n, l), [name, list]);
  }

  async emit(event, payload) {
    await this.eval(([e, p]) => window.__stub.emit(e, p), [event, payload]);
    await this.idle();
  }

  async settle(name, outcome) {
    await this.eval(([n, o]) => window.__stub.settle(n, o), [name, outcome]);
    await this.idle();
  }

  async held(name) {
    return this.eval((n) => window.__stub.heldCount(n), name);
  }

  async click(selector) {
    await this.page.click(selector);
    await this.idle();
  }

  async text(selector) {
    return this.page.$eval(selector, (el) => el.textContent);
  }

  async shown(selector) {
    return this.page.$eval(selector, (el) => {
      for (let e = el; e; e = e.parentElement) if (e.hidden) return false;
      return el.getClientRects().length > 0;
    });
  }

  async screen() {
    return this.eval(() => {
      const open = Array.from(document.querySelectorAll('main > section')).filter((s) => !s.hidden);
      return open.map((s) => s.id).join(',');
    });
  }

  async focus() {
    await this.eval(() => window.dispatchEvent(new Event('focus')));
    await this.idle();
  }

  async shot(name) {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await this.page.screenshot({ path: path.join(ARTIFACTS, name + '.png'), fullPage: false });
  }

  // Ends a test: no refused call, no error, no policy violation, no stray request.
  async done(allow = {}) {
    await this.idle();
    const violations = await this.eval(() => window.__stub.violations);
    const csp = await this.eval(() => window.__csp);
    this.detach();
    const served = this.server.requests.slice(this.servedFrom);
    const stray = served.filter((p) => !PAGE_FILES.includes(p));
    assert.deepEqual(stray, [], 'files asked of the server besides the page\'s own');
    assert.deepEqual(violations, [], 'calls the shell would refuse');
    if (!allow.csp) assert.deepEqual(csp, [], 'content security policy violations');
    const problems = allow.problems ? this.problems.filter((p) => !allow.problems(p)) : this.problems;
    assert.deepEqual(problems, [], 'console errors, page errors or stray requests');
  }
}

module.exports = { Browser, view, report, status, settingsView, COMMANDS };
