// What the status menu's own items do: copy the connector snippet or the setup instructions to
// the clipboard, reset the page key, show the About panel, and switch Start at Login. Serving, updates and Quit stay
// with the delegate.
//
// Main thread only.
#ifndef NIMBREL_APP_MENU_ACTIONS_H_
#define NIMBREL_APP_MENU_ACTIONS_H_

#include <QObject>
#include <QPointer>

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

  // Points the menu's copy, Reset Page Key and About items here; they do nothing once this object is gone.
  void wire(StatusMenu::Actions& actions);

  // Copies the snippet with the current page key; without a key copies nothing and logs why.
  void copyConnector();
  void copySetupInstructions();
  // Asks whether to reset the page key (every connected page is disconnected and snippets pasted
  // before stop working); on yes, resets it and shows a failure in an alert.
  void confirmResetPageKey();
  // Resets the page key at once: a new key in its file and in the listener, every page dropped.
  // The copy item hands out the new key from then on. Nothing on success, else why not (logged).
  std::optional<std::string> resetPageKey();
  // Shows a fresh About panel in place of any open one.
  void showAbout();
  // Writes or removes the autostart entry; returns whether the entry exists now.
  bool toggleStartAtLogin();
  // Whether the autostart entry exists (it may be changed outside the app).
  bool startsAtLogin() const;

  AboutPanel* aboutPanel() const { return aboutWindow_; }

 private:
  void closeAbout();

  const Bundle bundle_;
  const Surfaces surfaces_;
  const std::string autostartPath_;
  Servers& servers_;
  const Logger& log_;
  QPointer<AboutPanel> aboutWindow_;  // the open panel, if any
};

}  // namespace nimbrel

#endif  // NIMBREL_APP_MENU_ACTIONS_H_
