// A promise-based client for the shell's plug-ins, for any web application
// that runs in the Vantrel shell. Load it with a plain script tag; it
// defines the global `vantrel` (and module.exports where there is one).
// Types: vantrel-client.d.ts beside this file.
//
//   vantrel.ready().then(function () { return vantrel.wip.getAccessToken(); })
//     .then(function (answer) { ... answer.token ... })
//     .catch(function (error) { ... error.message, error.envelope ... });
//
// Every WIPPlugin answer is an envelope whose "success" is "TRUE" or
// "FALSE" (persistData and deletePersistentData succeed with no message);
// a promise resolves with a success envelope and rejects with a
// VantrelError that carries the failure envelope. Commands that answer
// more than once (sendStoredTrackingData, storeTrackingData with an
// upload) resolve on the first answer; each upload's outcome then comes as
// a "vnDataTrackingSent" event: follow them with vantrel.onTrackingSent. Answers that are not
// envelopes (a bridge failure, text that is not JSON) reject with a
// VantrelError whose envelope is null.
(function (root, factory) {
  'use strict';
  var client = factory(root);
  if (typeof module === 'object' && module.exports) module.exports = client;
  root.vantrel = client;
})(typeof globalThis !== 'undefined' ? globalThis : this, function (root) {
  'use strict';

  var settings = { bridgeObject: 'cordova', readyEvent: 'deviceready' };

  class VantrelError extends Error {
    constructor(message, action, envelope) {
      super(message);
      this.name = 'VantrelError';
      this.action = action;
      this.envelope = envelope || null;
    }
  }

  function bridge() {
    var object = root[settings.bridgeObject];
    if (!object || typeof object.exec !== 'function') return null;
    return object;
  }

  // Calls `service`.`action` and hands the raw message to `settle`, which
  // resolves or rejects. Bridge-level failures always reject.
  function exec(service, action, args, settle) {
    return new Promise(function (resolve, reject) {
      var target = bridge();
      if (!target) {
        reject(new VantrelError('The shell\'s bridge is not available on this page.', action, null));
        return;
      }
      target.exec(
        function (message) { settle(message, resolve, reject); },
        function (message) {
          var text = typeof message === 'string' && message ? message : action + ' failed.';
          reject(new VantrelError(text, action, null));
        },
        service, action, args);
    });
  }

  function parseEnvelope(action, message) {
    if (typeof message !== 'string') return null;
    try {
      var value = JSON.parse(message);
      return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : null;
    } catch (ignored) {
      return null;
    }
  }

  // A WIPPlugin command answered with an envelope.
  function envelopeCall(action, args) {
    return exec('WIPPlugin', action, args, function (message, resolve, reject) {
      var envelope = parseEnvelope(action, message);
      if (!envelope) {
        reject(new VantrelError(action + ' gave an answer that is not an envelope: ' + String(message),
                            action, null));
      } else if (envelope.success === 'TRUE') {
        resolve(envelope);
      } else {
        var text = typeof envelope.message === 'string' && envelope.message
          ? envelope.message : action + ' failed.';
        reject(new VantrelError(text, action, envelope));
      }
    });
  }

  // A WIPPlugin command answered with a bare OK and no message when it
  // succeeds, and with a failure envelope when it does not.
  function bareCall(action, args) {
    return exec('WIPPlugin', action, args, function (message, resolve, reject) {
      var envelope = parseEnvelope(action, message);
      if (envelope && envelope.success === 'FALSE') {
        var text = typeof envelope.message === 'string' && envelope.message
          ? envelope.message : action + ' failed.';
        reject(new VantrelError(text, action, envelope));
      } else {
        resolve(undefined);
      }
    });
  }

  function recordText(record) {
    return typeof record === 'string' ? record : JSON.stringify(record === undefined ? {} : record);
  }

  function withOptional(args, value) {
    if (value !== undefined) args.push(value);
    return args;
  }

  var wip = {
    loginUser: function (email, password) { return envelopeCall('loginUser', [email, password]); },
    logoutUser: function () { return envelopeCall('logoutUser', []); },
    verifyLogin: function () { return envelopeCall('verifyLogin', []); },
    getAccessToken: function () { return envelopeCall('getAccessToken', []); },
    queryEditionInformation: function (kind) { return envelopeCall('queryEditionInformation', [kind]); },
    refreshEditionInformation: function () { return envelopeCall('refreshEditionInformation', []); },
    getApplicationMode: function () { return envelopeCall('getApplicationMode', []); },
    getDefaultJS: function () { return envelopeCall('getDefaultJS', []); },
    downloadEdition: function (editionId, mode) {
      // The shell reads both positions; the text "null" stands for no mode.
      return envelopeCall('downloadEdition', [editionId, mode == null ? 'null' : mode]);
    },
    getDownloadInformation: function () { return envelopeCall('getDownloadInformation', []); },
    deleteEdition: function (editionId) { return envelopeCall('deleteEdition', [editionId]); },
    persistData: function (key, value, global) {
      return bareCall('persistData', withOptional([key, value], global));
    },
    retrievePersistedData: function (key, global) {
      return envelopeCall('retrievePersistedData', withOptional([key], global));
    },
    deletePersistentData: function (scope, keys) {
      return bareCall('deletePersistentData', [scope, keys || []]);
    },
    storeTrackingData: function (record, sendNow) {
      return envelopeCall('storeTrackingData', withOptional([recordText(record)], sendNow));
    },
    sendStoredTrackingData: function (trackingHash) {
      return envelopeCall('sendStoredTrackingData', withOptional([], trackingHash));
    },
    getStoredTrackingData: function () { return envelopeCall('getStoredTrackingData', []); },
    // No "send" flag here: with it false the shell would never answer.
    sendTrackingData: function (record) { return envelopeCall('sendTrackingData', [recordText(record)]); },
    getIconBadgeNumber: function () { return envelopeCall('getIconBadgeNumber', []); },
    cacheEditionImages: function () { return envelopeCall('cacheEditionImages', []); },
    getApplicationSchema: function () { return envelopeCall('getApplicationSchema', []); },
    setApplicationSchema: function (schema, serverURL) {
      return envelopeCall('setApplicationSchema', [schema, serverURL]);
    },
    setHorizontalScrollEnabled: function (enabled) {
      return envelopeCall('setHorizontalScrollEnabled', withOptional([], enabled));
    },
    setNavigatorEnabled: function (enabled) {
      return envelopeCall('setNavigatorEnabled', withOptional([], enabled));
    },
    returnToDefaultEdition: function () { return envelopeCall('returnToDefaultEdition', []); }
  };

  // The key-value storage plug-in answers values as text: a string as it
  // is, any other value as its JSON text.
  function storageCall(action, args, read) {
    return exec('NativeStorage', action, args, function (message, resolve) {
      resolve(read(message));
    });
  }
  function asValue(message) {
    if (typeof message !== 'string') return message;
    try { return JSON.parse(message); } catch (ignored) { return message; }
  }
  function asText(message) { return typeof message === 'string' ? message : String(message); }
  function nothing() { return undefined; }

  var storage = {
    setItem: function (key, value) { return storageCall('setItem', [key, value], function () { return value; }); },
    putString: function (key, text) { return storageCall('putString', [key, text], function () { return text; }); },
    getItem: function (key) { return storageCall('getItem', [key], asValue); },
    getString: function (key) { return storageCall('getString', [key], asText); },
    remove: function (key) { return storageCall('remove', [key], nothing); },
    keys: function () {
      return storageCall('keys', [], function (message) {
        var list = asValue(message);
        return Array.isArray(list) ? list : [];
      });
    }
  };

  // Bits of the edition query: which editions "queryEditionInformation" lists.
  var EditionQuery = Object.freeze({ LOCAL_AND_OFFERED: 1, LOCAL: 2, OFFERED: 4 });

  function ready() {
    return new Promise(function (resolve) {
      // The shell's ready event is sticky: a late listener still hears it.
      root.document.addEventListener(settings.readyEvent, function () { resolve(undefined); },
                                     { once: true });
    });
  }

  // Calls `listener` with the detail of every "vnDataTrackingSent" event;
  // answers a function that stops listening.
  function onTrackingSent(listener) {
    var handler = function (event) { listener(event.detail); };
    root.document.addEventListener('vnDataTrackingSent', handler);
    return function () { root.document.removeEventListener('vnDataTrackingSent', handler); };
  }

  function configure(options) {
    if (options && typeof options.bridgeObject === 'string') settings.bridgeObject = options.bridgeObject;
    if (options && typeof options.readyEvent === 'string') settings.readyEvent = options.readyEvent;
  }

  // Any other plug-in of the shell: resolves with its raw message.
  function call(service, action, args) {
    return exec(service, action, args || [], function (message, resolve) { resolve(message); });
  }

  return {
    call: call,
    wip: wip,
    storage: storage,
    EditionQuery: EditionQuery,
    VantrelError: VantrelError,
    ready: ready,
    onTrackingSent: onTrackingSent,
    configure: configure
  };
});
