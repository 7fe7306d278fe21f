/*
 * Drives real panels with synthetic key and mouse events and checks their geometry, focus,
 * callback count, transparency and dragging. PanelFixture shows a panel and counts callback runs;
 * the key tests first wait for the button to gain focus where they depend on it, because window
 * activation is asynchronous. The transparency test renders panels that are never shown, so it
 * needs no compositor. The selection test is separate from the panel: it starts its own X server
 * and plays the compositor there.
 */
#include "app/about_panel.h"

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_test_support.h"
#include "app/icons.h"
#include "app/x11_selection.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

using testing::waitFor;

// NIMBREL_TEST_RESOURCES must be a string literal, since it is joined to the file name at compile
// time.
QIcon appIcon() {
  return svgIcon(QStringLiteral(NIMBREL_TEST_RESOURCES "/nimbrel.svg"), AboutPanel::kIconSize);
}

// The counter is declared before the panel, so it is initialised before the callback that captures
// it can run. The callback only counts and closes nothing, which lets a test inspect the panel
// after "Done".
struct PanelFixture {
  int done = 0;
  AboutPanel panel{appIcon(), "1.4.2", [this] { ++done; }};
  PanelFixture() {
    panel.present();
    // An EXPECT, because ASSERT macros return from the function and cannot be used in a
    // constructor. Exposure says nothing about focus, hence the separate waits in the tests.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&panel));
  }
};

TEST(AboutPanelTest, SizesAndTexts) {
  PanelFixture f;
  // Literal numbers rather than the panel's constants, so that changing a constant by accident
  // makes the test fail.
  EXPECT_EQ(f.panel.width(), 320);
  EXPECT_EQ(f.panel.minimumHeight(), f.panel.maximumHeight()) << "height fixed at its ideal";
  EXPECT_EQ(f.panel.layout()->contentsMargins(), QMargins(20, 20, 20, 20));
  EXPECT_EQ(f.panel.layout()->spacing(), 14);
  ASSERT_NE(f.panel.iconLabel(), nullptr);
  EXPECT_EQ(f.panel.iconLabel()->size(), QSize(64, 64));
  EXPECT_EQ(f.panel.iconLabel()->x(), 20);
  EXPECT_EQ(f.panel.versionLabel()->text(), "Version 1.4.2");
  EXPECT_EQ(f.panel.doneButton()->text(), "Done");
  EXPECT_TRUE(f.panel.windowFlags() & Qt::FramelessWindowHint);
  // The button sits at the trailing edge, inside the padding.
  QRect button = f.panel.doneButton()->geometry();
  // QRect::right() is the last column inside the rectangle, left + width - 1. With 20 of padding
  // in a 320-wide panel that is column 299.
  EXPECT_EQ(button.right(), 320 - 20 - 1);
  EXPECT_EQ(button.bottom(), f.panel.height() - 20 - 1);

  // Never shown: the texts and the fixed width are already settled by the constructor.
  AboutPanel bare(QIcon(), "?", [] {});
  EXPECT_EQ(bare.iconLabel(), nullptr) << "no icon: the header holds only the texts";
  EXPECT_EQ(bare.versionLabel()->text(), "Version ?");
  EXPECT_EQ(bare.width(), 320);
}

TEST(AboutPanelTest, ReturnAndSpacePressDoneWhichHasFocusFromTheStart) {
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
    // A fresh panel for each key, so the count starts at zero every time.
    PanelFixture f;
    ASSERT_TRUE(waitFor([&] { return f.panel.doneButton()->hasFocus(); }));
    // Sent to whichever widget has the focus, as a real key would be. A click is a press and a
    // release, so a count of one also shows that the release does not trigger the callback again.
    QTest::keyClick(QApplication::focusWidget(), key);
    EXPECT_EQ(f.done, 1) << key;
  }
}

TEST(AboutPanelTest, TabKeepsFocusOnDoneAndOtherKeysDoNothing) {
  PanelFixture f;
  ASSERT_TRUE(waitFor([&] { return f.panel.doneButton()->hasFocus(); }));
  QTest::keyClick(f.panel.doneButton(), Qt::Key_Tab);
  EXPECT_TRUE(f.panel.doneButton()->hasFocus());
  QTest::keyClick(f.panel.doneButton(), Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_TRUE(f.panel.doneButton()->hasFocus());
  // Neither key is in handleKey's switch, so both reach the button's own handling, which must not
  // run the callback.
  for (Qt::Key key : {Qt::Key_A, Qt::Key_Down}) {
    QTest::keyClick(f.panel.doneButton(), key);
  }
  EXPECT_EQ(f.done, 0);
  EXPECT_TRUE(f.panel.isVisible());

  // With the focus elsewhere, Return does nothing; Tab brings the focus back to "Done".
  f.panel.doneButton()->clearFocus();
  // Sent to the panel itself, so this goes through the filter the panel installs on itself, not
  // the button's.
  QTest::keyClick(&f.panel, Qt::Key_Return);
  EXPECT_EQ(f.done, 0);
  QTest::keyClick(&f.panel, Qt::Key_Tab);
  EXPECT_TRUE(f.panel.doneButton()->hasFocus());
}

TEST(AboutPanelTest, EscapeIsDoneFromAnywhereAndTheWindowHasATitle) {
  {
    PanelFixture f;
    EXPECT_EQ(f.panel.windowTitle(), "About Nimbrel");
    // The native window exists only once the panel has been shown, so the pointer is checked
    // before its title is read.
    ASSERT_NE(f.panel.windowHandle(), nullptr);
    EXPECT_EQ(f.panel.windowHandle()->title(), "About Nimbrel") << "what the window system shows";
    ASSERT_TRUE(waitFor([&] { return f.panel.doneButton()->hasFocus(); }));
    QTest::keyClick(f.panel.doneButton(), Qt::Key_Escape);
    EXPECT_EQ(f.done, 1);
  }
  {
    PanelFixture f;
    f.panel.doneButton()->clearFocus();
    QTest::keyClick(&f.panel, Qt::Key_Escape);
    EXPECT_EQ(f.done, 1) << "Escape needs no focus on Done";
  }
}

// Rounded, the corners are see-through (for the compositor to blend); square, every pixel of the
// panel is drawn opaque, so that no black corner appears where nothing composites.
TEST(AboutPanelTest, CornersAreSeeThroughOnlyWhenRounded) {
  for (bool rounded : {true, false}) {
    // The variant is passed explicitly, so the result does not depend on the desktop running the
    // test.
    AboutPanel panel(appIcon(), "1.0", [] {}, rounded);
    EXPECT_EQ(panel.rounded(), rounded);
    EXPECT_EQ(panel.testAttribute(Qt::WA_TranslucentBackground), rounded);
    const QImage image = panel.grab().toImage();
    ASSERT_FALSE(image.isNull());
    for (QPoint corner : {QPoint(0, 0), QPoint(image.width() - 1, 0),
                          QPoint(0, image.height() - 1),
                          QPoint(image.width() - 1, image.height() - 1)}) {
      // At pixel ratio 1 the arc's centre is (12.5, 12.5) and the first pixel's centre (0.5, 0.5),
      // about 17 away. That is beyond the radius of 12 plus half the pen, so nothing is drawn
      // there.
      EXPECT_EQ(qAlpha(image.pixel(corner)), rounded ? 0 : 255)
          << "rounded=" << rounded << " at " << corner.x() << "," << corner.y();
    }
    // This point lies in the filled body, with alpha 245 when rounded, so the clear corners cannot
    // come from an empty picture.
    EXPECT_GT(qAlpha(image.pixel(image.width() / 2, 3)), 0) << "the edge itself is drawn";
    if (!rounded) {
      // Counted first and compared once, so a regression gives one failure instead of one per
      // pixel.
      int seeThrough = 0;
      for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) seeThrough += qAlpha(image.pixel(x, y)) < 255;
      }
      EXPECT_EQ(seeThrough, 0) << "square: no pixel for a compositor to blend";
    }
  }
}

// The compositor question as the panel asks it of an X server: nobody owns _NET_WM_CM_S0 until
// a compositing manager takes it.
TEST(X11SelectionTest, ACompositorIsTheOwnerOfItsSelection) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  // With -displayfd the server picks a free display number and writes it to standard output, so
  // parallel runs do not collide.
  nimbrel::testing::ChildProcess xvfb(std::vector<std::string>{
      "/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x240x24"});
  // Also serves as the wait for start-up, as the number is written once the server is ready for
  // clients.
  std::optional<std::string> number = xvfb.readLine();
  if (!number) GTEST_SKIP() << "Xvfb could not start";
  // The line may end in a newline: "99\n" becomes ":99".
  const std::string display = ":" + QString::fromStdString(*number).trimmed().toStdString();
  xcb_connection_t* x = xcb_connect(display.c_str(), nullptr);
  // xcb_connect() does not return null on failure; the error has to be asked for.
  ASSERT_FALSE(xcb_connection_has_error(x));

  EXPECT_FALSE(x11SelectionOwned(x, "_NET_WM_CM_S")) << "no compositor yet";
  EXPECT_FALSE(x11SelectionOwned(nullptr, "_NET_WM_CM_S"));

  // This client becomes the compositor: a window of its own owns the selection.
  const std::string name = "_NET_WM_CM_S0";
  // The 0 means "create the atom if it does not exist", which matters on a server where nobody has
  // used the name. The reply is heap memory that the caller frees.
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      x, xcb_intern_atom(x, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr);
  ASSERT_NE(atom, nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
  const xcb_window_t window = xcb_generate_id(x);
  // Selection ownership needs only a window id, so this 1 by 1 window is never mapped.
  xcb_create_window(x, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  xcb_set_selection_owner(x, window, atom->atom, XCB_CURRENT_TIME);
  std::free(atom);
  xcb_flush(x);
  // The query uses the same connection, and the server handles one client's requests in order, so
  // it sees the new owner.
  EXPECT_TRUE(x11SelectionOwned(x, "_NET_WM_CM_S"));
  EXPECT_FALSE(x11SelectionOwned(x, "_NET_SYSTEM_TRAY_S")) << "another selection stays unowned";

  xcb_disconnect(x);
  xvfb.signal(SIGTERM);
  xvfb.wait();
}

TEST(AboutPanelTest, DraggingTheBackgroundMovesThePanel) {
  PanelFixture f;
  const QPoint start = f.panel.pos();
  const QPoint grab(f.panel.width() - 10, 10);  // background, away from the labels
  // Global positions come from where the panel is at the time of the call. For the move it is
  // still at its start.
  auto send = [&](QEvent::Type type, QPoint local, Qt::MouseButtons buttons) {
    QPointF global = f.panel.mapToGlobal(QPointF(local));
    QMouseEvent event(type, QPointF(local), global, Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(&f.panel, &event);
  };
  send(QEvent::MouseButtonPress, grab, Qt::LeftButton);
  send(QEvent::MouseMove, grab + QPoint(40, 25), Qt::LeftButton);
  send(QEvent::MouseButtonRelease, grab + QPoint(40, 25), Qt::NoButton);
  // The press at (310, 10) stores that offset; the move arrives at start + (350, 35), and
  // subtracting the offset gives start + (40, 25). This holds where startSystemMove() declines and
  // the panel drags itself.
  EXPECT_EQ(f.panel.pos(), start + QPoint(40, 25));
}

}  // namespace
}  // namespace nimbrel
