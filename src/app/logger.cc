/*
 * Sends each record either to a replaceable sink or to standard error, under one mutex that guards
 * both the choice and the writing, so lines from different threads do not mix.
 */
#include "app/logger.h"

#include <cstdio>
#include <mutex>

namespace nimbrel {

namespace {

std::mutex& sinkLock() {
  // Built on first use, so logging works even from static initialisers.
  static std::mutex lock;
  return lock;
}

std::function<void(const LogRecord&)>& sink() {
  static std::function<void(const LogRecord&)> current;
  return current;
}

void emit(const LogRecord& record) {
  std::lock_guard<std::mutex> guard(sinkLock());
  if (sink()) {
    // Runs with the lock held: a sink must not log or call setSink itself, or it would wait for
    // itself.
    sink()(record);
    return;
  }
  if (record.subsystem.empty()) {
    std::fprintf(stderr, "%s\n", record.message.c_str());
  } else {
    std::fprintf(stderr, "[%s:%s] %s: %s\n", record.subsystem.c_str(), record.category.c_str(),
                 std::string(levelName(record.level)).c_str(), record.message.c_str());
  }
  std::fflush(stderr);
}

}  // namespace

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::info:
      return "info";
    case LogLevel::notice:
      return "default";
    case LogLevel::error:
      return "error";
  }
  // Reached only by a value outside the enum.
  return "default";
}

void Logger::write(LogLevel level, std::string message) const {
  emit(LogRecord{subsystem_, category_, level, std::move(message)});
}

void Logger::plain(std::string_view line) {
  emit(LogRecord{"", "", LogLevel::notice, std::string(line)});
}

void Logger::setSink(std::function<void(const LogRecord&)> newSink) {
  std::lock_guard<std::mutex> guard(sinkLock());
  sink() = std::move(newSink);
}

}  // namespace nimbrel
