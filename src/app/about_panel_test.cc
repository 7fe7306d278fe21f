#include "app/about_panel.h"

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "app/app_test_support.h"
#include "app/icons.h"

namespace nimbrel {
namespace {

using testing::waitFor;

QIcon appIcon() {
  return svgIcon(QStringLiteral(NIMBREL_TEST_RESOURCES "/nimbrel.svg"), AboutPanel::kIconSize);
}

struct PanelFixture {
  int done = 0;
  AboutPanel panel{appIcon(), "1.4.2", [this] { ++done; }};
  PanelFixture() {
    panel.present();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&panel));
  }
};

TEST(AboutPanelTest, SizesAndTexts) {
  PanelFixture f;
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
  EXPECT_EQ(button.right(), 320 - 20 - 1);
  EXPECT_EQ(button.bottom(), f.panel.height() - 20 - 1);

  AboutPanel bare(QIcon(), "?", [] {});
  EXPECT_EQ(bare.iconLabel(), nullptr) << "no icon: the header holds only the texts";
  EXPECT_EQ(bare.versionLabel()->text(), "Version ?");
  EXPECT_EQ(bare.width(), 320);
}

TEST(AboutPanelTest, ReturnAndSpacePressDoneWhichHasFocusFromTheStart) {
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
    PanelFixture f;
    ASSERT_TRUE(waitFor([&] { return f.panel.doneButton()->hasFocus(); }));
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
  for (Qt::Key key : {Qt::Key_Escape, Qt::Key_A, Qt::Key_Down}) {
    QTest::keyClick(f.panel.doneButton(), key);
  }
  EXPECT_EQ(f.done, 0);
  EXPECT_TRUE(f.panel.isVisible());

  // With the focus elsewhere, Return does nothing; Tab brings the focus back to "Done".
  f.panel.doneButton()->clearFocus();
  QTest::keyClick(&f.panel, Qt::Key_Return);
  EXPECT_EQ(f.done, 0);
  QTest::keyClick(&f.panel, Qt::Key_Tab);
  EXPECT_TRUE(f.panel.doneButton()->hasFocus());
}

TEST(AboutPanelTest, DraggingTheBackgroundMovesThePanel) {
  PanelFixture f;
  const QPoint start = f.panel.pos();
  const QPoint grab(f.panel.width() - 10, 10);  // background, away from the labels
  auto send = [&](QEvent::Type type, QPoint local, Qt::MouseButtons buttons) {
    QPointF global = f.panel.mapToGlobal(QPointF(local));
    QMouseEvent event(type, QPointF(local), global, Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(&f.panel, &event);
  };
  send(QEvent::MouseButtonPress, grab, Qt::LeftButton);
  send(QEvent::MouseMove, grab + QPoint(40, 25), Qt::LeftButton);
  send(QEvent::MouseButtonRelease, grab + QPoint(40, 25), Qt::NoButton);
  EXPECT_EQ(f.panel.pos(), start + QPoint(40, 25));
}

}  // namespace
}  // namespace nimbrel
