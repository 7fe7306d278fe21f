// The page-side half of the bridge: the JavaScript that the listener serves.
//
// The loader (/loader-1.js) is what a pasted snippet pins with its integrity hash, so its bytes
// never change from one app version to the next. It reads the page key from its own script
// element, asks the app to prove that it holds the key (POST /hello), and only then adds the
// connector (/connector.js), pinned to the integrity text the app proved. The connector joins the
// page over a WebSocket or an event stream after the handshake (see browser/handshake.h), runs
// each command it receives as the body of an async function in the page's global scope, sends
// back the outcome and the page's visibility changes, and keeps the page's last 500 console
// entries and uncaught errors in window.__nimbrel.logs.
#ifndef NIMBREL_BROWSER_CONNECTOR_SCRIPT_H_
#define NIMBREL_BROWSER_CONNECTOR_SCRIPT_H_

#include <string>
#include <string_view>

namespace nimbrel {

struct ConnectorScript {
  // Plain ASCII, served unchanged.
  static const std::string_view source;
  static const std::string_view loader;
  // Where the loader is served; a later loader would get a path of its own.
  static constexpr std::string_view kLoaderPath = "/loader-1.js";

  // The Subresource Integrity text of `source` ("sha384-..."), as the app proves it.
  static const std::string& integrity();
  // The same for `loader`, which snippets pin.
  static const std::string& loaderIntegrity();
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_CONNECTOR_SCRIPT_H_
