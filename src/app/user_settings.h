// What the user set in Nimbrel's settings file (~/.config/Nimbrel/Nimbrel.conf on Linux), read
// through QSettings. Main thread only.
#ifndef NIMBREL_APP_USER_SETTINGS_H_
#define NIMBREL_APP_USER_SETTINGS_H_

#include "browser/base/connection_limits.h"
#include "core/page_hub.h"

namespace nimbrel {

// The listener's limits as the user set them (group "limits", keys "maxConnections" and
// "byteBudgetMiB"), the defaults otherwise.
ConnectionLimitSettings connectionLimitsFromSettings();

// The hub's limits as the user set them (group "pages", key "maxPerOrigin": the pages of one
// site connected at once), the defaults otherwise.
PageHubOptions pageLimitsFromSettings();

// Whether joined pages show their badge (key "ui/pageBadge"); true unless the user set it to
// false.
bool pageBadgeFromSettings();

// Whether a connected tab that goes to the background brings a notification (key
// "notifications/backgroundTabs"); false unless the user set it to true.
bool backgroundTabNotificationsFromSettings();

}  // namespace nimbrel

#endif  // NIMBREL_APP_USER_SETTINGS_H_
