/*
 * Pins the script's character range and opening lines, and the whole loader snippet for a sample
 * key.
 */
#include <gtest/gtest.h>

#include "core/connector_script.h"
#include "core/connector_snippet.h"

namespace nimbrel {
namespace {

TEST(ConnectorScriptTest, IsPlainASCIIAndOpensWithItsTwoCommentLines) {
  std::string_view source = ConnectorScript::source;
  for (size_t i = 0; i < source.size(); ++i) {
    // Without the cast, a byte such as 0xC3 would be negative where char is signed and would pass.
    ASSERT_LT(static_cast<unsigned char>(source[i]), 0x80) << "byte " << i;
  }
  EXPECT_TRUE(source.starts_with(
      "// Nimbrel connector. Loaded by the snippet Nimbrel copies; takes JavaScript\n"
      "// commands from the Nimbrel app on this machine.\n"));
}

TEST(ConnectorSnippetTest, IsTheLoaderLineForTheDefaultPortWithThePageKey) {
  // The port is written out, so a change of the default port fails here.
  EXPECT_EQ(ConnectorSnippet::text("k3Y-_"),
            "(()=>{const s=document.createElement(\"script\");"
            "s.src=\"http://127.0.0.1:47074/connector.js?key=k3Y-_\";"
            "document.head.appendChild(s)})()");
}

}  // namespace
}  // namespace nimbrel
