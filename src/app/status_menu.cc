/*
 * Builds the tray menu and keeps the most recently built one current as pages and settings change.
 * The page list and the last notifications answer are stored here, so build() starts from them,
 * while the setters also patch the newest menu in place. The caller owns each menu, and this class
 * holds only QPointers into it, which turn null once that menu is destroyed. Clicks pass through
 * the on... methods or the page section's lambdas to the callbacks in actions_.
 */
#include "app/status_menu.h"

#include <QUrl>

#include "app/display_text.h"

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
  // Added even when notifications are on, only hidden, so that setNotificationsOff() can reveal it
  // in a menu that is already built.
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
  item(kCopySnippetTitle, &StatusMenu::onCopySnippet)->setEnabled(serving);
  item(kBookmarkTitle, &StatusMenu::onConnectWithBookmark)->setEnabled(serving);
  item(kExtensionTitle, &StatusMenu::onSetUpExtension)->setEnabled(serving);
  item(kCopySetupTitle, &StatusMenu::onCopySetupInstructions)->setEnabled(serving);
  menu->addSeparator();
  // The second of two adjacent separators is the fixed anchor: page entries are inserted before
  // it, so they land between the two however often the section is replaced.
  QAction* pagesEnd = menu->addSeparator();
  pagesEnd_ = pagesEnd;
  addPages(*menu, pagesEnd);
  // Enabled whether or not the app serves: a new key may also be what a broken one needs.
  item(kResetPageKeyTitle, &StatusMenu::onResetPageKey);
  item("About", &StatusMenu::onShowAbout);
  if (canCheckUpdates) item(kCheckForUpdatesTitle, &StatusMenu::onCheckForUpdates);
  QAction* startAtLogin = item(kStartAtLoginTitle, &StatusMenu::onToggleStartAtLogin);
  startAtLogin->setCheckable(true);
  startAtLogin->setChecked(startsAtLogin);
  startAtLoginItem_ = startAtLogin;
  item("Quit", &StatusMenu::onQuit);
  newest_ = menu.get();
  return menu;
}

void StatusMenu::setPages(std::vector<PageInfo> pages) {
  pages_ = std::move(pages);
  if (!newest_ || !pagesEnd_) return;
  for (const QPointer<QAction>& entry : pageEntries_) {
    if (!entry) continue;
    newest_->removeAction(entry);
    // Later: the entry may be the one whose click led here.
    if (QMenu* submenu = entry->menu()) {
      // A submenu owns its menuAction(), so deleting the submenu removes both; deleting the action
      // alone would leave the submenu behind as a child of the menu.
      submenu->deleteLater();
    } else {
      entry->deleteLater();
    }
  }
  addPages(*newest_, pagesEnd_);
}

void StatusMenu::addPages(QMenu& menu, QAction* end) {
  // Only forgets the entries. When build() calls this, they belong to an older menu, which keeps
  // them.
  pageEntries_.clear();
  auto line = [&](QMenu& into, const QString& title, QAction* before) {
    auto* item = new QAction(title, &into);
    item->setEnabled(false);
    item->setProperty(kInformationLine, true);
    into.insertAction(before, item);
    return item;
  };
  if (pages_.empty()) {
    pageEntries_.emplace_back(line(menu, QString::fromLatin1(kNoPagesTitle), end));
    return;
  }
  // A page's title is its own text: '&' would otherwise mark a shortcut letter.
  auto shown = [](const std::string& text, size_t most) {
    // Doubled after the cut, so the extra '&' doesn't count towards `most` and no pair is split:
    // "Docs & Notes" becomes "Docs && Notes".
    return QString::fromStdString(displayText(text, most)).replace(QLatin1Char('&'),
                                                                   QStringLiteral("&&"));
  };
  for (const PageInfo& page : pages_) {
    const QString title = QString::fromStdString(page.title).trimmed();
    auto* submenu = new QMenu(&menu);
    submenu->setTitle(shown(title.isEmpty() ? page.url : title.toStdString(), kMaxPageTitle));
    std::string site = siteOf(page.url);
    if (page.hidden) site += std::string(", ") + kInBackground;
    line(*submenu, shown(site, 2 * kMaxPageTitle), nullptr);
    QAction* disconnect = submenu->addAction(QString::fromLatin1(kDisconnectTitle));
    // The id is copied because `page` refers into pages_, which the next setPages() replaces.
    connect(disconnect, &QAction::triggered, this, [this, id = page.id] {
      if (actions_.disconnectPage) actions_.disconnectPage(id);
    });
    menu.insertAction(end, submenu->menuAction());
    pageEntries_.emplace_back(submenu->menuAction());
  }
  auto* all = new QAction(QString::fromLatin1(kDisconnectAllTitle), &menu);
  connect(all, &QAction::triggered, this, [this] { call(actions_.disconnectAllPages); });
  menu.insertAction(end, all);
  pageEntries_.emplace_back(all);
}

std::string StatusMenu::siteOf(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url));
  if (!parsed.isValid() || parsed.host().isEmpty()) return displayText(url, 2 * kMaxPageTitle);
  return parsed
      .adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery |
                QUrl::RemoveFragment)
      .toString()
      .toStdString();
}

// Compares the full text of top-level items only. The tool tip isn't stored, so it must be set
// again after the next build().
void StatusMenu::setItemToolTip(const QString& title, const QString& toolTip) {
  if (!newest_) return;
  for (QAction* action : newest_->actions()) {
    if (action->text() == title) action->setToolTip(toolTip);
  }
}

void StatusMenu::setStartsAtLogin(bool on) {
  // setChecked() doesn't emit triggered, so this never runs the toggleStartAtLogin callback.
  if (startAtLoginItem_) startAtLoginItem_->setChecked(on);
}

void StatusMenu::setNotificationsOff(bool off, bool noService) {
  notificationsOff_ = off;
  // `noService` counts only together with `off`. Both flags are stored before the null check, so
  // an answer that arrives without a menu still shapes the next build().
  noNotificationService_ = off && noService;
  if (!notificationsOffItem_) return;
  notificationsOffItem_->setText(QString::fromLatin1(
      noNotificationService_ ? kNoNotificationServiceTitle : kNotificationsOffTitle));
  notificationsOffItem_->setVisible(off);
}

}  // namespace nimbrel
