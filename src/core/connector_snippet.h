// The one-line loader snippet the user pastes into a page's developer console: it adds a script
// element that loads the connector from the application on this machine. Shared by the menu
// that copies it and by the tests; free of any user-interface library.
#ifndef NIMBREL_CORE_CONNECTOR_SNIPPET_H_
#define NIMBREL_CORE_CONNECTOR_SNIPPET_H_

#include <string>

namespace nimbrel {

struct ConnectorSnippet {
  // Always names the default port, never the port of a running listener.
  static const std::string text;
};

}  // namespace nimbrel

#endif  // NIMBREL_CORE_CONNECTOR_SNIPPET_H_
