#include "core/page_commands.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace nimbrel {
namespace {

PageInfo joinedBy(std::string joined) {
  PageInfo page;
  page.id = "p";
  page.joined = std::move(joined);
  return page;
}

TEST(PageCommandsTest, OnlyAPageTheExtensionJoinedTakesNavigationsAndScreenshots) {
  const std::string toURL =
      R"(setTimeout(function () { location.href = "https://a.example/"; }, 0); )"
      R"(return {left: true, url: "https://a.example/"};)";
  const PageCommand navigate = PageCommand::navigate("https://a.example/");
  const PageCommand back = PageCommand::navigate(NavigateAction::back);
  const PageCommand eval = PageCommand::eval("return 1");
  const ProtocolError noPicture{ProtocolErrorCode::pageError,
                                std::string(kScreenshotNeedsExtension)};
  struct Case {
    PageCommand command;
    std::string joined;
    Result<PageCommand> expected;
  };
  const Case cases[] = {
      {navigate, "extension", navigate},
      {back, "extension", back},
      {PageCommand::screenshot(), "extension", PageCommand::screenshot()},
      {eval, "extension", eval},
      {navigate, "snippet", PageCommand::eval(toURL)},
      {navigate, "bookmark", PageCommand::eval(toURL)},
      {navigate, "", PageCommand::eval(toURL)},
      {back, "snippet", PageCommand::eval(navigationCode(NavigateAction::back))},
      {PageCommand::screenshot(), "snippet", noPicture},
      {PageCommand::screenshot(), "bookmark", noPicture},
      {PageCommand::screenshot(), "", noPicture},
      {PageCommand::screenshot(), "Extension", noPicture},
      {eval, "snippet", eval},
  };
  for (const Case& c : cases) {
    const Result<PageCommand> fitted = fitToPage(c.command, joinedBy(c.joined));
    const std::string name = "joined '" + c.joined + "', op " +
                             std::to_string(static_cast<int>(c.command.op));
    ASSERT_EQ(fitted.ok(), c.expected.ok()) << name;
    if (fitted.ok()) {
      EXPECT_EQ(fitted.value(), c.expected.value()) << name;
    } else {
      EXPECT_EQ(fitted.error(), c.expected.error()) << name;
    }
  }
}

TEST(PageCommandsTest, AStepInHistoryAnswersAndThenGoes) {
  const std::pair<NavigateAction, std::string_view> cases[] = {
      {NavigateAction::back, "setTimeout(function () { history.back(); }, 0); return {left: true};"},
      {NavigateAction::forward,
       "setTimeout(function () { history.forward(); }, 0); return {left: true};"},
      {NavigateAction::reload,
       "setTimeout(function () { location.reload(); }, 0); return {left: true};"},
  };
  for (const auto& [action, code] : cases) EXPECT_EQ(navigationCode(action), code);
}

TEST(PageCommandsTest, AnAddressStaysOneStringLiteralWhateverItHolds) {
  const std::string head = "setTimeout(function () { location.href = ";
  const std::string middle = "; }, 0); return {left: true, url: ";
  const std::string tail = "};";
  const std::string urls[] = {
      "https://a.example/?q=\"x\"&r='y'",
      "https://a.example/'); alert(1); //",
      "https://a.example/\"; alert(1); //",
      "https://a.example/\\\"); alert(1); //\\",
      "https://a.example/\u2028alert(1)\u2029//",
      "https://a.example/\n}; alert(1); {\r\t",
      "javascript:alert(1)</script><script>alert(2)</script>",
      "https://\xc3\xa9.example/\xf0\x9f\x98\x80",
  };
  for (const std::string& url : urls) {
    const std::string code = navigationCode(url);
    // The code is the template with one literal put in twice, and nothing else.
    ASSERT_GT(code.size(), head.size() + middle.size() + tail.size()) << url;
    const size_t literalSize = (code.size() - head.size() - middle.size() - tail.size()) / 2;
    const std::string literal = code.substr(head.size(), literalSize);
    EXPECT_EQ(code, head + literal + middle + literal + tail) << url;
    // The literal reads back to exactly the address, with no line ended inside it.
    boost::system::error_code ec;
    const boost::json::value read = boost::json::parse(literal, ec);
    ASSERT_FALSE(ec) << literal;
    ASSERT_TRUE(read.is_string()) << literal;
    EXPECT_EQ(read.as_string(), url);
    for (std::string_view lineEnd : {"\n", "\r", "\u2028", "\u2029"}) {
      EXPECT_EQ(literal.find(lineEnd), std::string::npos) << literal;
    }
  }
  EXPECT_EQ(navigationCode(std::string("https://a.example/\xc3")), "");
  EXPECT_FALSE(fitToPage(PageCommand::navigate("\xff"), joinedBy("snippet")).ok());
}

}  // namespace
}  // namespace nimbrel
