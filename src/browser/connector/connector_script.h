// The page-side half of the bridge: the JavaScript that the listener serves at /loader-1.js,
// /loader-2.js and /connector.js.
//
// The snippet loads the loader, pinned by its hash; the loader has the app prove that it holds
// the page key (POST /hello), then loads the connector pinned to the hash the proven app gave.
// The connector takes the page key from its own script element, and joins over a WebSocket or
// an event stream after the same proof both ways; the key itself never leaves the page. It runs
// each command it receives as the body of an async function in the page's global scope, sends
// the outcome back on the connection the command came down, reports visibility changes, and
// keeps the page's last 500 console entries and uncaught errors in window.__nimbrel.logs.
#ifndef NIMBREL_BROWSER_CONNECTOR_CONNECTOR_SCRIPT_H_
#define NIMBREL_BROWSER_CONNECTOR_CONNECTOR_SCRIPT_H_

#include <string>
#include <string_view>

namespace nimbrel {

struct ConnectorScript {
  // The connector. Plain ASCII, served unchanged.
  static const std::string_view source;
  // The loader that new snippets and bookmarks load. Plain ASCII; its bytes never change from
  // one version of the app to the next, since every snippet ever copied pins their SHA-384.
  static const std::string_view loader;
  // Where the loader is served; a later loader would get a path of its own.
  static constexpr std::string_view kLoaderPath = "/loader-2.js";
  // The loader of the snippets and bookmarks made before, which pin it: served as it always
  // was, at its own path, for as long as any of them may be kept.
  static const std::string_view firstLoader;
  static constexpr std::string_view kFirstLoaderPath = "/loader-1.js";

  // The Subresource Integrity text of `source` ("sha384-..."), as the app proves it.
  static const std::string& integrity();
  // The same for `loader`, which snippets pin.
  static const std::string& loaderIntegrity();
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_CONNECTOR_CONNECTOR_SCRIPT_H_
