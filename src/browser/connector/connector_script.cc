#include "browser/connector/connector_script.h"

#include "core/page_proof.h"

namespace nimbrel {

// The scripts are browser/connector/connector.js, loader-2.js and loader-1.js, each with
// sha256.js put in place of its include line and written into a raw string literal at build time
// (browser/connector/embed.cmake), so that node and eslint check them as JavaScript.
const std::string_view ConnectorScript::source =
#include "browser/connector_js.inc"
    ;

const std::string_view ConnectorScript::loader =
#include "browser/loader2_js.inc"
    ;

const std::string_view ConnectorScript::firstLoader =
#include "browser/loader_js.inc"
    ;

const std::string& ConnectorScript::integrity() {
  static const std::string text = sha384Integrity(source);
  return text;
}

const std::string& ConnectorScript::loaderIntegrity() {
  static const std::string text = sha384Integrity(loader);
  return text;
}

}  // namespace nimbrel
