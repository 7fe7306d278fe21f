#include "browser/channel/command_message.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace nimbrel {
namespace {

TEST(CommandMessageTest, CarriesTheCodeUnchanged) {
  const std::string code = "let s = \"q\\\\\";\nreturn s + '\t' + `\u2028`;";
  const std::string message = commandMessage("c5", code);
  EXPECT_EQ(message.find('\n'), std::string::npos);
  const auto parsed = boost::json::parse(message).as_object();
  EXPECT_EQ(parsed.at("cmdId").as_string(), "c5");
  EXPECT_EQ(parsed.at("code").as_string(), code);
  EXPECT_EQ(commandMessage("c5", "1+1"), R"({"cmdId":"c5","code":"1+1"})");

  std::string framed = "data: ";
  appendCommandMessage(framed, "c5", "1+1");
  EXPECT_EQ(framed, R"(data: {"cmdId":"c5","code":"1+1"})");
}

TEST(CommandMessageTest, WritesEachCommandCompactInItsOrder) {
  const std::string tricky = "https://a.example/\"); alert(1); //\\\u2028\n";
  const std::pair<PageCommand, std::string> cases[] = {
      {PageCommand::eval("a\"b"), R"({"cmdId":"c7","code":"a\"b"})"},
      {PageCommand::navigate("https://a.example/"),
       R"({"cmdId":"c7","op":"navigate","url":"https://a.example/"})"},
      {PageCommand::navigate(tricky),
       "{\"cmdId\":\"c7\",\"op\":\"navigate\",\"url\":"
       "\"https://a.example/\\\"); alert(1); //\\\\\u2028\\n\"}"},
      {PageCommand::navigate(NavigateAction::back),
       R"({"cmdId":"c7","op":"navigate","action":"back"})"},
      {PageCommand::navigate(NavigateAction::forward),
       R"({"cmdId":"c7","op":"navigate","action":"forward"})"},
      {PageCommand::navigate(NavigateAction::reload),
       R"({"cmdId":"c7","op":"navigate","action":"reload"})"},
      {PageCommand::screenshot(), R"({"cmdId":"c7","op":"screenshot"})"},
  };
  for (const auto& [command, text] : cases) {
    EXPECT_EQ(commandMessage("c7", command), text);
    std::string framed = "data: ";
    appendCommandMessage(framed, "c7", command);
    EXPECT_EQ(framed, "data: " + text);
  }
  // The address reads back as it was.
  const auto parsed = boost::json::parse(commandMessage("c7", PageCommand::navigate(tricky)));
  EXPECT_EQ(parsed.at("url").as_string(), tricky);
}

}  // namespace
}  // namespace nimbrel
