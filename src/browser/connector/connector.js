// Nimbrel connector. Loaded by the snippet Nimbrel copies; takes JavaScript
// commands from the Nimbrel app on this machine.
(function () {
  'use strict';
  // A second load in the same page leaves the first copy running.
  if (window.__nimbrel) return;

  // What goes wrong is told in the page's console, one line each, before the page's own console
  // is captured: the cause, and what the user can do about it.
  var say = console.error.bind(console);
  var ANOTHER_SITE = ' Nimbrel can be used in tabs of sites without this policy.';

  // A page without an origin of its own (a sandboxed frame, about:blank, a data: address) sends
  // the origin "null", which the app cannot tell apart from any other such page: its results
  // would be refused, so the page would be listed but never answer. file: pages are the one
  // exception the app knows.
  if (String(self.origin || location.origin) === 'null' && location.protocol !== 'file:') {
    say('Nimbrel: this page has no origin of its own (a sandboxed frame, about:blank or a data: ' +
        'address), so it cannot join. Open the page at its own address and paste the snippet ' +
        'there.');
    return;
  }

  var script = document.currentScript;
  var scriptURL = new URL(script && script.src ? script.src : 'http://127.0.0.1:47074/');
  var base = scriptURL.origin;
  // The page key the snippet put in the script's address: the app answers only requests that
  // carry it.
  var key = scriptURL.searchParams.get('key') || '';

  // The page id: kept per tab in sessionStorage, so a reload followed by a new paste keeps it.
  // A tab opened with window.open starts with a copy of its opener's sessionStorage, and so
  // with its id; the app then says the id is taken, and the tab takes one of its own.
  function newId() {
    var id = '';
    while (!id) id = Math.random().toString(36).substring(2, 8);
    return id;
  }
  function storeId(value) {
    try {
      sessionStorage.setItem('__nimbrel_id', value);
    } catch (e) {}
  }
  var id;
  try {
    id = sessionStorage.getItem('__nimbrel_id');
  } catch (e) {}
  if (!id) {
    id = newId();
    storeId(id);
  }

  function isElement(value) {
    return typeof Element !== 'undefined' && value instanceof Element;
  }
  function markup(node, limit) {
    var html = typeof node.outerHTML === 'string' ? node.outerHTML : String(node.textContent);
    return html.slice(0, limit);
  }

  // The last 500 console entries and uncaught errors, oldest first.
  var logs = [];
  function logText(arg) {
    if (typeof arg === 'string') return arg;
    if (arg instanceof Error) return arg.stack || String(arg);
    if (isElement(arg)) return markup(arg, 2000);
    try {
      return JSON.stringify(arg);
    } catch (e) {
      return String(arg);
    }
  }
  function addLog(level, args) {
    // Recording must never break the page's own logging.
    try {
      var msg = Array.prototype.map.call(args, logText).join(' ');
      logs.push({t: Date.now(), level: level, msg: msg});
      if (logs.length > 500) logs.shift();
    } catch (e) {}
  }
  ['log', 'info', 'warn', 'error', 'debug'].forEach(function (level) {
    var original = console[level].bind(console);
    console[level] = function () {
      addLog(level, arguments);
      return original.apply(null, arguments);
    };
  });
  window.addEventListener('error', function (event) {
    addLog('uncaught', [event.message, event.filename + ':' + event.lineno]);
  });
  window.addEventListener('unhandledrejection', function (event) {
    addLog('unhandledrejection', [event.reason]);
  });

  window.__nimbrel = {id: id, logs: logs};

  // Posts go to the same server under its other loopback name. The browser keeps at most six
  // connections per host name for a site, and on the event-stream fallback every connected tab
  // of that site holds one: with six such tabs, posts to the stream's host name would wait for
  // ever. (The WebSocket does not count against that limit and carries results itself.)
  var postBase = base.replace(/^http:\/\/127\.0\.0\.1(?=:|$)/, 'http://localhost');
  function post(path, text) {
    try {
      fetch(postBase + path + '?key=' + encodeURIComponent(key),
            {method: 'POST', body: text}).catch(function () {});
    } catch (e) {}
  }

  // The app takes messages and posts of up to 8 MiB (a post's head included): a result that
  // would not fit is answered with an error that says so, instead of being refused on the way.
  var maxResultBytes = 8 * 1024 * 1024 - 4096;
  var resultTooLarge =
      'the result is larger than 8 MiB; return less (for example a slice or a summary)';
  function fits(text) {
    if (text.length > maxResultBytes) return false;     // each UTF-16 unit is at least a byte
    if (text.length * 3 <= maxResultBytes) return true; // and at most three
    return new TextEncoder().encode(text).length <= maxResultBytes;
  }

  // JSON text, or null when it would be too long even for the browser's strings.
  function jsonText(value) {
    try {
      return JSON.stringify(value);
    } catch (e) {
      return null;
    }
  }
  // The JSON text of what a command's value becomes in its result, or null when too long. The
  // value is written once, by the page's own JSON.stringify, and goes into the message as that
  // text: for a large value, writing it is most of the page's work.
  function valueJSON(value) {
    var prepared;
    if (value === undefined) {
      prepared = 'undefined';
    } else if (isElement(value)) {
      prepared = markup(value, 20000);
    } else if ((typeof NodeList !== 'undefined' && value instanceof NodeList) ||
               (typeof HTMLCollection !== 'undefined' && value instanceof HTMLCollection)) {
      prepared = Array.prototype.map.call(value, function (node) { return markup(node, 2000); });
    } else {
      var text;
      try {
        text = JSON.stringify(value);
      } catch (e) {}
      if (text !== undefined) return text;
      // JSON.stringify leaves out a function or a symbol and throws for a BigInt, a cycle or a
      // text too long: such a value is sent as its string.
      prepared = String(value);
    }
    return jsonText(prepared);
  }
  // A result's message text: {"type":"result","cmdId":...,"ok":...} with the member `name`
  // added as the JSON text `json`; null when `json` is null or the message would be too long.
  function resultText(cmdId, ok, name, json) {
    if (json === null) return null;
    var head = JSON.stringify({type: 'result', cmdId: cmdId, ok: ok});
    try {
      return head.slice(0, -1) + ',"' + name + '":' + json + '}';
    } catch (e) {
      return null;
    }
  }
  // "name: message", then the stack. Chromium's stack starts with that line already; Firefox's
  // holds only the frames.
  function errorText(error) {
    try {
      var text = String(error);
      var stack = error && typeof error.stack === 'string' ? error.stack : '';
      if (!stack) return text;
      return stack.indexOf(text) === 0 ? stack : text + '\n' + stack;
    } catch (e) {
      return 'an error that cannot be shown as text';
    }
  }

  // A page whose Content-Security-Policy leaves out 'unsafe-eval' can join, but no command can
  // be created there: the user hears it now, the assistant with every command.
  var EVAL_BLOCKED =
      "this page's Content-Security-Policy does not allow running code from Nimbrel ('unsafe-eval')";
  try {
    new Function('');
  } catch (e) {
    if (e instanceof EvalError) {
      say('Nimbrel: ' + EVAL_BLOCKED + ': the page is listed, but its commands fail.' +
          ANOTHER_SITE);
    }
  }

  var AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;
  async function run(data) {
    var command = JSON.parse(data);
    var text;
    try {
      var body;
      try {
        body = new AsyncFunction(command.code);
      } catch (error) {
        // Only the page's policy makes creating a function throw an EvalError.
        throw error instanceof EvalError ? EVAL_BLOCKED : error;
      }
      var value = await body();
      text = resultText(command.cmdId, true, 'value', valueJSON(value));
    } catch (error) {
      text = resultText(command.cmdId, false, 'error', jsonText(errorText(error)));
    }
    if (text === null || !fits(text)) {
      text = JSON.stringify({type: 'result', cmdId: command.cmdId, ok: false,
                             error: resultTooLarge});
    }
    send('/result', text);
  }

  // The connection to the app: a WebSocket, or an event stream with posts when the app does not
  // take WebSockets (an older app, or something on the way that refuses the upgrade).
  var socket = null;      // the open WebSocket
  var source = null;      // the event stream of the fallback
  var useEvents = typeof WebSocket === 'undefined';
  var away = false;       // hidden for navigation or frozen: no connection until it returns
  var blocked = false;    // the page's policy forbids connecting to the app: nothing to retry
  var everOpened = false; // a connection has been open once: later failures are drops
  var lostSaid = false;   // the lost-connection line was shown since the last open
  var retryDelay = 500;
  var retryTimer = null;
  var waitTimer = null;   // how long the fallback stream may wait for a free connection

  function query() {
    return new URLSearchParams({
      key: key,
      id: id,
      url: location.href,
      title: document.title,
      ua: navigator.userAgent,
      hidden: document.hidden ? 'true' : 'false'
    }).toString();
  }

  // Sends a message over the WebSocket when it is open, else as a post to `path`. The text is
  // the same on both: a post's reader ignores the type.
  function send(path, text) {
    if (socket && socket.readyState === 1) {
      try {
        socket.send(text);
        return;
      } catch (e) {}
    }
    post(path, text);
  }

  function reportVisibility() {
    send('/visibility', JSON.stringify({type: 'visibility', id: id, hidden: document.hidden}));
  }

  // The app said another tab holds our id (a tab opened with window.open starts with its
  // opener's): take a new one and join again at once.
  function takeNewId() {
    id = newId();
    storeId(id);
    window.__nimbrel.id = id;
  }

  // A connection is open and the page registered. The tab may have been hidden or shown since
  // its address was built: the app hears the state as it is now.
  function joined() {
    everOpened = true;
    lostSaid = false;
    retryDelay = 500;
    reportVisibility();
  }

  // After a drop (the app stopped, or the connection broke): try again with the same id.
  function retryLater() {
    if (away || blocked || retryTimer) return;
    retryTimer = setTimeout(function () {
      retryTimer = null;
      if (away || blocked || socket || source) return;
      if (!lostSaid) {
        lostSaid = true;
        say('Nimbrel: lost the connection to the Nimbrel app at ' + base + '. This page joins ' +
            'again by itself once the app runs; start Nimbrel if it is not running.');
      }
      if (useEvents) {
        connect();
        return;
      }
      // Firefox holds back every WebSocket to an address for up to a minute after one failed
      // there: a plain request finds out whether the app is back before a WebSocket is opened.
      fetch(postBase + '/connector.js', {method: 'HEAD', cache: 'no-store'}).then(function () {
        if (!away && !blocked && !socket && !source) connect();
      }, retryLater);
    }, retryDelay);
    retryDelay = Math.min(retryDelay * 2, 5000);
  }

  function openEvents() {
    var es = new EventSource(base + '/events?' + query());
    var open = false;
    var failed = false;
    source = es;
    es.onopen = function () {
      open = true;
      joined();
    };
    es.onmessage = function (event) { run(event.data); };
    es.addEventListener('id-in-use', function () {
      es.close();
      if (source !== es) return;
      source = null;
      takeNewId();
      openEvents();
    });
    es.onerror = function () {
      failed = true;
      // Chromium reconnects a dropped stream by itself; Firefox gives up on a refused one.
      if (source === es && es.readyState === 2) {
        source = null;
        retryLater();
      }
    };
    // Each tab on the fallback holds one of the browser's six connections to a site; a further
    // tab waits for a free one without any error.
    clearTimeout(waitTimer);
    waitTimer = setTimeout(function () {
      if (source !== es || open || failed) return;
      say('Nimbrel: this tab is still waiting for a connection to the Nimbrel app: the browser ' +
          'allows six per site, and other tabs of this site that use Nimbrel hold them. Close ' +
          'some of those tabs; this one joins as soon as a connection is free.');
    }, 5000);
  }

  function openSocket() {
    var ws;
    try {
      ws = new WebSocket(base.replace(/^http/, 'ws') + '/ws?' + query());
    } catch (e) {
      // Firefox throws here when the page's policy forbids the address.
      useEvents = true;
      openEvents();
      return;
    }
    var open = false;
    socket = ws;
    ws.onopen = function () {
      open = true;
      joined();
    };
    ws.onmessage = function (event) { run(event.data); };
    // Chromium fires only `error` for a socket that the page's policy forbids: either event
    // ends the socket, whichever comes first.
    ws.onerror = ws.onclose = function (event) {
      if (socket !== ws) return;  // closed on purpose, replaced, or already handled
      socket = null;
      if (away || blocked) return;
      if (event && event.code === 4409) {
        takeNewId();
        openSocket();
        return;
      }
      if (!open && !everOpened) {
        // Refused from the start: this app, or something on the way, speaks event streams only.
        useEvents = true;
        openEvents();
        return;
      }
      retryLater();
    };
  }
  function connect() {
    if (useEvents) {
      openEvents();
    } else {
      openSocket();
    }
  }

  function disconnect() {
    clearTimeout(retryTimer);
    retryTimer = null;
    clearTimeout(waitTimer);
    var ws = socket;
    socket = null;
    if (ws) ws.close();
    if (source) source.close();
    source = null;
  }

  // A page whose policy forbids connecting to the app cannot join: the event stream, tried last,
  // is refused before it leaves the page. (A refused WebSocket alone only means the fallback.)
  document.addEventListener('securitypolicyviolation', function (event) {
    if (blocked || event.disposition === 'report') return;
    if (String(event.blockedURI).indexOf(base + '/events') !== 0) return;
    blocked = true;
    disconnect();
    say("Nimbrel: this page's Content-Security-Policy (connect-src) does not allow connections " +
        'to the Nimbrel app at ' + base + ', so the page cannot join.' + ANOTHER_SITE);
  });

  connect();

  document.addEventListener('visibilitychange', function () {
    reportVisibility();
  });

  // A page kept in the back/forward cache, or frozen in a background tab, cannot run commands
  // but would hold its connection open: let go of it on the way out, so that the app drops the
  // page at once, and register again, with the current address and title, when it returns.
  function leave() {
    away = true;
    disconnect();
  }
  function comeBack() {
    if (!away) return;
    away = false;
    retryDelay = 500;
    connect();
  }
  window.addEventListener('pagehide', leave);
  window.addEventListener('pageshow', function (event) {
    if (event.persisted) comeBack();
  });
  document.addEventListener('freeze', leave);
  document.addEventListener('resume', comeBack);
})();
