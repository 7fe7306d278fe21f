// What the extension runs in a joined tab's own world around the assistant's code: it awaits the
// command's function and turns what it gave into the text of a result, by the same rules the
// connector follows in a page that pasted the snippet (see src/browser/connector/connector.js):
// undefined as "undefined", an element as its markup, a list of nodes as their markups, other
// values as the page's own JSON.stringify writes them (the string of what it cannot write), an
// error as "name: message" and its stack, and nothing of 8 MiB or more.
//
// It is never called here: the background puts its source into the script the browser runs in
// the page (Runtime.evaluate, userScripts.execute). So it must use nothing from this file's
// scope. It answers {ok, json} with the value's or the error's JSON text, {ok: true, string} for
// a long string sent as itself, or {ok: false, json} with the too-large error. Stack lines that
// match `own` (a regular expression's source) are the extension's frames, which say nothing about
// the assistant's code, and are left out.
//
// Its body holds no line comment: the background may join its lines into one, so that the
// assistant's code, which follows it in the same script, starts on the script's third line.
/* exported nimbrelRunner */
function nimbrelRunner(command, maxBytes, tooLarge, own) {
  'use strict';
  var ownFrame = new RegExp(own);
  function isElement(value) {
    return typeof Element !== 'undefined' && value instanceof Element;
  }
  function markup(node, limit) {
    var html = typeof node.outerHTML === 'string' ? node.outerHTML : String(node.textContent);
    return html.slice(0, limit);
  }
  function jsonText(value) {
    try {
      var text = JSON.stringify(value);
      return text === undefined ? null : text;
    } catch (e) {
      return null;
    }
  }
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
      prepared = String(value);
    }
    return jsonText(prepared);
  }
  function errorText(error) {
    try {
      var text = String(error);
      var stack = error && typeof error.stack === 'string' ? error.stack : '';
      if (stack.indexOf(text) === 0) stack = stack.slice(text.length);
      var frames = stack.split('\n').filter(function (line) {
        return line.trim() !== '' && !ownFrame.test(line);
      });
      return frames.length ? text + '\n' + frames.join('\n') : text;
    } catch (e) {
      return 'an error that cannot be shown as text';
    }
  }
  function fits(text) {
    if (text.length > maxBytes) return false;
    if (text.length * 3 <= maxBytes) return true;
    return new TextEncoder().encode(text).length <= maxBytes;
  }
  function answer(ok, json) {
    if (json === null || !fits(json)) return {ok: false, json: JSON.stringify(tooLarge)};
    return {ok: ok, json: json};
  }
  return Promise.resolve().then(function () {
    return command();
  }).then(function (value) {
    if (typeof value === 'string' && value.length >= 65536 &&
        typeof value.isWellFormed === 'function' && value.isWellFormed() && fits(value)) {
      return {ok: true, string: value};
    }
    return answer(true, valueJSON(value));
  }, function (error) {
    return answer(false, jsonText(errorText(error)));
  });
}
