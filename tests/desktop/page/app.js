// Test page: exercises the shell's bridge and reports each check back
// through a command, so the shell's side can tell what happened.
(function () {
  'use strict';
  const d = window.dravik;
  function report(check, ok, detail) {
    return d.invoke('open_folder', { check: check, ok: ok, detail: String(detail) }).catch(function () {});
  }
  document.getElementById('state').textContent = 'script ran';
  report('language', true, navigator.language);

  document.addEventListener('securitypolicyviolation', function (e) {
    report('csp:' + e.violatedDirective, true, e.blockedURI);
  });

  d.listen('status', function (payload) {
    d.invoke('set_alerts', { on: true, echo: payload });
  });

  d.invoke('view', {}).then(function (answer) {
    report('view', true, JSON.stringify(answer));
  }, function (error) {
    report('view', typeof error === 'string', typeof error + ': ' + error);
  });

  d.invoke('not_a_command', {}).then(function () {
    report('unknown', false, 'resolved');
  }, function (error) {
    report('unknown', error === 'command not_a_command not found', error);
  });

  d.invoke('settings', {}).then(function () {
    report('async', false, 'resolved');
  }, function (error) {
    report('async', error === 'folder', error);
  });

  d.invoke('first_plan', {}).then(function () {
    report('dropped', false, 'resolved');
  }, function (error) {
    report('dropped', typeof error === 'string' && error.length > 0, error);
  });

  fetch('http://127.0.0.1:9/').then(function () {
    report('fetch', false, 'a network request went out');
  }, function () {});

  // None of these may take the window away from this page.
  window.open('http://127.0.0.1:9/window');
  window.open('dravik://app/app.css');
  window.location.assign('dravik://app/app.css');
  setTimeout(function () {
    report('still_here', window.location.href === 'dravik://app/index.html', window.location.href);
  }, 1500);
})();
