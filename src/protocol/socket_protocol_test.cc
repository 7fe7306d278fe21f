/*
 * Checks the 103-byte path limit from both sides, with the exact error text, and the default
 * socket path built from HOME.
 */
#include "protocol/socket_protocol.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace nimbrel {
namespace {

TEST(UnixSocketAddressTest, KeepsTheByteLimit) {
  const std::string longest(103, 'a');
  Result<sockaddr_un> ok = UnixSocketAddress::make(longest);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().sun_family, AF_UNIX);
  // Reading sun_path as a C string depends on the zero at index 103, right after the longest path.
  EXPECT_EQ(std::string(ok.value().sun_path), longest);
  EXPECT_EQ(ok.value().sun_path[103], '\0');

  const std::pair<std::string, std::string_view> tooLong[] = {
      {std::string(104, 'a'), "socket path is 104 bytes, over the 103 byte limit"},
      {std::string(120, 'a'), "socket path is 120 bytes, over the 103 byte limit"},
  };
  for (const auto& [path, message] : tooLong) {
    Result<sockaddr_un> r = UnixSocketAddress::make(path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (ProtocolError{ProtocolErrorCode::internalFailure, std::string(message)}));
  }
  // 52 two-byte characters count as 104 bytes.
  std::string wide;
  for (int i = 0; i < 52; ++i) wide += "\xc3\xa9";
  // Counted in characters, 52 would be well under the limit, so this fails only because size()
  // counts bytes.
  EXPECT_EQ(UnixSocketAddress::make(wide).error().message,
            "socket path is 104 bytes, over the 103 byte limit");
}

TEST(SocketProtocolTest, DefaultPathFollowsHome) {
  const char* saved = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer getenv returned.
  std::string restore = saved ? saved : "";
  // The trailing slash must be stripped before joining, or the result would hold "home//Library";
  // the space passes through unescaped.
  setenv("HOME", "/tmp/some home/", 1);
  EXPECT_EQ(SocketProtocol::defaultSocketPath(),
            "/tmp/some home/Library/Application Support/Nimbrel/daemon.sock");
  if (saved) setenv("HOME", restore.c_str(), 1);
  EXPECT_EQ(SocketProtocol::socketMode, 0600);
  EXPECT_EQ(SocketProtocol::defaultEvalTimeoutMs, 30000);
}

}  // namespace
}  // namespace nimbrel
