#include "browser/join/handshake.h"

#include <gtest/gtest.h>

#include "browser/join/handshake_tables.h"
#include "core/page_proof.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

const std::string kNc = "AAAAAAAAAAAAAAAAAAAAAA";
const std::string kNa = "BBBBBBBBBBBBBBBBBBBBBB";

TEST(HandshakeTest, HelloIsReadOnBothTransportsAndAnythingElseIsRefused) {
  struct Case {
    std::string text;
    HandshakeTransport transport;
    bool readable;
  } cases[] = {
      {R"({"nonce":")" + kNc + R"("})", HandshakeTransport::post, true},
      // The second loader names itself.
      {R"({"nonce":")" + kNc + R"(","loader":2})", HandshakeTransport::post, true},
      {R"({"type":"hello","nonce":")" + kNc + R"(","extra":[1]})", HandshakeTransport::socket,
       true},
      // A later member replaces an earlier one, as JSON.parse reads it.
      {R"({"nonce":1,"nonce":")" + kNc + R"("})", HandshakeTransport::post, true},
      {R"({"nonce":")" + kNc + R"("})", HandshakeTransport::socket, false},  // no type
      {R"({"type":"register","nonce":")" + kNc + R"("})", HandshakeTransport::socket, false},
      {R"({"nonce":")" + kNc + R"(","nonce":1})", HandshakeTransport::post, false},
      {R"({"nonce":"short"})", HandshakeTransport::post, false},
      {R"({"nonce":")" + kNc + R"(="})", HandshakeTransport::post, false},
      {R"({"nonce":"AAAAAAAAAAAAAAAAAAAAA/"})", HandshakeTransport::post, false},  // not url-safe
      {R"({})", HandshakeTransport::post, false},
      {R"([")" + kNc + R"("])", HandshakeTransport::post, false},
      {R"({"nonce":")" + kNc + R"("} x)", HandshakeTransport::post, false},
      {"", HandshakeTransport::post, false},
  };
  for (const Case& c : cases) {
    Result<std::string> nonce = Handshake::readHello(c.text, c.transport);
    EXPECT_EQ(nonce.ok(), c.readable) << c.text;
    if (nonce.ok()) {
      EXPECT_EQ(nonce.value(), kNc) << c.text;
    }
  }
}

TEST(HandshakeTest, RegisterNeedsEveryMemberWithItsType) {
  const std::string members =
      R"("proof":"P","id":"","url":"https://a.example/","title":"T\u00e9","ua":"UA","hidden":true)";
  Result<RegisterMessage> socket =
      Handshake::readRegister(R"({"type":"register",)" + members + "}", HandshakeTransport::socket);
  ASSERT_TRUE(socket.ok()) << socket.error().message;
  EXPECT_EQ(socket.value(),
            (RegisterMessage{"", "", "P",
                             {"", "https://a.example/", "T\xC3\xA9", "UA", true, "", "", ""}}));
  Result<RegisterMessage> post = Handshake::readRegister(
      R"({"nonce":")" + kNa + R"(","cnonce":")" + kNc + R"(",)" + members + "}",
      HandshakeTransport::post);
  ASSERT_TRUE(post.ok()) << post.error().message;
  EXPECT_EQ(post.value().appNonce, kNa);
  EXPECT_EQ(post.value().pageNonce, kNc);
  // How the page joined, when it says; the last "via" wins like any member.
  for (const auto& [via, read] : {std::pair{R"(,"via":"bookmark")", "bookmark"},
                                  std::pair{R"(,"via":"x","via":"")", ""}}) {
    Result<RegisterMessage> said = Handshake::readRegister(
        R"({"type":"register",)" + members + via + "}", HandshakeTransport::socket);
    ASSERT_TRUE(said.ok()) << via;
    EXPECT_EQ(said.value().page.via, read) << via;
  }

  const std::string refused[] = {
      // Each member missing or mistyped in turn.
      R"({"type":"register","id":"","url":"u","title":"t","ua":"a","hidden":false})",
      R"({"type":"register","proof":"P","url":"u","title":"t","ua":"a","hidden":false})",
      R"({"type":"register","proof":"P","id":"","title":"t","ua":"a","hidden":false})",
      R"({"type":"register","proof":"P","id":"","url":"u","ua":"a","hidden":false})",
      R"({"type":"register","proof":"P","id":"","url":"u","title":"t","hidden":false})",
      R"({"type":"register","proof":"P","id":"","url":"u","title":"t","ua":"a"})",
      R"({"type":"register","proof":"P","id":"","url":"u","title":"t","ua":"a","hidden":"true"})",
      R"({"type":"register","proof":"P","id":null,"url":"u","title":"t","ua":"a","hidden":true})",
      R"({"type":"register","proof":7,"id":"","url":"u","title":"t","ua":"a","hidden":true})",
      R"({"type":"register","proof":"P","id":"","url":"u","title":"t","ua":"a","hidden":true,)"
      R"("via":null})",
      R"({"type":"register","proof":"P","id":"","url":"u","title":"t","ua":"a","hidden":true,)"
      R"("via":["bookmark"]})",
      // A hello where the register belongs, and a register without its type.
      R"({"type":"hello","proof":"P","id":"","url":"u","title":"t","ua":"a","hidden":true})",
      R"({"proof":"P","id":"","url":"u","title":"t","ua":"a","hidden":true})",
      // Broken text.
      R"({"type":"register","proof":"P","id":"","url":"\x","title":"t","ua":"a","hidden":true})",
      R"({"type":"register","proof":"P")",
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(Handshake::readRegister(text, HandshakeTransport::socket).ok()) << text;
  }
  // A post needs both nonces, well formed.
  for (const std::string& nonces :
       {R"("cnonce":")" + kNc + R"(",)", R"("nonce":")" + kNa + R"(",)",
        R"("nonce":")" + kNa + R"(","cnonce":"x",)"}) {
    EXPECT_FALSE(Handshake::readRegister("{" + nonces + members + "}", HandshakeTransport::post)
                     .ok())
        << nonces;
  }
}

TEST(HandshakeTest, TheAppsMessagesAreExactJSON) {
  EXPECT_EQ(Handshake::answer(HandshakeTransport::post, kNa, "sha384-C+/=", "PR", "RD"),
            R"({"nonce":")" + kNa + R"(","connector":"sha384-C+/=","proof":"PR","road":"RD"})");
  EXPECT_EQ(Handshake::answer(HandshakeTransport::socket, kNa, "C", "PR", "RD"),
            R"({"type":"challenge","nonce":")" + kNa +
                R"(","connector":"C","proof":"PR","road":"RD"})");
  EXPECT_EQ(Handshake::welcome("abcdefgh.ijklmnop", true),
            R"({"type":"welcome","id":"abcdefgh.ijklmnop","badge":true})");
  EXPECT_EQ(Handshake::welcome("I", false), R"({"type":"welcome","id":"I","badge":false})");
  EXPECT_EQ(Handshake::registered("I", "T", true), R"({"id":"I","token":"T","badge":true})");
  EXPECT_EQ(Handshake::registered("I", "T", false), R"({"id":"I","token":"T","badge":false})");
  EXPECT_EQ(Handshake::refusal("wrong \"proof\""), R"({"error":"wrong \"proof\""})");
}

TEST(HandshakeTablesTest, ANonceIsGoodOnceWithinItsLifetimeForItsOwnPageNonce) {
  const auto t0 = HandshakeClock::now();
  NonceTable nonces;
  const std::string a = nonces.issue(kNc, t0);
  EXPECT_TRUE(PageProof::wellFormedNonce(a)) << a;
  std::string flipped = a;
  flipped[3] = flipped[3] == 'A' ? 'B' : 'A';
  // The same bytes spelled another way: the last of 22 characters carries 4 bits the nonce does
  // not use, which base64 decoding ignores.
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string respelled = a;
  respelled.back() = kAlphabet[kAlphabet.find(a.back()) | 1];
  struct Case {
    const char* what;
    std::string appNonce, pageNonce;
    HandshakeClock::time_point at;
    bool taken;
  } cases[] = {
      {"another page's nonce", a, std::string(22, 'z'), t0, false},
      {"a changed nonce", flipped, kNc, t0, false},
      {"its bytes spelled another way", respelled, kNc, t0, false},
      {"never given", std::string(22, 'A'), kNc, t0, false},
      {"not a nonce", "short", kNc, t0, false},
      {"in time", a, kNc, t0 + NonceTable::kLifetime - 1ms, true},
      {"replayed", a, kNc, t0 + 1s, false},
  };
  for (const Case& c : cases) EXPECT_EQ(nonces.take(c.appNonce, c.pageNonce, c.at), c.taken) << c.what;

  const std::string late = nonces.issue(kNc, t0);
  EXPECT_FALSE(nonces.take(late, kNc, t0 + NonceTable::kLifetime + 2ms));
  const std::string beforeReset = nonces.issue(kNc, t0);
  nonces.clear();
  EXPECT_FALSE(nonces.take(beforeReset, kNc, t0));
}

TEST(HandshakeTablesTest, NoFloodOfHellosAgesANonceAndTheTableForgetsWhatExpired) {
  auto now = HandshakeClock::now();
  NonceTable nonces;
  const std::string first = nonces.issue(kNc, now);
  // 200,000 hellos over 29 s, ~7,000 a second.
  for (int i = 0; i < 200000; ++i) {
    if (i % 7000 == 0) now += 1s;
    nonces.issue(kNc, now);
  }
  EXPECT_TRUE(nonces.take(first, kNc, now));
  // Once they have expired, what the flood left behind is gone.
  now += NonceTable::kLifetime + 1s;
  const std::string after = nonces.issue(kNc, now);
  EXPECT_EQ(nonces.live(), 1u);
  EXPECT_LT(nonces.heldBytes(), 1024u);
  EXPECT_TRUE(nonces.take(after, kNc, now));
}

TEST(HandshakeTablesTest, ATokenOpensOneStreamThenSpeaksForItUntilItEnds) {
  const auto t0 = HandshakeClock::now();
  TokenTable tokens;
  const std::string token = tokens.issue({{"id", "u", "t", "a", false, "", "", ""}, "https://a.example"}, t0);
  EXPECT_EQ(token.size(), 22u);
  EXPECT_FALSE(tokens.bound(token));  // not before its stream is open
  std::optional<TokenTable::Grant> grant = tokens.open(token, t0 + 1s);
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->page.id, "id");
  EXPECT_EQ(grant->origin, "https://a.example");
  EXPECT_FALSE(tokens.open(token, t0 + 1s));  // a second stream
  tokens.bind(token, {"id", 7, "https://a.example"});
  ASSERT_TRUE(tokens.bound(token));
  EXPECT_EQ(tokens.bound(token)->connection, 7);
  EXPECT_FALSE(tokens.bound("someone-elses-token"));
  tokens.drop(token);
  EXPECT_FALSE(tokens.bound(token));

  const std::string late = tokens.issue({}, t0);
  EXPECT_FALSE(tokens.open(late, t0 + TokenTable::kOpenWithin));
  EXPECT_NE(tokens.issue({}, t0), tokens.issue({}, t0));
}

TEST(HandshakeTablesTest, RegistrationsOfOneOriginPushOutOnlyThatOriginsTokens) {
  const auto t0 = HandshakeClock::now();
  TokenTable tokens;
  const std::string user = tokens.issue({{}, "https://user.example"}, t0);
  const std::string firstOfNone = tokens.issue({{}, std::nullopt}, t0);
  for (size_t i = 0; i < 10 * TokenTable::kCapacityPerOrigin; ++i) {
    tokens.issue({{}, std::nullopt}, t0);
    tokens.issue({{}, "https://flood.example"}, t0);
  }
  EXPECT_TRUE(tokens.open(user, t0 + 1s));
  EXPECT_FALSE(tokens.open(firstOfNone, t0 + 1s));
}

}  // namespace
}  // namespace nimbrel
