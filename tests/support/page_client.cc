/*
 * Plays the page in the join handshake, over one WebSocket or over separate HTTP posts, and keeps
 * two joined pages answering commands from threads. Both roads share appProven() and
 * registrationMembers(): the app's answer is checked first, and the page's own proof is made only
 * if that holds. Failures come back as data, an empty string or a filled failure text, so each
 * step tests the one before and stops early. The answering pages join in their constructors; their
 * threads then run until the destructor sets stop_ and joins them.
 */
#include "support/page_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/page_proof.h"
#include "protocol/json_reader.h"
#include "protocol/json_text.h"
#include "support/test_support.h"

namespace nimbrel::testing {

namespace {

// The result carries its own quotation marks, which is why callers put it straight after a colon.
std::string quoted(const std::string& text) {
  std::string out;
  json::appendString(out, text);
  return out;
}

// The members a page registers with, after the "{" and its own leading members.
std::string registrationMembers(const PageJoin& join, const std::string& proof) {
  // An unset via is left out altogether, while an empty id is still sent as an empty string. The
  // closing brace is added here, so a caller supplies only the opening one.
  return "\"proof\":" + quoted(proof) + ",\"id\":" + quoted(join.id) + ",\"url\":" +
         quoted(join.url) + ",\"title\":" + quoted(join.title) + ",\"ua\":" + quoted(join.ua) +
         ",\"hidden\":" + (join.hidden ? "true" : "false") +
         (join.via ? ",\"via\":" + quoted(*join.via) : "") + "}";
}

// Checks the app's answer to `nonce`: its proof over both nonces and the connector it names,
// and, with the `port` asked, its road proof for http://127.0.0.1:`port`.
bool appProven(const std::string& answer, const std::string& nonce, const std::string& key,
               uint16_t port = 0) {
  const std::string appNonce = jsonMember(answer, "nonce");
  const std::string connector = jsonMember(answer, "connector");
  // A missing member reads as empty, so the nonce is tested before any proof is computed over it.
  // rfind() from position 0 can match only at the start, which makes it a prefix test. Port 0
  // skips the road proof.
  return !appNonce.empty() && connector.rfind("sha384-", 0) == 0 &&
         jsonMember(answer, "proof") == PageProof::appProof(key, nonce, appNonce, connector) &&
         (port == 0 || jsonMember(answer, "road") ==
                           PageProof::roadProof(key, nonce, appNonce,
                                                "http://127.0.0.1:" + std::to_string(port)));
}

std::string closeText(const std::optional<RawWebSocket::Frame>& frame) {
  if (!frame || frame->payload.size() < 2) return "closed";
  // The code is two bytes, high byte first: 0x03 0xE8 gives 3 * 256 + 232 = 1000, and the rest is
  // the reason. Without the casts a signed char such as 0xE8 would widen to a negative number and
  // spoil the result.
  const int code = (static_cast<unsigned char>(frame->payload[0]) << 8) |
                   static_cast<unsigned char>(frame->payload[1]);
  return "closed " + std::to_string(code) + " " + frame->payload.substr(2);
}

// The next text message, or the close frame's text as a failure.
std::optional<std::string> nextText(RawWebSocket& ws, std::string& failure) {
  for (;;) {
    std::optional<RawWebSocket::Frame> frame = ws.read(std::chrono::seconds(5));
    // Frames that are neither text nor close, such as pings, are passed over. The failure text is
    // never empty here, which matters because welcomed() takes an empty one for success.
    if (!frame || frame->opcode == RawWebSocket::kClose) {
      failure = closeText(frame);
      return std::nullopt;
    }
    if (frame->opcode == RawWebSocket::kText) return frame->payload;
  }
}

std::string body(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

}  // namespace

std::string jsonMember(const std::string& text, const std::string& name) {
  json::ObjectReader reader(text);
  json::Member member;
  std::string found;
  while (reader.next(member)) {
    // The loop runs through the whole object, so the last of several members with the same name
    // wins. A value that is not a string counts as empty, the same as a missing one.
    if (member.name == name) found = json::stringValue(member.value).value_or("");
  }
  return found;
}

std::string pageNonce() { return PageProof::nonce(); }

std::string helloMessage(const std::string& nonce) {
  // The nonce goes in without escaping, so it must hold no quotation mark or backslash.
  return R"({"type":"hello","nonce":")" + nonce + "\"}";
}

std::string registerMessageFor(const std::string& challenge, const std::string& nonce,
                               const PageJoin& join) {
  if (jsonMember(challenge, "type") != "challenge" || !appProven(challenge, nonce, join.key)) {
    return "";
  }
  // The app's nonce comes before the page's here, the reverse of the order appProven() gives to
  // appProof(). Both sides must keep to these orders or the proofs will not match.
  const std::string proof =
      PageProof::pageProof(join.key, jsonMember(challenge, "nonce"), nonce);
  return R"({"type":"register",)" + registrationMembers(join, proof);
}

JoinedSocket joinWebSocket(uint16_t port, const PageJoin& join) {
  JoinedSocket joined;
  joined.ws = std::make_unique<RawWebSocket>(port, "/ws", join.headers);
  if (!joined.ws->upgraded()) {
    joined.failure = "upgrade: " + joined.ws->response();
    return joined;
  }
  const std::string nonce = pageNonce();
  joined.ws->send(helloMessage(nonce));
  std::optional<std::string> challenge = nextText(*joined.ws, joined.failure);
  if (!challenge) return joined;
  const std::string registration = registerMessageFor(*challenge, nonce, join);
  // registerMessageFor() checks the challenge without a port, so the road proof is checked here,
  // before the registration with the page's proof leaves.
  if (registration.empty() || !appProven(*challenge, nonce, join.key, port)) {
    joined.failure = "wrong app proof";
    return joined;
  }
  joined.ws->send(registration);
  std::optional<std::string> welcome = nextText(*joined.ws, joined.failure);
  if (!welcome) return joined;
  if (jsonMember(*welcome, "type") != "welcome") {
    joined.failure = "not a welcome: " + *welcome;
    return joined;
  }
  joined.id = jsonMember(*welcome, "id");
  joined.welcome = *welcome;
  return joined;
}

std::string httpExchange(uint16_t port, const std::string& request,
                         std::chrono::milliseconds timeout) {
  const int fd = connectLoopback(port);
  if (fd < 0) return "";
  std::string answer;
  // The answer has no length check: it ends when the app closes the connection, so an app that
  // keeps it open costs the whole timeout.
  if (sendAll(fd, request)) answer = readUntilClosed(fd, timeout);
  ::close(fd);
  return answer;
}

std::string postTo(uint16_t port, const std::string& target, const std::string& body,
                   const std::vector<std::string>& headers) {
  std::string request = "POST " + target + " HTTP/1.1\r\n";
  for (const std::string& line : headers) request += line + "\r\n";
  // The length is counted from the body in bytes, and the blank line after it ends the head. The
  // given head lines must therefore not bring a Content-Length of their own.
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return httpExchange(port, request);
}

FallbackHello helloOverHTTP(uint16_t port, const PageJoin& join) {
  FallbackHello hello;
  hello.pageNonce = pageNonce();
  hello.answer =
      postTo(port, "/hello", R"({"nonce":")" + hello.pageNonce + "\"}", join.headers);
  const std::string text = body(hello.answer);
  // The app's nonce is stored only once the proofs hold, so proven() needs no flag of its own.
  if (appProven(text, hello.pageNonce, join.key, port)) hello.appNonce = jsonMember(text, "nonce");
  return hello;
}

FallbackRegistration registerAfter(uint16_t port, const PageJoin& join,
                                   const FallbackHello& hello) {
  FallbackRegistration registration;
  // Starting with the hello's answer leaves the caller something to show when the hello was not
  // proven and no register post is made.
  registration.answer = hello.answer;
  if (!hello.proven()) return registration;
  const std::string proof = PageProof::pageProof(join.key, hello.appNonce, hello.pageNonce);
  registration.answer =
      postTo(port, "/register",
             R"({"nonce":")" + hello.appNonce + R"(","cnonce":")" + hello.pageNonce + "\"," +
                 registrationMembers(join, proof),
             join.headers);
  registration.id = jsonMember(body(registration.answer), "id");
  registration.token = jsonMember(body(registration.answer), "token");
  return registration;
}

FallbackRegistration registerOverHTTP(uint16_t port, const PageJoin& join) {
  return registerAfter(port, join, helloOverHTTP(port, join));
}

AnsweringFallbackPage::AnsweringFallbackPage(uint16_t port, const PageJoin& join)
    : registration_(registerOverHTTP(port, join)) {
  if (!registration_.ok()) return;
  std::string request = "GET /events?token=" + registration_.token + " HTTP/1.1\r\n";
  for (const std::string& line : join.headers) request += line + "\r\n";
  stream_ = connectLoopback(port);
  if (stream_ < 0 || !sendAll(stream_, request + "\r\n")) return;
  // The thread gets its own copy of the head lines, because `join` is the caller's and may be gone
  // while the thread still runs.
  thread_ = std::thread([this, port, headers = join.headers] {
    std::string received;
    while (!stop_) {
      pollfd p{stream_, POLLIN, 0};
      // Waiting at most 100 ms at a time lets the loop notice stop_ on a quiet stream.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(stream_, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      received.append(buffer, static_cast<size_t>(n));
      // This must come before the loop below, which erases the greeting like any other finished
      // event.
      if (received.find(": connected\n\n") != std::string::npos) connected_ = true;
      // Each command is one "data:" line of an event.
      for (size_t end; (end = received.find("\n\n")) != std::string::npos;
           received.erase(0, end + 2)) {
        // For `data: {"cmdId":"7"}` and its blank line, end is 19 and data is 0, so 13 characters
        // from offset 6 are parsed. Earlier events are already erased, so the backward search
        // cannot find their data.
        const size_t data = received.rfind("data: ", end);
        if (data == std::string::npos) continue;
        const std::string id = jsonMember(received.substr(data + 6, end - data - 6), "cmdId");
        if (id.empty()) continue;
        const std::string answer =
            postTo(port, "/result?token=" + registration_.token,
                   R"({"type":"result","cmdId":")" + id + R"(","ok":true,"value":2})", headers);
        if (answer.rfind("HTTP/1.1 200", 0) == 0) ++answered_;
      }
    }
  });
}

AnsweringFallbackPage::~AnsweringFallbackPage() {
  stop_ = true;
  // The stream is closed only after the thread has ended, since a closed descriptor's number can
  // be reused while the thread still polls it. The thread was never started if registering or
  // opening the stream failed.
  if (thread_.joinable()) thread_.join();
  if (stream_ >= 0) ::close(stream_);
}

AnsweringPage::AnsweringPage(uint16_t port, const PageJoin& join)
    : joined_(joinWebSocket(port, join)) {
  thread_ = std::thread([this] {
    // A failed join ends the loop at once. The thread is started either way, so the destructor can
    // join it without asking.
    while (!stop_ && joined_.welcomed()) {
      std::optional<std::string> command = joined_.ws->readText(std::chrono::milliseconds(100));
      if (!command) continue;
      const std::string id = jsonMember(*command, "cmdId");
      if (id.empty()) continue;
      joined_.ws->send(R"({"type":"result","cmdId":")" + id + R"(","ok":true,"value":2})");
    }
  });
}

AnsweringPage::~AnsweringPage() {
  stop_ = true;
  thread_.join();
}

}  // namespace nimbrel::testing
