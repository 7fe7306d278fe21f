// What the status menu's own items do: copy the snippet or the setup for the assistant to the
// clipboard (and say so with a notification, or in the item's tool tip without one), write
// and open the bookmark page, copy the extension's pairing code and open its setup page, reset
// the page key, show the About panel, and switch Start at Login. Serving, updates and Quit stay
// with the delegate.
//
// Main thread only.
#ifndef NIMBREL_APP_MENU_ACTIONS_H_
#define NIMBREL_APP_MENU_ACTIONS_H_

#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>
#include <string>

#include "app/about_panel.h"
#include "app/bundle.h"
#include "app/logger.h"
#include "app/servers.h"
#include "app/status_menu.h"
#include "app/surfaces.h"

namespace nimbrel {

class MenuActions : public QObject {
 public:
  // `autostartPath` is the XDG autostart entry behind Start at Login. *servers and *log must
  // outlive this object.
  MenuActions(Bundle bundle, Surfaces surfaces, std::string autostartPath, Servers& servers,
              const Logger& log);
  // Closes the About panel.
  ~MenuActions() override;
  MenuActions(const MenuActions&) = delete;
  MenuActions& operator=(const MenuActions&) = delete;

  // Points the menu's copy, bookmark, extension, Reset Page Key and About items here; they do
  // nothing once this object is gone.
  void wire(StatusMenu::Actions& actions);

  // What a copy item says once it has copied: a notification with `title` and `body`, or, where
  // notifications cannot be shown, "<title>. <body>" as the item's tool tip.
  struct Copied {
    const char* item;
    const char* title;
    const char* body;
  };
  static constexpr Copied kSnippetCopied = {
      StatusMenu::kCopySnippetTitle, "Snippet copied",
      "Paste it into the developer console of the page (Chromium and Firefox ask you to type "
      "\"allow pasting\" the first time)."};
  // The text copied is a message to the assistant, who makes the change in its own client.
  static constexpr Copied kSetupCopied = {
      StatusMenu::kCopySetupTitle, "Setup for your assistant copied",
      "Paste it into a chat with your AI assistant: it asks the assistant to add Nimbrel's "
      "helper to its MCP settings."};
  // The pairing code holds the page key: it goes to the clipboard and to no page.
  static constexpr Copied kPairingCodeCopied = {
      StatusMenu::kExtensionTitle, "Pairing code copied",
      "Open the Nimbrel extension's pairing page (click its toolbar button) and paste the code "
      "there. The steps to install the extension are in the page that opened."};

  // Sets the tool tip of the newest menu's item titled `item`. Set by the delegate, which owns
  // the menu; unset, tool tips are not shown.
  std::function<void(const std::string& item, const std::string& toolTip)> setItemToolTip;

  // Copies the snippet with the current page key; without a key copies nothing and logs why.
  void copySnippet();
  // Copies the message that asks the assistant to register the helper (setup_instructions.h).
  void copySetupInstructions();
  // Writes the bookmark page for the current key into the app folder and opens it in the
  // browser; a page that cannot be written is shown in an alert. When no browser opens it, a
  // notification (an alert where none can be shown) and the log give its address to open by
  // hand. Nothing without a key.
  void connectWithBookmark();
  // Copies the extension's pairing code for the current key (and says so), then writes the
  // extension's setup page, which holds no key, into the app folder and opens it as
  // connectWithBookmark() opens its page. Nothing without a key.
  void setUpExtension();
  // What the notification says when no browser opened a page the app wrote: the body ends with
  // the page's file address.
  struct NotOpened {
    const char* title;
    const char* body;
  };
  static constexpr NotOpened kBookmarkPageNotOpened = {
      "Open the bookmark page in your browser",
      "No browser opened it. Open this address in your browser: "};
  static constexpr NotOpened kExtensionPageNotOpened = {
      "Open the extension setup page in your browser",
      "No browser opened it. Open this address in your browser: "};
  // How the user hears about one of the pages the app writes and opens.
  struct PageWords {
    const char* name;        // in the log: "bookmark page"
    const char* notWritten;  // the alert's title when it could not be written
    NotOpened notOpened;
  };
  // Asks whether to reset the page key (every connected page is disconnected, and snippets pasted
  // and bookmarks dragged before stop working), with Cancel as the default; on yes, resets it and
  // shows a failure in an alert.
  void confirmResetPageKey();
  // Resets the page key at once: a new key in its file and in the listener, every page dropped.
  // The copy item hands out the new key from then on. A failure says why not (and is logged).
  Status resetPageKey();
  // Shows a fresh About panel in place of any open one.
  void showAbout();
  // Writes or removes the autostart entry; returns whether the entry exists now.
  bool toggleStartAtLogin();
  // Whether the autostart entry exists (it may be changed outside the app).
  bool startsAtLogin() const;

  AboutPanel* aboutPanel() const { return aboutWindow_; }

 private:
  void closeAbout();
  // Tells the user that `copied` was copied (see Copied).
  void sayCopied(const Copied& copied);
  // Opens the page at written.value() in the browser, or shows why it was not written.
  void openWrittenPage(const Result<std::string>& written, const PageWords& words);
  // Tells the user that no browser opened the page at `address`, and why (for the log).
  void sayPageNotOpened(const PageWords& words, const std::string& address,
                        const std::string& why);

  const Bundle bundle_;
  const Surfaces surfaces_;
  const std::string autostartPath_;
  Servers& servers_;
  const Logger& log_;
  QPointer<AboutPanel> aboutWindow_;  // the open panel, if any
};

}  // namespace nimbrel

#endif  // NIMBREL_APP_MENU_ACTIONS_H_
