// The page-side half of the bridge: the JavaScript that the listener serves at /connector.js.
//
// Loaded into a page by the loader snippet, it takes the page key from its own address and sends
// it with every request. It registers the page over a WebSocket or an event stream, runs each
// command it receives as the body of an async function in the page's global scope, posts the
// outcome to /result, reports visibility changes to /visibility, and keeps the page's last 500
// console entries and uncaught errors in window.__nimbrel.logs.
#ifndef NIMBREL_BROWSER_CONNECTOR_SCRIPT_H_
#define NIMBREL_BROWSER_CONNECTOR_SCRIPT_H_

#include <string_view>

namespace nimbrel {

struct ConnectorScript {
  // Plain ASCII, served unchanged.
  static const std::string_view source;
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_CONNECTOR_SCRIPT_H_
