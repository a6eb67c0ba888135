'use strict';
// The first run: moving the application, choosing the folder, signing in, the first look.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Browser, view, status } = require('./harness');
const { W } = require('./table');

const browser = new Browser();
before(() => browser.start());
after(() => browser.stop());

const fresh = view({ configured: false, signed_in: false, started: false, folder: '', others: [] });
const setUp = view({ signed_in: false, started: false });
const signedIn = view({ started: false });

test('the page language comes from the webview until the settings name one', async () => {
  const cases = [
    { locale: 'ko-KR', lang: 'ko' },
    { locale: 'ko', lang: 'ko' },
    { locale: 'es-MX', lang: 'es' },
    { locale: 'fr-FR', lang: 'en' },
    { locale: 'en-GB', lang: 'en' },
    { locale: 'ES-es', lang: 'es' }
  ];
  for (const c of cases) {
    const h = await browser.open({ locale: c.locale, answers: { view: fresh } });
    assert.equal(await h.eval(() => document.documentElement.lang), c.lang, c.locale);
    assert.equal(await h.screen(), 's-folder');
    assert.equal(await h.text('#folder-go'), W[c.lang].continue, c.locale);
    await h.done();
  }
  // Once set up, the settings' language wins when the table has it, else the page keeps its own.
  for (const [settingsLang, shown] of [['es', 'es'], ['ko', 'ko'], ['de', 'ko'], ['', 'ko']]) {
    const h = await browser.open({ locale: 'ko-KR', answers: { view: view({ lang: settingsLang }) } });
    assert.equal(await h.eval(() => document.documentElement.lang), shown, 'settings lang ' + settingsLang);
    assert.equal(await h.text('#now'), W[shown].now);
    await h.done();
  }
  // Before set-up the language that the answer names is not used.
  const h = await browser.open({ locale: 'ko-KR', answers: { view: Object.assign({}, fresh, { lang: 'es' }) } });
  assert.equal(await h.eval(() => document.documentElement.lang), 'ko');
  await h.done();
});

test('running from the installer offers the move first, once per page', async () => {
  const h = await browser.open({ answers: { view: view({ installer: true }) } });
  assert.equal(await h.screen(), 's-move');
  assert.equal(await h.shown('#move-wait'), false);
  assert.equal(await h.shown('#move-err'), false);

  await h.script('move_to_apps', [{ hold: true }]);
  await h.click('#move-go');
  assert.equal(await h.page.isDisabled('#move-go'), true);
  assert.equal(await h.shown('#move-wait'), true);
  await h.settle('move_to_apps', { error: 'move' });
  assert.equal(await h.text('#move-err'), W.en.move_err, 'the fixed text, never the error word');
  assert.equal(await h.shown('#move-err'), true);
  assert.equal(await h.shown('#move-wait'), false);
  assert.equal(await h.page.isDisabled('#move-go'), false);

  await h.click('#move-later');
  assert.equal(await h.screen(), 's-status');
  await h.focus();
  assert.equal(await h.screen(), 's-status', 'Not now holds while the page lives');
  await h.done();
});

test('the move screen comes before the folder choice and the other first-run screens', async () => {
  const h = await browser.open({ answers: { view: Object.assign({}, fresh, { installer: true }) } });
  assert.equal(await h.screen(), 's-move');
  await h.click('#move-later');
  assert.equal(await h.screen(), 's-folder');
  await h.done();
});

test('the folder input is prefilled only while empty', async () => {
  const h = await browser.open({ answers: { view: fresh } });
  assert.equal(await h.page.inputValue('#folder'), '/home/ana/dravik');
  await h.page.fill('#folder', '/home/ana/Sync here');
  await h.focus();
  assert.equal(await h.page.inputValue('#folder'), '/home/ana/Sync here', 'typed text survives a refresh');

  await h.script('choose_folder', [null]);
  await h.click('#choose');
  assert.equal(await h.page.inputValue('#folder'), '/home/ana/Sync here', 'a cancelled picker changes nothing');
  await h.script('choose_folder', ['/media/ana/Disk/dravik']);
  await h.click('#choose');
  assert.equal(await h.page.inputValue('#folder'), '/media/ana/Disk/dravik');
  await h.focus();
  assert.equal(await h.page.inputValue('#folder'), '/media/ana/Disk/dravik');
  await h.done();
});

test('setup errors are mapped to the page texts or shown as they come', async () => {
  const sentence = 'Permission denied (os error 13)';
  const cases = [
    { error: 'already', shown: W.en.err_already },
    { error: 'folder', shown: W.en.err_folder },
    { error: sentence, shown: sentence },
    { error: '<b>not markup</b>', shown: '<b>not markup</b>' }
  ];
  const h = await browser.open({ answers: { view: fresh } });
  for (const c of cases) {
    await h.script('setup', [{ error: c.error }]);
    await h.click('#folder-go');
    assert.equal(await h.text('#folder-err'), c.shown, c.error);
    assert.equal(await h.shown('#folder-err'), true);
    assert.equal(await h.eval(() => document.getElementById('folder-err').children.length), 0);
    assert.equal(await h.screen(), 's-folder');
  }
  await h.done();
});

test('setup sends the folder as typed and the page language, then moves on', async () => {
  const h = await browser.open({ locale: 'es-ES', answers: { view: fresh } });
  await h.page.fill('#folder', '  /home/ana/mi carpeta ');
  await h.script('setup', [{ error: 'folder' }, null]);
  await h.click('#folder-go');
  assert.equal(await h.shown('#folder-err'), true);
  await h.script('view', [Object.assign({}, setUp, { lang: 'es' })]);
  await h.click('#folder-go');
  assert.deepEqual((await h.calls('setup')).map((c) => c.args), [
    { folder: '  /home/ana/mi carpeta ', lang: 'es' },
    { folder: '  /home/ana/mi carpeta ', lang: 'es' }
  ]);
  assert.equal(await h.shown('#folder-err'), false, 'a new try hides the old error');
  assert.equal(await h.screen(), 's-signin');
  assert.equal(await h.text('#signin'), W.es.signin);
  await h.done();
});

test('signing in keeps the button disabled while the browser is out, then shows the outcome', async () => {
  const h = await browser.open({ answers: { view: setUp } });
  assert.equal(await h.screen(), 's-signin');
  assert.equal(await h.shown('#signin-wait'), false);

  await h.script('sign_in', [{ hold: true }]);
  await h.click('#signin');
  assert.equal(await h.page.isDisabled('#signin'), true);
  assert.equal(await h.shown('#signin-wait'), true);
  assert.equal(await h.text('#signin-wait'), W.en.waiting);
  await h.settle('sign_in', { error: 'No connection to dravik. Check the network.' });
  assert.equal(await h.text('#signin-err'), 'No connection to dravik. Check the network.');
  assert.equal(await h.shown('#signin-err'), true);
  assert.equal(await h.shown('#signin-wait'), false);
  assert.equal(await h.page.isDisabled('#signin'), false);
  assert.equal(await h.screen(), 's-signin', 'the refresh after a failed sign-in stays here');

  await h.script('sign_in', [{ hold: true }]);
  await h.click('#signin');
  assert.equal(await h.shown('#signin-err'), false, 'a new try hides the old error');
  await h.script('view', [signedIn]);
  await h.script('first_plan', [{ hold: true }]);
  await h.settle('sign_in', { value: null });
  assert.equal(await h.screen(), 's-first');
  assert.equal(await h.shown('#first-wait'), true);
  assert.equal(await h.held('first_plan'), 1);
  await h.done();
});

test('the first look counts what the first pass would do', async () => {
  const cases = [
    { counts: { send: 12, fetch: 3, same: 40, both: 2, odd: [] }, bothRow: true },
    { counts: { send: 0, fetch: 0, same: 0, both: 0, odd: [['a:b', "This name can't be used in dravik."]] }, bothRow: false }
  ];
  for (const c of cases) {
    const h = await browser.open({ answers: { view: signedIn, first_plan: c.counts } });
    assert.equal(await h.screen(), 's-first');
    assert.equal(await h.shown('#first-wait'), false);
    assert.equal(await h.shown('#first-counts'), true);
    assert.equal(await h.text('#c-send'), String(c.counts.send));
    assert.equal(await h.text('#c-fetch'), String(c.counts.fetch));
    assert.equal(await h.text('#c-same'), String(c.counts.same));
    assert.equal(await h.text('#c-both'), String(c.counts.both));
    assert.equal(await h.shown('#c-both-row'), c.bothRow);
    assert.equal(await h.shown('#first-note'), true);
    assert.equal(await h.shown('#first-go'), true);
    assert.equal(await h.shown('#first-err'), false);
    await h.done();
  }
});

test('the first look runs once per folder and again after an error', async () => {
  const h = await browser.open({
    answers: { view: signedIn, first_plan: { error: 'dravik sync is already running for this folder.' } }
  });
  assert.equal(await h.text('#first-err'), 'dravik sync is already running for this folder.');
  assert.equal(await h.shown('#first-err'), true);
  assert.equal(await h.shown('#first-go'), false);
  assert.equal(await h.shown('#first-counts'), false);

  await h.script('first_plan', [{ send: 1, fetch: 2, same: 3, both: 0, odd: [] }]);
  await h.focus();
  assert.equal((await h.calls('first_plan')).length, 2, 'planned again after the error');
  assert.equal(await h.shown('#first-err'), false);
  assert.equal(await h.text('#c-fetch'), '2');

  await h.focus();
  await h.focus();
  assert.equal((await h.calls('first_plan')).length, 2, 'a focus does not plan again');

  // A status while the first look is shown changes nothing.
  const before = await h.page.content();
  await h.emit('status', status('Attention', { note: 'Something broke' }));
  assert.equal(await h.page.content(), before);
  assert.equal(await h.screen(), 's-first');

  // A refresh that lands while the first plan still runs does not start another.
  await h.done();
});

test('a refresh during a running first look does not plan twice', async () => {
  const h = await browser.open({ answers: { view: signedIn, first_plan: { hold: true } } });
  await h.focus();
  await h.focus();
  assert.equal(await h.held('first_plan'), 1);
  await h.settle('first_plan', { value: { send: 5, fetch: 0, same: 0, both: 0, odd: [] } });
  assert.equal(await h.text('#c-send'), '5');
  await h.done();
});

test('Start syncing starts and shows the status screen; a failed start stays', async () => {
  const h = await browser.open({ answers: { view: signedIn, first_plan: { send: 1, fetch: 1, same: 1, both: 1, odd: [] } } });
  await h.script('start', [{ error: 'The state database can\'t be opened.' }, null]);
  await h.click('#first-go');
  assert.equal(await h.screen(), 's-first');
  assert.equal(await h.text('#first-err'), '', 'start errors are not shown');
  await h.script('view', [view()]);
  await h.click('#first-go');
  assert.deepEqual((await h.callNames()).filter((n) => n === 'start').length, 2);
  assert.equal(await h.screen(), 's-status');
  await h.done();
});

test('started but signed out shows the status screen with the signed-out status', async () => {
  const h = await browser.open({
    answers: { view: view({ signed_in: false, status: status('UpToDate', { note: 'Up to date' }) }) }
  });
  assert.equal(await h.screen(), 's-status');
  assert.equal(await h.text('#state-title'), W.en.signedout);
  assert.equal(await h.text('#state-note'), W.en.signedout_note);
  assert.equal(await h.shown('#signin-again'), true);
  assert.equal(await h.shown('#signout'), false);

  // The sign-in button of the status screen runs the same routine without its paragraphs.
  await h.script('sign_in', [{ hold: true }]);
  await h.click('#signin-again');
  assert.equal(await h.page.isDisabled('#signin-again'), true);
  await h.script('view', [view({ status: status('Syncing', { note: 'Looking for changes' }) })]);
  await h.settle('sign_in', { error: 'Signing in was cancelled.' });
  assert.equal(await h.page.isDisabled('#signin-again'), false);
  assert.equal(await h.text('#state-title'), W.en.syncing);
  assert.equal(await h.shown('#signin-again'), false);
  await h.done();
});

test('an update event redraws a signed-out status screen without bringing back the old status', async () => {
  const h = await browser.open({
    answers: { view: view({ signed_in: false, status: status('UpToDate', { note: 'Up to date' }) }) }
  });
  await h.emit('update', '2026-12-20T10:00:00Z');
  assert.equal(await h.shown('#update-line'), true);
  assert.equal(await h.text('#state-title'), W.en.signedout);
  await h.done();
});
