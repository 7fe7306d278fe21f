#include "app/surfaces.h"

#include <QPushButton>
#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QUrl>

#include <algorithm>

#include "app/dbus_notification_center.h"

namespace nimbrel {

namespace {

int runAlert(const AlertRequest& request) {
  QMessageBox box;
  box.setWindowTitle(QStringLiteral("Nimbrel"));
  box.setText(QString::fromStdString(request.title));
  box.setInformativeText(QString::fromStdString(request.detail));
  // The texts may come from outside (an update feed's notes): never read them as markup. The
  // box offers a format for its main text only, so every label gets it.
  box.setTextFormat(Qt::PlainText);
  for (QLabel* label : box.findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
  box.setIcon(request.isWarning ? QMessageBox::Warning : QMessageBox::Information);
  std::vector<QPushButton*> buttons;
  const auto index = [&request](int wanted) {
    return wanted >= 0 && static_cast<size_t>(wanted) < request.buttons.size() ? wanted : 0;
  };
  const int cancel = request.cancelButton < 0 ? static_cast<int>(request.buttons.size()) - 1
                                              : index(request.cancelButton);
  for (size_t i = 0; i < request.buttons.size(); ++i) {
    const bool cancels = static_cast<int>(i) == cancel && request.buttons.size() > 1;
    buttons.push_back(box.addButton(QString::fromStdString(request.buttons[i]),
                                    cancels ? QMessageBox::RejectRole : QMessageBox::AcceptRole));
  }
  if (!buttons.empty()) {
    box.setDefaultButton(buttons[static_cast<size_t>(index(request.defaultButton))]);
    // Escape and the window's close button choose it; without one the box would not close.
    box.setEscapeButton(buttons[static_cast<size_t>(cancel)]);
  }
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.show();
  box.raise();
  box.activateWindow();
  box.exec();
  for (size_t i = 0; i < buttons.size(); ++i) {
    if (box.clickedButton() == buttons[i]) return static_cast<int>(i);
  }
  return std::max(cancel, 0);
}

}  // namespace

MenuSurfaces MenuSurfaces::live() { return MenuSurfaces{runAlert}; }

Surfaces Surfaces::live(const std::string& appIconPath) {
  Surfaces surfaces;
  surfaces.presentAlert = runAlert;
  surfaces.copyText = [](const std::string& text) {
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(QString::fromStdString(text));
  };
  surfaces.openURL = [](const std::string& url) {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
  };
  surfaces.notifications = std::make_shared<DBusNotificationCenter>(
      QDBusConnection::sessionBus(), QString::fromStdString(appIconPath));
  return surfaces;
}

}  // namespace nimbrel
