#include "app/user_settings.h"

#include <QSettings>
#include <QVariant>

#include <gtest/gtest.h>

#include <optional>

#include "support/test_support.h"

namespace nimbrel {
namespace {

// The user's settings file is read from a folder of the test's own (for the rest of the process:
// later tests find no settings there and get the defaults).
TEST(UserSettingsTest, ThePageBadgeShowsUnlessTheUserTurnedItOff) {
  nimbrel::testing::TempDir config;
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                     QString::fromStdString(config.path()));
  const struct {
    std::optional<QVariant> value;  // none: the key is not in the file
    bool shown;
  } cases[] = {
      {std::nullopt, true},
      {QVariant(true), true},
      {QVariant(false), false},
      {QVariant(QStringLiteral("false")), false},
      {QVariant(QStringLiteral("0")), false},
      {QVariant(QStringLiteral("true")), true},
  };
  for (const auto& c : cases) {
    {
      QSettings settings(QStringLiteral("Nimbrel"), QStringLiteral("Nimbrel"));
      if (c.value) {
        settings.setValue(QStringLiteral("ui/pageBadge"), *c.value);
      } else {
        settings.remove(QStringLiteral("ui/pageBadge"));
      }
    }
    const std::string written = c.value ? c.value->toString().toStdString() : "(none)";
    EXPECT_EQ(pageBadgeFromSettings(), c.shown) << written;
  }
}

TEST(UserSettingsTest, BackgroundTabNotificationsAreOffUnlessTheUserTurnedThemOn) {
  nimbrel::testing::TempDir config;
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                     QString::fromStdString(config.path()));
  const struct {
    std::optional<QVariant> value;  // none: the key is not in the file
    bool on;
  } cases[] = {
      {std::nullopt, false},
      {QVariant(false), false},
      {QVariant(QStringLiteral("false")), false},
      {QVariant(true), true},
      {QVariant(QStringLiteral("true")), true},
      {QVariant(QStringLiteral("1")), true},
  };
  for (const auto& c : cases) {
    {
      QSettings settings(QStringLiteral("Nimbrel"), QStringLiteral("Nimbrel"));
      if (c.value) {
        settings.setValue(QStringLiteral("notifications/backgroundTabs"), *c.value);
      } else {
        settings.remove(QStringLiteral("notifications/backgroundTabs"));
      }
    }
    const std::string written = c.value ? c.value->toString().toStdString() : "(none)";
    EXPECT_EQ(backgroundTabNotificationsFromSettings(), c.on) << written;
  }
}

}  // namespace
}  // namespace nimbrel
