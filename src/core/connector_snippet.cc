/*
 * Builds the loader line by plain joining: the key goes in unescaped, so it must suit both a URL
 * query and a quoted string.
 */
#include "core/connector_snippet.h"

#include "core/browser_listener.h"

namespace nimbrel {

std::string ConnectorSnippet::text(std::string_view key) {
  std::string text = R"((()=>{const s=document.createElement("script");s.src=")";
  text += "http://127.0.0.1:" + std::to_string(BrowserListener::defaultPort) + "/connector.js?key=";
  text += key;
  text += R"(";document.head.appendChild(s)})())";
  return text;
}

}  // namespace nimbrel
