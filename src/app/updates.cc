/*
 * Fetches a JSON update feed, compares the version it names with the running one and reports
 * through an alert presenter. check() starts a fetch, finished() takes the reply and has
 * UpdateFeed::parse() validate it, and failures of either go to failed(). pending_ holds the fetch
 * under way, and userWaiting_ records whether its outcome must be shown even when there is no
 * update. makeUpdateChecker() at the end picks this checker for a bundle and one that only shows a
 * message otherwise.
 */
#include "app/updates.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <charconv>
#include <vector>

#ifndef NIMBREL_DOWNLOAD_PAGE
#define NIMBREL_DOWNLOAD_PAGE "https://nimbrel.dev/download"
#endif

namespace nimbrel {

namespace {

constexpr const char* kUpToDateTitle = "Nimbrel is up to date";
constexpr const char* kFailedTitle = "Could not check for updates";

// Reads decimal numbers separated by single dots: "1.10" gives {1, 10}. Empty text, "1.", "1..2",
// "v1", "1.0-beta" and a number too large for unsigned long all give nullopt, so a result has at
// least one part.
std::optional<std::vector<unsigned long>> versionParts(const std::string& text) {
  std::vector<unsigned long> parts;
  const char* p = text.data();
  const char* end = p + text.size();
  while (true) {
    unsigned long part = 0;
    auto [next, ec] = std::from_chars(p, end, part);
    if (ec != std::errc() || next == p) return std::nullopt;
    parts.push_back(part);
    p = next;
    if (p == end) return parts;
    if (*p != '.') return std::nullopt;
    ++p;
  }
}

}  // namespace

// Compares part by part as numbers, so "1.10" is above "1.9" (10 against 9), and missing parts
// count as 0, so "1.2" equals "1.2.0". An unreadable version on either side gives nullopt, which
// callers must keep apart from 0, "equal".
std::optional<int> compareVersions(const std::string& a, const std::string& b) {
  auto left = versionParts(a);
  auto right = versionParts(b);
  if (!left || !right) return std::nullopt;
  size_t n = std::max(left->size(), right->size());
  for (size_t i = 0; i < n; ++i) {
    unsigned long x = i < left->size() ? (*left)[i] : 0;
    unsigned long y = i < right->size() ? (*right)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

Result<UpdateFeed> UpdateFeed::parse(const QByteArray& bytes) {
  const auto notAFeed = [](std::string why) {
    return ProtocolError{ProtocolErrorCode::internalFailure, std::move(why)};
  };
  QJsonParseError parseError{};
  QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
  if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
    return notAFeed("The update feed is not a JSON object.");
  }
  QJsonObject object = doc.object();
  QJsonValue version = object.value(QLatin1String("version"));
  QJsonValue download = object.value(QLatin1String("download"));
  // Comparing with "0" only tests that the version is readable; the order itself is ignored.
  if (!version.isString() || !compareVersions(version.toString().toStdString(), "0")) {
    return notAFeed("The update feed names no valid version.");
  }
  if (!download.isString() ||
      !FeedUpdateChecker::isAllowedAddress(QUrl(download.toString(), QUrl::StrictMode))) {
    return notAFeed("The update feed names no valid https download address.");
  }
  UpdateFeed feed;
  feed.version = version.toString().toStdString();
  feed.download = download.toString().toStdString();
  // Notes are optional: a missing or non-string value becomes an empty string, which finished()
  // leaves out of the alert.
  feed.notes = object.value(QLatin1String("notes")).toString().toStdString();
  return feed;
}

void UnconfiguredUpdateChecker::checkForUpdates() {
  presentAlert_(AlertRequest{
      kTitle,
      "This build has no update feed wired in. Download the current version from " +
          downloadPage_ + ".",
      false,
      {"OK"}});
}

FeedUpdateChecker::FeedUpdateChecker(std::optional<std::string> feedURL, std::string currentVersion,
                                     PresentAlert presentAlert,
                                     std::function<void(const std::string&)> openURL, Logger log,
                                     bool scheduled)
    : feedURL_(std::move(feedURL)),
      currentVersion_(std::move(currentVersion)),
      presentAlert_(std::move(presentAlert)),
      openURL_(std::move(openURL)),
      log_(std::move(log)) {
  // The daily timer counts from construction, not from the first delayed check. Both timers are
  // tied to this object, so neither fires after it is gone.
  if (scheduled && feedURL_) {
    QTimer::singleShot(kLaunchDelayMs, this, [this] { checkQuietly(); });
    daily_.setInterval(kIntervalMs);
    connect(&daily_, &QTimer::timeout, this, [this] { checkQuietly(); });
    daily_.start();
  }
}

bool FeedUpdateChecker::isAllowedAddress(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return false;
  if (url.scheme() == QLatin1String("https")) return true;
  if (url.scheme() != QLatin1String("http")) return false;
  if (url.host() == QLatin1String("localhost")) return true;
  QHostAddress host(url.host());
  return !host.isNull() && host.isLoopback();
}

void FeedUpdateChecker::check(bool userInitiated) {
  if (!feedURL_) {
    log_.error("update check: no update feed configured");
    if (userInitiated) {
      presentAlert_(AlertRequest{kFailedTitle, "This build has no update feed configured.", true,
                                 {"OK"}});
    }
    return;
  }
  if (pending_) {
    // One fetch at a time; the user's request joins the one under way.
    userWaiting_ = userWaiting_ || userInitiated;
    return;
  }
  QUrl url(QString::fromStdString(*feedURL_), QUrl::StrictMode);
  // Set before the address test, because failed() reads it to decide whether to show an alert.
  userWaiting_ = userInitiated;
  if (!isAllowedAddress(url)) {
    failed("The update feed address is not an https address: " + *feedURL_);
    return;
  }
  QNetworkRequest request(url);
  request.setTransferTimeout(kTransferTimeoutMs);
  // Redirects are followed, except from https down to http.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::NoLessSafeRedirectPolicy);
  QNetworkReply* reply = network_.get(request);
  pending_ = reply;
  connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
    if (received > kMaxFeedBytes) {
      // Marked before abort(), which itself emits finished(): the handler needs the mark to tell
      // this error from a network failure.
      reply->setProperty("tooLarge", true);
      reply->abort();
    }
  });
  connect(reply, &QNetworkReply::finished, this, [this, reply] { finished(reply); });
}

void FeedUpdateChecker::finished(QNetworkReply* reply) {
  reply->deleteLater();
  // Cleared before any alert: the desktop alert runs its own event loop, in which a new check may
  // start.
  pending_ = nullptr;
  if (reply->error() != QNetworkReply::NoError) {
    if (reply->property("tooLarge").toBool()) {
      failed("The update feed is larger than expected.");
    } else {
      failed("The update feed could not be fetched: " + reply->errorString().toStdString());
    }
    return;
  }
  Result<UpdateFeed> parsed = UpdateFeed::parse(reply->read(kMaxFeedBytes + 1));
  if (!parsed.ok()) {
    failed(parsed.error().message);
    return;
  }
  const UpdateFeed& feed = parsed.value();
  bool user = userWaiting_;
  // Taken and cleared before the alert, so that a request made while it is open is not wiped
  // afterwards.
  userWaiting_ = false;
  // A build without a version of its own takes any release as newer.
  std::optional<int> order = compareVersions(currentVersion_, feed.version);
  // Only currentVersion_ can leave the order empty here, since parse() refuses an unreadable feed
  // version.
  bool newer = !order || *order < 0;
  log_.info("update check: feed offers " + feed.version + ", running " + currentVersion_);
  if (newer) {
    std::string detail = "You have version " + currentVersion_ + ".";
    if (!feed.notes.empty()) detail += "\n\n" + feed.notes;
    int chosen = presentAlert_(AlertRequest{"Nimbrel " + feed.version + " is available",
                                            detail, false, {"Download", "Later"}});
    // Index 0 is "Download"; Escape or closing the box gives the last button, "Later".
    if (chosen == 0) openURL_(feed.download);
  } else if (user) {
    presentAlert_(AlertRequest{kUpToDateTitle,
                               "Version " + currentVersion_ + " is the newest version available.",
                               false,
                               {"OK"}});
  }
}

// Logs each failure, but alerts only when a user is waiting, so scheduled checks fail silently.
void FeedUpdateChecker::failed(const std::string& why) {
  bool user = userWaiting_;
  userWaiting_ = false;
  log_.error("update check failed: " + why);
  if (user) presentAlert_(AlertRequest{kFailedTitle, why, true, {"OK"}});
}

namespace Configuration {

std::unique_ptr<UpdateChecking> makeUpdateChecker(const Bundle& bundle, const Surfaces& surfaces,
                                                  const Logger& log, bool scheduled) {
  if (bundle.isBundle()) {
    // The download address goes to the browser without waiting to hear whether one took it.
    auto openURL = [open = surfaces.openURL](const std::string& url) {
      if (open) open(url, {});
    };
    return std::make_unique<FeedUpdateChecker>(bundle.updateFeed, bundle.version(),
                                               surfaces.presentAlert, std::move(openURL), log,
                                               scheduled);
  }
  Logger::plain(kDevelopmentLine);
  return std::make_unique<UnconfiguredUpdateChecker>(surfaces.presentAlert, NIMBREL_DOWNLOAD_PAGE);
}

}  // namespace Configuration

}  // namespace nimbrel
