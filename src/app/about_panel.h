// The About panel: a small borderless floating window titled "About Nimbrel" with the
// application's icon, name and version and a "Done" button that has keyboard focus from the
// start. Its corners are rounded where a compositor draws the see-through corners; without one
// (an X server with no compositing manager) they would come out black, so it is square there.
//
// Keys: Return and Space press "Done" while it has focus, and Escape does what "Done" does from
// anywhere in the panel; Tab and Shift-Tab keep the focus on "Done", the only control; every
// other key is left alone. Dragging the panel's background moves it. Main thread only.
#ifndef NIMBREL_APP_ABOUT_PANEL_H_
#define NIMBREL_APP_ABOUT_PANEL_H_

#include <QIcon>
#include <QPoint>
#include <QWidget>

#include <functional>
#include <string>

class QLabel;
class QPushButton;

namespace nimbrel {

class AboutPanel : public QWidget {
 public:
  static constexpr int kWidth = 320;
  static constexpr int kPadding = 20;
  static constexpr int kRowSpacing = 14;
  static constexpr int kHeaderSpacing = 12;
  static constexpr int kTextSpacing = 3;
  static constexpr int kButtonRowExtraSpace = 2;
  static constexpr int kIconSize = 64;
  static constexpr int kCornerRadius = 12;

  static constexpr const char* kTitle = "About Nimbrel";

  // Whether the desktop draws see-through window parts: on X11, whether a compositing manager
  // owns _NET_WM_CM_S<screen>; on every other platform, yes.
  static bool desktopComposites();

  // `appIcon` may be null: the header then shows only the texts. `onDone` runs when "Done" is
  // pressed or Escape is; the owner closes the panel. `rounded` gives the panel see-through
  // rounded corners, else it is an opaque rectangle.
  AboutPanel(const QIcon& appIcon, const std::string& version, std::function<void()> onDone,
             bool rounded = desktopComposites());

  bool rounded() const { return rounded_; }

  QPushButton* doneButton() const { return done_; }
  QLabel* iconLabel() const { return icon_; }  // null without an icon
  QLabel* versionLabel() const { return version_; }

  // Centres the panel on the primary screen, shows it and gives it the keyboard.
  void present();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool focusNextPrevChild(bool next) override;
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  // Handles Tab, Shift-Tab, Return, Space and Escape; true for each of them.
  bool handleKey(QKeyEvent* key);

  std::function<void()> onDone_;
  const bool rounded_;
  QLabel* icon_ = nullptr;
  QLabel* version_ = nullptr;
  QPushButton* done_ = nullptr;
  bool dragging_ = false;
  QPoint dragOffset_;  // from the panel's top-left corner to the pointer, while dragging
};

}  // namespace nimbrel

#endif  // NIMBREL_APP_ABOUT_PANEL_H_
