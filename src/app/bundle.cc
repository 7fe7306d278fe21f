/*
 * Finds the folder that an executable belongs to and reads the identity stored there. current gets
 * the running program's path and hands it to locate, which sets root and then calls readInfo.
 * readInfo builds the file's path from root, so root must be set first. It reports no errors: an
 * unusable file just leaves the optional fields empty.
 */
#include "app/bundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace nimbrel {

namespace {

// The largest info file read; the real one is a few hundred bytes.
constexpr qint64 kMaxInfoBytes = 65536;

}  // namespace

Bundle Bundle::locate(const std::string& executablePath) {
  Bundle bundle;
  bundle.executablePath = executablePath;
  QFileInfo exe(QString::fromStdString(executablePath));
  QDir folder = exe.absoluteDir();
  // The folder above the executable's own: /opt/nimbrel/bin/nimbrel gives /opt/nimbrel. cleanPath
  // resolves the ".." in the text of the path.
  bundle.root = QDir::cleanPath(folder.absoluteFilePath("..")).toStdString();
  bundle.readInfo();
  return bundle;
}

Bundle Bundle::current() {
  QString exe = QCoreApplication::applicationFilePath();
  if (exe.isEmpty()) exe = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
  return locate(exe.toStdString());
}

void Bundle::readInfo() {
  // Cleared before the early returns, so a repeated read that fails does not keep old values.
  identifier.reset();
  shortVersion.reset();
  updateFeed.reset();
  QFile file(QString::fromStdString(root + "/" + kInfoFile));
  if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxInfoBytes) return;
  QJsonDocument doc = QJsonDocument::fromJson(file.read(kMaxInfoBytes));
  if (!doc.isObject()) return;
  QJsonObject info = doc.object();
  auto text = [&info](const char* key) -> std::optional<std::string> {
    QJsonValue v = info.value(QLatin1String(key));
    if (!v.isString()) return std::nullopt;
    return v.toString().toStdString();
  };
  identifier = text("identifier");
  // An empty identifier counts as none, which makes isBundle false. An empty shortVersion is kept,
  // so version then returns "" and not "?".
  if (identifier && identifier->empty()) identifier.reset();
  shortVersion = text("shortVersion");
  updateFeed = text("updateFeed");
  if (updateFeed && updateFeed->empty()) updateFeed.reset();
}

}  // namespace nimbrel
