#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "browser/connector_script.h"
#include "browser/connector_snippet.h"
#include "core/page_proof.h"

namespace nimbrel {
namespace {

TEST(ConnectorScriptTest, IsPlainASCIIAndOpensWithItsTwoCommentLines) {
  std::string_view source = ConnectorScript::source;
  for (size_t i = 0; i < source.size(); ++i) {
    ASSERT_LT(static_cast<unsigned char>(source[i]), 0x80) << "byte " << i;
  }
  EXPECT_TRUE(source.starts_with(
      "// Nimbrel connector. Loaded by the snippet Nimbrel copies; takes JavaScript\n"
      "// commands from the Nimbrel app on this machine.\n"));
}

// The build writes connector.js into a C++ string: nothing of it may be lost or rewritten on the
// way (a backslash, a semicolon, a ${...} or @...@ that a template step would substitute).
TEST(ConnectorScriptTest, IsTheConnectorFileByteForByte) {
  std::ifstream file(NIMBREL_CONNECTOR_JS, std::ios::binary);
  ASSERT_TRUE(file) << NIMBREL_CONNECTOR_JS;
  std::ostringstream text;
  text << file.rdbuf();
  const std::string expected = text.str();
  ASSERT_EQ(ConnectorScript::source.size(), expected.size());
  EXPECT_TRUE(ConnectorScript::source == expected);
}

// The loader is served as written, and the integrity texts are those of the bytes served.
TEST(ConnectorScriptTest, TheLoaderIsItsFileAndBothIntegritiesMatchTheBytes) {
  std::ifstream file(NIMBREL_LOADER_JS, std::ios::binary);
  ASSERT_TRUE(file) << NIMBREL_LOADER_JS;
  std::ostringstream text;
  text << file.rdbuf();
  EXPECT_TRUE(ConnectorScript::loader == text.str());
  EXPECT_EQ(ConnectorScript::integrity(), sha384Integrity(ConnectorScript::source));
  EXPECT_EQ(ConnectorScript::loaderIntegrity(), sha384Integrity(ConnectorScript::loader));
  EXPECT_TRUE(ConnectorScript::integrity().starts_with("sha384-"));
}

TEST(ConnectorSnippetTest, IsOneLineThatLoadsTheConnectorWithThePageKey) {
  const std::string text = ConnectorSnippet::text("k3Y-_");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_TRUE(text.starts_with(
      R"((()=>{const o="http://127.0.0.1:47074",u=o+"/connector.js?key=k3Y-_",)"));
  EXPECT_TRUE(text.ends_with("document.head.appendChild(s)})()"));
}

}  // namespace
}  // namespace nimbrel
