#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "browser/base/limits.h"
#include "browser/connector/connector_script.h"
#include "browser/connector/connector_snippet.h"
#include "core/page_proof.h"

namespace nimbrel {
namespace {

std::string readSource(const std::string& name) {
  std::ifstream file(std::string(NIMBREL_CONNECTOR_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(file) << name;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The source `name` as the build assembles it: sha256.js in place of the include line, each of
// its lines but blank ones indented as that line is.
std::string assembled(const std::string& name) {
  std::string text = readSource(name);
  const std::string marker = "  // include sha256.js\n";
  const size_t at = text.find(marker);
  if (at == std::string::npos) return text;
  std::string piece;
  std::istringstream lines(readSource("sha256.js"));
  for (std::string line; std::getline(lines, line);) {
    piece += line.empty() ? "\n" : "  " + line + "\n";
  }
  return text.replace(at, marker.size(), piece);
}

struct Served {
  const char* file;
  std::string_view bytes;
  const char* opening;
};

const Served kServed[] = {
    {"connector.js", ConnectorScript::source,
     "// Nimbrel connector. Loaded by the snippet Nimbrel copies; takes JavaScript\n"
     "// commands from the Nimbrel app on this machine.\n"},
    {"loader-1.js", ConnectorScript::firstLoader, "// Nimbrel loader 1. "},
    {"loader-2.js", ConnectorScript::loader, "// Nimbrel loader 2. "},
};

TEST(ConnectorScriptTest, EachScriptIsPlainASCIIAndOpensWithItsComment) {
  for (const Served& served : kServed) {
    for (size_t i = 0; i < served.bytes.size(); ++i) {
      ASSERT_LT(static_cast<unsigned char>(served.bytes[i]), 0x80) << served.file << " byte " << i;
    }
    EXPECT_TRUE(served.bytes.starts_with(served.opening)) << served.file;
  }
}

// The build writes each script, with sha256.js put in, into a C++ string: nothing of it may be
// lost or rewritten on the way (a backslash, a semicolon, a ${...} or @...@ that a template step
// would substitute), and the shared piece must be there whole, in both.
TEST(ConnectorScriptTest, EachScriptIsItsFileWithTheSharedPieceByteForByte) {
  for (const Served& served : kServed) {
    const std::string expected = assembled(served.file);
    EXPECT_EQ(expected.find("// include "), std::string::npos) << served.file;
    EXPECT_NE(expected.find("function macText(key, text) {"), std::string::npos) << served.file;
    ASSERT_EQ(served.bytes.size(), expected.size()) << served.file;
    EXPECT_TRUE(served.bytes == expected) << served.file;
  }
}

// The integrity texts the app hands out are those of the bytes it serves.
TEST(ConnectorScriptTest, BothIntegritiesMatchTheBytesServed) {
  EXPECT_EQ(ConnectorScript::integrity(), sha384Integrity(ConnectorScript::source));
  EXPECT_EQ(ConnectorScript::loaderIntegrity(), sha384Integrity(ConnectorScript::loader));
  EXPECT_TRUE(ConnectorScript::integrity().starts_with("sha384-"));
}

// The connector answers a result too large for the app with the app's own error, before it is
// sent: its copy of the bound and of the error must be the app's.
TEST(ConnectorScriptTest, TheConnectorBoundsAResultAsTheAppDoes) {
  const std::string_view source = ConnectorScript::source;
  const std::string bound = "var maxResultBytes = " + std::to_string(kMaxValueJSONBytes) + ";";
  EXPECT_NE(source.find(bound), std::string_view::npos) << bound;
  const std::string error = "'" + std::string(kResultTooLarge) + "';";
  EXPECT_NE(source.find(error), std::string_view::npos) << error;
}

// Every snippet and bookmark ever made pins its loader's hash: a change to a loader, to sha256.js
// (which each carries) or to the way the build puts them together breaks every one of them.
// Serve a new loader under a new name instead, and keep the old ones served as they are.
TEST(ConnectorScriptTest, NoLoaderEverChanges) {
  const struct {
    std::string_view path;
    std::string_view bytes;
    std::string pinned;
  } loaders[] = {
      {ConnectorScript::kFirstLoaderPath, ConnectorScript::firstLoader,
       "yzgLYlUp41/XadHdGzXP3MmC8rvlnj9FqSRoTWCBuLhPNJUgSsB2Dx+Nn7Bh9ULE"},
      {ConnectorScript::kLoaderPath, ConnectorScript::loader,
       "UbB9PD/HXwAcQpmYzhHUmHujSZuYLLWEHVicSc49vBQfvKstvQr1cPetMO/Qrdlm"},
  };
  for (const auto& loader : loaders) {
    EXPECT_EQ(sha384Integrity(loader.bytes), "sha384-" + loader.pinned) << loader.path;
  }
  EXPECT_EQ(ConnectorScript::kFirstLoaderPath, "/loader-1.js");
  EXPECT_EQ(ConnectorScript::kLoaderPath, "/loader-2.js");
  EXPECT_EQ(ConnectorScript::loaderIntegrity(), sha384Integrity(ConnectorScript::loader));
}

TEST(ConnectorSnippetTest, IsOneLineThatLoadsThePinnedLoaderWithTheKeyOffAnyAddress) {
  const std::string key = "k3Y-_k3Y-_k3Y-_k3Y-_k3Y-_k3Y-_k3Y-_k3Y-_k3Y";
  const std::string text = ConnectorSnippet::text(key);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_TRUE(text.starts_with(R"((()=>{const o="http://127.0.0.1:47074",)"));
  EXPECT_TRUE(text.ends_with("document.head.appendChild(s)})()"));
  for (const std::string& part : {
           R"(s.integrity=")" + ConnectorScript::loaderIntegrity() + "\"",
           std::string(R"(s.crossOrigin="anonymous")"),
           std::string(R"(s.referrerPolicy="no-referrer")"),
           R"(s.dataset.nimbrelKey=")" + key + "\"",
           std::string(R"(s.src=o+"/loader-2.js")"),
           std::string(R"(s.dataset.nimbrelVia="snippet")")}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  // The key is there once, in the data attribute; no address carries it.
  EXPECT_EQ(text.find(key), text.rfind(key));
  EXPECT_EQ(text.find("key="), std::string::npos);
  EXPECT_EQ(text.find("connector.js"), std::string::npos);
}

TEST(ConnectorSnippetTest, BookmarkletIsTheSnippetAsAnAddressThatNeedsNoMoreEscaping) {
  const std::string key = "k3Y-_k3Y-_k3Y-_k3Y-_k3Y-_k3Y-_k3Y-_k3Y-_k3Y";
  const std::string address = ConnectorSnippet::bookmarklet(key);
  ASSERT_TRUE(address.starts_with("javascript:"));
  std::string decoded;
  for (size_t i = std::string_view("javascript:").size(); i < address.size(); ++i) {
    const char c = address[i];
    ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) ||
                std::string_view("-_.~!*'();:@=+$,/?%").find(c) != std::string_view::npos)
        << "unescaped " << c << " at " << i;
    if (c == '%') {
      ASSERT_LT(i + 2, address.size());
      decoded += static_cast<char>(std::stoi(address.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += c;
    }
  }
  EXPECT_EQ(decoded, ConnectorSnippet::bookmarkText(key));
}

// The bookmark's code is the snippet's with words for a bookmark, and lines shown on the page.
TEST(ConnectorSnippetTest, BookmarkCodeLoadsTheSameLoaderWithAdviceForABookmark) {
  const std::string key = "k3Y-_k3Y-_k3Y-_k3Y-_k3Y-_k3Y-_k3Y-_k3Y-_k3Y";
  const std::string snippet = ConnectorSnippet::text(key);
  const std::string bookmark = ConnectorSnippet::bookmarkText(key);
  for (const std::string& text : {snippet, bookmark}) {
    EXPECT_EQ(text.find(key), text.rfind(key));
    EXPECT_NE(text.find(R"(s.src=o+"/loader-2.js")"), std::string::npos);
    EXPECT_NE(text.find(ConnectorScript::loaderIntegrity()), std::string::npos);
    // What the loader has to say comes back to this code, to be said its way.
    EXPECT_NE(text.find(R"(s.addEventListener("nimbrel-say",)"), std::string::npos);
  }
  EXPECT_EQ(bookmark.find("paste"), std::string::npos);
  EXPECT_NE(bookmark.find("click the bookmark again"), std::string::npos);
  EXPECT_NE(bookmark.find("nimbrel-notice"), std::string::npos);
  EXPECT_NE(bookmark.find(R"(s.dataset.nimbrelVia="bookmark")"), std::string::npos);
  EXPECT_EQ(snippet.find("click the bookmark"), std::string::npos);
  EXPECT_EQ(snippet.find("nimbrel-notice"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel
