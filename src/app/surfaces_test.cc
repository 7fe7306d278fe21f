/*
 * Checks the live alert by driving a real QMessageBox from inside its own event loop. A helper
 * queues a callback, opens the blocking alert, and lets the callback read the box and click a
 * button, which ends the alert. Each case then compares the returned index, icon and texts with
 * the request.
 */
#include "app/surfaces.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

// Runs the desktop alert and, once it is up, presses button `choose` as a user would.
int presentAndChoose(const AlertRequest& request, int choose, QMessageBox::Icon* icon,
                     QString* text, QString* detail, QStringList* titles) {
  // Queued before the alert opens, because presentAlert() does not return until a button is
  // clicked. The out pointers stay valid for the same reason: the caller is still waiting when
  // this runs.
  QTimer::singleShot(0, [=] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    *icon = box->icon();
    *text = box->text();
    *detail = box->informativeText();
    for (QAbstractButton* b : box->buttons()) titles->push_back(b->text());
    for (QLabel* label : box->findChildren<QLabel*>()) {
      // Labels without text, such as the one holding the icon, have nothing that could be read as
      // markup.
      if (label->text().isEmpty()) continue;
      EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
    // Found by title, not by position, since the box's button order need not match the request's.
    // Choosing 1 from {"Download", "Later"} clicks "Later".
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
    // Both lists are sorted so that the comparison ignores the box's layout order.
    titles.sort();
    QStringList expected;
    for (const std::string& b : c.request.buttons) expected.push_back(QString::fromStdString(b));
    expected.sort();
    EXPECT_EQ(titles, expected);
  }
}

}  // namespace
}  // namespace nimbrel
