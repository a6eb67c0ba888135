'use strict';
// The status screen: every state and wait, the last pass, the removal question, the not-synced
// list, pause and resume, the update note and the events that drive it.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Browser, view, status, report } = require('./harness');
const { W, coreTexts } = require('./table');

const browser = new Browser();
before(() => browser.start());
after(() => browser.stop());

const EN = W.en;
const spaces = (s) => s.replace(/[\u202f\u00a0]/g, ' ');

// Formats a Unix time in the page the way the person should see it.
function formatIn(h, at, opts, lang = 'en') {
  return h.eval(([a, o, l]) => new Intl.DateTimeFormat(l, o).format(new Date(a * 1000)), [at, opts, lang]);
}

async function todayAt(h, hour, minute) {
  return h.eval(([hh, mm]) => {
    const d = new Date();
    d.setHours(hh, mm, 0, 0);
    return Math.floor(d.getTime() / 1000);
  }, [hour, minute]);
}

async function card(h) {
  return {
    pip: await h.eval(() => document.getElementById('state-dot').className),
    title: await h.text('#state-title'),
    note: await h.text('#state-note')
  };
}

test('every state has its title, pip and note', async () => {
  const cases = [
    { st: null, pip: 'pip syncing', title: EN.syncing, note: '' },
    { st: status('Syncing', { note: 'Looking for changes' }), pip: 'pip syncing', title: EN.syncing, note: EN.looking },
    { st: status('UpToDate', { note: 'Up to date' }), pip: 'pip up', title: EN.up, note: '' },
    { st: status('Offline', { note: 'No connection to dravik.' }), pip: 'pip offline', title: EN.offline, note: EN.offline_note },
    { st: status('Paused', { note: 'Paused' }), pip: 'pip paused', title: EN.paused, note: '', paused: true },
    { st: status('SignedOut', { note: 'This computer is signed out of dravik. Sign in again.' }), pip: 'pip signedout', title: EN.signedout, note: EN.signedout_note },
    { st: status('Attention', { note: 'The state database is damaged.' }), pip: 'pip attention', title: EN.attention, note: 'The state database is damaged.' },
    { st: status('Attention', { note: 'x', report: report({ full: true }) }), pip: 'pip attention', title: EN.attention, note: EN.full },
    { st: status('Attention', { note: 'x', report: report({ full: false, odd: [['a', 'b']] }) }), pip: 'pip attention', title: EN.attention, note: '' },
    { st: status('Waiting', { note: 'Waiting', wait: { why: 'manual', at: null, from: 1, to: 6 } }), pip: 'pip wait', title: EN.wait, note: EN.wait_manual },
    { st: status('Bogus', { note: 'what' }), pip: 'pip syncing', title: EN.syncing, note: 'what' }
  ];
  for (const c of cases) {
    const h = await browser.open({ answers: { view: view({ status: c.st, paused: !!c.paused }) } });
    assert.deepEqual(await card(h), { pip: c.pip, title: c.title, note: c.note }, JSON.stringify(c.st));
    // A state without a note is one line: no empty second line under the title.
    assert.equal(await h.shown('#state-note'), c.note !== '', 'note line of ' + JSON.stringify(c.st));
    assert.equal(await h.eval(() => document.getElementById('state').getAttribute('role')), 'status');
    await h.done();
  }
});

test('a pass ended by an answer of the service that cannot be read says so in the page language', async () => {
  const note = "An answer from dravik couldn't be read. dravik tries again soon.";
  for (const lang of ['en', 'es', 'ko']) {
    const h = await browser.open({ answers: { view: view({ lang, status: status('Attention', { note }) }) } });
    assert.equal(await h.text('#state-note'), W[lang].r_bad_answer, lang);
    await h.done();
  }
});

test('the progress notes of a pass are put in the page language', async () => {
  const cases = [
    ['Looking for changes', EN.looking],
    ['Fetching Photos/2026/beach.jpg', 'Fetching: Photos/2026/beach.jpg'],
    ['Sending notes.txt (3 of 12)', 'Sending: notes.txt (3 of 12)'],
    ['Sending  two spaces', 'Sending:  two spaces'],
    ['Keeping both: a.txt and a (conflict).txt', 'Keeping both: a.txt and a (conflict).txt'],
    ['Fetching', 'Fetching'],
    ['FetchingX y', 'FetchingX y'],
    ['Looking for changes now', 'Looking for changes now']
  ];
  const h = await browser.open({ locale: 'en-US' });
  for (const [note, shown] of cases) {
    await h.emit('status', status('Syncing', { note }));
    assert.equal(await h.text('#state-note'), shown, note);
  }
  await h.done();
  const ko = await browser.open({ answers: { view: view({ lang: 'ko' }) } });
  await ko.emit('status', status('Syncing', { note: 'Sending a.txt' }));
  assert.equal(await ko.text('#state-note'), W.ko.sending + 'a.txt');
  await ko.done();
});

test('every wait reason has its note', async () => {
  const h = await browser.open({ timezoneId: 'Europe/Madrid' });
  const today = await todayAt(h, 15, 7);
  const later = today + 3 * 86400;
  const hourName = (hr) => h.eval((x) => new Intl.DateTimeFormat('en', { hour: 'numeric' }).format(new Date(2001, 0, 3, x)), hr);
  const cases = [
    { state: 'Waiting', wait: { why: 'every', at: today, from: 1, to: 6 }, note: EN.next_at.replace('{t}', await formatIn(h, today, { hour: 'numeric', minute: '2-digit' })) },
    { state: 'UpToDate', wait: { why: 'every', at: later, from: 1, to: 6 }, note: EN.next_at.replace('{t}', await formatIn(h, later, { weekday: 'short', hour: 'numeric', minute: '2-digit' })) },
    { state: 'UpToDate', wait: { why: 'every', at: null, from: 1, to: 6 }, note: '' },
    { state: 'Waiting', wait: { why: 'hours', at: null, from: 1, to: 6 }, note: 'Syncs between ' + (await hourName(1)) + ' and ' + (await hourName(6)) },
    { state: 'Waiting', wait: { why: 'hours', at: today, from: 22, to: 0 }, note: 'Syncs between ' + (await hourName(22)) + ' and ' + (await hourName(0)) },
    { state: 'Waiting', wait: { why: 'manual', at: null, from: 1, to: 6 }, note: EN.wait_manual },
    { state: 'Waiting', wait: { why: 'battery', at: null, from: 1, to: 6 }, note: EN.wait_battery },
    { state: 'Waiting', wait: { why: 'lowpower', at: null, from: 1, to: 6 }, note: EN.wait_lowpower },
    { state: 'Waiting', wait: { why: 'moon', at: today, from: 1, to: 6 }, note: '' },
    { state: 'Waiting', wait: null, note: '' },
    { state: 'Offline', wait: { why: 'manual', at: null, from: 1, to: 6 }, note: EN.offline_note }
  ];
  for (const c of cases) {
    await h.emit('status', status(c.state, { wait: c.wait }));
    assert.equal(await h.text('#state-note'), c.note, JSON.stringify(c.wait));
  }
  assert.match(spaces(await h.text('#state-note')), /Trying/);
  // The hour names really are hours: 1 and 6 in the morning, 10 at night.
  await h.emit('status', status('Waiting', { wait: { why: 'hours', at: null, from: 1, to: 22 } }));
  assert.equal(spaces(await h.text('#state-note')), 'Syncs between 1 AM and 10 PM');
  await h.done();
});

test('the hours of the schedule are named in the page language', async () => {
  const ko = await browser.open({ answers: { view: view({ lang: 'ko', status: status('Waiting', { wait: { why: 'hours', at: null, from: 1, to: 18 } }) }) } });
  assert.equal(await ko.text('#state-note'), '오전 1시부터 오후 6시까지 동기화합니다');
  await ko.done();
});

test('a report stays on screen until a newer one, while title and note follow the status', async () => {
  const first = report({ sent: 3, fetched: 2, same: 40, odd: [['bad:name', "This name can't be used in dravik."]] });
  const h = await browser.open({ answers: { view: view({ status: status('UpToDate', { report: first }) }) } });
  assert.equal(await h.text('#last'), 'Last look: sent 3, fetched 2, in sync 40');
  assert.equal(await h.shown('#odd-box'), true);

  await h.emit('status', status('Syncing', { note: 'Looking for changes' }));
  assert.equal(await h.text('#state-title'), EN.syncing);
  assert.equal(await h.text('#last'), 'Last look: sent 3, fetched 2, in sync 40');
  assert.equal(await h.eval(() => document.querySelectorAll('#odd li').length), 1);

  await h.emit('status', status('UpToDate', { report: report({ sent: 0, fetched: 1, same: 44 }) }));
  assert.equal(await h.text('#last'), 'Last look: sent 0, fetched 1, in sync 44');
  assert.equal(await h.shown('#odd-box'), false);
  await h.done();

  const none = await browser.open();
  assert.equal(await none.text('#last'), '');
  assert.equal(await none.shown('#odd-box'), false);
  await none.done();
});

test('the removal question asks about local removals first and is answered once', async () => {
  const both = report({ held: 12, held_in: 5 });
  const h = await browser.open({ answers: { view: view({ status: status('Attention', { report: both }) }) } });
  assert.equal(await h.shown('#ask'), true);
  assert.equal(await h.text('#ask-text'), EN.held.replace('{n}', '12'));
  assert.equal(await h.text('#ask-keep'), EN.bring_back);
  assert.equal(await h.text('#ask-remove'), EN.remove_dravik);

  await h.click('#ask-remove');
  assert.deepEqual((await h.calls('answer')).map((c) => c.args), [{ remove: true }]);
  assert.equal(await h.shown('#ask'), false);
  // The shell still holds the status that asked; a refresh must not ask again.
  await h.focus();
  assert.equal(await h.shown('#ask'), false);
  assert.equal((await h.calls('view')).length, 2);

  // The next pass asks about the removals in dravik.
  await h.emit('status', status('Syncing', { note: 'Looking for changes' }));
  assert.equal(await h.shown('#ask'), false);
  await h.emit('status', status('Attention', { report: report({ held_in: 5 }) }));
  assert.equal(await h.text('#ask-text'), EN.held_in.replace('{n}', '5'));
  assert.equal(await h.text('#ask-keep'), EN.keep_here);
  assert.equal(await h.text('#ask-remove'), EN.remove_here);
  await h.click('#ask-keep');
  assert.deepEqual((await h.calls('answer')).map((c) => c.args), [{ remove: true }, { remove: false }]);
  assert.equal(await h.shown('#ask'), false);
  await h.done();
});

test('an answer that the shell refuses still hides the question', async () => {
  const h = await browser.open({
    answers: { view: view({ status: status('Attention', { report: report({ held: 2 }) }) }), answer: { error: 'config.json can\'t be read: eof' } }
  });
  await h.click('#ask-keep');
  assert.equal(await h.shown('#ask'), false);
  await h.done();
});

test('a signed-out status never asks and offers the sign-in instead of the buttons', async () => {
  const h = await browser.open({
    answers: { view: view({ signed_in: false, status: status('Attention', { report: report({ held: 4 }) }) }) }
  });
  assert.equal(await h.text('#state-title'), EN.signedout);
  assert.equal(await h.shown('#ask'), false);
  for (const id of ['#pause', '#now', '#signout', '#pause-for']) assert.equal(await h.shown(id), false, id);
  assert.equal(await h.shown('#signin-again'), true);
  assert.equal(await h.shown('#open'), true);
  await h.done();
});

test('the not-synced list shows the first 200 items, names and reasons as text', async () => {
  const odd = Array.from({ length: 150 }, (_, i) => ['odd/' + i, "This name can't be used on this computer."]);
  const problems = Array.from({ length: 100 }, (_, i) => ['problem/' + i, 'Disk full']);
  const h = await browser.open({ answers: { view: view({ status: status('Attention', { report: report({ odd, problems }) }) }) } });
  const items = await h.eval(() => Array.from(document.querySelectorAll('#odd li')).map((li) => [li.firstChild.textContent, li.querySelector('span').textContent]));
  assert.equal(items.length, 200);
  assert.deepEqual(items[0], ['odd/0', EN.r_here]);
  assert.deepEqual(items[149], ['odd/149', EN.r_here]);
  assert.deepEqual(items[150], ['problem/0', 'Disk full']);
  assert.deepEqual(items[199], ['problem/49', 'Disk full']);
  await h.done();
});

test('a hostile name is shown as text and runs nothing', async () => {
  const evil = '<img src=x onerror=alert(1)>';
  const h = await browser.open({
    answers: {
      view: view({
        status: status('Attention', {
          note: '<script>alert(2)</script>',
          report: report({ odd: [[evil, '<b onclick=alert(3)>why</b>']], problems: [['a&amp;b', evil]] })
        }),
        others: ['/home/ana/<svg onload=alert(4)>']
      })
    }
  });
  const dialogs = [];
  h.page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss();
  });
  const items = await h.eval(() => Array.from(document.querySelectorAll('#odd li')).map((li) => li.textContent));
  assert.deepEqual(items, [evil + '<b onclick=alert(3)>why</b>', 'a&amp;b' + evil]);
  assert.equal(await h.eval(() => document.querySelectorAll('main img, main script, main svg, [onerror], [onclick], [onload]').length), 0);
  assert.equal(await h.text('#a-others'), '<svg onload=alert(4)>');
  await h.emit('status', status('Attention', { note: evil }));
  assert.equal(await h.text('#state-note'), evil);
  assert.equal(await h.eval(() => document.querySelectorAll('main img').length), 0);
  assert.deepEqual(dialogs, []);
  await h.done();
});

test('every report text of the sync core is put in the page language', async () => {
  // Each core text has the page text that reads the same in English, less the name it
  // is about; a core text without one, or one the page does not recognise, fails here.
  const cases = coreTexts().map(({ id, text }) => {
    const english = text.replace(' ({})', '');
    const keys = Object.keys(W.en).filter((key) => key.startsWith('r_') && W.en[key] === english);
    assert.equal(keys.length, 1, 'the core text ' + id + ' has no page text: ' + text);
    return [text.replace('{}', 'Notes.TXT'), keys[0]];
  });
  assert.ok(cases.length >= 7);
  cases.push(["This name can't be used in dravik. ", null], ['Something else went wrong', null]);
  for (const lang of ['en', 'es', 'ko']) {
    const odd = cases.map(([reason], i) => ['f' + i, reason]);
    const h = await browser.open({ answers: { view: view({ lang, status: status('Attention', { report: report({ odd }) }) }) } });
    const shown = await h.eval(() => Array.from(document.querySelectorAll('#odd li span')).map((s) => s.textContent));
    assert.deepEqual(shown, cases.map(([reason, key]) => (key ? W[lang][key] : reason)), lang);
    await h.done();
  }
});

test('the buttons and links call their commands', async () => {
  const h = await browser.open({ answers: { view: view({ status: status('UpToDate') }) } });
  await h.clearCalls();
  await h.click('#open');
  await h.click('#now');
  assert.deepEqual(await h.callNames(), ['open_folder', 'sync_now', 'view']);
  await h.clearCalls();
  await h.script('view', [view({ signed_in: false, status: status('SignedOut') })]);
  await h.click('#signout');
  assert.deepEqual(await h.callNames(), ['sign_out', 'view']);
  assert.equal(await h.shown('#signin-again'), true);
  await h.done();
});

test('errors of the status screen commands change nothing', async () => {
  const err = { error: 'boom' };
  const h = await browser.open({
    answers: { view: view({ status: status('UpToDate') }), open_folder: err, sync_now: err, open_download: err, update: null }
  });
  const before = await h.page.content();
  await h.click('#open');
  await h.click('#now');
  assert.equal(await h.page.content(), before);
  await h.done();
});

test('Pause offers three lengths and sends the chosen one', async () => {
  for (const how of ['hour', 'tomorrow', 'always']) {
    const h = await browser.open({ answers: { view: view({ status: status('UpToDate') }) } });
    assert.equal(await h.text('#pause'), EN.pause);
    assert.equal(await h.shown('#pause-for'), false);
    await h.clearCalls();
    await h.click('#pause');
    assert.equal(await h.shown('#pause-for'), true);
    await h.click('#pause');
    assert.equal(await h.shown('#pause-for'), false, 'a toggle');
    await h.click('#pause');
    // A click in the row between the buttons does nothing.
    await h.eval(() => document.getElementById('pause-for').click());
    await h.idle();
    assert.equal(await h.shown('#pause-for'), true);
    assert.deepEqual(await h.callNames(), [], 'nothing is sent before a length is chosen');

    await h.script('view', [view({ paused: true, pause_until: how === 'always' ? null : 1893456000, status: status('UpToDate') })]);
    await h.click(`#pause-for [data-how="${how}"]`);
    assert.deepEqual(await h.calls(), [{ name: 'pause', args: { on: true, how } }, { name: 'view', args: {} }]);
    assert.equal(await h.shown('#pause-for'), false);
    assert.equal(await h.text('#pause'), EN.resume);
    await h.done();
  }
});

test('Sync now during a pause ends it: Pause is offered again at once', async () => {
  const h = await browser.open({ timezoneId: 'Asia/Seoul' });
  const until = await todayAt(h, 23, 45);
  await h.script('view', [view({ paused: true, pause_until: until, status: status('Paused', { note: 'Paused' }) })]);
  await h.focus();
  assert.equal(await h.text('#pause'), EN.resume);

  // The shell ends its pause with the runner's; the runner has not said anything yet.
  await h.script('view', [view({ paused: false, pause_until: null, status: status('Paused', { note: 'Paused' }) })]);
  await h.clearCalls();
  await h.click('#now');
  assert.deepEqual(await h.calls(), [{ name: 'sync_now', args: {} }, { name: 'view', args: {} }]);
  assert.equal(await h.text('#pause'), EN.pause);
  assert.equal(await h.text('#state-note'), '');
  await h.done();
});

test('a paused status shows the time the pause ends, and Resume resumes', async () => {
  const h = await browser.open({ timezoneId: 'Asia/Seoul' });
  const until = await todayAt(h, 23, 45);
  await h.script('view', [view({ paused: true, pause_until: until, status: status('Paused', { note: 'Paused' }) })]);
  await h.focus();
  assert.equal(spaces(await h.text('#state-note')), 'Until 11:45 PM');
  assert.equal(await h.text('#pause'), EN.resume);
  assert.equal(await h.shown('#pause-for'), false);

  await h.clearCalls();
  await h.script('view', [view({ status: status('Paused', { note: 'Paused' }) })]);
  await h.click('#pause');
  assert.deepEqual(await h.calls(), [{ name: 'pause', args: { on: false } }, { name: 'view', args: {} }]);
  await h.done();
});

test('the end of a pause is told in Korean with the time before its particle', async () => {
  const h = await browser.open({ answers: { view: view({ lang: 'ko' }) } });
  const until = await todayAt(h, 23, 45);
  await h.script('view', [view({ lang: 'ko', paused: true, pause_until: until, status: status('Paused', { note: 'Paused' }) })]);
  await h.focus();
  assert.equal(spaces(await h.text('#state-note')), '오후 11:45까지');
  assert.equal(await h.text('#pause'), W.ko.resume);
  await h.done();
});

test('a pause made in the tray shows with its time, and a pause ended by the timer goes', async () => {
  const h = await browser.open({ answers: { view: view({ status: status('UpToDate', { report: report() }) }) } });
  const until = await todayAt(h, 23, 50);
  // The tray pauses for an hour; the tray rebuild emits the stored status again first.
  await h.script('view', [view({ paused: true, pause_until: until, status: status('UpToDate') })]);
  await h.emit('status', status('UpToDate', { report: report() }));
  assert.equal(await h.text('#pause'), EN.resume, 'the shell is paused');
  await h.script('view', [view({ paused: true, pause_until: until, status: status('Paused', { note: 'Paused' }) })]);
  await h.emit('status', status('Paused', { note: 'Paused' }));
  assert.equal(await h.text('#state-title'), EN.paused);
  assert.equal(spaces(await h.text('#state-note')), 'Until 11:50 PM');
  assert.equal(await h.text('#pause'), EN.resume);

  // The tray changes the pause to "until I resume": the same Paused status comes again.
  await h.script('view', [view({ paused: true, pause_until: null, status: status('Paused', { note: 'Paused' }) })]);
  await h.emit('status', status('Paused', { note: 'Paused' }));
  assert.equal(await h.text('#state-note'), '');
  assert.equal(await h.text('#pause'), EN.resume);

  // The timer resumes: the runner goes on syncing.
  await h.script('view', [view({ paused: false, status: status('Syncing', { note: 'Looking for changes' }) })]);
  await h.emit('status', status('Syncing', { note: 'Looking for changes' }));
  assert.equal(await h.text('#state-title'), EN.syncing);
  assert.equal(await h.text('#pause'), EN.pause);
  await h.done();
});

test('Resume is never offered while the runner syncs', async () => {
  // Paused during a pass: the shell is paused, the runner still finishes its pass.
  const h = await browser.open({ answers: { view: view({ paused: true, pause_until: null, status: status('Syncing', { note: 'Sending a.txt' }) }) } });
  assert.equal(await h.text('#pause'), EN.pause);
  await h.emit('status', status('Syncing', { note: 'Sending b.txt' }));
  assert.equal(await h.text('#pause'), EN.pause);
  // Even with no fresh answer from the shell, a Paused status shows the pause at once.
  await h.script('view', [{ hold: true }]);
  await h.emit('status', status('Paused', { note: 'Paused' }));
  assert.equal(await h.text('#pause'), EN.resume);
  assert.equal(await h.shown('#pause-for'), false);
  await h.done();
});

test('progress statuses of a pass do not read the view again', async () => {
  const h = await browser.open({ answers: { view: view({ status: status('UpToDate') }) } });
  await h.clearCalls();
  await h.emit('status', status('Syncing', { note: 'Looking for changes' }));
  for (let i = 0; i < 30; i++) await h.eval((n) => window.__stub.emit('status', { state: 'Syncing', note: 'Sending f' + n, report: null, wait: null }), i);
  await h.idle();
  await h.emit('status', status('UpToDate', { report: report({ sent: 30 }) }));
  assert.equal((await h.calls('view')).length, 2, 'once when the pass began and once at its end');
  assert.equal(await h.text('#last'), 'Last look: sent 30, fetched 0, in sync 0');
  await h.done();
});

test('a status that arrives while a refresh waits for the shell is kept', async () => {
  const h = await browser.open({ answers: { view: view({ status: status('Syncing', { note: 'Looking for changes' }) }) } });
  await h.script('view', [{ hold: true }, view({ status: status('UpToDate') })]);
  await h.focus();
  await h.emit('status', status('Offline'));
  await h.settle('view', { value: view({ status: status('Syncing', { note: 'Looking for changes' }) }) });
  assert.equal(await h.text('#state-title'), EN.offline);
  await h.done();
});

test('of two refreshes the later one wins', async () => {
  const h = await browser.open({ answers: { view: view({ status: status('UpToDate') }) } });
  await h.script('view', [{ hold: true }, view({ device: 'newer', status: status('UpToDate') })]);
  await h.focus();
  await h.focus();
  assert.equal(await h.text('#a-device'), 'newer');
  await h.settle('view', { value: view({ device: 'older', status: status('UpToDate') }) });
  assert.equal(await h.text('#a-device'), 'newer');
  await h.done();
});

test('a signed-out status while signed in refreshes the whole page', async () => {
  const h = await browser.open({ answers: { view: view({ status: status('UpToDate') }) } });
  await h.clearCalls();
  await h.script('view', [view({ signed_in: false, status: status('SignedOut') })]);
  await h.emit('status', status('SignedOut', { note: 'This computer is signed out of dravik. Sign in again.' }));
  assert.deepEqual(await h.callNames(), ['view']);
  assert.equal(await h.text('#state-title'), EN.signedout);
  assert.equal(await h.shown('#signin-again'), true);
  await h.done();
});

test('the update note follows the update event and opens the download page', async () => {
  const h = await browser.open({ answers: { view: view({ status: status('UpToDate') }) } });
  assert.equal(await h.shown('#update-line'), false);
  await h.emit('update', '2026-12-24T08:00:00Z');
  assert.equal(await h.shown('#update-line'), true);
  assert.equal(await h.text('#update-line'), EN.update_p + ' ' + EN.update_go);
  await h.clearCalls();
  await h.click('#update-line [data-go="download"]');
  assert.deepEqual(await h.callNames(), ['open_download']);
  await h.emit('update', null);
  assert.equal(await h.shown('#update-line'), false);
  await h.done();

  const known = await browser.open({ answers: { view: view({ update: '2026-12-24T08:00:00Z' }) } });
  assert.equal(await known.shown('#update-line'), true);
  await known.done();
});

test('the about list names the folder, the other folders and this computer', async () => {
  const cases = [
    { others: [], row: false, text: '' },
    { others: ['/home/ana/Documents'], row: true, text: 'Documents' },
    { others: ['/home/ana/Documents/', 'C:\\Users\\ana\\Desktop', '/srv/photos'], row: true, text: 'Documents, Desktop, photos' }
  ];
  for (const c of cases) {
    const h = await browser.open({ answers: { view: view({ others: c.others, folder: '/home/ana/dravik', device: 'ana-laptop' }) } });
    assert.equal(await h.text('#a-folder'), '/home/ana/dravik');
    assert.equal(await h.text('#a-device'), 'ana-laptop');
    assert.equal(await h.shown('#a-others-row'), c.row);
    if (c.row) assert.equal(await h.text('#a-others'), c.text);
    await h.done();
  }
});

test('statuses redraw the status screen behind the settings', async () => {
  const h = await browser.open({ answers: { view: view({ status: status('UpToDate') }) } });
  await h.click('#to-settings');
  assert.equal(await h.screen(), 's-settings');
  await h.emit('status', status('Offline'));
  assert.equal(await h.screen(), 's-settings');
  assert.equal(await h.text('#state-title'), EN.offline);
  await h.clearCalls();
  await h.focus();
  assert.equal(await h.screen(), 's-settings', 'a focus leaves the settings alone');
  assert.deepEqual(await h.callNames(), [], 'and asks the shell for nothing');
  // A refresh that must happen (signed out meanwhile) leaves the settings screen in place.
  await h.script('view', [view({ signed_in: false, status: status('SignedOut') })]);
  await h.emit('status', status('SignedOut'));
  assert.deepEqual(await h.callNames(), ['view']);
  assert.equal(await h.screen(), 's-settings');
  await h.done();
});

test('the syncing pip pulses unless the system asks for less motion', async () => {
  for (const [reducedMotion, animation] of [['no-preference', 'beat'], ['reduce', 'none']]) {
    const h = await browser.open({ reducedMotion });
    assert.equal(await h.eval(() => getComputedStyle(document.getElementById('state-dot')).animationName), animation);
    await h.done();
  }
});

test('the fixed header has an edge the scrolled text passes under', async () => {
  const h = await browser.open({ answers: { view: view({ status: status('UpToDate') }) } });
  const edge = await h.eval(() => {
    const header = getComputedStyle(document.querySelector('header'));
    const main = document.querySelector('main').getBoundingClientRect();
    return {
      style: header.borderBottomStyle,
      width: parseFloat(header.borderBottomWidth),
      colour: header.borderBottomColor,
      background: getComputedStyle(document.body).backgroundColor,
      below: main.top >= document.querySelector('header').getBoundingClientRect().bottom
    };
  });
  assert.notEqual(edge.style, 'none');
  assert.ok(edge.width >= 1, 'edge width ' + edge.width);
  assert.notEqual(edge.colour, edge.background);
  assert.ok(edge.below, 'the scrolling part starts under the header');
  await h.done();
});
