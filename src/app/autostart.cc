#include "app/autostart.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace nimbrel {

namespace {

std::string homeFolder() {
  if (const char* home = ::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "";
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

std::string Autostart::entry(const std::string& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Nimbrel\n"
         "Comment=Lets an AI assistant run JavaScript in your open browser pages\n"
         "Exec=" + execArgument(executable) + "\n"
         "Icon=dev.nimbrel.Nimbrel\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool Autostart::set(const std::string& path, bool on, const std::string& executable,
                    std::string* error) {
  if (!on) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    *error = "cannot remove " + path + ": " + std::strerror(errno);
    return false;
  }
  const std::string folder = path.substr(0, path.rfind('/'));
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    ::mkdir(folder.substr(0, slash).c_str(), 0700);
    if (slash == std::string::npos) break;
  }
  // Written beside the entry and renamed over it, so the desktop never reads half a file.
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << entry(executable);
    out.close();
    if (!out) {
      *error = "cannot write " + temporary + ": " + std::strerror(errno);
      ::unlink(temporary.c_str());
      return false;
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace nimbrel
