// A small web application that exercises the shell's bridge plug-in.
(function () {
  'use strict';

  var $ = function (id) { return document.getElementById(id); };

  function show(action, answer) {
    var item = document.createElement('li');
    item.textContent = action + ' → ' + (typeof answer === 'string' ? answer : JSON.stringify(answer));
    $('log').appendChild(item);
  }

  // Every answer of WIPPlugin is a JSON envelope with "success" "TRUE" or "FALSE".
  function call(action, args) {
    return new Promise(function (resolve) {
      window.cordova.exec(function (message) {
        show(action, message);
        var envelope = null;
        try { envelope = message ? JSON.parse(message) : null; } catch (e) { envelope = null; }
        resolve(envelope);
      }, function (error) {
        show(action + ' (failed)', error);
        resolve(null);
      }, 'WIPPlugin', action, args || []);
    });
  }

  function listEditions() {
    // The editions on the device travel with every answer that could not
    // reach the server ("editions" of a failure envelope).
    return call('queryEditionInformation', [1]).then(function (envelope) {
      var list = $('editions');
      list.innerHTML = '';
      var editions = (envelope && envelope.editions) || [];
      if (!editions.length) {
        list.innerHTML = '<li>No editions installed.</li>';
        return;
      }
      editions.forEach(function (edition) {
        var item = document.createElement('li');
        var link = document.createElement('a');
        link.href = edition.edition_id + '/page_000.html';
        link.textContent = edition.edition_title || ('Edition ' + edition.edition_id);
        item.appendChild(link);
        list.appendChild(item);
      });
    });
  }

  function start() {
    $('status').textContent = 'Bridge ready.';
    call('getApplicationMode').then(function (e) { $('mode').textContent = e && e.mode || '?'; });
    call('getApplicationSchema').then(function (e) {
      $('schema').textContent = e && e.schema || '?';
      $('server').textContent = e && e.ws_url || '?';
    });
    call('getAccessToken');
    call('getDownloadInformation');
    listEditions();
  }

  $('persist').addEventListener('submit', function (event) {
    event.preventDefault();
    call('persistData', [$('key').value, $('value').value]).then(function () {
      $('persisted').textContent = 'Stored.';
    });
  });
  $('read').addEventListener('click', function () {
    call('retrievePersistedData', [$('key').value]).then(function (e) {
      $('persisted').textContent = e && e.success === 'TRUE' ? 'Value: ' + e.value_content : 'Not found.';
    });
  });

  document.addEventListener('deviceready', start, false);
})();
