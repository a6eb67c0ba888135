'use strict';
// The page's text table, loaded from texts.js as the page loads it, so that tests can name
// texts by key.
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { UI_DIR } = require('./server');

// Runs the script on its own and hands back the table it defines.
function readTable(source) {
  const table = vm.runInNewContext(source + '\n;typeof W === "undefined" ? undefined : W;');
  if (table === null || typeof table !== 'object') throw new Error('texts.js defines no text table W');
  return table;
}

const APP_JS = fs.readFileSync(path.join(UI_DIR, 'app.js'), 'utf8');
const TEXTS_JS = fs.readFileSync(path.join(UI_DIR, 'texts.js'), 'utf8');
const W = readTable(TEXTS_JS);

// The sync core's report texts, as the build writes them from the core's own table
// (tests/ui/core_texts.cpp); ctest names the file in DRAVIK_CORE_TEXTS. "{}" in a text
// stands for the name it is about.
function coreTexts() {
  const file = process.env.DRAVIK_CORE_TEXTS;
  if (!file) throw new Error('DRAVIK_CORE_TEXTS names no file: run the page tests through ctest');
  return JSON.parse(fs.readFileSync(file, 'utf8')).notices;
}

module.exports = { W, APP_JS, TEXTS_JS, readTable, coreTexts };
