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

}  // namespace
}  // namespace nimbrel
