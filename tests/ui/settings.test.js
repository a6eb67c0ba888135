'use strict';
// The settings screen: every control, the commands it sends and the error words it maps.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Browser, view, status, settingsView } = require('./harness');
const { W } = require('./table');

const browser = new Browser();
before(() => browser.start());
after(() => browser.stop());

const EN = W.en;

async function openSettings(answers = {}, options = {}) {
  const h = await browser.open(Object.assign({ answers: Object.assign({ view: view({ status: status('UpToDate') }) }, answers) }, options));
  await h.click('#to-settings');
  assert.equal(await h.screen(), 's-settings');
  await h.clearCalls();
  return h;
}

function options(h, id) {
  return h.eval((i) => {
    const s = document.getElementById(i);
    return { values: Array.from(s.options).map((o) => o.value), labels: Array.from(s.options).map((o) => o.textContent), selected: s.value };
  }, id);
}

async function pick(h, id, value) {
  await h.page.selectOption('#' + id, value);
  await h.idle();
}

async function folders(h) {
  return h.eval(() =>
    Array.from(document.querySelectorAll('#folders li')).map((li) => ({
      path: li.querySelector('input').dataset.f,
      sub: li.classList.contains('sub'),
      name: li.querySelector('.name').textContent,
      note: li.querySelector('.small').textContent,
      ticked: li.querySelector('input').checked,
      disabled: li.querySelector('input').disabled
    }))
  );
}

test('opening the settings draws every setting from one answer', async () => {
  const h = await openSettings({
    settings: settingsView({
      root: '/home/ana/A very long path/that goes on/dravik',
      version: '0.2.0 (1a2b3c4)',
      update: '2026-12-24T08:00:00Z',
      alerts: true,
      login: true,
      battery: true,
      up_kbps: 2000,
      down_kbps: 0,
      rules: { types: ['iso', 'tmp'], names: ['build', 'node_modules'], max_mb: 1000 }
    })
  });
  assert.equal(await h.text('#root'), '/home/ana/A very long path/that goes on/dravik');
  assert.equal(await h.eval(() => document.getElementById('root').title), '/home/ana/A very long path/that goes on/dravik');
  assert.equal(await h.shown('#root-msg'), false);
  assert.equal(await h.text('#version'), 'Version 0.2.0 (1a2b3c4)');
  assert.equal(await h.shown('#update-box'), true);
  for (const id of ['alerts', 'login', 'battery']) assert.equal(await h.page.isChecked('#' + id), true, id);
  assert.equal(await h.shown('#od-box'), false, 'files on demand are unavailable here');
  assert.equal((await options(h, 'lim-up')).selected, '2000');
  assert.equal((await options(h, 'lim-down')).selected, '0');
  assert.equal(await h.page.inputValue('#r-types'), 'iso, tmp');
  assert.equal(await h.page.inputValue('#r-names'), 'build, node_modules');
  assert.equal((await options(h, 'r-max')).selected, '1000');
  assert.equal(await h.page.isDisabled('#r-save'), true);
  assert.equal(await h.page.isDisabled('#fold-save'), true);
  assert.equal(await h.shown('#pairs-none'), true);
  assert.equal(await h.shown('#pairs'), false);
  assert.equal(await h.shown('#fold-none'), true);
  assert.equal(await h.shown('#fold-save'), false);

  await h.click('#update-box [data-go="download"]');
  assert.deepEqual(await h.callNames(), ['open_download']);
  await h.done();
});

test('the files-on-demand box shows only when the setting is known', async () => {
  for (const [onDemand, shown, ticked] of [[null, false, false], [false, true, false], [true, true, true]]) {
    const h = await openSettings({ settings: settingsView({ on_demand: onDemand }) });
    assert.equal(await h.shown('#od-box'), shown, String(onDemand));
    assert.equal(await h.page.isChecked('#ondemand'), ticked);
    await h.done();
  }
  const h = await openSettings({ settings: settingsView({ on_demand: false }), set_on_demand: { error: 'unavailable' } });
  await h.page.check('#ondemand');
  await h.idle();
  assert.deepEqual(await h.calls(), [{ name: 'set_on_demand', args: { on: true } }]);
  assert.equal(await h.page.isChecked('#ondemand'), true, 'the refusal is not shown');
  await h.done();
});

test('speed limits list the usual values, keep an unusual one and send both', async () => {
  const h = await openSettings({ settings: settingsView({ up_kbps: 300, down_kbps: 1500 }) });
  const up = await options(h, 'lim-up');
  assert.deepEqual(up.values, ['0', '100', '300', '500', '1000', '2000', '5000', '10000']);
  assert.deepEqual(up.labels, [EN.no_limit, '100 KB/s', '300 KB/s', '500 KB/s', '1 MB/s', '2 MB/s', '5 MB/s', '10 MB/s']);
  assert.equal(up.selected, '300');
  const down = await options(h, 'lim-down');
  assert.deepEqual(down.values, ['0', '100', '500', '1000', '1500', '2000', '5000', '10000']);
  assert.equal(down.labels[4], '1.5 MB/s');
  assert.equal(down.selected, '1500');

  await pick(h, 'lim-up', '5000');
  await pick(h, 'lim-down', '0');
  assert.deepEqual((await h.calls()).map((c) => [c.name, c.args]), [
    ['set_limits', { up: 5000, down: 1500 }],
    ['set_limits', { up: 5000, down: 0 }]
  ]);
  await h.done();
});

test('the schedule shows its choices and sends the whole schedule on every change', async () => {
  const h = await openSettings({ settings: settingsView({ when: { mode: 'every', every: 30, from: 1, to: 6 } }) });
  const when = await options(h, 'when');
  assert.deepEqual(when.values, ['now', 'every:15', 'every:60', 'every:1440', 'every:30', 'hours', 'manual']);
  assert.deepEqual(when.labels, [EN.w_now, EN.w_15, EN.w_60, EN.w_day, 'Every 30 minutes', EN.w_hours, EN.w_manual]);
  assert.equal(when.selected, 'every:30');
  assert.equal(await h.shown('#when-hours'), false);
  const from = await options(h, 'when-from');
  assert.equal(from.values.length, 24);
  assert.equal(from.values[0], '0');
  assert.equal(from.values[23], '23');
  assert.equal(from.selected, '1');
  assert.equal((await options(h, 'when-to')).selected, '6');
  assert.equal(from.labels[13].replace(/[\u202f\u00a0]/g, ' '), '1 PM');

  await pick(h, 'when', 'hours');
  assert.equal(await h.shown('#when-hours'), true);
  await pick(h, 'when-from', '22');
  await pick(h, 'when-to', '5');
  await pick(h, 'when', 'every:1440');
  assert.equal(await h.shown('#when-hours'), false);
  await pick(h, 'when', 'manual');
  assert.deepEqual((await h.calls()).map((c) => c.args), [
    { mode: 'hours', every: 30, from: 1, to: 6 },
    { mode: 'hours', every: 30, from: 22, to: 6 },
    { mode: 'hours', every: 30, from: 22, to: 5 },
    { mode: 'every', every: 1440, from: 22, to: 5 },
    { mode: 'manual', every: 1440, from: 22, to: 5 }
  ]);
  assert.ok((await h.calls()).every((c) => c.name === 'set_when'));
  await h.done();

  for (const [w, selected, count] of [
    [{ mode: 'every', every: 60, from: 1, to: 6 }, 'every:60', 6],
    [{ mode: 'hours', every: 60, from: 0, to: 23 }, 'hours', 6],
    [{ mode: 'now', every: 15, from: 1, to: 6 }, 'now', 6]
  ]) {
    const g = await openSettings({ settings: settingsView({ when: w }) });
    const o = await options(g, 'when');
    assert.equal(o.selected, selected);
    assert.equal(o.values.length, count);
    assert.equal(await g.shown('#when-hours'), w.mode === 'hours');
    await g.done();
  }
});

test('the check boxes send their settings; open at login takes the shell\'s answer', async () => {
  const h = await openSettings({ settings: settingsView({ battery: false, alerts: true, login: false }) });
  await h.page.check('#battery');
  await h.page.uncheck('#alerts');
  await h.idle();
  assert.deepEqual((await h.calls()).map((c) => [c.name, c.args]), [
    ['set_battery', { on: true }],
    ['set_alerts', { on: false }]
  ]);

  await h.script('set_login', [false]);
  await h.click('#login');
  assert.equal(await h.page.isChecked('#login'), false, 'the login item could not be made');
  await h.script('set_login', [true]);
  await h.click('#login');
  assert.equal(await h.page.isChecked('#login'), true);
  await h.script('set_login', [{ error: 'autostart file could not be written' }]);
  await h.click('#login');
  assert.equal(await h.page.isChecked('#login'), false, 'a failure leaves the box as the person set it');
  assert.deepEqual((await h.calls('set_login')).map((c) => c.args), [{ on: true }, { on: true }, { on: false }]);
  await h.done();
});

test('errors of the plain settings commands are not shown', async () => {
  const err = { error: "config.json can't be written" };
  const h = await openSettings({ set_battery: err, set_alerts: err, set_limits: err, set_when: err, set_folder_mode: err });
  const before = await h.eval(() => document.querySelectorAll('.err:not([hidden])').length);
  await h.page.check('#battery');
  await h.page.uncheck('#alerts');
  await pick(h, 'lim-up', '100');
  await pick(h, 'when', 'manual');
  await h.idle();
  assert.equal(await h.eval(() => document.querySelectorAll('.err:not([hidden])').length), before);
  await h.done();
});

test('the rules are saved with Save and come back cleaned', async () => {
  const h = await openSettings({ settings: settingsView({ rules: { types: [], names: [], max_mb: 300 } }) });
  const max = await options(h, 'r-max');
  assert.deepEqual(max.values, ['0', '100', '300', '500', '1000', '2000', '4000', '10000']);
  assert.deepEqual(max.labels, [EN.no_limit, '100 MB', '300 MB', '500 MB', '1 GB', '2 GB', '4 GB', '10 GB']);
  assert.equal(max.selected, '300');

  await h.page.fill('#r-types', '.ISO; .Tmp');
  assert.equal(await h.page.isDisabled('#r-save'), false);
  await h.page.fill('#r-names', 'node_modules, build');
  await pick(h, 'r-max', '2000');

  await h.script('set_rules', [{ error: "config.json can't be written" }]);
  await h.click('#r-save');
  assert.equal(await h.page.isDisabled('#r-save'), false, 'a failed save keeps Save');
  assert.equal(await h.shown('#r-done'), false);

  await h.script('set_rules', [{ types: ['iso', 'tmp'], names: ['build', 'node_modules'], max_mb: 2000 }]);
  await h.click('#r-save');
  assert.deepEqual((await h.calls('set_rules')).map((c) => c.args), [
    { types: '.ISO; .Tmp', names: 'node_modules, build', maxMb: 2000 },
    { types: '.ISO; .Tmp', names: 'node_modules, build', maxMb: 2000 }
  ]);
  assert.equal(await h.page.inputValue('#r-types'), 'iso, tmp');
  assert.equal(await h.page.inputValue('#r-names'), 'build, node_modules');
  assert.equal(await h.page.isDisabled('#r-save'), true);
  assert.equal(await h.shown('#r-done'), true);
  assert.equal(await h.text('#r-done'), EN.saved);

  await h.page.type('#r-names', 'x');
  assert.equal(await h.shown('#r-done'), false);
  assert.equal(await h.page.isDisabled('#r-save'), false);
  await h.done();
});

test('the folder list shows sizes, counts and other computers, and couples sub-folders', async () => {
  const h = await openSettings(
    {
      settings: settingsView({
        folders: [
          { path: 'Music', size: 0, files: 0 },
          { path: 'Photos', size: 12582912, files: 1234 },
          { path: 'Photos/2025', size: 1536, files: 1 },
          { path: 'Photos/2026', size: 512, files: 2 },
          { path: 'Work-PC', size: 0, files: 0 }
        ],
        skip: ['Old/stuff', 'Photos', 'Work-PC'],
        computers: ['Work-PC']
      })
    },
    { locale: 'en-US' }
  );
  assert.deepEqual(await folders(h), [
    { path: 'Music', sub: false, name: 'Music', note: '', ticked: true, disabled: false },
    { path: 'Photos', sub: false, name: 'Photos', note: '12 MB · 1,234 files', ticked: false, disabled: false },
    { path: 'Photos/2025', sub: true, name: '2025', note: '1.5 KB · 1 file', ticked: false, disabled: true },
    { path: 'Photos/2026', sub: true, name: '2026', note: '512 bytes · 2 files', ticked: false, disabled: true },
    { path: 'Work-PC', sub: false, name: 'Work-PC', note: EN.other_pc, ticked: false, disabled: false }
  ]);
  assert.equal(await h.page.isDisabled('#fold-save'), true);

  // Ticking a top folder ticks and frees its sub-folders.
  await h.page.check('input[data-f="Photos"]');
  await h.idle();
  let list = await folders(h);
  assert.deepEqual(list.slice(1, 4).map((f) => [f.ticked, f.disabled]), [[true, false], [true, false], [true, false]]);
  assert.equal(await h.page.isDisabled('#fold-save'), false);

  // Only Photos/2025 off: it is sent, followed by the skip entries the list does not show.
  await h.page.uncheck('input[data-f="Photos/2025"]');
  await h.idle();
  await h.click('#fold-save');
  assert.deepEqual(await h.calls(), [{ name: 'set_folders', args: { skip: ['Photos/2025', 'Work-PC', 'Old/stuff'] } }]);
  assert.equal(await h.page.isDisabled('#fold-save'), true);
  assert.equal(await h.shown('#fold-done'), true);

  // Unticking a top folder takes its sub-folders with it; a disabled box is not sent.
  await h.page.uncheck('input[data-f="Photos"]');
  await h.idle();
  list = await folders(h);
  assert.deepEqual(list.slice(2, 4).map((f) => [f.ticked, f.disabled]), [[false, true], [false, true]]);
  assert.equal(await h.shown('#fold-done'), false);
  await h.script('set_folders', [{ error: "config.json can't be written" }]);
  await h.click('#fold-save');
  assert.deepEqual((await h.calls('set_folders'))[1].args, { skip: ['Photos', 'Work-PC', 'Old/stuff'] });
  assert.equal(await h.page.isDisabled('#fold-save'), false, 'a failed save keeps Save');
  assert.equal(await h.shown('#fold-done'), false);
  await h.done();
});

test('sizes and counts follow the webview\'s number format', async () => {
  const h = await openSettings({ settings: settingsView({ folders: [{ path: 'A', size: 1023, files: 1234567 }, { path: 'B', size: 10 * 1024 * 1024 * 1024 * 1024 * 3, files: 10 }] }) }, { locale: 'de-DE' });
  const list = await folders(h);
  assert.equal(list[0].note, '1023 bytes · ' + W.en.files_n.replace('{n}', '1.234.567'));
  assert.equal(list[1].note, '30 TB · 10 files');
  await h.done();
});

test('the folder pairs are listed, switched and removed', async () => {
  const pairs = [
    { id: 'a1b2c3d4e5f6', local: '/home/ana/Documents', there: 'ana-laptop/Documents', backup: false },
    { id: '0f0f0f0f0f0f', local: '/home/ana/Desktop', there: 'ana-laptop/Desktop', backup: true }
  ];
  const h = await openSettings({ settings: settingsView({ pairs }) });
  const drawn = await h.eval(() =>
    Array.from(document.querySelectorAll('#pairs li')).map((li) => ({
      where: li.querySelector('.where').textContent,
      there: li.querySelector('.there').textContent,
      mode: li.querySelector('select').value,
      label: li.querySelector('select').getAttribute('aria-label'),
      options: Array.from(li.querySelectorAll('option')).map((o) => o.textContent),
      remove: li.querySelector('button').textContent
    }))
  );
  assert.deepEqual(drawn, [
    { where: '/home/ana/Documents', there: 'dravik › ana-laptop › Documents', mode: 'both', label: '/home/ana/Documents', options: [EN.pair_both, EN.pair_backup], remove: EN.pair_remove },
    { where: '/home/ana/Desktop', there: 'dravik › ana-laptop › Desktop', mode: 'backup', label: '/home/ana/Desktop', options: [EN.pair_both, EN.pair_backup], remove: EN.pair_remove }
  ]);
  assert.equal(await h.shown('#pairs-none'), false);

  await h.page.selectOption('#pairs li:nth-child(1) select', 'backup');
  await h.page.selectOption('#pairs li:nth-child(2) select', 'both');
  await h.idle();
  assert.deepEqual(await h.calls(), [
    { name: 'set_folder_mode', args: { id: 'a1b2c3d4e5f6', backup: true } },
    { name: 'set_folder_mode', args: { id: '0f0f0f0f0f0f', backup: false } }
  ]);

  await h.clearCalls();
  await h.script('remove_folder', [{ error: 'gone' }, null]);
  await h.click('#pairs li:nth-child(1) button');
  assert.equal(await h.eval(() => document.querySelectorAll('#pairs li').length), 2, 'a failed removal keeps the pair');
  await h.script('settings', [settingsView({ pairs: [pairs[1]] })]);
  await h.click('#pairs li:nth-child(1) button');
  assert.deepEqual(await h.calls(), [
    { name: 'remove_folder', args: { id: 'a1b2c3d4e5f6' } },
    { name: 'remove_folder', args: { id: 'a1b2c3d4e5f6' } },
    { name: 'settings', args: {} }
  ]);
  assert.equal(await h.eval(() => document.querySelectorAll('#pairs li').length), 1);
  await h.script('settings', [settingsView({ pairs: [] })]);
  await h.click('#pairs li:nth-child(1) button');
  assert.equal(await h.shown('#pairs'), false);
  assert.equal(await h.shown('#pairs-none'), true);
  await h.done();
});

test('adding a pair picks a folder, asks for a place and adds it both ways', async () => {
  const h = await openSettings({ choose_folder: null });
  await h.click('#pair-add');
  assert.deepEqual(await h.callNames(), ['choose_folder'], 'a cancelled picker ends it');
  assert.equal(await h.shown('#pair-err'), false);

  await h.clearCalls();
  await h.script('choose_folder', ['/home/ana/Music']);
  await h.script('suggest_there', ['ana-laptop/Music']);
  const added = { id: 'abcabcabcabc', local: '/home/ana/Music', there: 'ana-laptop/Music', backup: false };
  await h.script('settings', [settingsView({ pairs: [added] })]);
  await h.click('#pair-add');
  assert.deepEqual(await h.calls(), [
    { name: 'choose_folder', args: {} },
    { name: 'suggest_there', args: { local: '/home/ana/Music' } },
    { name: 'add_folder', args: { local: '/home/ana/Music', there: 'ana-laptop/Music', backup: false } },
    { name: 'settings', args: {} }
  ]);
  assert.equal(await h.text('#pairs li .where'), '/home/ana/Music');
  await h.done();
});

test('adding a pair maps its error words', async () => {
  const cases = [
    { at: 'add_folder', error: 'folder', shown: EN.err_folder },
    { at: 'add_folder', error: 'inside', shown: EN.p_inside },
    { at: 'add_folder', error: 'taken', shown: EN.p_taken },
    { at: 'add_folder', error: 'there', shown: EN.r_name },
    { at: 'add_folder', error: "config.json can't be written", shown: "config.json can't be written" },
    { at: 'suggest_there', error: 'This app is not set up yet.', shown: 'This app is not set up yet.' }
  ];
  for (const c of cases) {
    const h = await openSettings({ choose_folder: '/home/ana/dravik/inner', suggest_there: 'ana-laptop/inner', [c.at]: { error: c.error } });
    await h.click('#pair-add');
    assert.equal(await h.text('#pair-err'), c.shown, c.error);
    assert.equal(await h.shown('#pair-err'), true);
    await h.script('choose_folder', [null]);
    await h.click('#pair-add');
    assert.equal(await h.shown('#pair-err'), false, 'a new try hides the old error');
    await h.done();
  }
});

test('moving the dravik folder shows where it went or why not', async () => {
  const cases = [
    { answer: null, msg: null },
    { answer: '/media/ana/Disk/dravik', msg: EN.moved, cls: 'quiet' },
    { answer: { error: 'same' }, msg: EN.m_same, cls: 'err' },
    { answer: { error: 'inside' }, msg: EN.m_inside, cls: 'err' },
    { answer: { error: 'exists' }, msg: EN.m_exists, cls: 'err' },
    { answer: { error: 'disk' }, msg: EN.m_disk, cls: 'err' },
    { answer: { error: 'folder' }, msg: EN.m_folder, cls: 'err' },
    { answer: { error: 'Directory not empty (os error 39)' }, msg: 'Directory not empty (os error 39)', cls: 'err' }
  ];
  for (const c of cases) {
    const h = await openSettings({ move_folder: c.answer });
    await h.click('#root-move');
    assert.deepEqual(await h.callNames(), ['move_folder']);
    if (c.msg === null) {
      assert.equal(await h.shown('#root-msg'), false);
      assert.equal(await h.text('#root'), '/home/ana/dravik');
    } else {
      assert.equal(await h.shown('#root-msg'), true);
      assert.equal(await h.text('#root-msg'), c.msg);
      assert.equal(await h.eval(() => document.getElementById('root-msg').className), c.cls);
      const root = typeof c.answer === 'string' ? c.answer : '/home/ana/dravik';
      assert.equal(await h.text('#root'), root);
      assert.equal(await h.eval(() => document.getElementById('root').title), root);
    }
    await h.done();
  }
});

test('Back shows the status screen drawn from a fresh view', async () => {
  const h = await openSettings();
  await h.script('view', [view({ device: 'renamed', status: status('Offline') })]);
  await h.click('#set-back');
  assert.deepEqual(await h.callNames(), ['view']);
  assert.equal(await h.screen(), 's-status');
  assert.equal(await h.text('#a-device'), 'renamed');
  assert.equal(await h.text('#state-title'), EN.offline);
  await h.focus();
  assert.deepEqual(await h.callNames(), ['view', 'view'], 'focus refreshes again once the settings are closed');
  await h.done();
});

test('a settings answer that fails keeps the status screen and says so', async () => {
  const error = 'This app is not set up yet. Run: dravik-sync setup --folder <path>';
  const h = await browser.open({ answers: { view: view({ status: status('UpToDate') }), settings: { error } } });
  await h.click('#to-settings');
  assert.equal(await h.screen(), 's-status');
  assert.equal(await h.shown('#settings-err'), true);
  assert.equal(await h.text('#settings-err'), EN.settings_err + ' ' + error);
  // A later answer opens the screen and the message goes.
  await h.script('settings', [settingsView({ root: '/home/ana/dravik' })]);
  await h.click('#to-settings');
  assert.equal(await h.screen(), 's-settings');
  assert.equal(await h.text('#root'), '/home/ana/dravik');
  await h.click('#set-back');
  assert.equal(await h.shown('#settings-err'), false);
  await h.done();
});

test('the settings screen shows only once its answer has filled it', async () => {
  const h = await browser.open({ answers: { view: view({ status: status('UpToDate') }), settings: { hold: true } } });
  await h.click('#to-settings');
  assert.equal(await h.held('settings'), 1);
  assert.equal(await h.screen(), 's-status', 'no empty settings screen while the answer is on its way');
  await h.settle('settings', { value: settingsView({ root: '/home/ana/dravik', up_kbps: 500 }) });
  assert.equal(await h.screen(), 's-settings');
  assert.equal(await h.text('#root'), '/home/ana/dravik');
  assert.equal((await options(h, 'lim-up')).selected, '500');
  await h.done();
});

test('Settings in the tray opens the settings screen', async () => {
  // The page loaded by that click finds it in its first view.
  const fresh = await browser.open({ answers: { view: view({ status: status('UpToDate'), open: 'settings' }) } });
  assert.equal(await fresh.screen(), 's-settings');
  assert.deepEqual(await fresh.callNames(), ['view', 'settings']);
  await fresh.done();
  // A page already there is told by an event and reads the view again; Back then shows the status.
  const h = await browser.open({ answers: { view: view({ status: status('UpToDate') }) } });
  assert.equal(await h.screen(), 's-status');
  await h.script('view', [view({ status: status('UpToDate'), open: 'settings' }), view({ status: status('UpToDate') })]);
  await h.emit('open', 'settings');
  assert.equal(await h.screen(), 's-settings');
  await h.click('#set-back');
  assert.equal(await h.screen(), 's-status');
  await h.done();
  // Before the set-up there is no settings screen to open.
  const first = await browser.open({ answers: { view: view({ configured: false, open: 'settings' }) } });
  assert.equal(await first.screen(), 's-folder');
  await first.done();
});

test('an update event while the settings are open shows their update note', async () => {
  const h = await openSettings();
  assert.equal(await h.shown('#update-box'), false);
  await h.emit('update', '2026-12-24T08:00:00Z');
  assert.equal(await h.shown('#update-box'), true);
  await h.done();
});
