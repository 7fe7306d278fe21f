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
  var base = new URL(script && script.src ? script.src : 'http://127.0.0.1:47074/').origin;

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
  // connections per host name for a site, and every connected tab of that site holds one with
  // its event stream: with six such tabs, posts to the stream's host name would wait for ever.
  var postBase = base.replace(/^http:\/\/127\.0\.0\.1(?=:|$)/, 'http://localhost');
  function post(path, body) {
    try {
      fetch(postBase + path, {method: 'POST', body: JSON.stringify(body)}).catch(function () {});
    } catch (e) {}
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
  async function run(event) {
    var command = JSON.parse(event.data);
    var outcome;
    try {
      var value = await new AsyncFunction(command.code)();
      outcome = {cmdId: command.cmdId, ok: true, value: prepare(value)};
    } catch (error) {
      outcome = {cmdId: command.cmdId, ok: false, error: errorText(error)};
    }
    post('/result', outcome);
  }

  var source = null;
  function connect() {
    var query = new URLSearchParams({
      id: id,
      url: location.href,
      title: document.title,
      ua: navigator.userAgent,
      hidden: document.hidden ? 'true' : 'false'
    });
    source = new EventSource(base + '/events?' + query.toString());
    source.onmessage = run;
  }
  connect();

  document.addEventListener('visibilitychange', function () {
    post('/visibility', {id: id, hidden: document.hidden});
  });

  // A page kept in the back/forward cache would otherwise hold its stream open while the user is
  // elsewhere: let go of it on the way out and register again if the page comes back.
  window.addEventListener('pagehide', function () {
    if (source) source.close();
    source = null;
  });
  window.addEventListener('pageshow', function (event) {
    if (event.persisted && !source) connect();
  });
})();
)JS";

}  // namespace nimbrel
