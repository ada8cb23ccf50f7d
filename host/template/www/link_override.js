// Injected by the shell into every page of a downloaded edition: a bar
// that leads back to the app's start page.
(function () {
  'use strict';
  if (document.getElementById('app-back-bar')) return;
  var bar = document.createElement('a');
  bar.id = 'app-back-bar';
  bar.href = '../maintenance.html';
  bar.textContent = '← Back';
  bar.setAttribute('style', 'display:block;padding:.5em 1em;background:#1f4e79;color:#fff;' +
    'font:14px system-ui,sans-serif;text-decoration:none');
  document.body.insertBefore(bar, document.body.firstChild);
})();
