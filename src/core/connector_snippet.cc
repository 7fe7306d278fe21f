#include "core/connector_snippet.h"

#include "core/browser_listener.h"

namespace nimbrel {
namespace {

std::string makeText() {
  std::string text = R"((()=>{const s=document.createElement("script");s.src=")";
  text += "http://127.0.0.1:" + std::to_string(BrowserListener::defaultPort) + "/connector.js";
  text += R"(";document.head.appendChild(s)})())";
  return text;
}

}  // namespace

const std::string ConnectorSnippet::text = makeText();

}  // namespace nimbrel
