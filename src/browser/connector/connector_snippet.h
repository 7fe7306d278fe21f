// The one-line snippet the user pastes into a page's developer console: it adds a script element
// that loads the loader (ConnectorScript::loader) from the application on this machine, pinned
// by the loader's SHA-384 (which never changes), with the page key in a data attribute of the
// element (never in an address). Shared by the menu that copies it, the command line that prints
// it and the tests; free of any user-interface library.
#ifndef NIMBREL_BROWSER_CONNECTOR_CONNECTOR_SNIPPET_H_
#define NIMBREL_BROWSER_CONNECTOR_CONNECTOR_SNIPPET_H_

#include <string>
#include <string_view>

namespace nimbrel {

struct ConnectorSnippet {
  // The snippet for the page key `key` (see PageKey). Always names the default port, never the
  // port of a running listener.
  static std::string text(std::string_view key);

  // The snippet's code as a bookmark runs it: the same checks, with its lines also shown on the
  // page (no console is open) and advice to click the bookmark rather than to paste.
  static std::string bookmarkText(std::string_view key);

  // That code as a bookmark's address: "javascript:" and the code with every byte that an
  // address may not carry as it stands percent-encoded. Clicking the bookmark runs it in the
  // open page as a paste would.
  static std::string bookmarklet(std::string_view key);
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_CONNECTOR_CONNECTOR_SNIPPET_H_
