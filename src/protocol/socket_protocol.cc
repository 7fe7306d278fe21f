/*
 * Finds the daemon's socket path below the user's home directory and packs a path into an AF_UNIX
 * address, keeping no state between calls.
 */
#include "protocol/socket_protocol.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace nimbrel {

std::string SocketProtocol::homeDirectory() {
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] != '\0') {
    home = env;
  } else {
    // sysconf returns -1 when it has no figure, hence the fallback size. The entry's strings live
    // in `buffer`, so pw_dir is copied into `home` before the buffer goes away.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir != nullptr) {
      home = found->pw_dir;
    }
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home;
}

std::string SocketProtocol::defaultSocketPath() {
  std::string home = homeDirectory();
  // A home of "/" keeps its slash, and a second one would give "//Library".
  if (home != "/") home += '/';
  home += kSocketRelativePath;
  return home;
}

Result<sockaddr_un> UnixSocketAddress::make(std::string_view path) {
  if (path.size() > kMaxPathBytes) {
    return ProtocolError{ProtocolErrorCode::internalFailure,
                         "socket path is " + std::to_string(path.size()) + " bytes, over the " +
                             std::to_string(kMaxPathBytes) + " byte limit"};
  }
  static_assert(sizeof(sockaddr_un{}.sun_path) > kMaxPathBytes);
  sockaddr_un address;
  // The zero fill also terminates the path, since memcpy copies only its own bytes.
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

}  // namespace nimbrel
