// The kept read buffer: its limit and budget checks, and when it gives its memory back.
#include "browser/base/message_buffer.h"

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "browser/base/limits.h"

namespace nimbrel {
namespace {

// Appends `bytes` as a read would.
void receive(MessageBuffer& buffer, const std::string& bytes) {
  auto& flat = buffer.buffer();
  flat.commit(boost::asio::buffer_copy(flat.prepare(bytes.size()), boost::asio::buffer(bytes)));
}

// What a check said: nothing when the message may go on, else the error it ends its command with.
std::string said(const Status& read) { return read.ok() ? "" : read.error().message; }

TEST(MessageBufferTest, ChecksTheLimitThenTheBudgetAndKeepsWhatWasRead) {
  struct Case {
    size_t maxBytes;
    size_t budget;
    size_t sent;
    std::string_view error;
  };
  const Case cases[] = {
      {100, 1000, 100, ""},                  // at the limit, within the budget
      {100, 1000, 101, kResultTooLarge},     // past the limit
      {1000, 100, 200, kResultRefusedBusy},  // within the limit, past the budget
      {100, 10, 200, kResultTooLarge},       // past both: the limit is named
  };
  for (const Case& c : cases) {
    auto budget = std::make_shared<ByteBudget>(c.budget);
    MessageBuffer buffer(c.maxBytes, budget);
    const std::string sent(c.sent, 'x');
    receive(buffer, sent);
    const Status read = buffer.checkRead();
    EXPECT_EQ(said(read), c.error) << c.sent << " of " << c.maxBytes << "/" << c.budget;
    // Its cause, not its text, tells a wait for room from a refusal for good.
    if (!read.ok()) {
      EXPECT_EQ(refusedForRoom(read.error()), c.error == kResultRefusedBusy) << c.sent;
    }
    // Refused or not, the message stays readable (its start names the command to end).
    EXPECT_EQ(buffer.text(), sent) << c.sent;
    if (c.error.empty()) {
      EXPECT_GE(budget->held(), c.sent) << c.sent;
    } else {
      EXPECT_EQ(budget->held(), 0u) << c.sent;
    }
  }
}

TEST(MessageBufferTest, KeepsItsMemoryUntilAQuietTurnWithNoMessage) {
  auto budget = std::make_shared<ByteBudget>(1 << 20);
  MessageBuffer buffer(1 << 20, budget);
  receive(buffer, std::string(1000, 'x'));
  ASSERT_EQ(said(buffer.checkRead()), "");
  const size_t held = budget->held();
  ASSERT_GE(held, 1000u);

  buffer.clear();  // message done: memory kept for the next one
  EXPECT_EQ(buffer.size(), 0u);
  buffer.idleTurn(/*busy=*/false);  // bytes came during this turn
  EXPECT_EQ(budget->held(), held);
  buffer.idleTurn(/*busy=*/true);  // quiet, but the message is being read elsewhere
  EXPECT_EQ(budget->held(), held);
  receive(buffer, "y");
  buffer.idleTurn(/*busy=*/false);  // quiet, but a message is under way
  EXPECT_EQ(budget->held(), held);
  buffer.clear();
  buffer.idleTurn(/*busy=*/false);  // quiet and empty: given back
  EXPECT_EQ(budget->held(), 0u);

  receive(buffer, std::string(10, 'z'));
  ASSERT_EQ(said(buffer.checkRead()), "");
  buffer.release();
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(budget->held(), 0u);

  // A large message's memory is kept as well, until a quiet turn.
  receive(buffer, std::string(256 * 1024, 'l'));
  ASSERT_EQ(said(buffer.checkRead()), "");
  buffer.clear();
  EXPECT_GE(budget->held(), 256u * 1024);
  buffer.idleTurn(/*busy=*/false);
  buffer.idleTurn(/*busy=*/false);
  EXPECT_EQ(budget->held(), 0u);
}

// Reads as the WebSocket session makes them: a message starts in the head, goes on in the kept
// memory sized by the hint, and never takes more than one byte past the ceiling.
TEST(MessageBufferTest, ReadsStartInTheHeadAndGoOnInTheKeptMemory) {
  const size_t maxBytes = 100000;
  MessageBuffer buffer(maxBytes, std::make_shared<ByteBudget>(1 << 20));
  const auto read = [&](const std::string& bytes, size_t hint) {
    boost::asio::mutable_buffer room = buffer.prepare(hint);
    const size_t n = boost::asio::buffer_copy(room, boost::asio::buffer(bytes));
    buffer.commit(n);
    return room;
  };
  const std::string first(MessageBuffer::kHeadBytes, 'a');
  const std::string rest(50000, 'b');

  for (int message = 0; message < 2; ++message) {
    SCOPED_TRACE(message);
    EXPECT_EQ(read(first, 50000).size(), MessageBuffer::kHeadBytes);
    EXPECT_EQ(said(buffer.checkRead()), "");
    EXPECT_EQ(read(rest, rest.size()).size(), rest.size());
    EXPECT_EQ(said(buffer.checkRead()), "");
    EXPECT_EQ(buffer.text(), first + rest);
    // Between messages the next read waits in the head: the kept memory can be given back.
    buffer.clear();
    const char* kept = static_cast<const char*>(buffer.buffer().data().data());
    const char* waits = static_cast<const char*>(buffer.prepare(1).data());
    EXPECT_TRUE(waits < kept || waits >= kept + buffer.buffer().capacity());
    buffer.commit(0);
  }

  // A frame that claims more than the ceiling gets room for one byte past it, enough to refuse.
  read(first, 0);
  EXPECT_EQ(read(std::string(maxBytes * 2, 'c'), maxBytes * 2).size(),
            maxBytes + 1 - first.size());
  EXPECT_EQ(said(buffer.checkRead()), kResultTooLarge);
  // A hint of nothing still reads a byte.
  buffer.release();
  read("x", 0);
  EXPECT_EQ(buffer.prepare(0).size(), 1u);
  buffer.commit(0);
}

TEST(MessageBufferTest, AMessageThatFindsTheBudgetFullWaitsThenGoesOnOrIsRefused) {
  using namespace std::chrono_literals;
  for (const bool freed : {true, false}) {
    SCOPED_TRACE(freed ? "room made" : "no room");
    boost::asio::io_context io;
    auto budget = std::make_shared<ByteBudget>(1000, 200ms);
    ByteBudget::Hold other(budget);
    ASSERT_TRUE(other.resize(900));
    MessageBuffer buffer(1000, budget);
    receive(buffer, std::string(500, 'x'));
    std::optional<std::string> outcome;
    const auto began = std::chrono::steady_clock::now();
    buffer.checkRead(io, [&](const Status& read) { outcome = said(read); });
    EXPECT_FALSE(outcome);
    EXPECT_TRUE(buffer.waiting());
    EXPECT_TRUE(budget->pageWaits());
    EXPECT_FALSE(ByteBudget::Hold(budget).resize(1)) << "a newcomer waits behind the page";
    if (freed) other.clear();
    io.run();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, freed ? "" : kResultRefusedBusy);
    if (!freed) {
      EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
    }
    EXPECT_FALSE(buffer.waiting());
    EXPECT_FALSE(budget->pageWaits());
    EXPECT_EQ(buffer.text(), std::string(500, 'x'));
  }
}

TEST(MessageBufferTest, PagesGiveBackTheirKeptMemoryWhileAnotherWaits) {
  using namespace std::chrono_literals;
  boost::asio::io_context io;
  auto budget = std::make_shared<ByteBudget>(1000, 10s);
  MessageBuffer done(1000, budget), waiting(1000, budget), cancelled(1000, budget);
  receive(done, std::string(600, 'd'));
  ASSERT_EQ(said(done.checkRead()), "");
  done.clear();
  ASSERT_GE(budget->held(), 600u) << "kept for the next message";

  receive(waiting, std::string(500, 'w'));
  std::optional<std::string> outcome;
  waiting.checkRead(io, [&](const Status& read) { outcome = said(read); });
  ASSERT_TRUE(waiting.waiting());
  receive(cancelled, std::string(500, 'c'));
  bool called = false;
  cancelled.checkRead(io, [&](const Status&) { called = true; });
  cancelled.cancelWait();  // its session ends: nothing more happens

  receive(done, "{}");  // the next message of the first page
  ASSERT_EQ(said(done.checkRead()), "");
  done.clear();  // given back, since a page waits
  io.run();
  EXPECT_EQ(outcome, "");
  EXPECT_FALSE(called);
  EXPECT_FALSE(budget->pageWaits());
  EXPECT_EQ(budget->held(), waiting.buffer().capacity());
}

}  // namespace
}  // namespace nimbrel
