#include "browser/intake/page_result.h"

#include <gtest/gtest.h>

#include <future>

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// Keeps the id of the last command sent.
class LastSink : public PageSink {
 public:
  bool send(std::string_view commandID, std::string_view) override {
    last = commandID;
    return true;
  }
  std::string last;
};

// One page with one command waiting.
class PageResultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub = PageHub::create();
    auto sink = std::make_shared<LastSink>();
    hub->connect("p", "https://p.test/", "P", "UA", false, sink);
    auto promise = std::make_shared<std::promise<PageHub::Outcome>>();
    outcome = promise->get_future();
    hub->run("p", "1", 30, [promise](PageHub::Outcome o) { promise->set_value(std::move(o)); });
    commandID = sink->last;
    ASSERT_TRUE(hub->isPending(commandID));
  }

  // Delivers `message`, with "ID" standing for the command's id, and returns how the command
  // ended: "value: ..." or "<code>: <message>" without the position of a fault.
  std::string deliver(std::string message) {
    if (size_t at = message.find("\"ID\""); at != std::string::npos) {
      message.replace(at + 1, 2, commandID);
    }
    deliverPageResult(*hub, readPageMessage(message));
    if (outcome.wait_for(0s) != std::future_status::ready) return "still pending";
    PageHub::Outcome o = outcome.get();
    if (o.ok()) return "value: " + o.value();
    std::string text = o.error().message;
    text.erase(std::min(text.size(), text.find(" (at byte ")));
    return std::string(wireText(o.error().code)) + ": " + text;
  }

  std::shared_ptr<PageHub> hub;
  std::string commandID;
  std::future<PageHub::Outcome> outcome;
};

std::string result(std::string_view value) {
  return R"({"type":"result","cmdId":"ID","ok":true,"value":)" + std::string(value) + "}";
}

TEST_F(PageResultTest, PassesTheValueOnAsThePageWroteIt) {
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  const std::string values[] = {
      "0.15838287025480557", "90.28571428571429", "123456789012345678901", "5e-324",
      "1.7976931348623157e+308", "-0", R"({"2":1,"10":2,"b":3,"a":4})", deep,
      R"("a\ud83d")", R"("\udc00")", "\"\xe2\x80\xa8\xe2\x80\xa9\\u0000\"", R"([ 1 , {} ])",
  };
  for (const std::string& value : values) {
    SetUp();
    EXPECT_EQ(deliver(result(value)), "value: " + value) << value.substr(0, 40);
  }
}

TEST_F(PageResultTest, EndsTheCommandAsTheMessageSays) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"cmdId":"ID","ok":true})", "value: null"},
      {R"({"cmdId":"ID","ok":false,"error":"ReferenceError: x"})", "page_error: ReferenceError: x"},
      {R"({"cmdId":"ID","ok":1,"value":2,"error":"no"})", "page_error: no"},
      {R"({"cmdId":"ID","ok":false,"error":"\ud800!"})", "page_error: \xef\xbf\xbd!"},
      {R"({"cmdId":"ID","ok":false,"error":7})",
       "page_error: The page reported an error without a message"},
      // Unreadable after the command id: the command ends at once, saying why.
      {result(std::string(10001, '[') + std::string(10001, ']')),
       "page_error: The page's result could not be read: it nests arrays and objects deeper than "
       "10000 levels"},
      {result("\"\xff\""),
       "page_error: The page's result could not be read: a string holds bytes that are not UTF-8"},
      {result("NaN"), "page_error: The page's result could not be read: unexpected character"},
      {R"({"cmdId":"ID","ok":true,"value":1)",
       "page_error: The page's result could not be read: the text ends inside an object"},
      // Without a readable command id there is nothing to end.
      {R"({"ok":true,"value":[,"cmdId":"ID"})", "still pending"},
      {R"({"cmdId":2,"ok":true})", "still pending"},
      {R"({"cmdId":"c0","ok":true})", "still pending"},
      {"", "still pending"},
  };
  for (const auto& [message, expected] : cases) {
    SetUp();
    EXPECT_EQ(deliver(message), expected) << message.substr(0, 60);
  }
}

TEST(PageMessageTest, ReadsVisibilityMembers) {
  PageMessage m = readPageMessage(R"({"type":"visibility","hidden":true,"id":"p\u0031"})");
  EXPECT_EQ(m.type, "visibility");
  EXPECT_EQ(m.hidden, true);
  EXPECT_EQ(m.pageID, "p1");
  EXPECT_FALSE(m.failure);
  EXPECT_FALSE(readPageMessage(R"({"hidden":"true"})").hidden);
}

// A string head's length counts only as a whole number of units; anything else says nothing.
TEST(PageMessageTest, ReadsAStringHeadsLengthOnlyAsAWholeNumber) {
  const std::pair<std::string, size_t> cases[] = {
      {"1000000", 1000000}, {"0", 0},   {"-1", 0},    {"1.5", 0},
      {"1e6", 0},           {"\"7\"", 0}, {"null", 0}, {"99999999999999999999999", 0},
  };
  for (const auto& [length, expected] : cases) {
    const PageMessage m = readPageMessage(
        R"({"type":"result","cmdId":"c","ok":true,"string":true,"length":)" + length + "}");
    EXPECT_TRUE(m.string);
    EXPECT_EQ(m.length, expected) << length;
  }
}

}  // namespace
}  // namespace nimbrel
