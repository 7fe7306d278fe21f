// Where the running Nimbrel lives and what its bundle information says.
//
// A staged or installed Nimbrel is one folder: executables in bin/, and in share/nimbrel/ the
// bundle information (info.json: identifier, short version, update feed) and the icons. A bare
// executable without that folder has no bundle information: no identifier, version "?".
// A plain value; read once at start-up.
#ifndef NIMBREL_APP_BUNDLE_H_
#define NIMBREL_APP_BUNDLE_H_

#include <optional>
#include <string>

namespace nimbrel {

struct Bundle {
  // The folder that holds bin/ and share/nimbrel/: the executable's folder's parent.
  std::string root;
  // The running program's path; empty when unknown.
  std::string executablePath;
  // From info.json, each only when present with the right type.
  std::optional<std::string> identifier;   // a non-empty string
  std::optional<std::string> shortVersion; // a string
  std::optional<std::string> updateFeed;   // a non-empty string

  static constexpr const char* kInfoFile = "share/nimbrel/info.json";
  static constexpr const char* kResources = "share/nimbrel";

  // The bundle around the executable at `executablePath` (an absolute path).
  static Bundle locate(const std::string& executablePath);
  // The bundle around this process's executable. Needs the QApplication.
  static Bundle current();

  // Reads info.json of `root` into the optional fields; a missing or malformed file leaves them
  // empty.
  void readInfo();

  // The short version when it is a string, "?" otherwise.
  std::string version() const { return shortVersion.value_or("?"); }
  // Whether the program runs from a bundle (its information names an identifier).
  bool isBundle() const { return identifier.has_value(); }
  // The resources folder, root + "/share/nimbrel".
  std::string resourcesPath() const { return root + "/" + kResources; }
};

}  // namespace nimbrel

#endif  // NIMBREL_APP_BUNDLE_H_
