#include "app/status_menu.h"

namespace nimbrel {

StatusMenu::StatusMenu(Actions actions, std::string version)
    : actions_(std::move(actions)), version_(std::move(version)) {}

std::unique_ptr<QMenu> StatusMenu::build(bool serving,
                                         const std::vector<std::string>& startupFailures,
                                         bool canCheckUpdates, bool startsAtLogin) {
  auto menu = std::make_unique<QMenu>();
  menu->setToolTipsVisible(true);
  auto line = [&menu](const std::string& title) {
    QAction* item = menu->addAction(QString::fromStdString(title));
    item->setEnabled(false);
    item->setProperty(kInformationLine, true);
    return item;
  };
  line("Nimbrel " + version_);
  for (const std::string& failure : startupFailures) line(failure);
  QAction* notifications =
      line(noNotificationService_ ? kNoNotificationServiceTitle : kNotificationsOffTitle);
  notifications->setVisible(notificationsOff_);
  notificationsOffItem_ = notifications;
  menu->addSeparator();

  auto item = [this, &menu](const char* title, void (StatusMenu::*action)()) {
    QAction* a = menu->addAction(QString::fromLatin1(title));
    connect(a, &QAction::triggered, this, action);
    return a;
  };
  item("Website connect (copy)", &StatusMenu::onCopyConnector)->setEnabled(serving);
  item(kBookmarkTitle, &StatusMenu::onConnectWithBookmark)->setEnabled(serving);
  item("Setup instructions (copy)", &StatusMenu::onCopySetupInstructions)->setEnabled(serving);
  // Enabled whether or not the app serves: a new key may also be what a broken one needs.
  item(kResetPageKeyTitle, &StatusMenu::onResetPageKey);
  item("About", &StatusMenu::onShowAbout);
  QAction* updates = item("Check for Updates...", &StatusMenu::onCheckForUpdates);
  if (!canCheckUpdates) updates->setToolTip(QString::fromLatin1(kNoFeedToolTip));
  QAction* startAtLogin = item(kStartAtLoginTitle, &StatusMenu::onToggleStartAtLogin);
  startAtLogin->setCheckable(true);
  startAtLogin->setChecked(startsAtLogin);
  startAtLoginItem_ = startAtLogin;
  QAction* quit = item("Quit", &StatusMenu::onQuit);
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  newest_ = menu.get();
  return menu;
}

void StatusMenu::setItemToolTip(const QString& title, const QString& toolTip) {
  if (!newest_) return;
  for (QAction* action : newest_->actions()) {
    if (action->text() == title) action->setToolTip(toolTip);
  }
}

void StatusMenu::setStartsAtLogin(bool on) {
  if (startAtLoginItem_) startAtLoginItem_->setChecked(on);
}

void StatusMenu::setNotificationsOff(bool off, bool noService) {
  notificationsOff_ = off;
  noNotificationService_ = off && noService;
  if (!notificationsOffItem_) return;
  notificationsOffItem_->setText(QString::fromLatin1(
      noNotificationService_ ? kNoNotificationServiceTitle : kNotificationsOffTitle));
  notificationsOffItem_->setVisible(off);
}

}  // namespace nimbrel
