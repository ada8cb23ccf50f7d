// The sample reader: sign in, the editions on offer, downloads, a note and
// reading activity, all through the shell's plug-ins (js/vantrel-client.js).
// With "demo" in the package's settings it runs a scripted tour and asks
// the host for a screenshot after each step.
(function () {
  'use strict';

  /** @param {string} id @returns {HTMLElement} */
  function $(id) {
    var element = document.getElementById(id);
    if (!element) throw new Error('The page lacks #' + id);
    return element;
  }
  /** @param {string} id @returns {HTMLInputElement} */
  function field(id) { return /** @type {HTMLInputElement} */ ($(id)); }

  var wip = vantrel.wip;
  var state = {
    serverURL: '',
    signedIn: false,
    /** @type {vantrel.ListedEdition[]} */
    editions: [],
    /** @type {{[id: number]: boolean}} */
    downloading: {}
  };

  // ---- Telling the reader what happened ----------------------------------

  /** @param {string} text @param {boolean} [isError] */
  function notify(text, isError) {
    var item = document.createElement('li');
    item.textContent = text;
    if (isError) item.className = 'error';
    var list = $('notices');
    list.insertBefore(item, list.firstChild);
    while (list.children.length > 4) list.removeChild(/** @type {Node} */ (list.lastChild));
  }

  /**
   * Every failure reaches the reader in words.
   * @param {string} what
   * @param {unknown} error
   */
  function fail(what, error) {
    var reason = error instanceof Error ? error.message : String(error);
    notify(what + ': ' + reason, true);
  }

  // ---- Account ------------------------------------------------------------

  /** @param {boolean} signedIn @param {string} [email] */
  function showAccount(signedIn, email) {
    state.signedIn = signedIn;
    $('who').textContent = signedIn ? 'Signed in' + (email ? ' as ' + email : '') : 'Not signed in';
    $('sign-out').hidden = !signedIn;
    $('sign-in-panel').hidden = signedIn;
  }

  function loadAccount() {
    return wip.getAccessToken().then(function () {
      return vantrel.storage.getString('reader.email').catch(function () { return ''; })
        .then(function (email) { showAccount(true, email); });
    }, function () { showAccount(false); });
  }

  /** @param {string} email @param {string} password */
  function signIn(email, password) {
    return wip.loginUser(email, password).then(function () {
      showAccount(true, email);
      notify('Welcome! You are signed in.');
      return vantrel.storage.putString('reader.email', email)
        .then(function () { return Promise.all([loadEditions(), loadNote()]); });
    }, function (error) { fail('Could not sign in', error); });
  }

  function signOut() {
    return wip.logoutUser().then(function () {
      showAccount(false);
      notify('Signed out. Your note on this device was removed.');
      return Promise.all([loadEditions(), loadNote()]);
    }, function (error) { fail('Could not sign out', error); });
  }

  // ---- Editions -----------------------------------------------------------

  function loadEditions() {
    // Only a signed-in reader is offered editions; the installed ones are
    // listed either way.
    var kind = state.signedIn ? vantrel.EditionQuery.LOCAL_AND_OFFERED : vantrel.EditionQuery.LOCAL;
    return wip.queryEditionInformation(kind)
      .then(function (answer) { return answer.editions; }, function (error) {
        fail('Could not list the editions on offer', error);
        // The installed editions still open without the service.
        var local = error instanceof vantrel.VantrelError && error.envelope ? error.envelope.editions : [];
        if (local.length) return local;
        return wip.queryEditionInformation(vantrel.EditionQuery.LOCAL)
          .then(function (answer) { return answer.editions; }, function () { return []; });
      })
      .then(function (editions) {
        state.editions = editions;
        renderEditions();
      });
  }

  /** @param {vantrel.ListedEdition} edition */
  function titleOf(edition) { return edition.edition_title || 'Edition ' + edition.edition_id; }

  /**
   * The shell reports where a cover would lie on the device; the
   * development service also serves covers by id.
   * @param {vantrel.ListedEdition} edition
   */
  function coverFor(edition) {
    var box = document.createElement('div');
    box.className = 'cover';
    /** @type {string[]} */
    var candidates = [];
    if (edition.edition_cover_image) candidates.push(edition.edition_cover_image);
    if (state.serverURL) {
      ['svg', 'png', 'jpg'].forEach(function (extension) {
        candidates.push(state.serverURL + '/covers/' + edition.edition_id + '.' + extension);
      });
    }
    var image = document.createElement('img');
    image.alt = '';
    var next = function () {
      var source = candidates.shift();
      if (source) {
        image.src = source;
        return;
      }
      image.remove();
      var initials = document.createElement('span');
      initials.className = 'initials';
      initials.textContent = titleOf(edition).split(/\s+/).slice(0, 2)
        .map(function (word) { return word.charAt(0); }).join('');
      box.appendChild(initials);
    };
    image.addEventListener('error', next);
    box.appendChild(image);
    next();
    return box;
  }

  /** @param {string} text @param {() => void} action @param {string} [className] */
  function button(text, action, className) {
    var element = document.createElement('button');
    element.type = 'button';
    element.textContent = text;
    if (className) element.className = className;
    element.addEventListener('click', action);
    return element;
  }

  function renderEditions() {
    var shelf = $('editions');
    shelf.textContent = '';
    if (!state.editions.length) {
      var empty = document.createElement('li');
      empty.className = 'empty';
      empty.textContent = state.signedIn ? 'No editions are on offer.' : 'Sign in to see the editions on offer.';
      shelf.appendChild(empty);
      return;
    }
    state.editions.forEach(function (edition) {
      var id = edition.edition_id;
      var installed = edition.is_local === 'TRUE';
      var card = document.createElement('li');
      card.className = 'edition';
      card.dataset.editionId = String(id);
      card.appendChild(coverFor(edition));
      var body = document.createElement('div');
      body.className = 'body';
      var badge = document.createElement('span');
      badge.className = installed ? 'badge installed' : 'badge remote';
      badge.textContent = installed ? 'Installed' : 'On offer';
      var title = document.createElement('h3');
      title.textContent = titleOf(edition);
      var summary = document.createElement('p');
      summary.textContent = edition.edition_summary || '';
      var actions = document.createElement('div');
      actions.className = 'actions';
      if (installed) {
        actions.appendChild(button('Read', function () { openEdition(id); }));
        actions.appendChild(button('Remove', function () { removeEdition(edition); }, 'secondary'));
      } else {
        var download = button('Download', function () { downloadEdition(edition, card); });
        download.disabled = !!state.downloading[id];
        actions.appendChild(download);
      }
      body.append(badge, title, summary, actions);
      card.appendChild(body);
      shelf.appendChild(card);
    });
  }

  /** @param {vantrel.ListedEdition} edition @param {HTMLElement} card */
  function downloadEdition(edition, card) {
    var id = edition.edition_id;
    state.downloading[id] = true;
    var bar = document.createElement('progress');
    card.querySelectorAll('button').forEach(function (b) { b.disabled = true; });
    card.querySelector('.body')?.appendChild(bar);
    var finished = false;
    // The command answers only once the edition is installed; the shell's
    // download report tells how far it is meanwhile.
    var poll = function () {
      if (finished) return;
      wip.getDownloadInformation().then(function (answer) {
        var entries = answer.downloads.filter(function (entry) { return entry.edition_id === id; });
        var entry = entries[entries.length - 1];
        if (entry && entry.download_size > 0) {
          bar.max = entry.download_size;
          bar.value = entry.download_progress;
        }
        if (entry && entry.download_status === 'ERROR') {
          finished = true;
          delete state.downloading[id];
          notify('The download of "' + titleOf(edition) + '" failed. Please try again.', true);
          renderEditions();
          return;
        }
        setTimeout(poll, 200);
      }, function (error) {
        fail('Could not follow the download', error);
        setTimeout(poll, 1000);
      });
    };
    poll();
    return wip.downloadEdition(id, null).then(function () {
      notify('"' + titleOf(edition) + '" is installed and ready to read.');
    }, function (error) {
      fail('Could not download "' + titleOf(edition) + '"', error);
    }).then(function () {
      finished = true;
      delete state.downloading[id];
      return loadEditions();
    });
  }

  /** @param {vantrel.ListedEdition} edition */
  function removeEdition(edition) {
    return wip.deleteEdition(edition.edition_id).then(function () {
      notify('"' + titleOf(edition) + '" was removed from this device.');
      return loadEditions();
    }, function (error) { fail('Could not remove "' + titleOf(edition) + '"', error); });
  }

  /**
   * Edition pages lie in the data directory under their id.
   * @param {number} id
   */
  function openEdition(id) {
    window.location.href = id + '/page_000.html';
  }

  function refresh() {
    return wip.refreshEditionInformation().then(function () {
      notify('The editions are up to date.');
    }, function (error) { fail('Could not refresh the editions', error); }).then(loadEditions);
  }

  // ---- The note (persisted data, kept for the signed-in user) ------------

  function loadNote() {
    return wip.retrievePersistedData('note', false).then(function (answer) {
      field('note').value = typeof answer.value_content === 'string' ? answer.value_content : '';
      $('note-status').textContent = 'Saved on this device.';
    }, function (error) {
      field('note').value = '';
      var absent = error instanceof vantrel.VantrelError && error.message === 'Value for key not found';
      $('note-status').textContent = absent ? 'No note yet.' : 'Could not read the note: ' + error.message;
    });
  }

  function saveNote() {
    return wip.persistData('note', field('note').value, false).then(function () {
      $('note-status').textContent = 'Saved on this device.';
    }, function (error) { fail('Could not save the note', error); });
  }

  // ---- Reading activity (tracking) ---------------------------------------

  /** @param {vantrel.TrackingSentDetail} detail */
  function showTrackingEvent(detail) {
    var item = document.createElement('li');
    if (detail.status === 'success') {
      var result = detail.response.result;
      var kept = !!(result && result.is_stored);
      item.textContent = kept ? 'A page view reached the server.' : 'The server did not keep a page view.';
      if (!kept) item.className = 'error';
    } else {
      item.textContent = 'Could not send a page view: ' + detail.response;
      item.className = 'error';
    }
    $('tracking').appendChild(item);
    countStored();
  }

  function countStored() {
    return wip.getStoredTrackingData().then(function (answer) {
      $('stored-count').textContent = answer.count === 1 ? '1 page view waits to be sent.'
        : answer.count + ' page views wait to be sent.';
    }, function (error) { fail('Could not count the stored page views', error); });
  }

  function sendStored() {
    return wip.sendStoredTrackingData().then(countStored,
      function (error) { fail('Could not send the stored page views', error); });
  }

  // ---- Demo -------------------------------------------------------------

  /**
   * Asks the host for a screenshot; without the host's plug-in it does nothing.
   * @param {string} name
   */
  function screenshot(name) {
    return coversSettled()
      .then(function () { return vantrel.call('VantrelScreenshot', 'take', [name]); })
      .catch(function () { return null; });
  }

  /** Waits (a few seconds at most) until the covers have loaded or given up, and painted. */
  function coversSettled() {
    return new Promise(function (resolve) {
      var checks = 0;
      var check = function () {
        var images = Array.prototype.slice.call(document.querySelectorAll('.cover img'));
        var loading = images.some(function (image) { return !image.complete; });
        if (loading && ++checks < 50) {
          setTimeout(check, 100);
          return;
        }
        requestAnimationFrame(function () { requestAnimationFrame(function () { resolve(undefined); }); });
      };
      check();
    });
  }

  /** @param {{email: string, password: string}} demo */
  function runDemo(demo) {
    var firstOffered = function () {
      return state.editions.filter(function (e) { return e.is_local !== 'TRUE'; })[0] || state.editions[0];
    };
    return screenshot('start')
      .then(function () {
        field('email').value = demo.email;
        return signIn(demo.email, demo.password);
      })
      .then(function () { return screenshot('signed-in'); })
      .then(function () {
        var edition = firstOffered();
        if (!edition) throw new Error('No edition is on offer.');
        field('note').value = 'Started "' + titleOf(edition) + '".';
        return saveNote().then(function () {
          if (edition.is_local === 'TRUE') return edition;
          var card = /** @type {HTMLElement} */ (document.querySelector('[data-edition-id="' + edition.edition_id + '"]'));
          return downloadEdition(edition, card).then(function () { return edition; });
        });
      })
      .then(function (edition) {
        return screenshot('downloaded').then(function () { openEdition(edition.edition_id); });
      })
      .catch(function (error) {
        fail('The demo stopped', error);
        return screenshot('demo-failed').then(function () {
          return vantrel.call('VantrelScreenshot', 'finish', [1]);
        });
      });
  }

  // ---- Start ------------------------------------------------------------

  $('sign-in').addEventListener('submit', function (event) {
    event.preventDefault();
    signIn(field('email').value, field('password').value);
  });
  $('sign-out').addEventListener('click', signOut);
  $('refresh').addEventListener('click', refresh);
  $('save-note').addEventListener('click', saveNote);
  $('send-stored').addEventListener('click', sendStored);
  vantrel.onTrackingSent(showTrackingEvent);

  vantrel.ready()
    .then(function () {
      // Chooses the server for every later request.
      return wip.getApplicationSchema().then(function (answer) {
        state.serverURL = answer.ws_url;
        $('server').textContent = 'Server: ' + answer.ws_url + ' (' + answer.schema + ')';
      }, function (error) { fail('Could not choose the server', error); });
    })
    .then(function () { return loadAccount(); })
    .then(function () { return Promise.all([loadEditions(), loadNote(), countStored()]); })
    .then(function () { return wip.getDefaultJS(); })
    .then(function (settings) {
      var demo = /** @type {{email?: unknown, password?: unknown} | undefined} */ (settings.result.demo);
      if (demo && typeof demo.email === 'string' && typeof demo.password === 'string')
        return runDemo({ email: demo.email, password: demo.password });
      return undefined;
    })
    .catch(function (error) { fail('The reader could not start', error); });
})();
