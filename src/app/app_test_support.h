// Fakes and helpers shared by the shell's tests.
#ifndef NIMBREL_APP_APP_TEST_SUPPORT_H_
#define NIMBREL_APP_APP_TEST_SUPPORT_H_

#include <QCoreApplication>
#include <QMetaObject>
#include <QTest>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/logger.h"
#include "app/surfaces.h"

namespace nimbrel::testing {

// What a fake surface answers: success, or the failure `why` names.
inline Status failedWith(const std::optional<std::string>& why) {
  if (!why) return {};
  return internalFailure(*why);
}

// A notification centre that answers like a service would, a turn of the event loop later.
class FakeNotificationCenter : public NotificationCenter {
 public:
  struct Posted {
    std::string title;
    std::string body;
  };

  bool answers = true;                     // whether a service answers
  bool running = true;                     // whether one is there when it does not answer
  std::optional<std::string> failWith;     // the error each add() completes with

  void queryService(ServiceAnswer done) override {
    const NotificationService found = answers   ? NotificationService::answers
                                      : running ? NotificationService::notAnswering
                                                : NotificationService::absent;
    QMetaObject::invokeMethod(
        qApp,
        [done, found] {
          done(found, failedWith(found == NotificationService::answers
                                     ? std::nullopt
                                     : std::optional<std::string>("no notification service")));
        },
        Qt::QueuedConnection);
  }
  void add(std::string title, std::string body, Done done) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      posted_.push_back({title, body});
    }
    auto error = failWith;
    QMetaObject::invokeMethod(qApp, [done, error] { if (done) done(failedWith(error)); },
                              Qt::QueuedConnection);
  }
  std::vector<Posted> posted() const {
    std::lock_guard<std::mutex> guard(lock_);
    return posted_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<Posted> posted_;
};

// Collects log records while it lives.
class LogCapture {
 public:
  LogCapture() {
    Logger::setSink([this](const LogRecord& r) {
      std::lock_guard<std::mutex> guard(lock_);
      records_.push_back(r);
    });
  }
  ~LogCapture() { Logger::setSink({}); }
  std::vector<LogRecord> records() const {
    std::lock_guard<std::mutex> guard(lock_);
    return records_;
  }
  // The messages at `level`, in order.
  std::vector<std::string> messages(LogLevel level) const {
    std::vector<std::string> out;
    for (const LogRecord& r : records()) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }
  bool has(LogLevel level, const std::string& message) const {
    for (const std::string& m : messages(level)) {
      if (m == message) return true;
    }
    return false;
  }

 private:
  mutable std::mutex lock_;
  std::vector<LogRecord> records_;
};

// Records alerts and answers with a chosen button.
struct AlertRecorder {
  std::vector<AlertRequest> shown;
  int answer = 0;
  PresentAlert presenter() {
    return [this](const AlertRequest& request) {
      shown.push_back(request);
      return answer;
    };
  }
};

// The notifications a page's arrival, trip to the background and departure give, with and
// without the user's setting for background tabs.
struct BackgroundTabCase {
  bool backgroundTabs;
  std::vector<std::string> titles;
};
inline const BackgroundTabCase kBackgroundTabCases[] = {
    {false, {"Page disconnected"}},
    {true, {"Tab in the background", "Page disconnected"}},
};

// Turns the event loop until `condition` holds; false when it did not within a few seconds.
inline bool waitFor(const std::function<bool()>& condition) {
  return QTest::qWaitFor(condition, 10000);
}

}  // namespace nimbrel::testing

#endif  // NIMBREL_APP_APP_TEST_SUPPORT_H_
