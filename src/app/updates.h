// Update checking: the interface the menu uses, the checker that reads Nimbrel's update feed,
// the stand-in for a program that runs outside a bundle, and the factory that picks one.
//
// The feed is a small JSON object of our own:
//   {"version": "1.2.0", "download": "https://…/nimbrel-1.2.0.tar.gz", "notes": "…"}
// "version" and "download" are required strings; "notes" is optional. Main thread only.
#ifndef NIMBREL_APP_UPDATES_H_
#define NIMBREL_APP_UPDATES_H_

#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <memory>
#include <optional>
#include <string>

#include "app/bundle.h"
#include "app/logger.h"
#include "app/surfaces.h"
#include "protocol/protocol_error.h"

class QNetworkReply;

namespace nimbrel {

class UpdateChecking {
 public:
  virtual ~UpdateChecking() = default;
  // Whether a check can reach an update feed.
  virtual bool canCheck() const = 0;
  // Starts a check that the user asked for.
  virtual void checkForUpdates() = 0;
};

// What a feed announces.
struct UpdateFeed {
  std::string version;
  std::string download;
  std::string notes;

  // Reads a feed document; fails with internalFailure whose message, a sentence for the
  // update dialog, says why it is not one.
  static Result<UpdateFeed> parse(const QByteArray& bytes);
};

// Compares dotted versions ("1.10.2" > "1.9"; missing parts count as 0). Negative, zero or
// positive like strcmp; nullopt when either is not digits separated by single dots.
std::optional<int> compareVersions(const std::string& a, const std::string& b);

class UnconfiguredUpdateChecker : public UpdateChecking {
 public:
  static constexpr const char* kTitle = "Updates are not configured in this build";

  UnconfiguredUpdateChecker(PresentAlert presentAlert, std::string downloadPage)
      : presentAlert_(std::move(presentAlert)), downloadPage_(std::move(downloadPage)) {}

  bool canCheck() const override { return false; }
  // Tells the user where to download Nimbrel instead.
  void checkForUpdates() override;

 private:
  PresentAlert presentAlert_;
  std::string downloadPage_;
};

class FeedUpdateChecker : public QObject, public UpdateChecking {
 public:
  // Largest feed read, and how long a fetch may take.
  static constexpr qint64 kMaxFeedBytes = 262144;
  static constexpr int kTransferTimeoutMs = 15000;
  // The quiet check after launch and its repetition.
  static constexpr int kLaunchDelayMs = 10000;
  static constexpr int kIntervalMs = 24 * 60 * 60 * 1000;

  // Checks the feed at `feedURL` (none: no feed) against `currentVersion`. With `scheduled`, it
  // also checks quietly after launch and once a day, speaking only when a newer version exists.
  FeedUpdateChecker(std::optional<std::string> feedURL, std::string currentVersion,
                    PresentAlert presentAlert, std::function<void(const std::string&)> openURL,
                    Logger log, bool scheduled);

  bool canCheck() const override { return feedURL_.has_value(); }
  void checkForUpdates() override { check(true); }
  // A background check: alerts only when a newer version exists; failures are only logged.
  void checkQuietly() { check(false); }

  // Only https feeds and downloads are used; plain http only on this machine's loopback.
  static bool isAllowedAddress(const QUrl& url);

 private:
  void check(bool userInitiated);
  void finished(QNetworkReply* reply);
  void failed(const std::string& why);

  const std::optional<std::string> feedURL_;
  const std::string currentVersion_;
  const PresentAlert presentAlert_;
  const std::function<void(const std::string&)> openURL_;
  const Logger log_;
  QNetworkAccessManager network_;
  QTimer daily_;
  QPointer<QNetworkReply> pending_;  // the fetch in progress, if any
  bool userWaiting_ = false;         // whether the user asked for the pending fetch
};

namespace Configuration {

inline constexpr const char* kDevelopmentLine =
    "[config] no app bundle; updates are the development stub";

// A FeedUpdateChecker when the program runs from a bundle; otherwise logs the development line
// and returns an UnconfiguredUpdateChecker.
std::unique_ptr<UpdateChecking> makeUpdateChecker(const Bundle& bundle, const Surfaces& surfaces,
                                                  const Logger& log, bool scheduled = true);

}  // namespace Configuration

}  // namespace nimbrel

#endif  // NIMBREL_APP_UPDATES_H_
