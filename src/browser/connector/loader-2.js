// Nimbrel loader 2. The snippet and the bookmark Nimbrel make pin these bytes, which never change:
// it asks the program on the port to prove that it holds their page key, and that it answered at
// the address asked, and only then loads the connector, pinned to what that program said it
// serves. Its requests carry no Referer: until the app is proven, the program on the port learns
// nothing of the page but its origin. What it has to say goes first to the element that loaded
// it (an event "nimbrel-say", which the bookmark's code shows on the page too); to the console
// when nothing there takes it.
(function () {
  'use strict';
  var script = document.currentScript;
  var key = '';
  var via = '';
  if (script) {
    key = script.getAttribute('data-nimbrel-key') || '';
    via = script.getAttribute('data-nimbrel-via') || '';
    script.removeAttribute('data-nimbrel-key');
  }
  // A second run in the same page leaves it to the first loader or to the running connector.
  if (window.__nimbrel || !key) return;
  window.__nimbrel = {loading: true};

  var base = script && script.src ? new URL(script.src).origin : 'http://127.0.0.1:47074';
  var started = Date.now();
  var blocked = false;
  var strangerSaid = false;

  // include sha256.js

  function say(text) {
    var told = false;
    try {
      told = script && !script.dispatchEvent(
        new CustomEvent('nimbrel-say', {detail: text, cancelable: true}));
    } catch (e) {}
    if (!told) console.error('Nimbrel: ' + text);
  }

  // The page's policy refuses the request: nothing to retry.
  document.addEventListener('securitypolicyviolation', function (event) {
    if (blocked || event.disposition === 'report') return;
    if (String(event.blockedURI).indexOf(base + '/hello') !== 0) return;
    blocked = true;
    say("this page's Content-Security-Policy (connect-src) does not allow connections to the " +
        'Nimbrel app at ' + base + ', so the page cannot join. Nimbrel can be used in tabs of ' +
        'sites without this policy.');
  });

  // Every 5 s, and after a minute every 30 s, until the real app answers.
  function retry() {
    if (!blocked) setTimeout(hello, Date.now() - started < 60000 ? 5000 : 30000);
  }

  // Said once: either a program answers in the app's words with a proof made with another key
  // (the app after a key reset, or a program that only talks like it), or it is no app at all.
  function stranger(keyless) {
    if (!strangerSaid) {
      strangerSaid = true;
      if (keyless) {
        say('the program on port 47074 does not hold this ' +
            (via === 'bookmark' ? "bookmark's" : "snippet's") + ' page key. If you reset the ' +
            'key in Nimbrel, ' + (via === 'bookmark'
              ? 'drag the new bookmark from the Nimbrel menu (delete the old one) and click it ' +
                'here'
              : 'copy a new snippet from its menu and paste it here (for a bookmark: drag the ' +
                'new bookmark from the Nimbrel menu and delete the old one)') +
            '; otherwise another program holds the port, and this page waits for the real ' +
            'Nimbrel app.');
      } else {
        say('the program answering on port 47074 is not Nimbrel, or not the one whose snippet ' +
            'you pasted; this page waits for the real Nimbrel app.');
      }
    }
    retry();
  }

  // The connector as the proven app serves it: the browser runs it only if its bytes hash to
  // `integrity`, so whatever else answers the port cannot hand this page a script of its own.
  function load(integrity) {
    var connector = document.createElement('script');
    connector.onerror = function () {
      connector.remove();
      stranger(false);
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
    // It names itself, so that an app that no longer takes this loader can say so to it alone.
    fetch(base + '/hello', {method: 'POST', body: JSON.stringify({nonce: nonce, loader: 2}),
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
          say(via === 'bookmark'
            ? 'this bookmark is too old for the running Nimbrel app; drag the new bookmark from ' +
              'its menu (delete the old one) and click it here.'
            : 'this snippet is too old for the running Nimbrel app; copy a new one from its menu.');
          return;
        }
        if (!answer || typeof answer.nonce !== 'string' || typeof answer.connector !== 'string' ||
            typeof answer.proof !== 'string') {
          stranger(false);
          return;
        }
        var made = nonce + '\n' + answer.nonce + '\n';
        if (!sameText(answer.proof, macText(key, 'nimbrel-app\n' + made + answer.connector))) {
          stranger(true);
          return;
        }
        // The key's proof, passed on from the app at another address by whatever holds this one.
        if (!sameText(answer.road, macText(key, 'nimbrel-road\n' + made + base))) {
          stranger(false);
          return;
        }
        load(answer.connector);
      });
  }

  hello();
})();
