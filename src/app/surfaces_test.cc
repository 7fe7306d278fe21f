#include "app/surfaces.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "support/test_support.h"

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

// The PATH holds only a folder of the test's own, with an xdg-open made of `script` when there is
// one, and no browser is named in the environment, while this lives.
class OwnXdgOpen {
 public:
  explicit OwnXdgOpen(const std::optional<std::string>& script) {
    if (script) {
      const std::string program = dir_ / "xdg-open";
      std::ofstream(program) << "#!/bin/sh\nPATH=" << path_.toStdString() << "\n"
                             << *script << "\n";
      chmod(program.c_str(), 0755);
    }
    qputenv("PATH", QByteArray::fromStdString(dir_.path()));
    qunsetenv("BROWSER");
    qunsetenv("DEFAULT_BROWSER");
  }
  ~OwnXdgOpen() {
    qputenv("PATH", path_);
    if (!browser_.isNull()) qputenv("BROWSER", browser_);
  }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  testing::TempDir dir_;
  const QByteArray path_ = qgetenv("PATH");
  const QByteArray browser_ = qgetenv("BROWSER");
};

// What opening an address answers, as xdg-open ends or runs on: a failure for an exit status
// other than 0 or for no way to open it at all; nothing for a success, or for an xdg-open still
// waiting on its browser when the watch ends, which is then left to run.
TEST(SurfacesTest, OpeningAnAddressSaysWhetherABrowserTookIt) {
  using namespace std::chrono_literals;
  const std::string url = "file:///home/u/Library/Application%20Support/Nimbrel/it's%20here.html";
  const struct {
    const char* name;
    std::optional<std::string> script;  // none: no xdg-open at all
    std::optional<std::string> failure;
  } cases[] = {
      {"fails", "exit 4", "xdg-open exited with status 4"},
      {"opens", "printf '%s' \"$1\" >\"$(dirname \"$0\")/asked\"", std::nullopt},
      {"waits on its browser", "sleep 1; touch \"$(dirname \"$0\")/ended\"; exit 3", std::nullopt},
      {"missing", std::nullopt, "no program to open it (xdg-open is missing)"},
  };
  for (const auto& c : cases) {
    OwnXdgOpen xdgOpen(c.script);
    int answers = 0;
    std::optional<std::string> failure;
    const auto asked = std::chrono::steady_clock::now();
    openInBrowser(url, [&](const Status& opened) {
      ++answers;
      if (!opened.ok()) failure = opened.error().message;
    }, 300ms);
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers > 0; }, 10000)) << c.name;
    EXPECT_EQ(failure, c.failure) << c.name;
    const std::string name = c.name;
    if (name == "opens") {
      EXPECT_EQ(testing::fileText(xdgOpen / "asked"), url);
    }
    if (name == "waits on its browser") {
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 900ms) << "the watch ended the wait";
      EXPECT_TRUE(QTest::qWaitFor([&] { return access((xdgOpen / "ended").c_str(), F_OK) == 0; },
                                  10000))
          << "xdg-open was left to run";
      QTest::qWait(100);
    }
    EXPECT_EQ(answers, 1) << c.name;
  }
}

}  // namespace
}  // namespace nimbrel
