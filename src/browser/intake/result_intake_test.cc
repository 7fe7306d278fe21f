#include "browser/intake/result_intake.h"

#include "browser/intake/oversized_result.h"
#include "browser/intake/page_result.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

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

// One page with one command waiting, and the intake of the connection that carried it.
class ResultIntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub = PageHub::create();
    auto sink = std::make_shared<LastSink>();
    connection = hub->connect("p", "https://p.test/", "P", "UA", false, sink);
    intake(ResultIntake::Framing::posts);
    auto promise = std::make_shared<std::promise<PageHub::Outcome>>();
    outcome = promise->get_future();
    hub->run("p", "1", 30, [promise](PageHub::Outcome o) { promise->set_value(std::move(o)); });
    commandID = sink->last;
    ASSERT_TRUE(hub->isPending(commandID));
  }

  // The intake of connection `number` of page `page` (this test's own when 0).
  ResultIntake& intake(ResultIntake::Framing framing, std::string page = "p", int64_t number = 0) {
    intake_ = std::make_shared<ResultIntake>([hub = hub] { return hub; },
                                             PageHub::Target{page, number ? number : connection},
                                             framing);
    return *intake_;
  }

  // `message` with "ID" standing for the command's id.
  std::string withID(std::string message) const {
    if (size_t at = message.find("\"ID\""); at != std::string::npos) {
      message.replace(at + 1, 2, commandID);
    }
    return message;
  }

  // Hands the intake `message`, with "ID" standing for the command's id, and returns how the
  // command ended (see ended()).
  std::string deliver(const std::string& message) {
    intake_->take(loop, withID(message), nullptr, nullptr);
    return ended();
  }

  // How the command ended: "value: ..." or "<code>: <message>" without the position of a fault.
  std::string ended() {
    if (outcome.wait_for(0s) != std::future_status::ready) return "still pending";
    PageHub::Outcome o = outcome.get();
    if (o.ok()) return "value: " + o.value();
    std::string text = o.error().message;
    text.erase(std::min(text.size(), text.find(" (at byte ")));
    return std::string(wireText(o.error().code)) + ": " + text;
  }

  ListenerLoop loop;
  std::shared_ptr<PageHub> hub;
  int64_t connection = 0;
  std::shared_ptr<ResultIntake> intake_;
  std::string commandID;
  std::future<PageHub::Outcome> outcome;
};

std::string result(std::string_view value) {
  return R"({"type":"result","cmdId":"ID","ok":true,"value":)" + std::string(value) + "}";
}

TEST_F(ResultIntakeTest, PassesTheValueOnAsThePageWroteIt) {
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

TEST_F(ResultIntakeTest, EndsTheCommandAsTheMessageSays) {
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

// A result counts only on the connection its command went down.
TEST_F(ResultIntakeTest, TakesResultsOnlyFromTheConnectionThatCarriedTheCommand) {
  const std::string message = result("1");
  intake(ResultIntake::Framing::posts, "q").take(loop, withID(message), nullptr, nullptr);
  intake(ResultIntake::Framing::posts, "p", connection + 1).take(loop, withID(message), nullptr,
                                                                nullptr);
  intake(ResultIntake::Framing::messages, "q").refuse(withID(message), resultTooLarge());
  EXPECT_EQ(ended(), "still pending");
  intake(ResultIntake::Framing::posts);
  EXPECT_EQ(deliver(message), "value: 1");
}

// On a WebSocket: a string value after its head, the page's goodbye, its visibility; a post
// takes the same head as a result of its own.
TEST_F(ResultIntakeTest, ReadsASocketsMessagesInTurn) {
  const std::string head = R"({"type":"result","cmdId":"ID","ok":true,"string":true,"length":3})";
  ResultIntake& socket = intake(ResultIntake::Framing::messages);
  std::vector<ResultIntake::Next> next;
  auto keep = [&](ResultIntake::Next n) { next.push_back(n); };
  socket.take(loop, withID(head), nullptr, keep);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].stringBytes, 3u);
  EXPECT_EQ(ended(), "still pending");
  socket.take(loop, "a\"\xe2\x80\xa8", nullptr, keep);
  EXPECT_EQ(ended(), "value: \"a\\\"\xe2\x80\xa8\"");

  socket.take(loop, R"({"type":"visibility","hidden":true})", nullptr, keep);
  EXPECT_TRUE(hub->page("p")->hidden);
  socket.take(loop, R"({"type":"bye"})", nullptr, keep);
  socket.take(loop, R"({"type":"bye")", nullptr, keep);
  ASSERT_EQ(next.size(), 5u);
  EXPECT_TRUE(next[3].bye);
  EXPECT_FALSE(next[4].bye) << "a goodbye that cannot be read is none";

  SetUp();
  intake(ResultIntake::Framing::posts);
  EXPECT_EQ(deliver(head), "value: null");
}

// A message refused before it is read whole ends its command with the reason: the command its
// start names, or the one whose string value was due.
TEST_F(ResultIntakeTest, EndsTheCommandOfARefusedMessageAtOnce) {
  intake(ResultIntake::Framing::posts).refuse(withID(R"({"cmdId":"ID","ok":true,"value":"xx)"),
                                              resultRefusedBusy());
  EXPECT_EQ(ended(), "page_error: " + std::string(kResultRefusedBusy));

  SetUp();
  ResultIntake& socket = intake(ResultIntake::Framing::messages);
  socket.take(loop, withID(R"({"type":"result","cmdId":"ID","ok":true,"string":true})"), nullptr,
              nullptr);
  socket.refuse("yyyy", resultTooLarge());
  EXPECT_EQ(ended(), "page_error: " + std::string(kResultTooLarge));
}

// A large message is read on one of the loop's readers, and its `then` runs on the loop.
TEST_F(ResultIntakeTest, ReadsALargeMessageAwayFromTheLoop) {
  const std::string value = "\"" + std::string(ResultIntake::kReadAwayBytes, 'z') + "\"";
  auto text = std::make_shared<const std::string>(withID(result(value)));
  std::promise<bool> onLoop;
  intake(ResultIntake::Framing::messages)
      .take(loop, *text, text, [&](ResultIntake::Next) { onLoop.set_value(loop.onLoopThread()); });
  std::future<bool> then = onLoop.get_future();
  ASSERT_EQ(then.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(then.get());
  EXPECT_EQ(outcome.get().value(), value);
}

TEST(PageMessageTest, ReadsVisibilityMembers) {
  PageMessage m = readPageMessage(R"({"type":"visibility","hidden":true,"id":"p\u0031"})");
  EXPECT_EQ(m.type, "visibility");
  EXPECT_EQ(m.hidden, true);
  EXPECT_EQ(m.pageID, "p1");
  EXPECT_TRUE(m.read.ok());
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
