// The status item's menu: the application's whole face besides alerts, notifications and the
// About panel (the item's icon is in icons.h). Main thread only.
#ifndef NIMBREL_APP_STATUS_MENU_H_
#define NIMBREL_APP_STATUS_MENU_H_

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/page_info.h"

namespace nimbrel {

// The property that marks a menu line that only informs (the version, a failure, the
// notifications line), so that other views of the menu can show it as text.
inline constexpr const char* kInformationLine = "nimbrelInformationLine";

class StatusMenu : public QObject {
 public:
  // What the items do; set at creation, never changed.
  struct Actions {
    std::function<void()> copySnippet;
    std::function<void()> copySetupInstructions;
    std::function<void()> connectWithBookmark;
    std::function<void()> setUpExtension;
    std::function<void()> resetPageKey;
    std::function<void()> showAbout;
    std::function<void()> checkForUpdates;
    std::function<void()> toggleStartAtLogin;
    std::function<void()> quit;
    // The page section: the user disconnects the page of this id, or every page.
    std::function<void(const std::string& id)> disconnectPage;
    std::function<void()> disconnectAllPages;
  };

  static constexpr const char* kNotificationsOffTitle = "Notifications are off in System Settings";
  static constexpr const char* kNoNotificationServiceTitle = "No notification service is running";

  // `version` is the bundle's short version ("?" when it has none).
  StatusMenu(Actions actions, std::string version);

  // The items' titles. What a page takes is the "snippet" (pasted) or the "bookmark" (clicked)
  // wherever the app names it: here, in notifications, the log and the helper's texts.
  static constexpr const char* kCopySnippetTitle = "Copy Snippet";
  static constexpr const char* kBookmarkTitle = "Connect with a Bookmark...";
  static constexpr const char* kExtensionTitle = "Set Up the Browser Extension...";
  static constexpr const char* kCopySetupTitle = "Copy Setup for Assistant";
  static constexpr const char* kResetPageKeyTitle = "Reset Page Key...";
  static constexpr const char* kCheckForUpdatesTitle = "Check for Updates...";
  static constexpr const char* kStartAtLoginTitle = "Start at Login";

  // A fresh menu: the version line, one disabled line per startup failure, the notifications
  // line, a separator, Copy Snippet, Connect with a Bookmark..., Set Up the Browser Extension...
  // and Copy Setup for Assistant (the four enabled only while serving), the page section (see
  // setPages()) between separators, Reset Page Key..., About, Check for Updates... (only when
  // `canCheckUpdates`: without a feed updates come with the package manager), Start at Login
  // (checked when `startsAtLogin`) and Quit, which shows no key: a tray menu's items take none.
  // Records the new notifications line and Start at Login item.
  std::unique_ptr<QMenu> build(bool serving, const std::vector<std::string>& startupFailures,
                               bool canCheckUpdates, bool startsAtLogin = false);

  static constexpr const char* kNoPagesTitle = "No pages connected";
  static constexpr const char* kDisconnectTitle = "Disconnect";
  static constexpr const char* kDisconnectAllTitle = "Disconnect All";
  static constexpr const char* kInBackground = "in the background";
  // Longest page title shown as a submenu's title, in characters.
  static constexpr size_t kMaxPageTitle = 60;

  // The connected pages (oldest first, as the hub lists them), shown in the newest menu's page
  // section at once and in every menu built afterwards. The section follows the copy items,
  // between separators: one submenu per page, titled with its title (its address when it has
  // none) cut to kMaxPageTitle characters, holding a disabled line with its site and
  // ", in the background" when hidden, and Disconnect; then Disconnect All. Without pages, the
  // one disabled line kNoPagesTitle.
  void setPages(std::vector<PageInfo> pages);

  // The site of a page's address as the menu names it: "scheme://host[:port]"; the address
  // itself (on one line, cut) when it has no host.
  static std::string siteOf(const std::string& url);

  // Sets the tool tip of the newest menu's item titled `title`, if it has one.
  void setItemToolTip(const QString& title, const QString& toolTip);

  // Sets the check mark of the newest menu's Start at Login item.
  void setStartsAtLogin(bool on);

  // Stores the last answer on notifications and shows or hides the newest menu's line, which
  // reads kNoNotificationServiceTitle when `noService` (none runs at all), else
  // kNotificationsOffTitle.
  void setNotificationsOff(bool off, bool noService = false);
  bool notificationsOff() const { return notificationsOff_; }
  QAction* notificationsOffItem() const { return notificationsOffItem_; }

  // The item actions; each calls its callback and nothing else.
  void onCopySnippet() { call(actions_.copySnippet); }
  void onCopySetupInstructions() { call(actions_.copySetupInstructions); }
  void onConnectWithBookmark() { call(actions_.connectWithBookmark); }
  void onSetUpExtension() { call(actions_.setUpExtension); }
  void onResetPageKey() { call(actions_.resetPageKey); }
  void onShowAbout() { call(actions_.showAbout); }
  void onCheckForUpdates() { call(actions_.checkForUpdates); }
  void onToggleStartAtLogin() { call(actions_.toggleStartAtLogin); }
  void onQuit() { call(actions_.quit); }

 private:
  static void call(const std::function<void()>& f) {
    if (f) f();
  }
  // Puts the page section's entries into `menu` before `end`, and records them.
  void addPages(QMenu& menu, QAction* end);

  const Actions actions_;
  const std::string version_;
  bool notificationsOff_ = false;
  bool noNotificationService_ = false;
  QPointer<QAction> notificationsOffItem_;  // the line of the most recently built menu
  QPointer<QAction> startAtLoginItem_;      // likewise
  std::vector<PageInfo> pages_;             // what the page section shows
  QPointer<QAction> pagesEnd_;              // its separator after the page section
  std::vector<QPointer<QAction>> pageEntries_;  // its page section's entries
  QPointer<QMenu> newest_;                  // the most recently built menu
};

}  // namespace nimbrel

#endif  // NIMBREL_APP_STATUS_MENU_H_
