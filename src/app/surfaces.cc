#include "app/surfaces.h"

#include <QPushButton>
#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <utility>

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

void openInBrowser(const std::string& url, OpenDone done, std::chrono::milliseconds watch) {
  QCoreApplication* app = QCoreApplication::instance();
  // `done` runs once, whichever comes first: the watch, or xdg-open's end.
  auto answer = std::make_shared<OpenDone>(std::move(done));
  auto reply = [answer](const Status& opened) {
    if (OpenDone once = std::exchange(*answer, {})) once(opened);
  };
  auto fail = [reply](std::string why) { reply(internalFailure(std::move(why))); };
  const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (xdgOpen.isEmpty()) {
    const bool opened = QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
    QTimer::singleShot(0, app, [reply, fail, opened] {
      if (opened) {
        reply(Status());
      } else {
        fail("no program to open it (xdg-open is missing)");
      }
    });
    return;
  }
  // xdg-open runs in the background of a shell that waits for it, so that the shell's status is
  // xdg-open's, and a shell ended at quit leaves xdg-open (and a browser it may wait on) alone.
  auto* process = new QProcess(app);
  process->setProgram(QStringLiteral("/bin/sh"));
  process->setArguments({QStringLiteral("-c"), QStringLiteral("\"$0\" \"$1\" & wait $!"), xdgOpen,
                         QString::fromStdString(url)});
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  QObject::connect(process, &QProcess::finished, process,
                   [process, reply, fail](int status, QProcess::ExitStatus how) {
                     if (how != QProcess::NormalExit) {
                       fail("xdg-open ended abnormally");
                     } else if (status != 0) {
                       fail("xdg-open exited with status " + std::to_string(status));
                     } else {
                       reply(Status());
                     }
                     process->deleteLater();
                   });
  QObject::connect(process, &QProcess::errorOccurred, process,
                   [process, fail](QProcess::ProcessError error) {
                     if (error != QProcess::FailedToStart) return;
                     fail("xdg-open could not start: " + process->errorString().toStdString());
                     process->deleteLater();
                   });
  // Still running: it waits for the browser it started, which took the address.
  QTimer::singleShot(watch, process, [reply] { reply(Status()); });
  process->start();
}

Surfaces Surfaces::live(const std::string& appIconPath) {
  Surfaces surfaces;
  surfaces.presentAlert = runAlert;
  surfaces.copyText = [](const std::string& text) {
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(QString::fromStdString(text));
  };
  surfaces.openURL = [](const std::string& url, OpenDone done) {
    openInBrowser(url, std::move(done));
  };
  surfaces.notifications = std::make_shared<DBusNotificationCenter>(
      QDBusConnection::sessionBus(), QString::fromStdString(appIconPath));
  return surfaces;
}

}  // namespace nimbrel
