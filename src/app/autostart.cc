#include "app/autostart.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/app_folder.h"

namespace nimbrel {

namespace {

std::string homeFolder() {
  if (const char* home = ::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "";
}

// `what` failed: the sentence with errno's text.
ProtocolError failure(const std::string& what) {
  return ProtocolError{ProtocolErrorCode::internalFailure, what + ": " + std::strerror(errno)};
}

}  // namespace

std::string Autostart::path() {
  const char* config = ::getenv("XDG_CONFIG_HOME");
  // XDG base directories must be absolute: a relative XDG_CONFIG_HOME is ignored.
  std::string base = config && config[0] == '/' ? config : homeFolder() + "/.config";
  return base + "/autostart/" + kFileName;
}

bool Autostart::enabled(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Autostart::execArgument(const std::string& argument) {
  // Inside double quotes the desktop entry format escapes ", `, $ and \ with a backslash; the
  // string value then escapes each backslash once more.
  static constexpr const char* kReserved = " \t\n\"'\\><~|&;$*?#()`%=";
  if (!argument.empty() && argument.find_first_of(kReserved) == std::string::npos) return argument;
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
    } else if (c == '\\') {
      quoted += "\\\\\\";
    } else if (c == '%') {
      quoted += '%';  // a literal % is written %%
    }
    quoted += c;
  }
  return quoted + "\"";
}

namespace {

// A string value of a desktop entry: backslash and the control characters escaped.
std::string entryString(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string Autostart::entry(const std::string& executable) {
  // TryExec: once the program is removed (the package uninstalled), the desktop skips the entry
  // instead of failing to start it at every login; the user's file stays the user's.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Nimbrel\n"
         "Comment=Lets an AI assistant run JavaScript in your open browser pages\n"
         "TryExec=" + entryString(executable) + "\n"
         "Exec=" + execArgument(executable) + "\n"
         "Icon=dev.nimbrel.Nimbrel\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Status Autostart::set(const std::string& path, bool on, const std::string& executable) {
  if (!on) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return failure("cannot remove " + path);
  }
  // A folder that cannot be made shows up as an entry that cannot be written, below.
  AppFolder::create(AppFolder::parentOf(path));
  // Written beside the entry and renamed over it, so the desktop never reads half a file.
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << entry(executable);
    out.close();
    if (!out) {
      ProtocolError failed = failure("cannot write " + temporary);
      ::unlink(temporary.c_str());
      return failed;
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    ProtocolError failed = failure("cannot write " + path);
    ::unlink(temporary.c_str());
    return failed;
  }
  return {};
}

}  // namespace nimbrel
