// The application's log: lines that keep a subsystem, a category, a level and the message.
//
// Lines go to standard error (which the journal captures when the application runs as a desktop
// service). Tests may divert them with setSink. Thread-safe: any thread may log.
#ifndef NIMBREL_APP_LOGGER_H_
#define NIMBREL_APP_LOGGER_H_

#include <functional>
#include <string>
#include <string_view>

namespace nimbrel {

enum class LogLevel { info, notice, error };  // notice is the "default" level

// "info", "default" or "error".
std::string_view levelName(LogLevel level);

struct LogRecord {
  std::string subsystem;
  std::string category;
  LogLevel level;
  std::string message;
};

class Logger {
 public:
  Logger(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  void info(std::string message) const { write(LogLevel::info, std::move(message)); }
  void notice(std::string message) const { write(LogLevel::notice, std::move(message)); }
  void error(std::string message) const { write(LogLevel::error, std::move(message)); }
  void write(LogLevel level, std::string message) const;

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  // A plain process log line without subsystem or category, for messages that belong to no
  // handle (the development note of the update checker).
  static void plain(std::string_view line);

  // Replaces where records go; an empty function restores standard error. A plain line arrives
  // with empty subsystem and category and the notice level.
  static void setSink(std::function<void(const LogRecord&)> sink);

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace nimbrel

#endif  // NIMBREL_APP_LOGGER_H_
