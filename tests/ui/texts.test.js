'use strict';
// The text table in three languages, the lookup's fallbacks, and the screens in every language
// and colour scheme (screenshots go to tests/ui/artifacts).
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Browser, view, status, report, settingsView } = require('./harness');
const { W, APP_JS, TEXTS_JS, coreTexts } = require('./table');
const { UI_DIR } = require('./server');

const INDEX = fs.readFileSync(path.join(UI_DIR, 'index.html'), 'utf8');
const LANGS = ['en', 'es', 'ko'];
const placeholders = (text) => (text.match(/\{\w+\}/g) || []).sort();

test('the three tables hold the same 145 keys in the same order, none empty', () => {
  assert.deepEqual(Object.keys(W), ['en', 'es', 'ko']);
  const keys = Object.keys(W.en);
  assert.equal(keys.length, 145);
  for (const lang of LANGS) {
    assert.deepEqual(Object.keys(W[lang]), keys, lang);
    for (const key of keys) {
      const text = W[lang][key];
      assert.equal(typeof text, 'string', lang + ' ' + key);
      assert.notEqual(text.trim(), '', lang + ' ' + key);
      assert.deepEqual(placeholders(text), placeholders(W.en[key]), 'placeholders of ' + lang + ' ' + key);
      assert.doesNotMatch(text, /[<>]|\.\.\./, lang + ' ' + key + ' is plain text with real ellipses');
      assert.equal(text, text.normalize('NFC'), lang + ' ' + key);
    }
    for (const key of ['fetching', 'sending']) assert.match(W[lang][key], / $/, 'the prefix ends with a space');
  }
  assert.match(W.en.back, /^‹ /);
  assert.match(W.en.move_wait, /…$/);
});

test('the Korean texts use the standard spelling of loanwords', () => {
  for (const [key, text] of Object.entries(W.ko)) assert.doesNotMatch(text, /데스크탑/, 'ko ' + key + ': 데스크톱');
  assert.match(W.ko.pairs_none, /데스크톱/);
});

// Read aloud, "dravik" ends in a consonant, so the particles after it are the consonant forms:
// 을, 이, 과, 으로, 은 (never 를, 가, 와, 로, 는). The tray's and the notifications' texts are held to
// the same in shell_tray_test.
test('the Korean particles after the name are those of a name ending in a consonant', () => {
  const cases = [
    { wrong: /dravik를/, right: '을' },
    { wrong: /dravik가/, right: '이' },
    { wrong: /dravik와/, right: '과' },
    { wrong: /dravik로/, right: '으로' },
    { wrong: /dravik는/, right: '은' }
  ];
  for (const [key, text] of Object.entries(W.ko)) {
    for (const { wrong, right } of cases) assert.doesNotMatch(text, wrong, 'ko ' + key + ': dravik' + right);
  }
  assert.match(W.ko.waiting, /허용할 때까지 기다리는 중…$/);
  assert.doesNotMatch(W.ko.pairs_p, /자기 위치/);
});

test('every Spanish and Korean reason a path is not synced is a sentence', () => {
  const reasons = Object.keys(W.en).filter((key) => key.startsWith('r_'));
  assert.ok(reasons.length > 10);
  for (const key of reasons) {
    assert.match(W.es[key], /^[¿¡A-ZÁÉÍÓÚÑ].*\.$/u, 'es ' + key);
    assert.match(W.ko[key], /^\p{Script=Hangul}.*\.$|^['"A-Za-z].*\.$/u, 'ko ' + key);
  }
  // The heading of "open at login" must not read as the home screen.
  assert.notEqual(W.es.start_h, 'Inicio');
});

test('the texts given for Spanish and Korean are used as given', () => {
  const given = {
    up: ['Al día', '최신 상태'],
    syncing: ['Sincronizando…', '동기화 중…'],
    paused: ['En pausa', '일시 중지됨'],
    offline: ['Sin conexión', '연결 없음'],
    attention: ['Necesita tu atención', '확인이 필요합니다'],
    signedout: ['Sesión cerrada', '로그아웃됨'],
    wait: ['En espera', '대기 중'],
    looking: ['Buscando cambios', '변경 사항 확인 중'],
    fetching: ['Trayendo: ', '가져오는 중: '],
    sending: ['Enviando: ', '보내는 중: '],
    held: [
      'Se quitaron {n} archivos de este ordenador. ¿Quitarlos también de dravik? Irían a la Papelera de dravik.',
      '이 컴퓨터에서 파일 {n}개가 삭제되었습니다. dravik에서도 삭제할까요? dravik 휴지통으로 이동합니다.'
    ],
    held_in: [
      'Se quitaron {n} archivos en dravik. ¿Quitarlos también de este ordenador? Irían a la papelera de este ordenador.',
      'dravik에서 파일 {n}개가 삭제되었습니다. 이 컴퓨터에서도 삭제할까요? 이 컴퓨터의 휴지통으로 이동합니다.'
    ],
    remove_dravik: ['Quitar de dravik', 'dravik에서 삭제'],
    last: ['Última revisión: enviados {a}, traídos {b}, al día {c}', '마지막 확인: 보냄 {a}, 가져옴 {b}, 동기화됨 {c}'],
    w_every: ['Cada {n} minutos', '{n}분마다'],
    next_at: ['Próxima sincronización: {t}', '다음 동기화: {t}'],
    wait_hours: ['Sincroniza entre las {a} y las {b}', '{a}부터 {b}까지 동기화합니다'],
    paused_until: ['Hasta {t}', '{t}까지'],
    files_n: ['{n} archivos', '파일 {n}개'],
    files_1: ['1 archivo', '파일 1개'],
    version: ['Versión {v}', '버전 {v}'],
    w_from: ['Desde', '시작'],
    w_to: ['hasta', '끝'],
    back: ['‹ Volver', '‹ 뒤로'],
    pair_both: ['En los dos sentidos', '양방향'],
    pair_backup: ['Solo copia de seguridad', '백업만'],
    signin: ['Iniciar sesión en el navegador', '브라우저로 로그인'],
    err_already: [
      'La carpeta ya está elegida y no se puede mover en esta versión.',
      '폴더는 이미 정해졌고, 이 버전에서는 옮길 수 없습니다.'
    ]
  };
  for (const [key, [es, ko]] of Object.entries(given)) {
    assert.equal(W.es[key], es, 'es ' + key);
    assert.equal(W.ko[key], ko, 'ko ' + key);
  }
});

test('every key the page names is in the table, and every key of the table is used', () => {
  const keys = new Set(Object.keys(W.en));
  const inDocument = Array.from(INDEX.matchAll(/data-t="([^"]+)"/g), (m) => m[1]);
  for (const key of inDocument) assert.ok(keys.has(key), 'document key ' + key);
  const literals = new Set(Array.from(APP_JS.slice(APP_JS.indexOf('const has =')).matchAll(/'([a-z0-9_]+)'/g), (m) => m[1]));
  // Three keys are made from the schedule's mode: 'w_' followed by now, hours or manual.
  const built = new Set(['w_now', 'w_hours', 'w_manual']);
  for (const key of keys) {
    assert.ok(inDocument.includes(key) || literals.has(key) || built.has(key), 'unused key ' + key);
  }
});

const browser = new Browser();
before(() => browser.start());
after(() => browser.stop());

test('every fixed text of the document is filled in each language', async () => {
  for (const lang of LANGS) {
    const h = await browser.open({ answers: { view: view({ lang }) } });
    assert.equal(await h.eval(() => document.documentElement.lang), lang);
    const texts = await h.eval(() => Array.from(document.querySelectorAll('[data-t]'), (el) => [el.dataset.t, el.textContent]));
    assert.equal(texts.length, (INDEX.match(/data-t="/g) || []).length);
    for (const [key, text] of texts) assert.equal(text, W[lang][key], lang + ' ' + key);
    await h.done();
  }
});

test('a missing or empty text falls back to English, then to the key', async () => {
  const cut = TEXTS_JS.replace("    odd_h: 'Sin sincronizar',\n", '').replace("    now: '지금 동기화',", "    now: '',");
  assert.notEqual(cut, TEXTS_JS);
  const page = INDEX.replace('<h3 data-t="odd_h"></h3>', '<h3 data-t="odd_h"></h3><p id="nokey" data-t="no_such_key"></p>');
  const other = new Browser();
  await other.start({ textsJs: cut, indexHtml: page });
  try {
    const es = await other.open({ answers: { view: view({ lang: 'es' }) } });
    assert.equal(await es.text('#odd-box h3'), W.en.odd_h);
    assert.equal(await es.text('#open'), W.es.open);
    assert.equal(await es.text('#nokey'), 'no_such_key');
    await es.done();
    const ko = await other.open({ answers: { view: view({ lang: 'ko' }) } });
    assert.equal(await ko.text('#now'), W.en.now);
    assert.equal(await ko.text('#open'), W.ko.open);
    await ko.done();
  } finally {
    await other.stop();
  }
});

test('a placeholder without a value is left empty', async () => {
  const h = await browser.open({ answers: { settings: settingsView({ version: undefined }) } });
  await h.click('#to-settings');
  assert.equal(await h.text('#version'), 'Version ');
  await h.done();
});

const rich = (lang) =>
  view({
    lang,
    others: ['/home/ana/Documents', '/home/ana/Desktop'],
    update: '2026-12-24T08:00:00Z',
    status: status('Attention', {
      note: 'Some files',
      report: report({
        sent: 14,
        fetched: 3,
        same: 1208,
        held: 7,
        odd: [
          ['Taxes/2026:receipts.pdf', "This name can't be used in dravik."],
          ['Photos/IMG_0001.JPG', coreTexts().find((n) => n.id === 'file_case_clash').text.replace('{}', 'img_0001.jpg')]
        ],
        problems: [['Work/locked.xlsx', "This file can't be read."]]
      })
    })
  });

const richSettings = settingsView({
  folders: [
    { path: 'Documents', size: 734003200, files: 1234 },
    { path: 'Documents/Taxes', size: 1048576, files: 12 },
    { path: 'Photos', size: 52428800000, files: 20480 },
    { path: 'Work-PC', size: 0, files: 0 }
  ],
  skip: ['Work-PC'],
  computers: ['Work-PC'],
  pairs: [{ id: 'a1b2c3d4e5f6', local: '/home/ana/Music', there: 'ana-laptop/Music', backup: true }],
  up_kbps: 1000,
  down_kbps: 0,
  rules: { types: ['iso', 'tmp'], names: ['node_modules'], max_mb: 4000 },
  when: { mode: 'hours', every: 60, from: 1, to: 6 },
  battery: true,
  update: '2026-12-24T08:00:00Z'
});

test('the status and settings screens in every language and scheme', async () => {
  for (const lang of LANGS) {
    for (const colorScheme of ['light', 'dark']) {
      const h = await browser.open({ colorScheme, answers: { view: rich(lang), settings: richSettings } });
      const bg = await h.eval(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(bg, colorScheme === 'dark' ? 'rgb(22, 22, 23)' : 'rgb(250, 250, 246)');
      assert.equal(await h.text('#ask-text'), W[lang].held.replace('{n}', '7'));
      assert.equal(await h.text('#last'), W[lang].last.replace('{a}', '14').replace('{b}', '3').replace('{c}', '1208'));
      // Nothing spills sideways out of the fixed-width window.
      const overflow = () => h.eval(() => {
        const main = document.querySelector('main');
        return main.scrollWidth - main.clientWidth;
      });
      assert.equal(await overflow(), 0, lang + ' status');
      await h.shot(`status-${lang}-${colorScheme}`);
      await h.click('#to-settings');
      assert.equal(await overflow(), 0, lang + ' settings');
      assert.equal(await h.text('#pairs .there'), 'dravik › ana-laptop › Music');
      await h.shot(`settings-${lang}-${colorScheme}`);
      await h.page.evaluate(() => document.querySelector('main').scrollTo(0, 10000));
      await h.shot(`settings-${lang}-${colorScheme}-end`);
      await h.done();
    }
  }
});

test('the first-run screens fit in every language', async () => {
  const screens = {
    move: view({ installer: true }),
    folder: view({ configured: false, signed_in: false, started: false, folder: '' }),
    signin: view({ signed_in: false, started: false }),
    first: view({ started: false })
  };
  for (const lang of LANGS) {
    for (const [name, v] of Object.entries(screens)) {
      const h = await browser.open({
        locale: lang,
        answers: { view: Object.assign({}, v, { lang }), first_plan: { send: 12, fetch: 3, same: 1208, both: 2, odd: [] } }
      });
      assert.equal(await h.screen(), 's-' + name);
      assert.equal(await h.eval(() => document.querySelector('main').scrollWidth - document.querySelector('main').clientWidth), 0);
      await h.shot(`${name}-${lang}`);
      await h.done();
    }
  }
});
