/*
 * Runs the status menu's items. The copy and page handlers build their text or page from the
 * bundle or from the page key Servers holds at that moment, then pass it to the functions in
 * Surfaces for the clipboard, browser, alerts and notifications. wire() gives the menu closures
 * that lead here. Surfaces may answer later, so callbacks hold a QPointer to this object and go
 * quiet once it is destroyed. The bookmark and extension handlers share openWrittenPage(), which
 * hands over to sayPageNotOpened() when no browser takes the page.
 */
#include "app/menu_actions.h"

#include <string>
#include <utility>

#include <QUrl>

#include "app/autostart.h"
#include "app/bookmark_page.h"
#include "app/extension_setup.h"
#include "app/icons.h"
#include "app/setup_instructions.h"
#include "browser/connector/connector_snippet.h"
#include "core/page_key.h"

namespace nimbrel {

MenuActions::MenuActions(Bundle bundle, Surfaces surfaces, std::string autostartPath,
                         Servers& servers, const Logger& log)
    : bundle_(std::move(bundle)),
      surfaces_(std::move(surfaces)),
      autostartPath_(std::move(autostartPath)),
      servers_(servers),
      log_(log) {}

// Deletes the panel at once, not through deleteLater() as closeAbout() does. If the panel is
// already gone, the QPointer is null and delete does nothing.
MenuActions::~MenuActions() { delete aboutWindow_; }

void MenuActions::wire(StatusMenu::Actions& actions) {
  // The menu may keep these closures longer than this object lives. A QPointer turns null when its
  // QObject is destroyed, where a captured `this` would dangle.
  QPointer<MenuActions> self(this);
  actions.copySnippet = [self] {
    if (self) self->copySnippet();
  };
  actions.copySetupInstructions = [self] {
    if (self) self->copySetupInstructions();
  };
  actions.connectWithBookmark = [self] {
    if (self) self->connectWithBookmark();
  };
  actions.setUpExtension = [self] {
    if (self) self->setUpExtension();
  };
  actions.resetPageKey = [self] {
    if (self) self->confirmResetPageKey();
  };
  actions.showAbout = [self] {
    if (self) self->showAbout();
  };
}

void MenuActions::copySnippet() {
  // Read from servers_ on each call and not cached, so the first copy after a reset carries the
  // new key.
  const std::string& pageKey = servers_.pageKey();
  if (pageKey.empty()) {
    // Without a key no page could join with the snippet; the menu shows why there is none.
    log_.error("snippet not copied: there is no page key");
    return;
  }
  surfaces_.copyText(ConnectorSnippet::text(pageKey));
  log_.info("snippet copied");
  sayCopied(kSnippetCopied);
}

void MenuActions::copySetupInstructions() {
  std::string helper = SetupInstructions::helperPath(bundle_);
  surfaces_.copyText(SetupInstructions::text(helper));
  log_.info("setup for the assistant copied, helper at " + helper);
  sayCopied(kSetupCopied);
}

void MenuActions::sayCopied(const Copied& copied) {
  if (!surfaces_.notifications) return;
  QPointer<MenuActions> self(this);
  // `copied` is captured by value because the answer may come after sayCopied() has returned. That
  // copies three pointers, not the text behind them.
  surfaces_.notifications->add(
      copied.title, copied.body, [self, copied](const Status& shown) {
        if (!self || shown.ok()) return;
        // No notification could be shown: the item itself carries the words.
        self->log_.info(std::string("notification '") + copied.title +
                        "' not shown: " + shown.error().message);
        if (self->setItemToolTip) {
          self->setItemToolTip(copied.item, std::string(copied.title) + ". " + copied.body);
        }
      });
}

namespace {

// In openWrittenPage() the two pages differ only in these words and in the path: log name, alert
// title, then the notification's title and body.
constexpr MenuActions::PageWords kBookmarkPage = {"bookmark page",
                                                  "The bookmark page was not written",
                                                  MenuActions::kBookmarkPageNotOpened};
constexpr MenuActions::PageWords kExtensionPage = {"extension setup page",
                                                   "The extension setup page was not written",
                                                   MenuActions::kExtensionPageNotOpened};

}  // namespace

void MenuActions::connectWithBookmark() {
  const std::string& pageKey = servers_.pageKey();
  if (pageKey.empty()) {
    log_.error("bookmark page not written: there is no page key");
    return;
  }
  const std::string folder = servers_.appFolder();
  openWrittenPage(BookmarkPage::write(folder, pageKey,
                                      BookmarkPage::keyMadeAt(folder + "/" +
                                                              std::string(PageKey::kFileName))),
                  kBookmarkPage);
}

void MenuActions::setUpExtension() {
  const std::string& pageKey = servers_.pageKey();
  if (pageKey.empty()) {
    // The page's steps end in pasting the code: without a key there is none to paste.
    log_.error("pairing code not copied: there is no page key");
    return;
  }
  // The code is copied before the page opens, since the page's steps end in pasting it. If writing
  // the page then fails, the code stays on the clipboard and the alert tells only of the page.
  surfaces_.copyText(ExtensionSetup::pairingCode(pageKey));
  log_.info("pairing code copied");
  sayCopied(kPairingCodeCopied);
  const std::string extension = ExtensionSetup::folder(bundle_);
  log_.info("extension files in " + extension);
  openWrittenPage(
      ExtensionSetup::write(servers_.appFolder(), ExtensionSetup::Files::in(extension)),
      kExtensionPage);
}

void MenuActions::openWrittenPage(const Result<std::string>& written, const PageWords& words) {
  if (!written.ok()) {
    log_.error(std::string(words.name) + " not written: " + written.error().message);
    surfaces_.presentAlert(AlertRequest{words.notWritten, written.error().message, true, {"OK"}});
    return;
  }
  log_.info(std::string(words.name) + " written: " + written.value());
  const std::string address = QUrl::fromLocalFile(QString::fromStdString(written.value()))
                                  .toString(QUrl::FullyEncoded)
                                  .toStdString();
  QPointer<MenuActions> self(this);
  surfaces_.openURL(address, [self, words, address](const Status& opened) {
    if (self && !opened.ok()) self->sayPageNotOpened(words, address, opened.error().message);
  });
}

void MenuActions::sayPageNotOpened(const PageWords& words, const std::string& address,
                                   const std::string& why) {
  log_.error(std::string(words.name) + " not opened (" + why + "); open " + address +
             " in a browser");
  const std::string title = words.notOpened.title;
  const std::string body = std::string(words.notOpened.body) + address;
  // Without a notification the person still needs the address: an alert carries it.
  auto alert = [presentAlert = surfaces_.presentAlert, title, body] {
    if (presentAlert) presentAlert(AlertRequest{title, body, true, {"OK"}});
  };
  // `alert` owns copies of the function and both strings, so it works here at once and also later
  // in the callback below, when the locals are gone.
  if (!surfaces_.notifications) {
    alert();
    return;
  }
  QPointer<MenuActions> self(this);
  surfaces_.notifications->add(title, body, [self, title, alert](const Status& shown) {
    if (!self || shown.ok()) return;
    self->log_.info("notification '" + title + "' not shown: " + shown.error().message);
    alert();
  });
}

void MenuActions::confirmResetPageKey() {
  AlertRequest question{
      "Reset the page key?",
      std::string("Every connected page is disconnected, and every snippet pasted and every "
                  "Nimbrel bookmark dragged so far stop working. To connect a page again, copy "
                  "a new snippet with ") +
          StatusMenu::kCopySnippetTitle + ", or drag the new bookmark from " +
          StatusMenu::kBookmarkTitle + " to the bookmarks bar and delete the old one.",
      /*isWarning=*/true,
      {"Reset Page Key", "Cancel"}};
  // Return, Escape and closing the window keep the key: only a click on the button resets it.
  question.defaultButton = 1;
  // The answer is an index into the buttons above: 0 is "Reset Page Key", 1 is "Cancel". Comparing
  // with 0 means that any other answer keeps the key.
  if (surfaces_.presentAlert(question) != 0) return;
  if (const Status reset = resetPageKey(); !reset.ok()) {
    surfaces_.presentAlert(
        AlertRequest{"The page key was not reset", reset.error().message, true, {"OK"}});
  }
}

Status MenuActions::resetPageKey() {
  Result<size_t> dropped = servers_.resetPageKey();
  if (!dropped.ok()) {
    log_.error("page key not reset: " + dropped.error().message);
    return dropped.error();
  }
  log_.notice("page key reset; pages disconnected: " + std::to_string(dropped.value()));
  return {};
}

// May run from the panel's own close callback, set in showAbout(), so the panel is left to
// deleteLater() and not destroyed while its code is still on the stack. The pointer is cleared by
// hand because the QPointer would stay set until the event loop deletes the panel; until then
// aboutPanel() would return a closed one.
void MenuActions::closeAbout() {
  if (!aboutWindow_) return;
  aboutWindow_->close();
  aboutWindow_->deleteLater();
  aboutWindow_ = nullptr;
}

void MenuActions::showAbout() {
  closeAbout();
  QPointer<MenuActions> self(this);
  auto* panel = new AboutPanel(
      svgIcon(QString::fromStdString(bundle_.resourcesPath() + "/" + kAppIconFile),
              AboutPanel::kIconSize),
      bundle_.version(), [self] {
        if (self) self->closeAbout();
      });
  aboutWindow_ = panel;
  panel->present();
}

bool MenuActions::toggleStartAtLogin() {
  const bool on = !startsAtLogin();
  if (Status set = Autostart::set(autostartPath_, on, bundle_.executablePath); set.ok()) {
    log_.info(std::string(on ? "start at login on: " : "start at login off: ") + autostartPath_);
  } else {
    log_.error("start at login: " + set.error().message);
  }
  // Asks the entry itself again and does not return `on`. If the entry was missing and writing it
  // failed, `on` is true but the answer is false, so the caller shows the state that really holds.
  return startsAtLogin();
}

bool MenuActions::startsAtLogin() const { return Autostart::enabled(autostartPath_); }

}  // namespace nimbrel
