// The application's folder on disk, which holds its socket and its page key. Plain functions;
// any thread may use them.
#ifndef NIMBREL_CORE_APP_FOLDER_H_
#define NIMBREL_CORE_APP_FOLDER_H_

#include <string>

#include "protocol/protocol_error.h"

namespace nimbrel {

struct AppFolder {
  // The path with its last component removed ("" for a bare name, "/" for a file at the root).
  static std::string parentOf(const std::string& path);

  // Creates `dir` and its missing parents with mode 0700; folders that exist are kept as they
  // are. Fails with internalFailure whose message is the system's text for the failed step
  // ("Not a directory"), for the caller to put in its own sentence.
  static Status create(const std::string& dir);

  // Succeeds when `dir` may hold the socket and the page key; fails with internalFailure whose
  // message says why not ("<dir> is not a folder"). It must be a folder of this user that nobody
  // else may write to: another user who can swap its files could serve a false socket to the
  // helper or read the key.
  static Status check(const std::string& dir);
};

}  // namespace nimbrel

#endif  // NIMBREL_CORE_APP_FOLDER_H_
