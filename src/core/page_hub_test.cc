#include "core/page_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <random>
#include <thread>

#include <boost/json.hpp>

#include "protocol/timer_wait.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using Code = ProtocolErrorCode;

// A page's outcome for `id`, sent from where the command went (from nowhere when it went nowhere).
void answer(PageHub& hub, const std::string& id, PageHub::OutcomeView outcome) {
  hub.deliver(hub.pendingTarget(id).value_or(PageHub::Target{}), id, std::move(outcome));
}

// Records what the hub pushes; refuses when `accepting` is false.
class FakeSink : public PageSink {
 public:
  // Records the id before answering, so a test can still look up the id of a command this sink
  // refused.
  bool send(std::string_view commandID, std::string_view) override {
    std::lock_guard guard(lock);
    sent.emplace_back(commandID);
    return accepting;
  }
  // Returns a copy made under the lock. An index with no command yet makes at() throw, which fails
  // the test instead of reading past the end.
  std::string commandId(size_t i) {
    std::lock_guard guard(lock);
    return sent.at(i);
  }
  // This counter and the next are atomic because the hub may call from any thread; they take no
  // lock.
  void keyWasReset() override { ++resets; }
  void disconnectedByUser() override { ++userDisconnects; }
  std::mutex lock;
  std::vector<std::string> sent;  // command ids, in order
  // Read under the lock but set without it, so a test changes it before it starts the command it
  // is meant to affect.
  bool accepting = true;
  std::atomic<int> resets{0};            // keyWasReset() calls
  std::atomic<int> userDisconnects{0};   // disconnectedByUser() calls
};

// Gives each test a fresh hub, so connection and command numbers start from 1 and the tests can
// state them exactly.
class PageHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub = PageHub::create();
    // Set before any page connects, as the hub requires. The handler appends without a lock, which
    // holds only while a test makes its page changes on one thread.
    hub->onEvent = [this](const PageEvent& e) { events.push_back(e); };
  }

  // Connects a page of no origin, so no limit per origin applies. The sink is returned even when
  // the hub refuses the page; only `number`, then 0, tells the two apart.
  std::shared_ptr<FakeSink> connect(const std::string& id, int64_t* number = nullptr) {
    auto sink = std::make_shared<FakeSink>();
    int64_t n = hub->connect(id, "https://" + id + ".test/", "T " + id, "UA", false, sink);
    if (number) *number = n;
    return sink;
  }

  // Runs and returns a future of the outcome.
  std::future<PageHub::Outcome> run(std::optional<std::string> page,
                                    std::chrono::duration<double> timeout = 30s) {
    // The promise is shared because std::function needs a copyable callable and a promise can only
    // be moved. A second resume would make set_value() throw, so a command resumed twice does not
    // pass unnoticed.
    auto promise = std::make_shared<std::promise<PageHub::Outcome>>();
    auto future = promise->get_future();
    hub->run(std::move(page), "1+1", timeout,
             [promise](PageHub::Outcome o) { promise->set_value(std::move(o)); });
    return future;
  }

  // Takes the outcome out of the future, so it can be called once per command. An outcome that is
  // a success fails the test and gives a default error, since there is no error to read from it.
  static ProtocolError failure(std::future<PageHub::Outcome>& f) {
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    PageHub::Outcome o = f.get();
    EXPECT_FALSE(o.ok());
    return o.ok() ? ProtocolError{} : o.error();
  }

  // Keeps the order of list(), so comparing with a vector checks the order as well as the members.
  std::vector<std::string> listedIds() {
    std::vector<std::string> ids;
    for (const PageInfo& p : hub->list()) ids.push_back(p.id);
    return ids;
  }

  std::shared_ptr<PageHub> hub;
  std::vector<PageEvent> events;
};

// The numbers run A 1, B 2, the command c3, D 4, the failed run 5, E 6. One counter for both means
// that a command's number also places it among the connections.
TEST_F(PageHubTest, ConnectionsAndCommandsShareOneCounter) {
  int64_t a, b, d;
  auto sinkA = connect("A", &a);
  connect("B", &b);
  auto pending = run("A");
  connect("D", &d);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(sinkA->commandId(0).substr(0, 3), "c3-");
  EXPECT_EQ(d, 4);
  // A failed run still uses up a number.
  auto missing = run("nobody");
  EXPECT_EQ(failure(missing).code, Code::noPage);
  int64_t e;
  connect("E", &e);
  EXPECT_EQ(e, 6);
}

TEST_F(PageHubTest, ALivePageKeepsItsIdAndStaleDisconnectsAreIgnored) {
  int64_t first, refused, again;
  auto sink = connect("A", &first);
  connect("A", &refused);
  // Numbers start at 1, so 0 can stand for a refusal and never matches a registered connection.
  // That is why the disconnect with `refused` below leaves the page in place.
  EXPECT_EQ(refused, 0) << "a second connection cannot take a live id";
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, PageEvent::Kind::connected);
  auto outcome = run("A");
  EXPECT_EQ(sink->sent.size(), 1u) << "commands still go to the first connection";

  hub->disconnect("A", refused);
  EXPECT_EQ(listedIds(), std::vector<std::string>{"A"});
  EXPECT_EQ(events.size(), 1u);

  hub->disconnect("A", first);
  EXPECT_TRUE(hub->list().empty());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, PageEvent::Kind::disconnected);
  EXPECT_EQ(events[1].info.id, "A");

  // Once the old connection is gone (a reload), the id is free again.
  connect("A", &again);
  // Only the order is checked: the command in between has taken a number from the same counter, so
  // the new one is not simply the next after `first`.
  EXPECT_GT(again, first);
  EXPECT_EQ(listedIds(), std::vector<std::string>{"A"});
}

// An origin holds at most its share of pages: the next one is refused (not as "id in use"),
// nobody is dropped for it, and a page that leaves frees its place. Other origins keep joining;
// programs (no origin) share one origin's share; the hub holds its most in all.
TEST(PageHubLimitTest, AnOriginHoldsAtMostItsShareOfPages) {
  using Refusal = PageHub::Refusal;
  auto hub = PageHub::create(PageHub::Options{.maxPagesPerOrigin = 2, .maxPages = 6});
  std::vector<PageEvent> events;
  hub->onEvent = [&](const PageEvent& e) { events.push_back(e); };
  auto sink = std::make_shared<FakeSink>();
  const std::string a = "https://a.example", b = "https://b.example";
  auto join = [&](const std::string& origin, const std::string& id) {
    return hub->connectFrom(
        origin, PageInfo{.id = id, .url = origin + "/" + id, .title = "T", .userAgent = "UA",
                            .connected = {}, .hidden = false, .joined = "snippet"},
        sink);
  };
  const PageHub::Connection a1 = join(a, "a1");
  EXPECT_GT(a1.number, 0);
  EXPECT_FALSE(a1.refusal);
  EXPECT_GT(join(a, "a2").number, 0);
  EXPECT_EQ(join(a, "a3"), (PageHub::Connection{0, Refusal::tooManyPages}));
  EXPECT_EQ(join(a, "a1"), (PageHub::Connection{0, Refusal::idInUse}))
      << "a taken id says so, whatever the count";
  EXPECT_GT(join(b, "b1").number, 0) << "another origin is not held back";
  for (int i = 0; i < 2; ++i) {
    EXPECT_GT(hub->connect("program" + std::to_string(i), "u", "t", "ua", false, sink), 0);
  }
  const PageInfo program{.id = "program2", .url = "u", .title = "t", .userAgent = "ua",
                        .connected = {}, .hidden = false, .joined = {}};
  EXPECT_EQ(hub->connectFrom("", program, sink),
            (PageHub::Connection{0, Refusal::tooManyPages}))
      << "pages that name no origin count as one origin";
  EXPECT_EQ(events.size(), 5u) << "a refusal sends no event";
  EXPECT_GT(join("https://c.example", "c1").number, 0);
  EXPECT_EQ(join("https://d.example", "d1"), (PageHub::Connection{0, Refusal::full}))
      << "the hub holds its most pages in all";

  hub->disconnect("a1", a1.number + 1000);  // a stale connection frees nothing
  EXPECT_EQ(join(a, "a4").refusal, Refusal::tooManyPages);
  hub->disconnect("a1", a1.number);
  EXPECT_GT(join(a, "a4").number, 0) << "a page that left frees its place";
  EXPECT_EQ(join(a, "a5").refusal, Refusal::tooManyPages);

  std::vector<std::string> ids;
  for (const PageInfo& p : hub->list()) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a2", "b1", "program0", "program1", "c1", "a4"}));
}

TEST_F(PageHubTest, CommandIdsCarryASecretAndTellTheirConnection) {
  int64_t a;
  auto sink = connect("A", &a);
  auto first = run("A");
  auto second = run("A");
  const std::string id = sink->commandId(0);
  ASSERT_EQ(id.size(), std::string("c2-").size() + 16) << id;
  EXPECT_EQ(id.substr(0, 3), "c2-");
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
                                 3),
            std::string::npos);
  EXPECT_NE(id.substr(3), sink->commandId(1).substr(3));
  EXPECT_EQ(hub->pendingTarget(id), (PageHub::Target{"A", a}));
  // Only the exact id is an answer: its number alone, or another secret, is not.
  for (const std::string& guess : {std::string("c2"), "c2-" + std::string(16, 'A'), id + "x",
                                   id.substr(0, id.size() - 1)}) {
    EXPECT_FALSE(hub->isPending(guess)) << guess;
    answer(*hub, guess, PageHub::ValueView{"\"forged\""});
  }
  // Nor is the exact id from another page, or from another connection of the same page.
  for (const PageHub::Target& elsewhere : {PageHub::Target{"B", a}, PageHub::Target{"A", a + 1}}) {
    hub->deliver(elsewhere, id, PageHub::ValueView{"\"forged\""});
  }
  EXPECT_TRUE(hub->isPending(id));
  answer(*hub, id, PageHub::ValueView{"1"});
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(first.get().value(), "1");
}

TEST_F(PageHubTest, ListsOldestConnectionFirstWithConnectionTime) {
  int64_t a;
  connect("A", &a);
  connect("B");
  connect("C");
  hub->disconnect("A", a);
  connect("A");
  // A, B and C take 1, 2 and 3; A comes back with 4 and so moves behind C. The order follows the
  // current connection, not the first time an id was seen.
  EXPECT_EQ(listedIds(), (std::vector<std::string>{"B", "C", "A"}));
  const std::string connected = hub->list()[0].connected;
  // Ten characters of date, the T, eight of time and the Z make 20.
  ASSERT_EQ(connected.size(), 20u) << connected;
  EXPECT_EQ(connected[4], '-');
  EXPECT_EQ(connected[10], 'T');
  EXPECT_EQ(connected[19], 'Z');
  // A leap day in a century year: 2000 divides by 400 and so has a 29 February, which a rule that
  // looks only at centuries would miss.
  EXPECT_EQ(iso8601UTC(std::chrono::system_clock::time_point(std::chrono::seconds(951782400))),
            "2000-02-29T00:00:00Z");
}

TEST_F(PageHubTest, VisibilityChangesSendEventsOnlyWhenTheyChange) {
  connect("A");
  // Drops the `connected` event, so that the counts below cover visibility alone.
  events.clear();
  hub->setHidden("A", false);   // same state
  hub->setHidden("Z", true);    // unknown page
  EXPECT_TRUE(events.empty());
  hub->setHidden("A", true);
  hub->setHidden("A", true);
  hub->setHidden("A", false);
  // Of the three calls for A, the second repeats the state the first one set, which leaves one
  // `hidden` and one `visible`.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, PageEvent::Kind::hidden);
  EXPECT_TRUE(events[0].info.hidden);
  EXPECT_EQ(events[1].kind, PageEvent::Kind::visible);
  EXPECT_FALSE(events[1].info.hidden);
  EXPECT_FALSE(hub->list()[0].hidden);
}

TEST_F(PageHubTest, OnlyAnExtensionPageMovesAndOnlyFromItsOwnConnection) {
  const auto join = [this](const std::string& id, const char* joined) {
    PageInfo page{.id = id, .url = "https://" + id + ".test/", .title = "T", .userAgent = "UA",
                  .connected = {}, .hidden = false, .joined = joined};
    return hub->connectFrom("", page, std::make_shared<FakeSink>()).number;
  };
  const int64_t extension = join("E", "extension");
  const int64_t snippet = join("S", "snippet");
  events.clear();
  hub->relocate({"S", snippet}, "https://elsewhere.test/", "moved");   // vouched address
  hub->relocate({"E", extension + 100}, "https://elsewhere.test/", "moved");  // not its road
  hub->relocate({"E", extension}, "https://E.test/", "T");             // where it is already
  EXPECT_TRUE(events.empty());
  hub->relocate({"E", extension}, "https://other.test/next", "Next");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, PageEvent::Kind::moved);
  EXPECT_EQ(events[0].info.url, "https://other.test/next");
  EXPECT_EQ(hub->page("E")->title, "Next");
  EXPECT_EQ(hub->page("S")->url, "https://S.test/");
}

TEST_F(PageHubTest, ChoosesTheTargetPage) {
  const std::string noPage = "no such page connected (see list_pages)";
  // With no page at all, a command that names none fails just like one that names an unknown page.
  auto none = run(std::nullopt);
  EXPECT_EQ(failure(none), (ProtocolError{Code::noPage, noPage}));
  auto named = run("A");
  EXPECT_EQ(failure(named), (ProtocolError{Code::noPage, noPage}));

  auto sinkA = connect("A");
  auto onlyOne = run(std::nullopt);
  EXPECT_EQ(sinkA->sent.size(), 1u);
  auto wrongId = run("B");  // an unknown id is never replaced by the only page
  EXPECT_EQ(failure(wrongId), (ProtocolError{Code::noPage, noPage}));

  auto sinkB = connect("B");
  auto ambiguous = run(std::nullopt);
  EXPECT_EQ(failure(ambiguous),
            (ProtocolError{Code::severalPages, "several pages connected; pass page (see list_pages)"}));
  auto toB = run("B");
  EXPECT_EQ(sinkB->sent.size(), 1u);
  // Still the one command from before B joined: neither the ambiguous run nor the one for B
  // reached A.
  EXPECT_EQ(sinkA->sent.size(), 1u);
}

TEST_F(PageHubTest, ResultsResumeTheirCommandOnce) {
  auto sink = connect("A");
  struct Case {
    PageHub::OutcomeView delivered;
    PageHub::Outcome expected;
  };
  const Case cases[] = {
      {PageHub::ValueView{R"({"a":1})"}, std::string(R"({"a":1})")},
      {PageHub::ValueView{"a \"b\"", /*isString=*/true}, std::string(R"("a \"b\"")")},
      {PageHub::pageError("boom"), ProtocolError{Code::pageError, "boom"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto outcome = run("A");
    const std::string id = sink->commandId(i);
    EXPECT_EQ(hub->pendingTarget(id).value().page, "A");
    answer(*hub, id, cases[i].delivered);
    answer(*hub, id, PageHub::ValueView{"2"});  // a second result does nothing
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), cases[i].expected) << i;
    EXPECT_FALSE(hub->isPending(id));
  }
  answer(*hub, "c999", PageHub::ValueView{"1"});  // never existed
}

// A value reaches a view-taking command as the very bytes it was delivered in (no copy on the
// way), and a command that keeps its outcome gets its own copy, intact after the bytes are gone.
TEST_F(PageHubTest, ValuesGoOnAsViewsAndAreCopiedOnlyForKeeping) {
  auto sink = connect("A");
  std::string buffer = R"({"value":"large"})";
  const std::string_view value = std::string_view(buffer).substr(9, 7);
  const char* seen = nullptr;
  std::string seenText;
  hub->runWithView("A", "1+1", 30s, [&](PageHub::OutcomeView outcome) {
    ASSERT_TRUE(outcome.ok());
    seen = outcome.value().text.data();
    seenText = outcome.value().text;
  });
  answer(*hub, sink->commandId(0), PageHub::ValueView{value});
  EXPECT_EQ(seen, value.data());
  EXPECT_EQ(seenText, "\"large\"");

  auto kept = run("A");
  answer(*hub, sink->commandId(1), PageHub::ValueView{value});
  buffer.assign(buffer.size(), 'x');
  ASSERT_EQ(kept.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(kept.get(), PageHub::Outcome(std::string("\"large\"")));
}

TEST_F(PageHubTest, RefusedPushEndsAtOnceAndLeavesNothingPending) {
  auto sink = connect("A");
  sink->accepting = false;
  auto outcome = run("A");
  // Waits for no time at all: the refusal must end the command before run() returns. The five
  // seconds allowed by failure() would hide an outcome that came late.
  ASSERT_EQ(outcome.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(failure(outcome), (ProtocolError{Code::pageUnreachable, "page did not take the command"}));
  EXPECT_FALSE(hub->isPending(sink->commandId(0)));
}

TEST_F(PageHubTest, TimesOutWhenNoResultComesEvenAfterDisconnect) {
  int64_t number;
  auto sink = connect("A", &number);
  auto outcome = run("A", 50ms);
  hub->disconnect("A", number);  // a gone page does not end its command early
  EXPECT_EQ(outcome.wait_for(10ms), std::future_status::timeout);
  EXPECT_EQ(failure(outcome),
            (ProtocolError{Code::timedOut,
                           "timed out after 0.05s (a navigation or reload drops pending commands)"}));
  answer(*hub, sink->commandId(0), PageHub::ValueView{"1"});  // late result does nothing
}

// A key reset lets go of every page and every command at once; pages that join afterwards are
// the only ones commands reach.
TEST_F(PageHubTest, DropAllEndsEveryPageAndCommandAndTellsEachSinkOnce) {
  int64_t oldA = 0;
  auto a = connect("a", &oldA);
  auto b = connect("b");
  auto idle = connect("idle");
  auto toA = run("a");
  auto toB = run("b");
  events.clear();

  EXPECT_EQ(hub->dropAll(), 3u);
  for (auto* outcome : {&toA, &toB}) {
    const ProtocolError error = failure(*outcome);
    EXPECT_EQ(error.code, Code::pageUnreachable);
    EXPECT_EQ(error.message, "the user reset the page key; the page must join again");
  }
  EXPECT_TRUE(hub->list().empty());
  EXPECT_EQ(events.size(), 3u);
  for (const PageEvent& e : events) EXPECT_EQ(e.kind, PageEvent::Kind::disconnected) << e.info.id;
  for (auto* sink : {&a, &b, &idle}) EXPECT_EQ((*sink)->resets.load(), 1);

  // The old connection's late goodbye and result change nothing for the page that rejoins.
  int64_t fresh = 0;
  auto again = connect("a", &fresh);
  ASSERT_NE(fresh, 0) << "the id is free again";
  hub->disconnect("a", oldA);
  answer(*hub, a->commandId(0), PageHub::ValueView{"7"});
  EXPECT_EQ(listedIds(), std::vector<std::string>{"a"});
  auto toAgain = run("a");
  ASSERT_EQ(again->sent.size(), 1u);
  EXPECT_EQ(a->sent.size(), 1u) << "nothing more for the dropped sink";
  EXPECT_TRUE(hub->isPending(again->commandId(0)));
  EXPECT_EQ(hub->dropAll(), 1u);
  EXPECT_EQ(failure(toAgain).code, Code::pageUnreachable);
}

// The user's disconnect removes the page at once: its waiting commands end with the reason,
// its sink is told once, and the other pages keep theirs.
TEST_F(PageHubTest, UserDisconnectEndsThePageAndItsCommandsAtOnce) {
  int64_t numberA = 0, numberB = 0;
  auto a = connect("A", &numberA);
  auto b = connect("B", &numberB);
  auto first = run("A");
  auto second = run("A");
  auto toB = run("B");
  events.clear();

  EXPECT_TRUE(hub->disconnectByUser("A"));
  for (auto* outcome : {&first, &second}) {
    EXPECT_EQ(failure(*outcome), (ProtocolError{Code::pageUnreachable,
                                                "the user disconnected this page in Nimbrel"}));
  }
  EXPECT_EQ(listedIds(), std::vector<std::string>{"B"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, PageEvent::Kind::disconnected);
  EXPECT_EQ(events[0].info.id, "A");
  EXPECT_EQ(a->userDisconnects.load(), 1);
  // The two notices are separate: a page disconnected by the user must not also be told to join
  // again with a new key.
  EXPECT_EQ(a->resets.load(), 0);
  EXPECT_EQ(b->userDisconnects.load(), 0);
  EXPECT_EQ(toB.wait_for(0s), std::future_status::timeout) << "B's command still waits";
  EXPECT_TRUE(hub->isPending(b->commandId(0)));

  // Gone already, never there, or a connection that is no longer the page's: nothing happens.
  hub->disconnect("A", numberA);
  EXPECT_FALSE(hub->disconnectByUser("A"));
  EXPECT_FALSE(hub->disconnectByUser("nobody"));
  EXPECT_FALSE(hub->disconnectByUser(""));
  // The id is right but the connection is not, so B and its waiting command must stay as they are.
  EXPECT_FALSE(hub->disconnectByUser("B", numberB + 1));
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(a->userDisconnects.load(), 1);
  EXPECT_EQ(listedIds(), std::vector<std::string>{"B"});

  // The page's own goodbye, on its current connection.
  EXPECT_TRUE(hub->disconnectByUser("B", numberB));
  // A goodbye from the page itself ends its commands with the same text as a disconnect in the
  // app.
  EXPECT_EQ(failure(toB).message, "the user disconnected this page in Nimbrel");
  EXPECT_EQ(b->userDisconnects.load(), 1);
  EXPECT_TRUE(hub->list().empty());
}

TEST_F(PageHubTest, DisconnectAllByUserRemovesEveryPage) {
  EXPECT_EQ(hub->disconnectAllByUser(), 0u);
  auto a = connect("a");
  auto b = connect("b");
  auto c = connect("c");
  auto toA = run("a");
  auto toC = run("c");
  events.clear();

  EXPECT_EQ(hub->disconnectAllByUser(), 3u);
  EXPECT_EQ(failure(toA).code, Code::pageUnreachable);
  EXPECT_EQ(failure(toC).message, "the user disconnected this page in Nimbrel");
  EXPECT_TRUE(hub->list().empty());
  ASSERT_EQ(events.size(), 3u);
  for (const PageEvent& e : events) EXPECT_EQ(e.kind, PageEvent::Kind::disconnected) << e.info.id;
  // b had no command waiting and is still told, once like the others.
  for (auto* sink : {&a, &b, &c}) EXPECT_EQ((*sink)->userDisconnects.load(), 1);
  EXPECT_EQ(hub->disconnectAllByUser(), 0u);
}

// What the assistant's next call to a page hears, step by step: the user's disconnect is named
// until a page joins with the id again, or the key is reset; any other departure is no page.
TEST_F(PageHubTest, TheNextCallToAPageTheUserDisconnectedSaysSo) {
  const ProtocolError toldA{Code::pageUnreachable,
                            "the user disconnected page A in Nimbrel; it joins again when the "
                            "user pastes the snippet or clicks the bookmark in that tab"};
  const ProtocolError noPage{Code::noPage, "no such page connected (see list_pages)"};
  // Runs one command that must fail and returns its error; each use is a new call to the page, not
  // a second look at an old outcome.
  auto call = [&](const std::string& id) {
    auto outcome = run(id);
    return failure(outcome);
  };
  int64_t number = 0;
  connect("A");
  connect("B", &number);
  hub->disconnectByUser("A");
  hub->disconnect("B", number);
  EXPECT_EQ(call("A"), toldA);
  EXPECT_EQ(call("A"), toldA) << "and again, until the page joins";
  EXPECT_EQ(call("B"), noPage) << "a page that left by itself";
  EXPECT_EQ(call("C"), noPage);

  auto again = connect("A", &number);
  auto reached = run("A");
  EXPECT_EQ(again->sent.size(), 1u) << "the page that joined again takes commands";
  hub->disconnect("A", number);
  // Joining at the previous step removed the mark, and a plain disconnect does not set it again.
  EXPECT_EQ(call("A"), noPage) << "the join cleared the mark";

  connect("A");
  hub->disconnectByUser("A");
  EXPECT_EQ(call("A"), toldA);
  // No page is connected at this point, so the reset has to forget the remembered ids even though
  // it has no page to remove.
  hub->dropAll();
  EXPECT_EQ(call("A"), noPage) << "a key reset forgets";
}

TEST_F(PageHubTest, RemembersOnlyTheNewestUserDisconnects) {
  const size_t most = PageHub::kMaxRememberedDisconnects;
  // One at a time: the pages of no origin may not all be connected at once.
  for (size_t i = 0; i <= most; ++i) {
    connect("p" + std::to_string(i));
    EXPECT_TRUE(hub->disconnectByUser("p" + std::to_string(i)));
  }
  const std::pair<std::string, Code> cases[] = {
      {"p0", Code::noPage},  // the oldest, forgotten
      {"p1", Code::pageUnreachable},
      {"p" + std::to_string(most), Code::pageUnreachable},
  };
  for (const auto& [id, code] : cases) {
    auto outcome = run(id);
    EXPECT_EQ(failure(outcome).code, code) << id;
  }
  // A page disconnected again counts as new: it is not the next to be forgotten.
  connect("p1");
  hub->disconnectByUser("p1");
  connect("extra");
  hub->disconnectByUser("extra");
  for (const auto& [id, code] : {std::pair<std::string, Code>{"p1", Code::pageUnreachable},
                                 {"p2", Code::noPage}}) {
    auto outcome = run(id);
    EXPECT_EQ(failure(outcome).code, code) << id;
  }
}

TEST_F(PageHubTest, HugeTimeoutNeitherFiresAtOnceNorCrashes) {
  auto sink = connect("A");
  // Seconds beyond the clock's range, and the largest timeout_ms a request can carry.
  const std::chrono::duration<double> huge[] = {std::chrono::duration<double>(9.2e15),
                                                std::chrono::milliseconds::max()};
  for (size_t i = 0; i < std::size(huge); ++i) {
    auto outcome = run("A", huge[i]);
    EXPECT_EQ(outcome.wait_for(100ms), std::future_status::timeout) << huge[i].count();
    answer(*hub, sink->commandId(i), PageHub::ValueView{"7"});
    EXPECT_EQ(outcome.get(), PageHub::Outcome(std::string("7")));
  }
}

// Every timer armed from a caller's number goes through timerWait(): nothing may wrap into an
// immediate expiry, overflow, or come out negative.
TEST(TimerWaitTest, CutsFarFutureAndNegativeWaits) {
  using std::chrono::duration;
  using std::chrono::steady_clock;
  const steady_clock::duration longest = kLongestTimerWait;
  // Waits in range pass through unchanged, negative ones and NaN become zero, and those beyond the
  // limit become the limit. The hours case could not even be converted to nanoseconds without
  // overflow, so the cut has to come before the conversion. The last case, 1ms under the limit,
  // shows that nothing is cut too early.
  const std::pair<steady_clock::duration, steady_clock::duration> cases[] = {
      {timerWait(50ms), 50ms},
      {timerWait(duration<double>(1.5)), 1500ms},
      {timerWait(duration<double>(0.0001)), 100us},
      {timerWait(0ms), 0ms},
      {timerWait(-5s), 0ms},
      {timerWait(duration<double>(std::nan(""))), 0ms},
      {timerWait(duration<double>(-std::numeric_limits<double>::infinity())), 0ms},
      {timerWait(duration<double>(std::numeric_limits<double>::infinity())), longest},
      {timerWait(duration<double>(9.2e15)), longest},
      {timerWait(std::chrono::milliseconds::max()), longest},
      {timerWait(std::chrono::nanoseconds::max()), longest},
      {timerWait(std::chrono::hours::max()), longest},
      {timerWait(kLongestTimerWait - 1ms), longest - 1ms},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].first.count(), cases[i].second.count()) << "case " << i;
  }
  // The longest wait still lies in the clock's future.
  EXPECT_GT(steady_clock::now() + timerWait(std::chrono::milliseconds::max()), steady_clock::now());
}

TEST(PageHubStaticTest, DescribesSecondsShortestWithoutExponent) {
  // Doubles of this size lie 2 apart, so 9223372036854775.807 is stored as 9223372036854776 and
  // prints that way. 1e21 is written out in full where a shortest form would otherwise turn to an
  // exponent.
  const std::pair<double, std::string_view> cases[] = {
      {30, "30s"}, {2, "2s"}, {1.5, "1.5s"}, {0.001, "0.001s"}, {2.5, "2.5s"},
      {0.1, "0.1s"}, {9223372036854775.807, "9223372036854776s"}, {1e21, "1000000000000000000000s"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(secondsText(seconds), text);
}

// Many runs race results, refusals and timeouts from several threads; each must be resumed
// exactly once, and never with another command's result.
TEST(PageHubStressTest, EveryRunResumesExactlyOnce) {
  auto hub = PageHub::create();
  constexpr int kPages = 4, kThreads = 4, kRunsPerThread = 500;

  // A sink that refuses some commands and answers others from a separate thread.
  struct RacingSink : PageSink {
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> queue;  // command id, code
    std::atomic<int> counter{0};
    bool send(std::string_view commandID, std::string_view code) override {
      if (counter++ % 7 == 0) return false;
      std::lock_guard guard(lock);
      queue.emplace_back(commandID, code);
      return true;
    }
  };
  std::vector<std::shared_ptr<RacingSink>> sinks;
  for (int p = 0; p < kPages; ++p) {
    sinks.push_back(std::make_shared<RacingSink>());
    hub->connect("p" + std::to_string(p), "u", "t", "ua", false, sinks.back());
  }

  constexpr int kTotal = kThreads * kRunsPerThread;
  std::vector<std::atomic<int>> resumed(kTotal);
  std::atomic<int> mismatched{0}, done{0};
  std::atomic<bool> stop{false};

  std::thread answerer([&] {
    std::mt19937 random(7);
    while (!stop) {
      for (auto& sink : sinks) {
        std::vector<std::pair<std::string, std::string>> batch;
        {
          std::lock_guard guard(sink->lock);
          batch.swap(sink->queue);
        }
        for (const auto& [id, code] : batch) {
          if (random() % 5 == 0) continue;  // never answered: ends by timeout
          answer(*hub, id, PageHub::ValueView{code});
          if (random() % 3 == 0) answer(*hub, id, PageHub::ValueView{"\"again\""});
        }
      }
      std::this_thread::yield();
    }
  });

  std::vector<std::thread> runners;
  for (int t = 0; t < kThreads; ++t) {
    runners.emplace_back([&, t] {
      for (int i = 0; i < kRunsPerThread; ++i) {
        const int n = t * kRunsPerThread + i;
        const std::string code = std::to_string(n);
        hub->run("p" + std::to_string(n % kPages), code, 0.02 + (n % 3) * 0.01,
                 [&, n, code](PageHub::Outcome o) {
                   if (o.ok() && o.value() != code) ++mismatched;
                   resumed[n]++;
                   done++;
                 });
      }
    });
  }
  for (auto& r : runners) r.join();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (done < kTotal && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);  // let any double resume show itself
  stop = true;
  answerer.join();

  EXPECT_EQ(done.load(), kTotal);
  EXPECT_EQ(mismatched.load(), 0);
  for (int n = 0; n < kTotal; ++n) ASSERT_EQ(resumed[n].load(), 1) << "command " << n;
}

}  // namespace
}  // namespace nimbrel
