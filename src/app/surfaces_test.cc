#include "app/surfaces.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

// Runs the desktop alert and, once it is up, presses button `choose` as a user would.
int presentAndChoose(const AlertRequest& request, int choose, QMessageBox::Icon* icon,
                     QString* text, QString* detail, QStringList* titles) {
  QTimer::singleShot(0, [=] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    *icon = box->icon();
    *text = box->text();
    *detail = box->informativeText();
    for (QAbstractButton* b : box->buttons()) titles->push_back(b->text());
    for (QLabel* label : box->findChildren<QLabel*>()) {
      if (label->text().isEmpty()) continue;
      EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
    for (QAbstractButton* b : box->buttons()) {
      if (b->text() == QString::fromStdString(request.buttons[choose])) b->click();
    }
  });
  return MenuSurfaces::live().presentAlert(request);
}

TEST(SurfacesTest, LiveAlertShowsTheRequestAndAnswersTheChosenIndex) {
  struct Case {
    AlertRequest request;
    int choose;
    QMessageBox::Icon icon;
  } cases[] = {
      {{"Nimbrel 2.0 is available", "You have version 1.0.", false, {"Download", "Later"}}, 1,
       QMessageBox::Information},
      {{"Nimbrel 2.0 is available", "You have version 1.0.", false, {"Download", "Later"}}, 0,
       QMessageBox::Information},
      {{"Could not check for updates", "Connection refused", true, {"OK"}}, 0,
       QMessageBox::Warning},
      // Markup from a feed's notes shows as the characters it is made of.
      {{"Nimbrel <b>2.0</b>", "<a href=\"https://evil.example\">Click</a> &amp; <img src=x>", false,
        {"OK"}},
       0,
       QMessageBox::Information},
  };
  for (const Case& c : cases) {
    QMessageBox::Icon icon{};
    QString text, detail;
    QStringList titles;
    EXPECT_EQ(presentAndChoose(c.request, c.choose, &icon, &text, &detail, &titles), c.choose)
        << c.request.title;
    EXPECT_EQ(icon, c.icon);
    EXPECT_EQ(text.toStdString(), c.request.title);
    EXPECT_EQ(detail.toStdString(), c.request.detail);
    titles.sort();
    QStringList expected;
    for (const std::string& b : c.request.buttons) expected.push_back(QString::fromStdString(b));
    expected.sort();
    EXPECT_EQ(titles, expected);
  }
}

// Return, Escape and the window's close button choose what the request says, as a user's keys
// reach the box: a question whose first button destroys something answers its safe one.
TEST(SurfacesTest, KeysAndClosingChooseTheRequestedButtons) {
  AlertRequest reset{"Reset the page key?", "Every page is disconnected.", true,
                     {"Reset Page Key", "Cancel"}};
  reset.defaultButton = 1;
  const AlertRequest update{"Nimbrel 2.0 is available", "You have 1.0.", false,
                            {"Download", "Later"}};
  const AlertRequest failure{"Could not check for updates", "Refused", true, {"OK"}};
  const auto press = [](Qt::Key key) {
    return [key](QMessageBox* box) {
      QWidget* focused = QApplication::focusWidget();
      QTest::keyClick(focused && box->isAncestorOf(focused) ? focused : box, key);
    };
  };
  const auto close = [](QMessageBox* box) { box->close(); };
  const struct {
    const char* name;
    const AlertRequest& request;
    std::function<void(QMessageBox*)> act;
    int chosen;
  } cases[] = {
      {"reset, Return", reset, press(Qt::Key_Return), 1},
      {"reset, Enter", reset, press(Qt::Key_Enter), 1},
      {"reset, Escape", reset, press(Qt::Key_Escape), 1},
      {"reset, closed", reset, close, 1},
      {"update, Return", update, press(Qt::Key_Return), 0},
      {"update, Escape", update, press(Qt::Key_Escape), 1},
      {"update, closed", update, close, 1},
      {"failure, Return", failure, press(Qt::Key_Return), 0},
      {"failure, Escape", failure, press(Qt::Key_Escape), 0},
  };
  for (const auto& c : cases) {
    bool acted = false;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr) << c.name;
      acted = true;
      c.act(box);
    });
    // A bound, should the box not close: a click on its first button ends it.
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        box->buttons().front()->click();
      }
    });
    bound.start(5000);
    EXPECT_EQ(MenuSurfaces::live().presentAlert(c.request), c.chosen) << c.name;
    EXPECT_TRUE(acted) << c.name;
  }
}

}  // namespace
}  // namespace nimbrel
