#include "core/page_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/app_folder.h"
#include "protocol/protocol_error.h"

namespace nimbrel {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Characters of `bytes` bytes in base64url without padding.
constexpr size_t encodedSize(size_t bytes) { return (bytes * 8 + 5) / 6; }

std::string base64URL(const unsigned char* data, size_t size) {
  std::string out;
  out.reserve(encodedSize(size));
  uint32_t bits = 0;
  int held = 0;
  for (size_t i = 0; i < size; ++i) {
    bits = (bits << 8) | data[i];
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += kAlphabet[(bits >> held) & 63];
    }
  }
  if (held > 0) out += kAlphabet[(bits << (6 - held)) & 63];
  return out;
}

ProtocolError failure(const std::string& what, const std::string& path, int error) {
  return ProtocolError{ProtocolErrorCode::internalFailure,
                       "cannot " + what + " the page key " + path + ": " + std::strerror(error)};
}

// The key in the file at `path`: nullopt when there is no file or no key in it, an error when
// the file cannot be read or is not the user's own.
Result<std::optional<std::string>> readKey(const std::string& path) {
  // Without blocking: a FIFO planted at the path must not hold start-up until a writer comes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return failure("read", path, errno);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    ::close(fd);
    return ProtocolError{ProtocolErrorCode::internalFailure,
                         "the page key " + path + " is not a file of this user; remove it"};
  }
  // Someone loosened the mode: narrow it again before the key is used.
  if ((info.st_mode & 077) != 0) ::fchmod(fd, 0600);
  char buffer[128];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  const int error = errno;
  ::close(fd);
  if (n < 0) return failure("read", path, error);
  std::string text(buffer, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!PageKey::wellFormed(text)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

// Writes `key` to a file of its own, then moves it to `path`: when `replace` is false, only if
// no file is there yet (another copy of the application may have written one meanwhile). True
// when `path` now holds `key`.
Result<bool> writeKey(const std::string& path, const std::string& key, bool replace) {
  const std::string temporary = path + "." + std::to_string(::getpid()) + ".new";
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        0600);
  if (fd < 0) return failure("write", path, errno);
  const std::string line = key + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                       ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temporary.c_str());
    return failure("write", path, error);
  }
  const int moved = replace ? ::rename(temporary.c_str(), path.c_str())
                            : ::link(temporary.c_str(), path.c_str());
  const int moveError = errno;
  ::unlink(temporary.c_str());
  if (moved == 0) return true;
  if (!replace && moveError == EEXIST) return false;
  return failure("write", path, moveError);
}

// Creates the folder of the key file at `path` if needed and checks that it is the user's own.
Status prepareFolder(const std::string& path) {
  const std::string folder = AppFolder::parentOf(path);
  if (folder.empty()) return {};
  if (Status made = AppFolder::create(folder); !made.ok()) {
    return ProtocolError{ProtocolErrorCode::internalFailure,
                         "cannot create the folder of the page key " + path + ": " +
                             made.error().message};
  }
  if (Status usable = AppFolder::check(folder); !usable.ok()) {
    return ProtocolError{ProtocolErrorCode::internalFailure,
                         "cannot keep the page key: " + usable.error().message};
  }
  return {};
}

}  // namespace

std::string randomBase64URL(size_t bytes) {
  std::vector<unsigned char> data(bytes);
  for (size_t done = 0; done < bytes;) {
    // getentropy() gives at most 256 bytes a call, and never fails for lack of entropy once the
    // system has started.
    const size_t chunk = std::min<size_t>(256, bytes - done);
    if (::getentropy(data.data() + done, chunk) != 0) {
      failFast(std::string("getentropy() failed: ") + std::strerror(errno));
    }
    done += chunk;
  }
  return base64URL(data.data(), data.size());
}

std::string PageKey::pathBeside(const std::string& socketPath) {
  const std::string folder = AppFolder::parentOf(socketPath);
  if (folder.empty()) return std::string(kFileName);
  return folder == "/" ? "/" + std::string(kFileName) : folder + "/" + std::string(kFileName);
}

bool PageKey::wellFormed(std::string_view text) {
  return text.size() == encodedSize(kRandomBytes) &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return std::memchr(kAlphabet, c, sizeof kAlphabet - 1) != nullptr;
         });
}

bool PageKey::matches(std::string_view key, std::string_view given) {
  if (key.empty()) return false;  // no key set: nothing matches
  // Every byte of `given` is compared against a byte of `key`, so the time says nothing about
  // where a guess goes wrong; only the length (public: every key has the same) is told apart.
  unsigned char difference = key.size() == given.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(key[i % key.size()] ^ given[i]);
  }
  return difference == 0;
}

Result<std::string> PageKey::loadOrCreate(const std::string& path) {
  if (Status folder = prepareFolder(path); !folder.ok()) return folder.error();
  // Two rounds at most: a key written by another copy of the application between our read and
  // our write is read in the second.
  for (int round = 0; round < 2; ++round) {
    Result<std::optional<std::string>> stored = readKey(path);
    if (!stored.ok()) return stored.error();
    if (stored.value()) return std::move(*stored.value());
    const bool present = ::access(path.c_str(), F_OK) == 0;  // a file without a key in it
    std::string key = randomBase64URL(kRandomBytes);
    Result<bool> written = writeKey(path, key, present);
    if (!written.ok()) return written.error();
    if (written.value()) return key;
  }
  return ProtocolError{ProtocolErrorCode::internalFailure,
                       "the page key " + path + " keeps changing; is another Nimbrel starting?"};
}

Result<std::string> PageKey::reset(const std::string& path) {
  if (Status folder = prepareFolder(path); !folder.ok()) return folder.error();
  // Whatever is there must be the user's own key file (or nothing): a file of another user, a
  // FIFO or a folder at the path is refused rather than replaced.
  if (Result<std::optional<std::string>> stored = readKey(path); !stored.ok()) {
    return stored.error();
  }
  std::string key = randomBase64URL(kRandomBytes);
  Result<bool> written = writeKey(path, key, /*replace=*/true);
  if (!written.ok()) return written.error();
  return key;
}

}  // namespace nimbrel
