// A small window with the status menu's actions, for desktops without a status area (GNOME
// without an AppIndicator extension) and for a launch from the application list. It mirrors the
// menu it is given: the same items in the same order with the same titles and states, the
// disabled lines as text, a checkable item as a check box. Main thread only.
#ifndef NIMBREL_APP_ACTIONS_WINDOW_H_
#define NIMBREL_APP_ACTIONS_WINDOW_H_

#include <QPointer>
#include <QWidget>

class QMenu;
class QVBoxLayout;

namespace nimbrel {

class ActionsWindow : public QWidget {
 public:
  ActionsWindow();

  // Shows the actions of `menu` (which must outlive its use here, or be replaced before it goes).
  void setMenu(QMenu* menu);
  // Shows the window, or brings it to the front.
  void present();

 private:
  void rebuild();

  QPointer<QMenu> menu_;
  QWidget* contents_ = nullptr;  // rebuilt from the menu
  QVBoxLayout* rows_ = nullptr;
};

}  // namespace nimbrel

#endif  // NIMBREL_APP_ACTIONS_WINDOW_H_
