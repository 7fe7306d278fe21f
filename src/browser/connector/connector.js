// Nimbrel connector. Loaded by the snippet Nimbrel copies; takes JavaScript
// commands from the Nimbrel app on this machine.
(function () {
  'use strict';
  // The DOM functions the badge and the listeners use, taken before anything else runs: what a
  // page script puts in their place later (for Element.prototype.attachShadow, appendChild,
  // addEventListener, a setter such as textContent's), to reach the badge's closed shadow root,
  // its elements or its listeners, is never called. Each is bound here into a plain function of
  // its `this` and its arguments, so that calling it does not go through
  // Function.prototype.call, which a page may replace too. A browser that lacks one goes without
  // the badge; EventTarget's two are everywhere.
  var unbound = Function.prototype.bind.bind(Function.prototype.call);
  var addListener = unbound(EventTarget.prototype.addEventListener);
  var removeListener = unbound(EventTarget.prototype.removeEventListener);
  var dom = null;
  try {
    dom = (function () {
      // The getter or setter of `name`, found from `proto` up.
      var access = function (proto, name, kind) {
        for (var at = proto; at; at = Object.getPrototypeOf(at)) {
          var described = Object.getOwnPropertyDescriptor(at, name);
          if (described) return unbound(described[kind]);
        }
        throw new TypeError(name);
      };
      return {
        plainElement: HTMLElement.prototype,
        prototypeOf: Object.getPrototypeOf,
        createElement: unbound(Document.prototype.createElement),
        documentElement: access(Document.prototype, 'documentElement', 'get'),
        activeElement: access(Document.prototype, 'activeElement', 'get'),
        attachShadow: unbound(Element.prototype.attachShadow),
        setAttribute: unbound(Element.prototype.setAttribute),
        remove: unbound(Element.prototype.remove),
        appendChild: unbound(Node.prototype.appendChild),
        setText: access(Node.prototype, 'textContent', 'set'),
        focus: unbound(HTMLElement.prototype.focus),
        style: access(HTMLElement.prototype, 'style', 'get'),
        setCSS: access(CSSStyleDeclaration.prototype, 'cssText', 'set'),
        setProperty: unbound(CSSStyleDeclaration.prototype.setProperty),
        preventDefault: unbound(Event.prototype.preventDefault),
        target: access(Event.prototype, 'target', 'get'),
        key: access(KeyboardEvent.prototype, 'key', 'get'),
      };
    })();
  } catch (e) {}
  // Options without a prototype, so that no member the browser looks up in them comes from the
  // page's Object.prototype.
  function bare(name, value) {
    var options = Object.create(null);
    options[name] = value;
    return options;
  }
  var CLOSED = bare('mode', 'closed');
  var NO_SCROLL = bare('preventScroll', true);

  // The page key rides on this script's element, put there by the loader: taken off at once, so
  // that it is in the page no longer than needed.
  var script = document.currentScript;
  var key = (script && script.getAttribute('data-nimbrel-key')) || '';
  if (script) script.removeAttribute('data-nimbrel-key');
  // A second load in the same page leaves the first copy running. The loader's mark while it
  // waits for the app ({loading: true}) is no copy.
  if (window.__nimbrel && !window.__nimbrel.loading) return;

  // What goes wrong is told in the page's console, one line each, before the page's own console
  // is captured: the cause, and what the user can do about it.
  var say = console.error.bind(console);
  var warn = console.warn.bind(console);
  var tell = console.info.bind(console);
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

  var base = new URL(script && script.src ? script.src : 'http://127.0.0.1:47074/').origin;

  // include sha256.js

  // The page id is the app's to give: this tab claims the one it was given last (kept per tab in
  // sessionStorage, so a reload followed by a new paste keeps it), and takes whatever the app
  // answers. A tab opened with window.open starts with a copy of its opener's sessionStorage;
  // the app then gives it an id of its own.
  function storeId(value) {
    try {
      sessionStorage.setItem('__nimbrel_id', value);
    } catch (e) {}
  }
  var id = '';
  // How this tab joined, as the snippet noted it ("bookmark" or "snippet"; nothing from a snippet
  // made before it did), and the id the tab held when the app last told it that the page key
  // was reset: the advice and the rejoin line name what really happened.
  var joinedBy = '';
  var resetId = '';
  try {
    id = sessionStorage.getItem('__nimbrel_id') || '';
    joinedBy = sessionStorage.getItem('__nimbrel_via') || '';
    resetId = sessionStorage.getItem('__nimbrel_reset_id') || '';
  } catch (e) {}
  var RESET_ADVICE = joinedBy === 'bookmark'
    ? 'Drag the new bookmark from the Nimbrel menu (delete the old one), then click it here.'
    : joinedBy === 'snippet'
      ? 'Copy a new snippet from the Nimbrel menu and paste it here.'
      : 'Copy a new snippet from the Nimbrel menu and paste it here, or drag the new bookmark ' +
        'from the menu (delete the old one) and click it here.';

  function isElement(value) {
    return typeof Element !== 'undefined' && value instanceof Element;
  }
  function markup(node, limit) {
    var html = typeof node.outerHTML === 'string' ? node.outerHTML : String(node.textContent);
    return html.slice(0, limit);
  }

  // Where a stack names this script. The command's own frames keep only their place in the
  // command: Chromium writes "eval at run (<address>:210:16), <anonymous>:3:7" for them (and
  // "eval at inner (eval at run (<address>:210:16)), <anonymous>:1:5" for an eval inside, which
  // becomes "eval at inner (<anonymous>), <anonymous>:1:5"), Firefox
  // "<address> line 210 > AsyncFunction:3:7" (and " line N > eval" after it for an eval inside).
  var ownAddress = base + '/connector.js';
  var ownPlace = new RegExp(
      'eval at [^()]* \\(' + literal(ownAddress) + ':\\d+:\\d+\\)(, )?|' +
      literal(ownAddress) + ' line \\d+ > ', 'g');
  function cutOwnPlace(place, comma) {
    return place.indexOf('eval at ') === 0 && !comma ? '<anonymous>' : '';
  }
  function literal(text) {
    return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  }
  // Whether a stack line is a frame of Nimbrel's own (the connector, the loader) or of a
  // javascript: address (a bookmark's code, which carries the page key): such frames tell the
  // assistant nothing about its command.
  function ownFrame(line) {
    return line.indexOf(base + '/') !== -1 || /javascript:/i.test(line);
  }
  // "name: message", then the stack without Nimbrel's own frames. Chromium's stack starts with
  // that line already; Firefox's holds only the frames (and ends with a line break).
  function errorText(error) {
    try {
      var text = String(error);
      var stack = error && typeof error.stack === 'string' ? error.stack : '';
      if (stack.indexOf(text) === 0) stack = stack.slice(text.length);
      var frames = stack.split('\n').map(function (line) {
        return line.replace(ownPlace, cutOwnPlace);
      }).filter(function (line) {
        return line.trim() !== '' && !ownFrame(line);
      });
      return frames.length ? text + '\n' + frames.join('\n') : text;
    } catch (e) {
      return 'an error that cannot be shown as text';
    }
  }

  // The last 500 console entries and uncaught errors, oldest first.
  var logs = [];
  function logText(arg) {
    if (typeof arg === 'string') return arg;
    if (arg instanceof Error) return errorText(arg);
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
  // The console methods this copy put in place, with the page's own: given back when the page
  // leaves Nimbrel, unless the page has replaced them since.
  var captured = [];
  ['log', 'info', 'warn', 'error', 'debug'].forEach(function (level) {
    var original = console[level];
    var own = function () {
      addLog(level, arguments);
      return original.apply(console, arguments);
    };
    console[level] = own;
    captured.push({level: level, original: original, own: own});
  });
  // Every listener this copy adds to the page, so that leaving takes them all away.
  var listening = [];
  function listen(target, type, handler, capture) {
    addListener(target, type, handler, !!capture);
    listening.push([target, type, handler, !!capture]);
  }
  function unlisten(target, type, handler, capture) {
    removeListener(target, type, handler, !!capture);
    listening = listening.filter(function (entry) {
      return entry[0] !== target || entry[1] !== type || entry[2] !== handler;
    });
  }
  listen(window, 'error', function (event) {
    addLog('uncaught', [event.message, event.filename + ':' + event.lineno]);
  });
  listen(window, 'unhandledrejection', function (event) {
    addLog('unhandledrejection', [event.reason]);
  });

  var state = {id: '', logs: logs};
  window.__nimbrel = state;

  // A post whose answer nobody waits for: a result or a visibility change.
  function post(url, text) {
    try {
      fetch(url, {method: 'POST', body: text, referrerPolicy: 'no-referrer'})
        .catch(function () {});
    } catch (e) {}
  }

  // The app takes messages and posts of up to 8 MiB (a post's head included): a result that
  // would not fit is answered with an error that says so, instead of being refused on the way.
  // The bound (8 MiB less 4 KiB for what goes around the value) and the error are the app's
  // own, which a test of the app holds this copy against.
  var maxResultBytes = 8384512;
  var resultTooLarge =
      'the result is larger than 8 MiB; return less (for example a slice or a summary)';
  function fits(text) {
    if (text.length > maxResultBytes) return false;     // each UTF-16 unit is at least a byte
    if (text.length * 3 <= maxResultBytes) return true; // and at most three
    return new TextEncoder().encode(text).length <= maxResultBytes;
  }

  // Whether a command's value goes to the app as the string itself rather than as its JSON text
  // (see the WebSocket's sendString): a long string, which JSON.stringify would take most of the
  // page's time to write, and which the app writes as JSON exactly as JSON.stringify does (and
  // answers as too large when that JSON passes the limit). Only one with no lone surrogate,
  // which a WebSocket could not carry, and that fits a message itself.
  function sentAsItself(value) {
    return typeof value === 'string' && value.length >= 65536 &&
        typeof value.isWellFormed === 'function' && value.isWellFormed() && fits(value);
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
  // The page key stays in this closure: whatever a command returns (its value, an error's stack,
  // the console entries it reads back) goes out with the key, should it hold it, blotted out.
  function withoutKey(text) {
    if (!key || text === null || text.indexOf(key) === -1) return text;
    return text.split(key).join('[the Nimbrel page key]');
  }

  // A page whose Content-Security-Policy leaves out 'unsafe-eval' can join, but no command can
  // be created there: the user hears it now, the assistant with every command.
  var EVAL_BLOCKED =
      "this page's Content-Security-Policy does not allow running code from Nimbrel ('unsafe-eval')";
  var evalBlocked = false;
  try {
    new Function('');
  } catch (e) {
    if (e instanceof EvalError) {
      evalBlocked = true;
      say('Nimbrel: ' + EVAL_BLOCKED + ': the page is listed, but its commands fail.' +
          ANOTHER_SITE);
    }
  }

  // The connection to the app: a WebSocket, or an event stream with posts when the app does not
  // take WebSockets (something on the way refuses the upgrade). Either way the app first proves
  // that it holds the page key, over a nonce of this page's, and this page proves it in turn;
  // nothing about the page (its address, title, results) goes out before the app's proof. The
  // key itself never leaves the page.
  var socket = null;      // the WebSocket, from its creation until it ends
  var source = null;      // the event stream of the fallback
  var joining = null;     // the fallback's join (hello, register, stream) until its stream opens
  var channel = null;     // the proven connection: commands come down it, results go back on it
  var useEvents = typeof WebSocket === 'undefined';
  var away = false;       // hidden for navigation or frozen: no connection until it returns
  var blocked = false;    // the page's policy forbids connecting, or the app refused: no retry
  var everOpened = false; // a connection has been open once: later failures are drops
  var lostSaid = false;   // the lost-connection line was shown since the last open
  var droppedAt = 0;      // when the page last lost (or first missed) the app; 0 while joined
  var finished = false;   // the user disconnected the page: this copy is done
  var strangerSaid = false;
  var waitSaid = false;
  var crowdSaid = false;
  var retryDelay = 500;
  var retryTimer = null;
  var waitTimer = null;   // how long the fallback may wait for a free connection
  var RUNNING_SIGN_MS = 250;
  var running = 0;        // commands that have started and not ended
  var runningShown = false;  // the badge says "running": a command has run for a while
  var runningTimer = null;
  var waiting = false;    // joined once, and the app is away: the badge says so
  var keyReset = false;   // the app reset the page key: the badge stays as a notice only

  // The badge: a small sign in the page's bottom-right corner that the assistant can act in this
  // page, and the user's way to end that. It is an element of its own at the end of <html>,
  // fixed in place (so it takes no room in the page's layout) and styled inline with !important
  // through the CSSOM (which a page's style-src does not refuse), holding a closed shadow root:
  // the page's styles and scripts do not reach inside, and nothing in it reaches the page's
  // styles. Only the badge itself takes the pointer, a press on it keeps the page's focus where
  // it is, and nothing in it can take focus until the user opens it. It acts on the user's own
  // input alone (trusted events): a page script that clicks it or sends it keys does nothing.
  // Everything it does to the DOM goes through the functions taken when the connector loaded.
  var badge = null;
  var BADGE_HOST = 'all: initial !important; display: block !important; ' +
      'position: fixed !important; right: 12px !important; bottom: 12px !important; ' +
      'z-index: 2147483647 !important; pointer-events: none !important;';
  var BADGE_FACE = 'background: #1e293b; color: #f8fafc; ' +
      'box-shadow: 0 1px 4px rgba(0, 0, 0, 0.35); pointer-events: auto;';

  function styled(parent, tag, css) {
    var element = dom.createElement(document, tag);
    dom.setCSS(dom.style(element), css);
    dom.appendChild(parent, element);
    return element;
  }
  function keepFocus(event) {
    dom.preventDefault(event);
  }

  function makeBadge() {
    var root = dom && dom.documentElement(document);
    if (!root) return null;
    var host = dom.createElement(document, 'nimbrel-badge');
    // A page that defined the name as an element of its own keeps it: such an element could
    // reach a shadow root attached to it through its ElementInternals.
    if (dom.prototypeOf(host) !== dom.plainElement) return null;
    dom.setCSS(dom.style(host), BADGE_HOST);
    var box = styled(dom.attachShadow(host, CLOSED), 'div',
                     'all: initial; display: flex; flex-direction: column; align-items: flex-end; ' +
                     'font: 12px/1.5 system-ui, sans-serif; color: #f8fafc;');
    var popup = styled(box, 'div', BADGE_FACE + 'display: none; margin-bottom: 6px; ' +
                       'padding: 8px 10px; border-radius: 8px; text-align: right;');
    var about = styled(popup, 'div', 'margin-bottom: 6px; white-space: nowrap;');
    var button = styled(popup, 'button', 'font: inherit; padding: 2px 10px; cursor: pointer;');
    dom.setAttribute(button, 'type', 'button');
    dom.setText(button, 'Disconnect');
    var label = styled(box, 'div', BADGE_FACE + 'padding: 2px 10px; border-radius: 10px; ' +
                       'cursor: pointer; user-select: none; -webkit-user-select: none; ' +
                       'white-space: nowrap;');
    dom.setAttribute(label, 'title',
                     'The assistant can run code in this page. Click to disconnect.');
    var opened = false;
    var before = null;  // what had the focus when the popup opened

    // Open, the popup's button has the focus (Enter disconnects, Escape closes); closed again
    // from the badge or Escape, the focus goes back where it was.
    function open() {
      opened = true;
      before = dom.activeElement(document);
      dom.setText(about, keyReset ? 'Nimbrel: the page key was reset. ' + RESET_ADVICE
        : waiting ? 'Nimbrel: waiting for the Nimbrel app (page id ' + id + '); this page joins ' +
          'again by itself once it runs.'
        : 'Nimbrel: page id ' + id);
      dom.setText(button, keyReset ? 'Close' : 'Disconnect');
      dom.setProperty(dom.style(popup), 'display', 'block');
      listen(document, 'mousedown', outside, true);
      dom.focus(button, NO_SCROLL);
    }
    function close(restore) {
      if (!opened) return;
      opened = false;
      dom.setProperty(dom.style(popup), 'display', 'none');
      unlisten(document, 'mousedown', outside, true);
      var back = before;
      before = null;
      if (restore && back && back.isConnected && typeof back.focus === 'function') {
        back.focus(NO_SCROLL);
      }
    }
    // A press anywhere but the badge closes it. Seen from the document, whatever is pressed
    // inside the badge is the badge's element itself.
    function outside(event) {
      if (event.isTrusted && dom.target(event) !== host) close(false);
    }
    addListener(label, 'mousedown', keepFocus, false);
    addListener(label, 'click', function (event) {
      if (!event.isTrusted) return;
      if (opened) close(true); else open();
    }, false);
    addListener(popup, 'keydown', function (event) {
      if (event.isTrusted && dom.key(event) === 'Escape') close(true);
    }, false);
    addListener(button, 'click', function (event) {
      if (!event.isTrusted) return;
      close(true);
      if (keyReset) {
        showBadge(false);
      } else {
        bye();
      }
    }, false);
    dom.appendChild(root, host);
    return {host: host, label: label, close: close, open: open};
  }

  // Shows the badge (`on`) or takes it away. A page that took the element's name for one of its
  // own (or refuses a shadow root there) goes without the badge, never without Nimbrel.
  function showBadge(on) {
    if (on && !badge) {
      try {
        badge = makeBadge();
      } catch (e) {
        badge = null;
      }
    } else if (!on && badge) {
      badge.close(true);
      dom.remove(badge.host);
      badge = null;
    }
    showRunning();
  }
  function showRunning() {
    if (!badge) return;
    dom.setText(badge.label, keyReset ? 'Nimbrel \u00b7 page key reset'
      : runningShown ? 'Nimbrel \u00b7 running'
      : waiting ? 'Nimbrel \u00b7 waiting for Nimbrel' : 'Nimbrel');
  }

  var AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;
  // Runs a command that came down the proven connection `via`, and answers on that same
  // connection: the app takes a result only from the connection its command went down.
  async function run(data, via) {
    var command = JSON.parse(data);
    var text;
    var string = null;  // a value sent as itself
    // Only a command that takes a while shows on the badge: most end within a millisecond, and
    // a label that flickers at each would cost the page a restyle for nothing.
    if (running++ === 0) {
      runningTimer = setTimeout(function () {
        runningShown = true;
        showRunning();
      }, RUNNING_SIGN_MS);
    }
    try {
      var body;
      try {
        body = new AsyncFunction(command.code);
      } catch (error) {
        // Only the page's policy makes creating a function throw an EvalError.
        throw error instanceof EvalError ? EVAL_BLOCKED : error;
      }
      var value = await body();
      if (via.sendString && sentAsItself(value)) {
        string = withoutKey(value);
      } else {
        text = resultText(command.cmdId, true, 'value', valueJSON(value));
      }
    } catch (error) {
      text = resultText(command.cmdId, false, 'error', jsonText(errorText(error)));
    } finally {
      if (--running === 0) {
        clearTimeout(runningTimer);
        if (runningShown) {
          runningShown = false;
          showRunning();
        }
      }
    }
    if (string !== null) {
      if (channel === via) via.sendString(command.cmdId, string);
      return;
    }
    text = withoutKey(text);
    if (text === null || !fits(text)) {
      text = JSON.stringify({type: 'result', cmdId: command.cmdId, ok: false,
                             error: resultTooLarge});
    }
    if (channel === via) via.send('/result', text);
  }

  function parsed(text) {
    try {
      var value = JSON.parse(text);
      return value !== null && typeof value === 'object' ? value : null;
    } catch (e) {
      return null;
    }
  }

  // Whether `answer` (the app's hello answer or challenge) proves the page key over `nonce`, and
  // came from the app as reached at `origin`, the exact address this hello was sent to. The app
  // names the address its own socket took the hello on in "road": a program on one loopback
  // address that passes the page's requests on to the app on the other gets a good proof but a
  // road for the other address, and is no more the app than one with no proof at all.
  function appProven(nonce, answer, origin) {
    return answer !== null && typeof answer === 'object' && typeof answer.nonce === 'string' &&
        typeof answer.connector === 'string' &&
        sameText(answer.proof, macText(key, 'nimbrel-app\n' + nonce + '\n' + answer.nonce + '\n' +
                                            answer.connector)) &&
        sameText(answer.road, macText(key, 'nimbrel-road\n' + nonce + '\n' + answer.nonce + '\n' +
                                           origin));
  }
  function pageProof(appNonce, nonce) {
    return macText(key, 'nimbrel-page\n' + appNonce + '\n' + nonce);
  }

  // What the page tells the app about itself once the app is proven, with `fields` added. A tab
  // whose snippet noted nothing joined by a snippet made before snippets noted it.
  function registration(fields) {
    fields.id = id;
    fields.url = location.href;
    fields.title = document.title;
    fields.ua = navigator.userAgent;
    fields.hidden = document.hidden;
    fields.via = joinedBy || 'snippet';
    return fields;
  }

  // Posts `body` as JSON; resolves with the status and the answer's JSON (null when it is none),
  // rejects when nothing answered, or nothing this page may read. Given up after 10 s, so that a
  // program that takes the request and never answers does not hold the tab. No Referer: the page's
  // address goes out only in the registration, to the proven app.
  function ask(url, body) {
    var controller = typeof AbortController === 'function' ? new AbortController() : null;
    var timer = controller ? setTimeout(function () { controller.abort(); }, 10000) : null;
    var done = function () { clearTimeout(timer); };
    return fetch(url, {method: 'POST', body: JSON.stringify(body), cache: 'no-store',
                       referrerPolicy: 'no-referrer',
                       signal: controller ? controller.signal : undefined})
      .then(function (response) {
        return response.text().then(function (text) {
          done();
          return {status: response.status, body: parsed(text)};
        });
      }).then(null, function (error) {
        done();
        throw error;
      });
  }

  function stranger() {
    if (strangerSaid) return;
    strangerSaid = true;
    say('Nimbrel: the program answering on port 47074 is not Nimbrel, or not the one whose ' +
        'snippet you pasted; this page waits for the real Nimbrel app.');
  }

  // The app's refusals, as close codes of the WebSocket (and the same from the fallback):
  // handled, and no plain retry, when this returns true.
  function refused(code, reason) {
    if (code === 4410) {
      finish();
      return true;
    }
    if (code === 4403) {
      blocked = true;
      disconnect();
      showBadge(false);
      say("Nimbrel: the Nimbrel app refused this page's key; paste a new snippet from its menu.");
      return true;
    }
    if (code === 4401) {
      keyWasReset();
      return true;
    }
    if (code === 4429) {
      var most = /\d+/.exec(String(reason || ''));
      if (!crowdSaid) {
        crowdSaid = true;
        if (/in all/.test(String(reason || ''))) {
          say('Nimbrel: the Nimbrel app has the most pages it takes connected (' +
              (most ? most[0] : 'set in the Nimbrel app') + '); disconnect some in its menu, ' +
              'then this one joins again.');
        } else {
          say('Nimbrel: too many tabs of this site are connected (the most is ' +
              (most ? most[0] : 'set in the Nimbrel app') + '); close some, then this one joins ' +
              'again.');
        }
      }
      disconnect();
      retryLater(30000);
      return true;
    }
    return false;
  }

  // Sends a visibility change on the proven connection; the registration carries the state of a
  // tab that is joining.
  function reportVisibility() {
    if (channel) {
      channel.send('/visibility',
                   JSON.stringify({type: 'visibility', id: id, hidden: document.hidden}));
    }
  }

  // The app welcomed the page with `newId`, after this tab claimed `claimed`; `withBadge` is the
  // user's setting for the badge. The user hears of each join. The tab may have been hidden or
  // shown since it registered: the app hears the state as it is now.
  function welcome(newId, claimed, withBadge) {
    if (claimed && newId !== claimed) {
      tell('Nimbrel: this tab joined with a new id, ' + newId + ' (its old id ' + claimed +
           (claimed === resetId ? ' ended with the page key, which was reset).'
             : ' is held by another tab or belongs to another site).'));
    }
    if (resetId) {
      resetId = '';
      try {
        sessionStorage.removeItem('__nimbrel_reset_id');
      } catch (e) {}
    }
    stopProbing();
    waiting = false;
    id = newId;
    storeId(id);
    state.id = id;
    showBadge(withBadge);
    // On a page whose policy forbids code from strings, joining does not let the assistant run
    // anything: the line says so instead of promising it.
    tell('Nimbrel: connected' + (evalBlocked
        ? ' (id ' + id + '), but this page\'s Content-Security-Policy stops the assistant\'s ' +
          'code from running here. '
        : '. The assistant can now run code in this page (id ' + id + '). ') +
         (badge ? 'Click the Nimbrel badge to disconnect.' : 'Use the Nimbrel menu to disconnect.'));
    everOpened = true;
    lostSaid = false;
    droppedAt = 0;
    waitSaid = false;
    crowdSaid = false;
    retryDelay = 500;
    clearTimeout(waitTimer);
    reportVisibility();
  }

  // After a drop (the app stopped, the connection broke, or the program on the port could not
  // prove itself): try again with the same id, after `delay` ms or the growing retry delay, up
  // to 5 s, and every 30 s once the app has been away for a minute. The user hears of the drop
  // once, as a warning: the page rejoins by itself.
  function retryLater(delay) {
    if (away || blocked || retryTimer) return;
    if (!droppedAt) droppedAt = Date.now();
    if (everOpened && !waiting) {
      waiting = true;
      showRunning();
    }
    var wait = delay || (Date.now() - droppedAt >= 60000 ? 30000 : retryDelay);
    retryTimer = setTimeout(function () {
      retryTimer = null;
      if (away || blocked || socket || source || joining) return;
      if (everOpened && !lostSaid) {
        lostSaid = true;
        warn('Nimbrel: lost the connection to the Nimbrel app at ' + base + '. This page joins ' +
             'again by itself once the app runs; start Nimbrel if it is not running.');
      }
      // A bare request finds out whether something answers before a connection is tried: a
      // WebSocket or a hello that fails is an error in the page's console, each time. (Firefox
      // also holds back every WebSocket to an address for up to a minute after one failed there.)
      probe(function (answered) {
        if (away || blocked || socket || source || joining) return;
        if (answered) {
          connect();
        } else {
          retryLater();
        }
      });
    }, wait);
    if (!delay) retryDelay = Math.min(retryDelay * 2, 5000);
  }

  // The probe runs in a worker of the page's own: a request from a worker that finds nothing on
  // the port fails without a line in the page's console, where the page's own request (or a
  // WebSocket, or an event stream) is an error each time in Chromium. Without CORS (its answer is
  // not read), so that no browser logs a CORS error for a program that is not the app. A page
  // whose policy forbids the worker probes with a request of its own.
  var PROBE = 'onmessage=function(e){fetch(e.data,{method:"HEAD",mode:"no-cors",' +
      'cache:"no-store",referrerPolicy:"no-referrer"}).then(function(){postMessage(true)},' +
      'function(){postMessage(false)})};';
  var prober = null;       // the worker, while the app is away
  var proberFailed = false; // the page's policy forbids it
  var probed = null;       // what to call with the probe's outcome
  function probe(then) {
    probed = then;
    var answer = function (answered) {
      var waiter = probed;
      probed = null;
      if (waiter) waiter(answered);
    };
    var direct = function () {
      fetch(base + '/connector.js', {method: 'HEAD', mode: 'no-cors', cache: 'no-store',
                                     referrerPolicy: 'no-referrer'})
        .then(function () { answer(true); }, function () { answer(false); });
    };
    if (!prober && !proberFailed) {
      var address = null;
      try {
        address = URL.createObjectURL(new Blob([PROBE], {type: 'text/javascript'}));
        prober = new Worker(address);
        prober.onmessage = function (event) { answer(event.data === true); };
        prober.onerror = function (event) {
          if (event && event.preventDefault) event.preventDefault();
          stopProbing();
          proberFailed = true;
          if (probed) direct();
        };
      } catch (e) {
        prober = null;
        proberFailed = true;
      }
      if (address) {
        var made = address;
        setTimeout(function () { URL.revokeObjectURL(made); }, 10000);
      }
    }
    if (prober) {
      prober.postMessage(base + '/connector.js');
    } else {
      direct();
    }
  }
  function stopProbing() {
    if (prober) prober.terminate();
    prober = null;
  }

  // Each tab on the fallback holds one of the browser's six connections to a site; a further
  // tab waits for a free one without any error.
  function waitForConnection() {
    if (waitSaid || waitTimer) return;
    waitTimer = setTimeout(function () {
      waitTimer = null;
      if (!joining || waitSaid) return;
      waitSaid = true;
      say('Nimbrel: this tab is still waiting for a connection to the Nimbrel app: the browser ' +
          'allows six per site, and other tabs of this site that use Nimbrel hold them. Close ' +
          'some of those tabs; this one joins as soon as a connection is free.');
    }, 5000);
  }

  // Where the fallback's posts go: the app at its other loopback address once it proved to be
  // there too. The browser keeps at most six connections per host for a site, and on the fallback
  // every connected tab of that site holds one: with six such tabs, posts to the stream's host
  // would wait for ever. The other address is asked by its literal, never by a name such as
  // localhost, which the browser may send to either address; and every post goes to the exact
  // origin whose hello proved the app with a road for that origin. When the other address is
  // some other program's, posts go to the stream's own. (The WebSocket carries results itself.)
  var otherAddress = /^http:\/\/127\.0\.0\.1(:\d+)?$/.test(base)
    ? base.replace('127.0.0.1', '[::1]')
    : /^http:\/\/\[::1\](:\d+)?$/.test(base) ? base.replace('[::1]', '127.0.0.1') : base;
  function postTarget() {
    if (otherAddress === base) return Promise.resolve(base);
    var nonce = randomNonce();
    return ask(otherAddress + '/hello', {nonce: nonce}).then(function (answer) {
      if (appProven(nonce, answer.body, otherAddress)) return otherAddress;
      stranger();
      return base;
    }, function () { return base; });
  }

  // The fallback: the app proves itself in /hello, the page in /register, which gives the page
  // its id and a token for this one stream and its posts.
  function openEvents() {
    var attempt = {};
    var nonce = randomNonce();
    var claimed = id;
    joining = attempt;
    waitForConnection();
    ask(base + '/hello', {nonce: nonce}).then(function (hello) {
      if (joining !== attempt) return null;
      if (!appProven(nonce, hello.body, base)) {
        joining = null;
        stranger();
        retryLater();
        return null;
      }
      return ask(base + '/register', registration({
        nonce: hello.body.nonce, cnonce: nonce, proof: pageProof(hello.body.nonce, nonce)}));
    }).then(function (answer) {
      if (!answer || joining !== attempt) return;
      var body = answer.body || {};
      if (answer.status === 200 && typeof body.id === 'string' && body.id &&
          typeof body.token === 'string' && body.token) {
        openStream(attempt, body.id, body.token, claimed, body.badge !== false);
        return;
      }
      joining = null;
      var tooMany = answer.status === 429 || /too many/i.test(String(body.error));
      if (!refused(tooMany ? 4429 : answer.status === 403 ? 4403 : 0, body.error)) retryLater();
    }).then(null, function () {
      if (joining !== attempt) return;
      joining = null;
      retryLater();
    });
  }

  function openStream(attempt, newId, token, claimed, withBadge) {
    // With credentials, so that the stream counts apart from the page's other requests to the app
    // (the loader, the connector, the handshake): the browser's six connections per site are
    // kept for each kind on its own, and a tab that waits for a stream can still load and say so.
    var es = new EventSource(base + '/events?token=' + encodeURIComponent(token),
                             {withCredentials: true});
    var via = null;
    source = es;
    es.onopen = function () {
      if (source !== es || joining !== attempt) return;
      joining = null;
      var target = postTarget();
      via = {
        send: function (path, text) {
          target.then(function (to) {
            post(to + path + '?token=' + encodeURIComponent(token), text);
          });
        },
        // The stream stays open until the app has taken the bye: were it to end first, the app
        // would take the page for one that went away.
        leave: function () {
          if (source !== es) return;
          source = null;
          var end = function () { es.close(); };
          setTimeout(end, 5000);
          target.then(function (to) {
            return fetch(to + '/bye?token=' + encodeURIComponent(token),
                         {method: 'POST', cache: 'no-store', referrerPolicy: 'no-referrer'});
          }).then(end, end);
        },
      };
      channel = via;
      welcome(newId, claimed, withBadge);
    };
    es.onmessage = function (event) {
      if (via && channel === via) run(event.data, via);
    };
    es.addEventListener('key-reset', function () {
      if (source === es) refused(4401);
    });
    // The user disconnected the page in the app.
    es.addEventListener('disconnected', function () {
      if (source === es) refused(4410);
    });
    // The site has the most pages the app takes: the stream ends, and the page tries later.
    es.addEventListener('too-many', function (event) {
      if (source !== es) return;
      es.close();
      source = null;
      if (joining === attempt) joining = null;
      if (channel === via) channel = null;
      refused(4429, event.data);
    });
    // The token dies with its stream: a dropped stream is not taken up again (Chromium would try
    // the same address), the page joins afresh.
    es.onerror = function () {
      if (source !== es) return;
      es.close();
      source = null;
      if (joining === attempt) joining = null;
      if (channel === via) channel = null;
      retryLater();
    };
  }

  function openSocket() {
    var ws;
    try {
      ws = new WebSocket(base.replace(/^http/, 'ws') + '/ws');
    } catch (e) {
      // Firefox throws here when the page's policy forbids the address.
      useEvents = true;
      openEvents();
      return;
    }
    var nonce = randomNonce();
    var claimed = id;
    var opened = false;
    var challenged = false;
    var via = null;
    socket = ws;
    // A program that takes the connection and never proves itself does not hold the tab.
    var deadline = setTimeout(function () {
      if (socket !== ws) return;
      socket = null;
      ws.close();
      retryLater();
    }, 10000);
    function drop(code) {
      socket = null;
      clearTimeout(deadline);
      ws.close(code);
      retryLater();
    }
    ws.onopen = function () {
      opened = true;
      ws.send(JSON.stringify({type: 'hello', nonce: nonce}));
    };
    ws.onmessage = function (event) {
      if (socket !== ws) return;
      if (via) {
        run(event.data, via);
        return;
      }
      var message = parsed(event.data);
      if (!challenged) {
        if (!message || message.type !== 'challenge' || !appProven(nonce, message, base)) {
          stranger();
          drop(1000);
          return;
        }
        challenged = true;
        ws.send(JSON.stringify(registration({type: 'register',
                                             proof: pageProof(message.nonce, nonce)})));
        return;
      }
      if (!message || message.type !== 'welcome' || typeof message.id !== 'string' ||
          !message.id) {
        drop(1000);
        return;
      }
      clearTimeout(deadline);
      via = {
        send: function (path, text) {
          if (ws.readyState === 1) ws.send(text);
        },
        // A string value as two messages: the result's head, saying that the string follows
        // and how long it is (its message has at least as many bytes), then the string itself.
        sendString: function (cmdId, string) {
          if (ws.readyState !== 1) return;
          ws.send(JSON.stringify({type: 'result', cmdId: cmdId, ok: true, string: true,
                                  length: string.length}));
          ws.send(string);
        },
        // The app answers a bye by closing the socket (4410); it is closed here only should that
        // not come.
        leave: function () {
          if (socket !== ws) return;
          socket = null;
          if (ws.readyState === 1) ws.send(JSON.stringify({type: 'bye'}));
          setTimeout(function () { ws.close(); }, 5000);
        },
      };
      channel = via;
      welcome(message.id, claimed, message.badge !== false);
    };
    // Chromium fires only `error` for a socket that the page's policy forbids: either event
    // ends the socket, whichever comes first.
    ws.onerror = ws.onclose = function (event) {
      if (socket !== ws) return;  // closed on purpose, replaced, or already handled
      socket = null;
      clearTimeout(deadline);
      if (channel === via) channel = null;
      if (event && event.code === 4410) {
        refused(4410);
        return;
      }
      if (away || blocked) return;
      // Only the proven app can say that the key was reset: from anything else it is a drop.
      if (event && event.code === 4401 && !challenged) {
        retryLater();
        return;
      }
      if (event && refused(event.code, event.reason)) return;
      if (!opened && !everOpened) {
        // Refused from the start: something on the way speaks event streams only.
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
    waitTimer = null;
    joining = null;
    channel = null;
    var ws = socket;
    socket = null;
    if (ws) ws.close();
    if (source) source.close();
    source = null;
  }

  // The user's own disconnect, from the badge: the app hears a bye on the connection and
  // remembers that the user disconnected the page; the page ends at once. Without a connection
  // (the app is away) the page only ends.
  function bye() {
    if (channel) channel.leave();
    finish();
  }

  // The page leaves Nimbrel, told by the app that the user disconnected it there, or after its
  // own bye: no more reconnecting, the badge, the listeners and the console capture gone, and
  // window.__nimbrel cleared, so that a new paste or bookmark click joins again (with the id
  // kept for this tab). Said once.
  function finish(line) {
    if (finished) return;
    finished = true;
    blocked = true;
    disconnect();
    stopProbing();
    if (!keyReset) showBadge(false);
    listening.slice().forEach(function (entry) {
      unlisten(entry[0], entry[1], entry[2], entry[3]);
    });
    captured.forEach(function (entry) {
      if (console[entry.level] === entry.own) console[entry.level] = entry.original;
    });
    if (window.__nimbrel === state) window.__nimbrel = undefined;
    if (line) {
      say(line);
    } else {
      tell('Nimbrel: disconnected. The assistant can no longer run code in this page; paste the ' +
           'snippet or click the Nimbrel bookmark to join again.');
    }
  }

  // The app told this page, over its proven connection, that the user reset the page key: this
  // copy's key is dead. The page forgets it (as when the user disconnects it) so that the new
  // snippet or bookmark joins at once, and keeps the badge as a notice of what to do. The tab
  // remembers its id then, for the rejoin line, and the first characters of the dead key, so
  // that a stale snippet or bookmark clicked here later is told for what it is.
  function keyWasReset() {
    if (finished) return;
    keyReset = true;
    try {
      sessionStorage.setItem('__nimbrel_reset_id', id);
      sessionStorage.setItem('__nimbrel_reset_key', key.slice(0, 12));
    } catch (e) {}
    if (!badge) showBadge(true);
    showRunning();
    finish('Nimbrel: the page key was reset in the Nimbrel app, so this page left it. ' +
           RESET_ADVICE);
    // The notice goes once a newer copy has joined this page, with a badge of its own.
    var watch = setInterval(function () {
      if (!badge) {
        clearInterval(watch);
      } else if (window.__nimbrel && window.__nimbrel.id) {
        clearInterval(watch);
        showBadge(false);
      }
    }, 1000);
  }

  // A page whose policy forbids connecting to the app cannot join: the fallback's first request,
  // tried last, is refused before it leaves the page. (A refused WebSocket alone only means the
  // fallback.)
  listen(document, 'securitypolicyviolation', function (event) {
    if (blocked || event.disposition === 'report') return;
    if (String(event.blockedURI).indexOf(base + '/hello') !== 0) return;
    blocked = true;
    disconnect();
    say("Nimbrel: this page's Content-Security-Policy (connect-src) does not allow connections " +
        'to the Nimbrel app at ' + base + ', so the page cannot join.' + ANOTHER_SITE);
  });

  connect();

  listen(document, 'visibilitychange', function () {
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
    if (!blocked) connect();
  }
  listen(window, 'pagehide', leave);
  listen(window, 'pageshow', function (event) {
    if (event.persisted) comeBack();
  });
  listen(document, 'freeze', leave);
  listen(document, 'resume', comeBack);
})();
