'use strict';
// The page's text table, read out of app.js so that tests can name texts by key.
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { UI_DIR } = require('./server');

function readTable(source) {
  const start = source.indexOf('const W = {');
  const end = source.indexOf('\n  };\n', start);
  if (start < 0 || end < 0) throw new Error('text table not found in app.js');
  return vm.runInNewContext('(' + source.slice(start + 'const W = '.length, end + 4) + ')');
}

const APP_JS = fs.readFileSync(path.join(UI_DIR, 'app.js'), 'utf8');
const W = readTable(APP_JS);

// The sync core's report texts, as the build writes them from the core's own table
// (tests/ui/core_texts.cpp); ctest names the file in DRAVIK_CORE_TEXTS. "{}" in a text
// stands for the name it is about.
function coreTexts() {
  const file = process.env.DRAVIK_CORE_TEXTS;
  if (!file) throw new Error('DRAVIK_CORE_TEXTS names no file: run the page tests through ctest');
  return JSON.parse(fs.readFileSync(file, 'utf8')).notices;
}

module.exports = { W, APP_JS, readTable, coreTexts };
