// The app window's page. It never touches files or the network: it asks the shell for its
// state with `view`, shows one of six screens, calls the shell's commands for what the person
// asks, and listens to the shell's events "status" and "update". Every text is set as plain
// text; nothing here ever builds markup from data.
(function () {
  'use strict';

  // The shell injects this bridge before the page loads: invoke(name, args) resolves with the
  // command's JSON answer or rejects with its error string; listen(event, handler) hands the
  // handler each event's payload.
  const bridge = window.dravik;
  const invoke = (name, args) => bridge.invoke(name, args || {});
  const listen = (event, handler) => bridge.listen(event, handler);
  // The text table `W` (language, then key) comes from texts.js, loaded before this script.

  const has = (obj, key) => obj != null && Object.prototype.hasOwnProperty.call(obj, key);
  const $ = (id) => document.getElementById(id);
  const noop = () => {};
  // A rejected call carries the shell's error string; anything else is shown by its message.
  const errText = (e) => (typeof e === 'string' ? e : (e && e.message) || String(e));

  const navLang = String(navigator.language || '').slice(0, 2).toLowerCase();

  let lang = has(W, navLang) ? navLang : 'en';
  let V = null;
  let lastReport = null;
  let planFor = '';
  let moveLater = false;
  let inSettings = false;
  let S = null;
  // The report whose removal question was answered: the shell keeps handing out the status that
  // carries it until the runner's next pass, and the question must not come back meanwhile.
  let answered = null;
  // The tray's Settings asked for the settings screen; the next view that can show it does.
  let settingsWanted = false;

  // Sequence numbers keep an older answer of `view` from overwriting a newer one, and keep an
  // event that arrived while `view` was on its way from being overwritten by that answer.
  let viewAsked = 0;
  let refreshAsked = 0;
  let statusEvents = 0;
  let updateEvents = 0;
  let pauseKnownAt = 0;

  // ---- texts ----

  function t(key, vals) {
    const own = has(W[lang], key) ? W[lang][key] : '';
    const text = own || (has(W.en, key) && W.en[key]) || key;
    return text.replace(/\{(\w+)\}/g, (whole, name) =>
      has(vals, name) && vals[name] !== undefined && vals[name] !== null ? String(vals[name]) : '');
  }

  function words() {
    document.documentElement.lang = lang;
    for (const el of document.querySelectorAll('[data-t]')) el.textContent = t(el.dataset.t);
  }

  const SECTIONS = ['s-move', 's-folder', 's-signin', 's-first', 's-status', 's-settings'];

  // A screen that comes into view starts at its top, not where the last one was scrolled to.
  function show(id) {
    const changed = $(id).hidden;
    for (const s of SECTIONS) $(s).hidden = s !== id;
    if (changed) document.querySelector('main').scrollTop = 0;
  }

  // ---- time and size labels ----

  function sameDay(a, b) {
    return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  }

  function clock(at) {
    const when = new Date(Number(at) * 1000);
    if (Number.isNaN(when.getTime())) return '';
    const opts = sameDay(when, new Date())
      ? { hour: 'numeric', minute: '2-digit' }
      : { weekday: 'short', hour: 'numeric', minute: '2-digit' };
    return new Intl.DateTimeFormat(lang, opts).format(when);
  }

  function hourName(h) {
    const hour = ((Math.trunc(Number(h)) % 24) + 24) % 24;
    if (!Number.isFinite(hour)) return String(h);
    // A day on which the hour exists: a clock change may skip it on some days.
    for (let day = 3; day < 10; day++) {
      const d = new Date(2001, 0, day, hour, 0, 0);
      if (d.getHours() === hour) return new Intl.DateTimeFormat(lang, { hour: 'numeric' }).format(d);
    }
    return String(hour);
  }

  function speed(k) {
    if (k === 0) return t('no_limit');
    if (k >= 1000) return String(k / 1000) + ' MB/s';
    return k + ' KB/s';
  }

  function mb(n) {
    if (n === 0) return t('no_limit');
    if (n >= 1000) return String(n / 1000) + ' GB';
    return n + ' MB';
  }

  function bytes(n) {
    const units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
    let v = Number(n) || 0;
    let u = 0;
    while (v >= 1024 && u < units.length - 1) {
      v /= 1024;
      u++;
    }
    if (u === 0) return Math.round(v) + ' ' + units[0];
    const shown = v < 10 ? Math.round(v * 10) / 10 : Math.round(v);
    return shown + ' ' + units[u];
  }

  const grouped = new Intl.NumberFormat();

  // ---- screen choice ----

  function signedOutStatus() {
    return { state: 'SignedOut', note: '', report: null, wait: null };
  }

  async function refresh() {
    const mine = ++refreshAsked;
    const asked = ++viewAsked;
    const eventsBefore = statusEvents;
    const updatesBefore = updateEvents;
    let v;
    try {
      v = await invoke('view');
    } catch (e) {
      return;
    }
    // Kept even from an answer that came too late: the shell tells it only once.
    if (v && typeof v === 'object' && v.open === 'settings') settingsWanted = true;
    if (mine !== refreshAsked || !v || typeof v !== 'object') return;
    const wantSettings = settingsWanted;
    settingsWanted = false;
    if (V && statusEvents !== eventsBefore) v.status = V.status;
    if (V && updateEvents !== updatesBefore) v.update = V.update;
    if (V && pauseKnownAt > asked) {
      v.paused = V.paused;
      v.pause_until = V.pause_until;
    }
    pauseKnownAt = Math.max(pauseKnownAt, asked);
    V = v;
    if (V.configured && has(W, V.lang)) lang = V.lang;
    words();
    if (V.installer && !moveLater) {
      show('s-move');
    } else if (!V.configured) {
      if ($('folder').value === '') $('folder').value = V.suggested || '';
      show('s-folder');
    } else if (!V.signed_in && !V.started) {
      show('s-signin');
    } else if (!V.started) {
      show('s-first');
      firstLook();
    } else if (!inSettings) {
      fillAbout();
      show('s-status');
      // Remember the signed-out status too, so that a later redraw keeps showing it.
      if (!V.signed_in) V.status = signedOutStatus();
      render(V.status);
      if (wantSettings) openSettings();
    }
  }

  // ---- first run ----

  async function moveToApps() {
    const go = $('move-go');
    go.disabled = true;
    $('move-wait').hidden = false;
    $('move-err').hidden = true;
    try {
      await invoke('move_to_apps');
    } catch (e) {
      $('move-err').textContent = t('move_err');
      $('move-err').hidden = false;
    }
    go.disabled = false;
    $('move-wait').hidden = true;
  }

  async function chooseFolder() {
    try {
      const path = await invoke('choose_folder');
      if (typeof path === 'string') $('folder').value = path;
    } catch (e) {
      // A picker that failed changes nothing, as a cancelled one.
    }
  }

  const SETUP_ERRORS = { already: 'err_already', folder: 'err_folder' };

  async function setUp() {
    const err = $('folder-err');
    err.hidden = true;
    try {
      await invoke('setup', { folder: $('folder').value, lang: lang });
    } catch (e) {
      const word = errText(e);
      err.textContent = has(SETUP_ERRORS, word) ? t(SETUP_ERRORS[word]) : word;
      err.hidden = false;
      return;
    }
    refresh();
  }

  async function signIn(button, waitLine, errLine) {
    button.disabled = true;
    if (waitLine) waitLine.hidden = false;
    if (errLine) errLine.hidden = true;
    try {
      await invoke('sign_in');
    } catch (e) {
      if (errLine) {
        errLine.textContent = errText(e);
        errLine.hidden = false;
      }
    }
    button.disabled = false;
    if (waitLine) waitLine.hidden = true;
    refresh();
  }

  async function firstLook() {
    if (planFor === V.folder) return;
    planFor = V.folder;
    $('first-wait').hidden = false;
    for (const id of ['first-counts', 'first-note', 'first-go', 'first-err']) $(id).hidden = true;
    try {
      const c = await invoke('first_plan');
      $('c-send').textContent = String(Number(c.send) || 0);
      $('c-fetch').textContent = String(Number(c.fetch) || 0);
      $('c-same').textContent = String(Number(c.same) || 0);
      $('c-both').textContent = String(Number(c.both) || 0);
      $('c-both-row').hidden = (Number(c.both) || 0) === 0;
      $('first-counts').hidden = false;
      $('first-note').hidden = false;
      $('first-go').hidden = false;
    } catch (e) {
      planFor = '';
      $('first-err').textContent = errText(e);
      $('first-err').hidden = false;
      $('first-go').hidden = true;
    }
    $('first-wait').hidden = true;
  }

  async function startSyncing() {
    try {
      await invoke('start');
    } catch (e) {
      return;
    }
    refresh();
  }

  // ---- status screen ----

  const STATE_KEYS = {
    Syncing: 'syncing',
    UpToDate: 'up',
    Offline: 'offline',
    Paused: 'paused',
    SignedOut: 'signedout',
    Attention: 'attention',
    Waiting: 'wait'
  };

  function stateKey(st) {
    return st && has(STATE_KEYS, st.state) ? STATE_KEYS[st.state] : 'syncing';
  }

  function lastComponent(path) {
    const parts = String(path).split(/[/\\]/).filter((p) => p !== '');
    return parts.length ? parts[parts.length - 1] : String(path);
  }

  function fillAbout() {
    $('a-folder').textContent = V.folder || '';
    $('a-device').textContent = V.device || '';
    const others = Array.isArray(V.others) ? V.others : [];
    $('a-others-row').hidden = others.length === 0;
    $('a-others').textContent = others.map(lastComponent).join(', ');
  }

  function doing(note) {
    const n = String(note == null ? '' : note);
    if (n === 'Looking for changes') return t('looking');
    if (n.startsWith('Fetching ')) return t('fetching') + n.slice(9);
    if (n.startsWith('Sending ')) return t('sending') + n.slice(8);
    return n;
  }

  function waitNote(w) {
    switch (w.why) {
      case 'every':
        return w.at !== undefined && w.at !== null ? t('next_at', { t: clock(w.at) }) : '';
      case 'hours':
        return t('wait_hours', { a: hourName(w.from), b: hourName(w.to) });
      case 'manual':
        return t('wait_manual');
      case 'battery':
        return t('wait_battery');
      case 'lowpower':
        return t('wait_lowpower');
      default:
        return '';
    }
  }

  const REASONS = [
    [(s) => s === "This name can't be used in dravik.", 'r_name'],
    [(s) => s === "This name can't be used on this computer.", 'r_here'],
    [(s) => s === "This folder can't be opened.", 'r_open'],
    [(s) => s === "This file can't be read.", 'r_read'],
    [(s) => s.startsWith('A file here has the same name in other capitals'), 'r_caps_file'],
    [(s) => s.startsWith('A folder here has the same name in other capitals'), 'r_caps_dir'],
    [(s) => s === 'This folder is set to stay in dravik only. Turn it on again in Folders on this computer to sync this.', 'r_online'],
    [(s) => s.startsWith('A file in dravik has the same name in another Unicode form'), 'r_form_file'],
    [(s) => s.startsWith('A folder in dravik has the same name in another Unicode form'), 'r_form_dir'],
    [(s) => s === "A link here stands where dravik has a file or folder. dravik doesn't follow links, so this can't be synced.", 'r_link'],
    [(s) => s === "Something here that is neither a file nor a folder stands where dravik has a file or folder, so this can't be synced.", 'r_other'],
    [(s) => s === "A folder here has the same name as this file in dravik. This computer can't hold both.", 'r_dir_here'],
    [(s) => s === "A folder in dravik has the same name as this file. dravik can't hold both.", 'r_dir_there'],
    [(s) => s.startsWith("A file in dravik stands in the way of this file's folder"), 'r_file_way'],
    [(s) => s.startsWith('Something here that is not a folder stands in the way of this file'), 'r_not_dir_way'],
    [(s) => s === "This kept changing or was in the way, so it wasn't synced. dravik tries again at the next sync.", 'r_unsettled'],
    [(s) => s === 'the fetched file is not there', 'r_fetched_gone'],
    [(s) => s === "Another disk or file system is mounted at this folder. dravik syncs only the disk the folder is on, so this isn't synced.", 'r_mounted'],
    [(s) => s === "dravik's notes on this folder were damaged, so it set them aside and made new ones. Your files were compared again by their content; nothing was removed.", 'r_history_rebuilt'],
    [(s) => s === "There isn't enough free space on this computer for this file.", 'r_no_room'],
    [(s) => s === "The size dravik gives for this file doesn't match its content, so it wasn't fetched.", 'r_size_mismatch'],
    [(s) => s === "dravik sent details of this file that couldn't be read.", 'r_unreadable_entry'],
    [(s) => s === "An answer from dravik couldn't be read. dravik tries again soon.", 'r_bad_answer']
  ];

  function reason(text) {
    const s = String(text == null ? '' : text);
    for (const [matches, key] of REASONS) if (matches(s)) return t(key);
    return s;
  }

  const count = (x) => Number(x) || 0;

  // Whether the page shows the pause as on. The shell's pause flag can be ahead of the runner
  // (a pause asked for during a pass) and the tray or the pause timer change it without telling
  // the page; while the runner reports syncing, the page never offers Resume.
  function pausedShown(key) {
    return !!(V && V.paused) && key !== 'syncing';
  }

  function noteOf(key, st, r) {
    if (key === 'syncing' && st) return doing(st.note);
    if (key === 'offline') return t('offline_note');
    if (key === 'signedout') return t('signedout_note');
    if (key === 'attention' && !st.report) return reason(st.note);
    if (key === 'attention' && r && r.full === true) return t('full');
    if (key === 'paused' && V && V.pause_until !== undefined && V.pause_until !== null) {
      return t('paused_until', { t: clock(V.pause_until) });
    }
    if ((key === 'wait' || key === 'up') && st.wait) return waitNote(st.wait);
    return '';
  }

  function render(st) {
    const key = stateKey(st);
    if (st && st.report && (answered === null || JSON.stringify(st.report) !== answered)) {
      lastReport = st.report;
      answered = null;
    }
    const r = lastReport;

    $('state-dot').className = 'pip ' + key;
    $('state-title').textContent = t(key);
    const note = noteOf(key, st, r);
    $('state-note').textContent = note;
    $('state-note').hidden = note === '';

    let question = null;
    if (r && key !== 'signedout') {
      if (count(r.held) !== 0) question = 'held';
      else if (count(r.held_in) !== 0) question = 'held_in';
    }
    $('ask').hidden = question === null;
    if (question === 'held') {
      $('ask-text').textContent = t('held', { n: count(r.held) });
      $('ask-keep').textContent = t('bring_back');
      $('ask-remove').textContent = t('remove_dravik');
    } else if (question === 'held_in') {
      $('ask-text').textContent = t('held_in', { n: count(r.held_in) });
      $('ask-keep').textContent = t('keep_here');
      $('ask-remove').textContent = t('remove_here');
    }

    $('last').textContent = r ? t('last', { a: count(r.sent), b: count(r.fetched), c: count(r.same) }) : '';

    const items = r
      ? [].concat(Array.isArray(r.odd) ? r.odd : [], Array.isArray(r.problems) ? r.problems : [])
      : [];
    const list = $('odd');
    list.replaceChildren();
    for (const item of items.slice(0, 200)) {
      const pair = Array.isArray(item) ? item : [item, ''];
      const li = document.createElement('li');
      li.append(document.createTextNode(String(pair[0] == null ? '' : pair[0])));
      const why = document.createElement('span');
      why.textContent = reason(pair[1]);
      li.append(why);
      list.append(li);
    }
    $('odd-box').hidden = items.length === 0;

    const paused = pausedShown(key);
    const out = key === 'signedout';
    $('pause').textContent = t(paused ? 'resume' : 'pause');
    $('pause').hidden = out;
    $('now').hidden = out;
    if (out || paused) $('pause-for').hidden = true;
    $('signin-again').hidden = !out;
    $('signout').hidden = out;
    $('update-line').hidden = !V || !V.update;
  }

  async function pauseClicked() {
    if (pausedShown(stateKey(V && V.status))) {
      try {
        await invoke('pause', { on: false });
      } catch (e) {
        // Nothing to show; the refresh below shows what the shell holds.
      }
      refresh();
    } else {
      $('pause-for').hidden = !$('pause-for').hidden;
    }
  }

  async function pauseFor(event) {
    const button = event.target instanceof Element ? event.target.closest('button[data-how]') : null;
    if (!button || !$('pause-for').contains(button)) return;
    $('pause-for').hidden = true;
    try {
      await invoke('pause', { on: true, how: button.dataset.how });
    } catch (e) {
      // As above.
    }
    refresh();
  }

  function answer(remove) {
    answered = lastReport ? JSON.stringify(lastReport) : null;
    $('ask').hidden = true;
    lastReport = null;
    invoke('answer', { remove: remove }).catch(noop);
  }

  async function signOut() {
    try {
      await invoke('sign_out');
    } catch (e) {
      // Signing out cannot fail; the refresh shows the outcome either way.
    }
    refresh();
  }

  // The pause state in `V` is only as fresh as the last `view`, while the tray and the pause
  // timer change it without a word to the page. Every status that may follow such a change
  // reads it again; the frequent progress statuses of a pass do not.
  let pauseReading = false;
  let pauseReadAgain = false;

  async function rereadPause() {
    if (pauseReading) {
      pauseReadAgain = true;
      return;
    }
    pauseReading = true;
    try {
      do {
        pauseReadAgain = false;
        const asked = ++viewAsked;
        const eventsBefore = statusEvents;
        let v;
        try {
          v = await invoke('view');
        } catch (e) {
          break;
        }
        if (v && typeof v === 'object' && v.open === 'settings') {
          settingsWanted = true;
          refresh();
          break;
        }
        if (!V || !v || typeof v !== 'object' || asked < pauseKnownAt) continue;
        if (v.configured !== V.configured || v.signed_in !== V.signed_in || v.started !== V.started) {
          refresh();
          break;
        }
        pauseKnownAt = asked;
        V.paused = !!v.paused;
        V.pause_until = v.paused ? v.pause_until : null;
        // With no event in between, the shell's stored status is the newest there is.
        if (statusEvents === eventsBefore && v.status && V.signed_in) V.status = v.status;
        render(V.status);
      } while (pauseReadAgain);
    } finally {
      pauseReading = false;
    }
  }

  function onStatus(st) {
    if (!V || !V.started || !st || typeof st !== 'object') return;
    statusEvents++;
    if (st.state === 'SignedOut' && V.signed_in) {
      refresh();
      return;
    }
    const before = V.status ? V.status.state : null;
    V.status = st;
    if (st.state === 'Syncing') answered = null;
    // The runner publishes Paused only while paused, and any other state once it goes on.
    if (st.state === 'Paused') {
      V.paused = true;
    } else {
      V.paused = false;
      V.pause_until = null;
    }
    render(st);
    if (!(st.state === 'Syncing' && before === 'Syncing')) rereadPause();
  }

  function onUpdate(update) {
    updateEvents++;
    if (V) {
      V.update = update;
      render(V.status);
    }
    if (S) {
      S.update = update;
      $('update-box').hidden = !update;
    }
  }

  // ---- settings screen ----

  const LIMITS = [0, 100, 500, 1000, 2000, 5000, 10000];
  const SIZES = [0, 100, 500, 1000, 2000, 4000, 10000];
  const WHEN_CHOICES = ['now', 'every:15', 'every:60', 'every:1440', 'hours', 'manual'];

  function opts(select, values, label, current) {
    select.replaceChildren();
    for (const v of values) {
      const o = document.createElement('option');
      o.value = String(v);
      o.textContent = label(v);
      select.append(o);
    }
    select.value = String(current);
  }

  function withCurrent(list, current) {
    if (list.includes(current)) return list.slice();
    return list.concat([current]).sort((a, b) => a - b);
  }

  function whenLabel(choice) {
    if (choice === 'every:15') return t('w_15');
    if (choice === 'every:60') return t('w_60');
    if (choice === 'every:1440') return t('w_day');
    if (choice.startsWith('every:')) return t('w_every', { n: choice.slice(6) });
    return t('w_' + choice);
  }

  const asList = (x) => (Array.isArray(x) ? x : []);

  function isOff(path) {
    return asList(S.skip).some((s) => path === s || path.startsWith(s + '/'));
  }

  function folderBoxes() {
    return Array.from($('folders').querySelectorAll('input[type="checkbox"]'));
  }

  // A sub-folder can only be kept when its top folder is.
  function coupleFolders() {
    const boxes = folderBoxes();
    const byPath = new Map(boxes.map((b) => [b.dataset.f, b]));
    for (const box of boxes) {
      const path = box.dataset.f;
      const cut = path.indexOf('/');
      const parent = cut >= 0 ? byPath.get(path.slice(0, cut)) : undefined;
      if (parent && !parent.checked) {
        box.disabled = true;
        box.checked = false;
      } else {
        box.disabled = false;
      }
    }
  }

  function drawFolders() {
    const list = $('folders');
    list.replaceChildren();
    const folders = asList(S.folders);
    const computers = asList(S.computers);
    for (const f of folders) {
      const path = String(f.path);
      const parts = path.split('/');
      const li = document.createElement('li');
      if (parts.length > 1) li.className = 'sub';
      const label = document.createElement('label');
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.dataset.f = path;
      box.checked = !isOff(path);
      const name = document.createElement('span');
      name.className = 'name';
      name.textContent = parts.length > 1 ? parts[parts.length - 1] : path;
      const note = document.createElement('span');
      note.className = 'small';
      const bits = [];
      if (computers.includes(path)) bits.push(t('other_pc'));
      const files = count(f.files);
      if (files !== 0) {
        bits.push(bytes(f.size) + ' · ' + (files === 1 ? t('files_1') : t('files_n', { n: grouped.format(files) })));
      }
      note.textContent = bits.join(' · ');
      label.append(box, name, note);
      li.append(label);
      list.append(li);
    }
    const none = folders.length === 0;
    $('fold-none').hidden = !none;
    $('fold-save').hidden = none;
    list.hidden = none;
    coupleFolders();
    $('fold-save').disabled = true;
    $('fold-done').hidden = true;
  }

  function folderChanged(event) {
    const box = event.target;
    if (!(box instanceof HTMLInputElement) || box.type !== 'checkbox') return;
    const path = box.dataset.f;
    if (!path.includes('/') && box.checked) {
      for (const other of folderBoxes()) if (other.dataset.f.startsWith(path + '/')) other.checked = true;
    }
    coupleFolders();
    $('fold-save').disabled = false;
    $('fold-done').hidden = true;
  }

  async function saveFolders() {
    const unticked = folderBoxes().filter((b) => !b.checked && !b.disabled).map((b) => b.dataset.f);
    const shown = new Set(asList(S.folders).map((f) => String(f.path)));
    const kept = asList(S.skip).filter((s) => !shown.has(s));
    const skip = Array.from(new Set(unticked.concat(kept)));
    try {
      await invoke('set_folders', { skip: skip });
    } catch (e) {
      return;
    }
    $('fold-save').disabled = true;
    $('fold-done').hidden = false;
  }

  function drawPairs() {
    const list = $('pairs');
    list.replaceChildren();
    const pairs = asList(S.pairs);
    for (const p of pairs) {
      const li = document.createElement('li');
      const where = document.createElement('span');
      where.className = 'where';
      where.textContent = String(p.local);
      const there = document.createElement('span');
      there.className = 'there';
      there.textContent = ['dravik'].concat(String(p.there).split('/').filter((c) => c !== '')).join(' › ');
      const row = document.createElement('div');
      row.className = 'row';
      const mode = document.createElement('select');
      mode.setAttribute('aria-label', String(p.local));
      for (const [value, key] of [['both', 'pair_both'], ['backup', 'pair_backup']]) {
        const o = document.createElement('option');
        o.value = value;
        o.textContent = t(key);
        mode.append(o);
      }
      mode.value = p.backup ? 'backup' : 'both';
      mode.addEventListener('change', () => {
        invoke('set_folder_mode', { id: String(p.id), backup: mode.value === 'backup' }).catch(noop);
      });
      const remove = document.createElement('button');
      remove.type = 'button';
      remove.className = 'link';
      remove.textContent = t('pair_remove');
      remove.addEventListener('click', () => removePair(String(p.id)));
      row.append(mode, remove);
      li.append(where, there, row);
      list.append(li);
    }
    list.hidden = pairs.length === 0;
    $('pairs-none').hidden = pairs.length !== 0;
  }

  async function rereadSettings() {
    try {
      const s = await invoke('settings');
      if (s && typeof s === 'object') S = s;
    } catch (e) {
      return false;
    }
    return true;
  }

  async function removePair(id) {
    try {
      await invoke('remove_folder', { id: id });
    } catch (e) {
      return;
    }
    if (await rereadSettings()) drawPairs();
  }

  const PAIR_ERRORS = { folder: 'err_folder', inside: 'p_inside', taken: 'p_taken', there: 'r_name' };

  async function addPair() {
    const err = $('pair-err');
    err.hidden = true;
    let local;
    try {
      local = await invoke('choose_folder');
    } catch (e) {
      return;
    }
    if (typeof local !== 'string') return;
    try {
      const there = await invoke('suggest_there', { local: local });
      await invoke('add_folder', { local: local, there: String(there), backup: false });
    } catch (e) {
      const word = errText(e);
      err.textContent = has(PAIR_ERRORS, word) ? t(PAIR_ERRORS[word]) : word;
      err.hidden = false;
      return;
    }
    if (await rereadSettings()) drawPairs();
  }

  const MOVE_ERRORS = { same: 'm_same', inside: 'm_inside', exists: 'm_exists', disk: 'm_disk', folder: 'm_folder' };

  async function moveRoot() {
    const msg = $('root-msg');
    msg.hidden = true;
    try {
      const path = await invoke('move_folder');
      if (path === null || path === undefined) return;
      $('root').textContent = String(path);
      $('root').title = String(path);
      msg.className = 'quiet';
      msg.textContent = t('moved');
    } catch (e) {
      const word = errText(e);
      msg.className = 'err';
      msg.textContent = has(MOVE_ERRORS, word) ? t(MOVE_ERRORS[word]) : word;
    }
    msg.hidden = false;
  }

  function drawWhen() {
    const w = S.when || {};
    const current = w.mode === 'every' ? 'every:' + w.every : String(w.mode);
    const choices = WHEN_CHOICES.slice();
    if (!choices.includes(current)) choices.splice(4, 0, current);
    opts($('when'), choices, whenLabel, current);
    const hours = Array.from({ length: 24 }, (_, h) => h);
    opts($('when-from'), hours, hourName, w.from);
    opts($('when-to'), hours, hourName, w.to);
    $('when-hours').hidden = w.mode !== 'hours';
  }

  function saveWhen() {
    const choice = $('when').value;
    const every = choice.startsWith('every:');
    const when = {
      mode: every ? 'every' : choice,
      every: every ? Number(choice.slice(6)) : count(S.when && S.when.every),
      from: Number($('when-from').value),
      to: Number($('when-to').value)
    };
    S.when = when;
    $('when-hours').hidden = when.mode !== 'hours';
    invoke('set_when', { mode: when.mode, every: when.every, from: when.from, to: when.to }).catch(noop);
  }

  function drawRules() {
    const rules = S.rules || {};
    $('r-types').value = asList(rules.types).join(', ');
    $('r-names').value = asList(rules.names).join(', ');
    const max = count(rules.max_mb);
    opts($('r-max'), withCurrent(SIZES, max), mb, max);
    $('r-save').disabled = true;
    $('r-done').hidden = true;
  }

  function rulesTyped() {
    $('r-save').disabled = false;
    $('r-done').hidden = true;
  }

  async function saveRules() {
    let rules;
    try {
      rules = await invoke('set_rules', {
        types: $('r-types').value,
        names: $('r-names').value,
        maxMb: Number($('r-max').value)
      });
    } catch (e) {
      return;
    }
    if (S && rules && typeof rules === 'object') {
      S.rules = rules;
      $('r-types').value = asList(rules.types).join(', ');
      $('r-names').value = asList(rules.names).join(', ');
    }
    $('r-save').disabled = true;
    $('r-done').hidden = false;
  }

  function saveLimits() {
    invoke('set_limits', { up: Number($('lim-up').value), down: Number($('lim-down').value) }).catch(noop);
  }

  async function setLogin() {
    const box = $('login');
    try {
      const on = await invoke('set_login', { on: box.checked });
      box.checked = on === true;
    } catch (e) {
      // The box stays as the person set it.
    }
  }

  function drawSettings() {
    drawFolders();
    const up = count(S.up_kbps);
    const down = count(S.down_kbps);
    opts($('lim-up'), withCurrent(LIMITS, up), speed, up);
    opts($('lim-down'), withCurrent(LIMITS, down), speed, down);
    $('root').textContent = String(S.root == null ? '' : S.root);
    $('root').title = $('root').textContent;
    $('root-msg').hidden = true;
    drawPairs();
    drawWhen();
    $('battery').checked = S.battery === true;
    $('od-box').hidden = typeof S.on_demand !== 'boolean';
    $('ondemand').checked = S.on_demand === true;
    drawRules();
    $('alerts').checked = S.alerts === true;
    $('login').checked = S.login === true;
    $('version').textContent = t('version', { v: S.version });
    $('update-box').hidden = !S.update;
  }

  // The screen is shown once its answer has filled it; until then the status screen stays, and
  // an answer that fails is told there.
  let settingsAsked = 0;

  async function openSettings() {
    const mine = ++settingsAsked;
    const err = $('settings-err');
    err.hidden = true;
    let s;
    try {
      s = await invoke('settings');
    } catch (e) {
      if (mine === settingsAsked && !inSettings) {
        err.textContent = t('settings_err') + ' ' + errText(e);
        err.hidden = false;
      }
      return;
    }
    if (mine !== settingsAsked || !s || typeof s !== 'object') return;
    // Only from the status screen (or over itself): the page may have left it meanwhile.
    if (!inSettings && $('s-status').hidden) return;
    S = s;
    inSettings = true;
    drawSettings();
    show('s-settings');
  }

  function leaveSettings() {
    inSettings = false;
    refresh();
  }

  // ---- wiring ----

  $('move-go').addEventListener('click', moveToApps);
  $('move-later').addEventListener('click', () => {
    moveLater = true;
    refresh();
  });
  $('choose').addEventListener('click', chooseFolder);
  $('folder-go').addEventListener('click', setUp);
  $('signin').addEventListener('click', () => signIn($('signin'), $('signin-wait'), $('signin-err')));
  $('first-go').addEventListener('click', startSyncing);

  $('open').addEventListener('click', () => invoke('open_folder').catch(noop));
  // Sync now also ends a pause: the shell's answer comes after it ended it, so
  // the page reads the pause state again at once.
  $('now').addEventListener('click', () => invoke('sync_now').then(refresh, noop));
  $('pause').addEventListener('click', pauseClicked);
  $('pause-for').addEventListener('click', pauseFor);
  $('ask-keep').addEventListener('click', () => answer(false));
  $('ask-remove').addEventListener('click', () => answer(true));
  $('signout').addEventListener('click', signOut);
  $('signin-again').addEventListener('click', () => signIn($('signin-again'), null, null));
  $('to-settings').addEventListener('click', openSettings);

  $('set-back').addEventListener('click', leaveSettings);
  $('root-move').addEventListener('click', moveRoot);
  $('pair-add').addEventListener('click', addPair);
  $('folders').addEventListener('change', folderChanged);
  $('fold-save').addEventListener('click', saveFolders);
  for (const id of ['when', 'when-from', 'when-to']) $(id).addEventListener('change', saveWhen);
  $('battery').addEventListener('change', (e) => invoke('set_battery', { on: e.target.checked }).catch(noop));
  $('ondemand').addEventListener('change', (e) => invoke('set_on_demand', { on: e.target.checked }).catch(noop));
  $('alerts').addEventListener('change', (e) => invoke('set_alerts', { on: e.target.checked }).catch(noop));
  $('login').addEventListener('change', setLogin);
  $('r-types').addEventListener('input', rulesTyped);
  $('r-names').addEventListener('input', rulesTyped);
  $('r-max').addEventListener('change', rulesTyped);
  $('r-save').addEventListener('click', saveRules);
  $('lim-up').addEventListener('change', saveLimits);
  $('lim-down').addEventListener('change', saveLimits);

  document.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target.closest('[data-go="download"]') : null;
    if (target) invoke('open_download').catch(noop);
  });

  window.addEventListener('focus', () => {
    if (!inSettings) refresh();
  });

  listen('status', onStatus);
  listen('update', onUpdate);
  // The tray's Settings: the view says what to open.
  listen('open', () => refresh());

  refresh();
})();
