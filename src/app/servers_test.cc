#include "app/servers.h"

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace nimbrel {
namespace {

// Each failure is worded as the menu and the log have always shown it: a failed step of the
// socket by its own message, anything else as the whole error.
TEST(ServersTest, StartFailuresKeepTheirWording) {
  nimbrel::testing::TempDir home;
  std::ofstream(home / "file") << "x";
  const std::string longFolder = home / std::string(120, 'n');
  struct Row {
    std::string socketPath;
    std::optional<std::string> listenerFailure;
    std::optional<std::string> socketFailure;
  };
  const Row rows[] = {
      {home / "Nimbrel/daemon.sock", std::nullopt, std::nullopt},
      // The key cannot be kept, so the listener does not start; the socket's folder cannot be
      // made either.
      {home / "file/Nimbrel/daemon.sock",
       "ProtocolError(code: internalFailure, message: \"cannot create the folder of the page "
       "key " + (home / "file/Nimbrel/page-key") + ": Not a directory\")",
       "createDirectory() failed: Not a directory"},
      {longFolder + "/daemon.sock", std::nullopt,
       "ProtocolError(code: internalFailure, message: \"socket path is " +
           std::to_string(longFolder.size() + 12) + " bytes, over the 103 byte limit\")"},
  };
  for (const Row& row : rows) {
    Servers::Options options;
    options.socketPath = row.socketPath;
    Servers servers(options);
    const Servers::Started started = servers.start();
    EXPECT_EQ(started.listenerFailure, row.listenerFailure) << row.socketPath;
    EXPECT_EQ(started.socketFailure, row.socketFailure) << row.socketPath;
    EXPECT_EQ(servers.pageKey().empty(), row.listenerFailure.has_value()) << row.socketPath;
    servers.stop();
  }
}

}  // namespace
}  // namespace nimbrel
