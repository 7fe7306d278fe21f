// The application's folder on disk, which holds its socket and its page key.
#ifndef NIMBREL_CORE_APP_FOLDER_H_
#define NIMBREL_CORE_APP_FOLDER_H_

#include <string>

namespace nimbrel {

struct AppFolder {
  // The path with its last component removed ("" for a bare name, "/" for a file at the root).
  static std::string parentOf(const std::string& path);

  // Creates `dir` and its missing parents with mode 0700; folders that exist are kept as they
  // are. Returns 0 or the errno of the failed step.
  static int create(const std::string& dir);
};

}  // namespace nimbrel

#endif  // NIMBREL_CORE_APP_FOLDER_H_
