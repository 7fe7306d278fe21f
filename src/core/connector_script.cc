#include "core/connector_script.h"

namespace nimbrel {

// Kept in ES2017 with plain function expressions so that it runs in any current browser as it is.
const std::string_view ConnectorScript::source = R"JS(// Nimbrel connector. Loaded by the snippet Nimbrel copies; takes JavaScript
// commands from the Nimbrel app on this machine.
(function () {
  'use strict';
  // A second load in the same page leaves the first copy running.
  if (window.__nimbrel) return;

  var script = document.currentScript;
  var scriptURL = new URL(script && script.src ? script.src : 'http://127.0.0.1:47074/');
  var base = scriptURL.origin;
  // The page key the snippet put in the script's address: the app answers only requests that
  // carry it.
  var key = scriptURL.searchParams.get('key') || '';

  // The page id: kept per tab in sessionStorage, so a reload followed by a new paste keeps it.
  function newId() {
    var id = '';
    while (!id) id = Math.random().toString(36).substring(2, 8);
    return id;
  }
  var id;
  try {
    id = sessionStorage.getItem('__nimbrel_id');
    if (!id) {
      id = newId();
      sessionStorage.setItem('__nimbrel_id', id);
    }
  } catch (e) {
    id = newId();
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

  // What a command's value becomes in its result.
  function prepare(value) {
    if (value === undefined) return 'undefined';
    if (isElement(value)) return markup(value, 20000);
    if ((typeof NodeList !== 'undefined' && value instanceof NodeList) ||
        (typeof HTMLCollection !== 'undefined' && value instanceof HTMLCollection)) {
      return Array.prototype.map.call(value, function (node) { return markup(node, 2000); });
    }
    try {
      return JSON.parse(JSON.stringify(value));
    } catch (e) {
      return String(value);
    }
  }
  function errorText(error) {
    try {
      return error && error.stack ? String(error.stack) : String(error);
    } catch (e) {
      return 'an error that cannot be shown as text';
    }
  }

  var AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;
  async function run(data) {
    var command = JSON.parse(data);
    var outcome;
    try {
      var value = await new AsyncFunction(command.code)();
      outcome = {cmdId: command.cmdId, ok: true, value: prepare(value)};
    } catch (error) {
      outcome = {cmdId: command.cmdId, ok: false, error: errorText(error)};
    }
    report('result', '/result', outcome);
  }

  // The connection to the app: a WebSocket, or an event stream with posts when the app does not
  // take WebSockets (an older app, or something on the way that refuses the upgrade).
  var socket = null;      // the open WebSocket
  var source = null;      // the event stream of the fallback
  var useEvents = typeof WebSocket === 'undefined';
  var away = false;       // hidden for navigation or frozen: no connection until it returns
  var everOpened = false; // a WebSocket has been open once: later failures are drops
  var retryDelay = 500;
  var retryTimer = null;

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

  // Sends a result or a visibility change over the WebSocket when it is open, else as a post.
  // The text is the same on both: a post's reader ignores the type.
  function report(type, path, body) {
    var message = {type: type};
    for (var name in body) message[name] = body[name];
    var text;
    try {
      text = JSON.stringify(message);
    } catch (e) {
      text = null;  // too large even for the browser's strings
    }
    if (type === 'result' && (text === null || !fits(text))) {
      text = JSON.stringify({type: type, cmdId: body.cmdId, ok: false, error: resultTooLarge});
    }
    if (text === null) return;
    if (socket && socket.readyState === 1) {
      try {
        socket.send(text);
        return;
      } catch (e) {}
    }
    post(path, text);
  }

  function openEvents() {
    // The browser reconnects an event stream by itself after a drop.
    source = new EventSource(base + '/events?' + query());
    source.onmessage = function (event) { run(event.data); };
  }

  function openSocket() {
    var ws;
    try {
      ws = new WebSocket(base.replace(/^http/, 'ws') + '/ws?' + query());
    } catch (e) {
      useEvents = true;
      openEvents();
      return;
    }
    var opened = false;
    socket = ws;
    ws.onopen = function () {
      opened = true;
      everOpened = true;
      retryDelay = 500;
    };
    ws.onmessage = function (event) { run(event.data); };
    ws.onclose = function () {
      if (socket !== ws) return;  // closed on purpose, or replaced
      socket = null;
      if (away) return;
      if (!opened && !everOpened) {
        // Refused from the start: this app speaks event streams only.
        useEvents = true;
        openEvents();
        return;
      }
      // Dropped (the app stopped, or the connection broke): try again with the same id.
      retryTimer = setTimeout(function () {
        retryTimer = null;
        if (!away && !socket) openSocket();
      }, retryDelay);
      retryDelay = Math.min(retryDelay * 2, 5000);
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
    if (retryTimer) clearTimeout(retryTimer);
    retryTimer = null;
    var ws = socket;
    socket = null;
    if (ws) ws.close();
    if (source) source.close();
    source = null;
  }

  connect();

  document.addEventListener('visibilitychange', function () {
    report('visibility', '/visibility', {id: id, hidden: document.hidden});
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
)JS";

}  // namespace nimbrel
