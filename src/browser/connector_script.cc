#include "browser/connector_script.h"

namespace nimbrel {

// The script is browser/connector/connector.js, written into a raw string literal at build time
// (browser/connector/embed.cmake), so that node and eslint check it as JavaScript.
const std::string_view ConnectorScript::source =
#include "browser/connector_js.inc"
    ;

}  // namespace nimbrel
