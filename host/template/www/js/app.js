// The app: waits for the shell, chooses the server, then offers sign-in
// and lists the editions. Every command is a promise (js/vantrel-client.js);
// a failure rejects with a vantrel.VantrelError that says why.
(function () {
  'use strict';

  /** @param {string} id @returns {HTMLElement} */
  function $(id) {
    var element = document.getElementById(id);
    if (!element) throw new Error('The page lacks #' + id);
    return element;
  }

  /** @param {string} text @param {boolean} [isError] */
  function status(text, isError) {
    $('status').textContent = text;
    $('status').className = isError ? 'error' : '';
  }

  /** @param {unknown} error */
  function reason(error) { return error instanceof Error ? error.message : String(error); }

  function listEditions() {
    return vantrel.wip.queryEditionInformation(vantrel.EditionQuery.LOCAL_AND_OFFERED)
      .then(function (answer) {
        var list = $('editions');
        list.textContent = '';
        answer.editions.forEach(function (edition) {
          var item = document.createElement('li');
          item.textContent = (edition.edition_title || 'Edition ' + edition.edition_id) +
            (edition.is_local === 'TRUE' ? ' (on this device)' : '');
          list.appendChild(item);
        });
        status(answer.editions.length + ' editions.');
      }, function (error) { status('Could not list the editions: ' + reason(error), true); });
  }

  /** @param {boolean} signedIn */
  function showSignedIn(signedIn) {
    $('sign-in').hidden = signedIn;
    if (signedIn) return listEditions();
    status('Sign in to see the editions.');
    return Promise.resolve();
  }

  $('sign-in').addEventListener('submit', function (event) {
    event.preventDefault();
    var email = /** @type {HTMLInputElement} */ ($('email')).value;
    var password = /** @type {HTMLInputElement} */ ($('password')).value;
    vantrel.wip.loginUser(email, password)
      .then(function () { return showSignedIn(true); },
            function (error) { status('Could not sign in: ' + reason(error), true); });
  });

  vantrel.ready()
    // The server is chosen first: no other command reaches the web service
    // before it.
    .then(function () { return vantrel.wip.getApplicationSchema(); })
    .then(function (answer) {
      $('server').textContent = 'Server: ' + answer.ws_url + ' (' + answer.schema + ')';
      // A stored token means a signed-in user.
      return vantrel.wip.getAccessToken()
        .then(function () { return true; }, function () { return false; });
    })
    .then(showSignedIn)
    .catch(function (error) { status('The app could not start: ' + reason(error), true); });
})();
