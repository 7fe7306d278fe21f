// "Start at Login": an XDG autostart entry, ~/.config/autostart/dev.nimbrel.Nimbrel.desktop
// ($XDG_CONFIG_HOME/autostart when that is set). The file is the only record: its presence is
// the setting. Free of Qt.
#ifndef NIMBREL_APP_AUTOSTART_H_
#define NIMBREL_APP_AUTOSTART_H_

#include <string>

#include "protocol/protocol_error.h"

namespace nimbrel {

struct Autostart {
  static constexpr const char* kFileName = "dev.nimbrel.Nimbrel.desktop";

  // The entry's path for the current user.
  static std::string path();
  // Whether the entry exists.
  static bool enabled(const std::string& path);
  // The entry that starts `executable` at login.
  static std::string entry(const std::string& executable);
  // Writes the entry (creating the folder) or removes it. Fails with internalFailure
  // "cannot write <file>: <system text>" or "cannot remove <path>: <system text>".
  static Status set(const std::string& path, bool on, const std::string& executable);
  // `argument` as one argument of an Exec= line, quoted when it needs to be.
  static std::string execArgument(const std::string& argument);
};

}  // namespace nimbrel

#endif  // NIMBREL_APP_AUTOSTART_H_
