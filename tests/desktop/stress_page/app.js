// Stress page of the desktop shell: fires many commands at once, the slow
// ones among them, and tells the driver how they settled. The driver answers
// `open_download` itself: it hands out the next phase and takes the reports.
(function () {
  'use strict';
  const d = window.dravik;
  const driver = (args) => d.invoke('open_download', args);

  // Each entry: a command, its arguments, and what a settled answer must look like.
  const isText = (v) => typeof v === 'string' && v.length > 0;
  const BURST = [
    ['move_folder', {}, (ok, v) => (ok ? isText(v) || v === null : isText(v))],
    ['choose_folder', {}, (ok, v) => ok && (isText(v) || v === null)],
    ['sign_in', {}, (ok, v) => !ok && isText(v)],
    ['first_plan', {}, (ok, v) => !ok && isText(v)],
    ['view', {}, (ok, v) => ok && v !== null && typeof v === 'object'],
    ['settings', {}, (ok, v) => ok && v !== null && typeof v === 'object'],
    ['sync_now', {}, (ok, v) => ok && v === null],
    ['set_alerts', { on: true }, (ok, v) => ok && v === null],
    ['set_when', { mode: 'Now', every: 1, from: 0, to: 0 }, (ok, v) => !ok && v === 'mode'],
    ['no_such_command', {}, (ok, v) => !ok && v === 'command no_such_command not found']
  ];

  function fire(list, copies) {
    const calls = [];
    for (let i = 0; i < copies; i++) {
      for (const [name, args, check] of list) {
        calls.push(
          d.invoke(name, args).then(
            (v) => (check(true, v) ? null : name + ' resolved with ' + JSON.stringify(v)),
            (e) => (check(false, e) ? null : name + ' rejected with ' + JSON.stringify(e))
          )
        );
      }
    }
    return calls;
  }

  async function settle(calls) {
    const outcomes = await Promise.all(calls);
    const wrong = outcomes.filter((o) => o !== null);
    await driver({ report: 'settled', count: calls.length, wrong: wrong.slice(0, 5) });
  }

  async function next() {
    const phase = await driver({ report: 'hello' });
    document.getElementById('state').textContent = 'phase ' + phase;
    if (phase === 'burst') {
      await settle(fire(BURST, 4));
    } else if (phase === 'reload') {
      // Answers still on their way meet the next page, or none at all.
      fire(BURST, 4);
      setTimeout(() => window.location.reload(), 30);
      return;
    } else if (phase === 'hold') {
      // One slow answer while the page says nothing else for a long while.
      await settle(fire([BURST[1]], 1));
    } else {
      return;
    }
    next();
  }
  next().catch((e) => driver({ report: 'failed', detail: String(e) }));
})();
