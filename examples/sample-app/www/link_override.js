// Injected by the shell into every edition page (<data>/<id>/page_NNN.html):
// links to other sites stay inside the app, a bar leads back to the
// library, and each page view is recorded with the tracking commands, the
// server's answer shown in the bar.
(function () {
  'use strict';
  if (document.documentElement.getAttribute('data-link-override') === 'on') return;
  document.documentElement.setAttribute('data-link-override', 'on');

  document.addEventListener('click', function (event) {
    var target = event.target instanceof Element ? event.target : null;
    var link = target ? target.closest('a[href]') : null;
    if (link && /^https?:/.test(link.getAttribute('href') || '')) event.preventDefault();
  }, true);

  var parts = window.location.pathname.split('/');
  var page = parts[parts.length - 1];
  var editionId = Number(parts[parts.length - 2]);

  var bar = document.createElement('div');
  bar.id = 'vantrel-reader-bar';
  bar.setAttribute('style', 'position:sticky;top:0;z-index:1000;display:flex;gap:1em;align-items:center;' +
    'justify-content:space-between;padding:.5em 1em;background:#1f4e79;color:#fff;' +
    'font:14px system-ui,sans-serif;box-shadow:0 2px 6px rgba(0,0,0,.2)');
  var back = document.createElement('a');
  back.href = '../maintenance.html';
  back.textContent = '← Library';
  back.setAttribute('style', 'color:#fff;text-decoration:none;font-weight:600');
  var status = document.createElement('span');
  status.id = 'vantrel-tracking-status';
  status.textContent = 'Recording this page view…';
  bar.append(back, status);
  document.body.insertBefore(bar, document.body.firstChild);

  function show(text, isError) {
    status.textContent = text;
    status.style.color = isError ? '#ffd3cc' : '#d8f5df';
  }

  function withClient(use) {
    if (window.vantrel) return use(window.vantrel);
    var script = document.createElement('script');
    script.src = '../js/vantrel-client.js';
    script.onload = function () { use(window.vantrel); };
    script.onerror = function () { show('The reader\'s client is missing; page views are not recorded.', true); };
    document.head.appendChild(script);
  }

  withClient(function (vantrel) {
    var settled = new Promise(function (resolve) {
      vantrel.onTrackingSent(function (detail) {
        if (detail.status === 'success') {
          var kept = detail.response && detail.response.result && detail.response.result.is_stored;
          show(kept ? 'Page view sent to the server.' : 'The server did not keep this page view.', !kept);
        } else {
          show('Could not send this page view: ' + detail.response, true);
        }
        resolve(detail);
      });
    });
    vantrel.ready()
      .then(function () {
        return vantrel.wip.storeTrackingData({ event: 'page_view', edition_id: editionId, page: page });
      })
      .then(function () { show('Page view recorded; sending…'); return true; },
            function (error) { show('Could not record this page view: ' + error.message, true); return false; })
      .then(function (recorded) {
        return vantrel.wip.getDefaultJS().then(function (settings) {
          if (!settings.result.demo) return undefined;
          // The scripted tour ends on this page once the upload has answered.
          return (recorded ? settled : Promise.resolve())
            .then(function () { return vantrel.call('VantrelScreenshot', 'take', ['page']); })
            .then(function () { return vantrel.call('VantrelScreenshot', 'finish', [0]); });
        });
      })
      .catch(function (error) { show('The reader stopped: ' + error.message, true); });
  });
})();
