// Nimbrel loader 1. The snippet Nimbrel copies pins these bytes, which never change: it asks the
// program on the port to prove that it holds the snippet's page key, and only then loads the
// connector, pinned to what that program said it serves. Its requests carry no Referer: until
// the app is proven, the program on the port learns nothing of the page but its origin.
(function () {
  'use strict';
  var script = document.currentScript;
  var key = '';
  if (script) {
    key = script.getAttribute('data-nimbrel-key') || '';
    script.removeAttribute('data-nimbrel-key');
  }
  // A second run in the same page leaves it to the first loader or to the running connector.
  if (window.__nimbrel || !key) return;
  window.__nimbrel = {loading: true};

  var base = script && script.src ? new URL(script.src).origin : 'http://127.0.0.1:47074';
  var say = console.error.bind(console);
  var started = Date.now();
  var blocked = false;
  var strangerSaid = false;

  // include sha256.js

  // The page's policy refuses the request: nothing to retry.
  document.addEventListener('securitypolicyviolation', function (event) {
    if (blocked || event.disposition === 'report') return;
    if (String(event.blockedURI).indexOf(base + '/hello') !== 0) return;
    blocked = true;
    say("Nimbrel: this page's Content-Security-Policy (connect-src) does not allow connections " +
        'to the Nimbrel app at ' + base + ', so the page cannot join. Nimbrel can be used in ' +
        'tabs of sites without this policy.');
  });

  // Every 5 s, and after a minute every 30 s, until the real app answers.
  function retry() {
    if (!blocked) setTimeout(hello, Date.now() - started < 60000 ? 5000 : 30000);
  }

  function stranger() {
    if (!strangerSaid) {
      strangerSaid = true;
      say('Nimbrel: the program answering on port 47074 is not Nimbrel, or not the one whose ' +
          'snippet you pasted; this page waits for the real Nimbrel app.');
    }
    retry();
  }

  // The connector as the proven app serves it: the browser runs it only if its bytes hash to
  // `integrity`, so whatever else answers the port cannot hand this page a script of its own.
  function load(integrity) {
    var connector = document.createElement('script');
    connector.onerror = function () {
      connector.remove();
      stranger();
    };
    connector.src = base + '/connector.js';
    connector.integrity = integrity;
    connector.crossOrigin = 'anonymous';
    connector.referrerPolicy = 'no-referrer';
    connector.setAttribute('data-nimbrel-key', key);
    (document.head || document.documentElement).appendChild(connector);
  }

  function hello() {
    if (blocked) return;
    var nonce = randomNonce();
    fetch(base + '/hello', {method: 'POST', body: JSON.stringify({nonce: nonce}),
                            cache: 'no-store', referrerPolicy: 'no-referrer'})
      .then(function (response) {
        return response.json().catch(function () { return null; });
      }, function () {
        // Nothing answered (or nothing the page may read): wait without a word.
        retry();
      }).then(function (answer) {
        if (answer === undefined) return;
        if (answer && answer.loader === 'too old') {
          window.__nimbrel = undefined;
          say('Nimbrel: this snippet is too old for the running Nimbrel app; copy a new one from ' +
              'its menu.');
          return;
        }
        if (!answer || typeof answer.nonce !== 'string' || typeof answer.connector !== 'string' ||
            !sameText(answer.proof, macText(key, 'nimbrel-app\n' + nonce + '\n' + answer.nonce +
                                                 '\n' + answer.connector))) {
          stranger();
          return;
        }
        load(answer.connector);
      });
  }

  hello();
})();
