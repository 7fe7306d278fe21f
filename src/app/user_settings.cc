#include "app/user_settings.h"

#include <QSettings>

#include <cstddef>

namespace nimbrel {

ConnectionLimitSettings connectionLimitsFromSettings() {
  // ~/.config/Nimbrel/Nimbrel.conf on Linux, [limits] maxConnections=2048, byteBudgetMiB=64;
  // a missing, unreadable or non-positive value keeps the default.
  ConnectionLimitSettings limits;
  QSettings settings(QStringLiteral("Nimbrel"), QStringLiteral("Nimbrel"));
  bool ok = false;
  const qlonglong connections = settings.value(QStringLiteral("limits/maxConnections")).toLongLong(&ok);
  if (ok && connections > 0) limits.maxConnections = static_cast<size_t>(connections);
  const qlonglong mebibytes = settings.value(QStringLiteral("limits/byteBudgetMiB")).toLongLong(&ok);
  if (ok && mebibytes > 0 && mebibytes <= 1024 * 1024) {
    limits.byteBudget = static_cast<size_t>(mebibytes) * 1024 * 1024;
  }
  return limits;
}

PageHubOptions pageLimitsFromSettings() {
  // [pages] maxPerOrigin=64; a missing, unreadable or non-positive value keeps the default.
  PageHubOptions options;
  QSettings settings(QStringLiteral("Nimbrel"), QStringLiteral("Nimbrel"));
  bool ok = false;
  const qlonglong perOrigin =
      settings.value(QStringLiteral("pages/maxPerOrigin")).toLongLong(&ok);
  if (ok && perOrigin > 0) options.maxPagesPerOrigin = static_cast<size_t>(perOrigin);
  return options;
}

bool pageBadgeFromSettings() {
  // [ui] pageBadge=false (or 0) turns the badge off; nothing keeps it.
  QSettings settings(QStringLiteral("Nimbrel"), QStringLiteral("Nimbrel"));
  return settings.value(QStringLiteral("ui/pageBadge"), true).toBool();
}

bool backgroundTabNotificationsFromSettings() {
  // [notifications] backgroundTabs=true (or 1) turns them on; the menu says it either way.
  QSettings settings(QStringLiteral("Nimbrel"), QStringLiteral("Nimbrel"));
  return settings.value(QStringLiteral("notifications/backgroundTabs"), false).toBool();
}

}  // namespace nimbrel
