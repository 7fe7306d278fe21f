// The page key: the secret a page must show before it may join or answer.
//
// The application keeps it in a file beside its socket, readable by the user alone, and puts it
// in the loader snippet; the connector reads it back from its own script address and sends it
// with every request. A page the user did not connect by hand never learns it, so it cannot
// register, take commands or answer them. Plain functions; any thread may use them.
#ifndef NIMBREL_CORE_PAGE_KEY_H_
#define NIMBREL_CORE_PAGE_KEY_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "protocol/protocol_error.h"

namespace nimbrel {

struct PageKey {
  static constexpr std::string_view kFileName = "page-key";
  static constexpr size_t kRandomBytes = 32;

  // The key file in the folder of the socket at `socketPath`.
  static std::string pathBeside(const std::string& socketPath);

  // The key stored at `path`. When there is none yet (or the file holds no key), writes a fresh
  // one, creating the folder (mode 0700) if needed; the file gets mode 0600. The key stays the
  // same across restarts, so pages that joined earlier reconnect. Fails with internalFailure
  // when the file cannot be read or written, or belongs to another user.
  static Result<std::string> loadOrCreate(const std::string& path);

  // Replaces the key stored at `path` with a fresh one and returns it: the new key is written
  // to a temporary file (mode 0600) in the same folder and renamed over the old one, so a reader
  // sees the old key or the new one, never a part. The folder is created and checked as by
  // loadOrCreate(). Fails with internalFailure, leaving the file alone, when the file there is
  // not a regular file of this user or cannot be replaced.
  static Result<std::string> reset(const std::string& path);

  // True when `given` is `key`. Takes the same time wherever the two differ.
  static bool matches(std::string_view key, std::string_view given);

  // True for the shape of a key: kRandomBytes in base64url without padding.
  static bool wellFormed(std::string_view text);
};

// `bytes` random bytes from the system's generator, in base64url without padding.
std::string randomBase64URL(size_t bytes);

}  // namespace nimbrel

#endif  // NIMBREL_CORE_PAGE_KEY_H_
