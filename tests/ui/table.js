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

module.exports = { W, APP_JS, readTable };
