#include "app/status_menu.h"

#include "app/icons.h"

#include <QPainter>
#include <QPixmap>

namespace nimbrel {

namespace StatusIcon {

QIcon image(const std::string& resourcesPath) {
  QIcon icon = svgIcon(QString::fromStdString(resourcesPath + "/" + kFileName), kSize);
  if (icon.isNull()) {
    // Keep the item clickable even when the bundle lost its icon file.
    QPixmap dot(kSize, kSize);
    dot.fill(Qt::transparent);
    QPainter painter(&dot);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawEllipse(QRectF(4, 4, kSize - 8, kSize - 8));
    painter.end();
    icon.addPixmap(dot);
  }
  icon.setIsMask(true);
  return icon;
}

}  // namespace StatusIcon

StatusMenu::StatusMenu(Actions actions, std::string version)
    : actions_(std::move(actions)), version_(std::move(version)) {}

std::unique_ptr<QMenu> StatusMenu::build(bool serving,
                                         const std::vector<std::string>& startupFailures,
                                         bool canCheckUpdates) {
  auto menu = std::make_unique<QMenu>();
  menu->setToolTipsVisible(true);
  auto line = [&menu](const std::string& title) {
    QAction* item = menu->addAction(QString::fromStdString(title));
    item->setEnabled(false);
    return item;
  };
  line("Nimbrel " + version_);
  for (const std::string& failure : startupFailures) line(failure);
  QAction* notifications = line(kNotificationsOffTitle);
  notifications->setVisible(notificationsOff_);
  notificationsOffItem_ = notifications;
  menu->addSeparator();

  auto item = [this, &menu](const char* title, void (StatusMenu::*action)()) {
    QAction* a = menu->addAction(QString::fromLatin1(title));
    connect(a, &QAction::triggered, this, action);
    return a;
  };
  item("Website connect (copy)", &StatusMenu::onCopyConnector)->setEnabled(serving);
  item("Setup instructions (copy)", &StatusMenu::onCopySetupInstructions)->setEnabled(serving);
  item("About", &StatusMenu::onShowAbout);
  QAction* updates = item("Check for Updates...", &StatusMenu::onCheckForUpdates);
  if (!canCheckUpdates) updates->setToolTip(QString::fromLatin1(kNoFeedToolTip));
  QAction* quit = item("Quit", &StatusMenu::onQuit);
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  return menu;
}

void StatusMenu::setNotificationsOff(bool off) {
  notificationsOff_ = off;
  if (notificationsOffItem_) notificationsOffItem_->setVisible(off);
}

}  // namespace nimbrel
