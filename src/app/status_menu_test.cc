#include "app/status_menu.h"

#include <QImage>

#include <gtest/gtest.h>

#include <map>

namespace nimbrel {
namespace {

// One line per menu entry: its title, then the states that differ from a plain item.
std::vector<std::string> describe(QMenu* menu) {
  std::vector<std::string> lines;
  for (QAction* a : menu->actions()) {
    if (a->isSeparator()) {
      lines.push_back("---");
      continue;
    }
    std::string line = a->text().toStdString();
    if (!a->isEnabled()) line += " [off]";
    if (!a->isVisible()) line += " [hidden]";
    if (a->isCheckable()) line += a->isChecked() ? " [x]" : " [ ]";
    lines.push_back(line);
  }
  return lines;
}

TEST(StatusMenuTest, EntriesForEachServingState) {
  struct Case {
    const char* name;
    bool serving;
    std::vector<std::string> failures;
    std::vector<std::string> expected;
  };
  const std::string taken =
      "Browser listener: ProtocolError(code: internalFailure, message: \"cannot listen on "
      "127.0.0.1:47074: Address already in use\")";
  const std::string socket = "Helper socket: bind() failed: Permission denied";
  const std::vector<std::string> tail = {"---", "Website connect (copy)",
                                         "Connect with a Bookmark...",
                                         "Setup instructions (copy)", "Reset Page Key...", "About",
                                         "Check for Updates...", "Start at Login [ ]", "Quit"};
  const std::vector<std::string> tailStopped = {"---", "Website connect (copy) [off]",
                                                "Connect with a Bookmark... [off]",
                                                "Setup instructions (copy) [off]",
                                                "Reset Page Key...", "About",
                                                "Check for Updates...", "Start at Login [ ]",
                                                "Quit"};
  auto join = [](std::vector<std::string> head, const std::vector<std::string>& rest) {
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
  };
  const std::string line3 = "Notifications are off in System Settings [off] [hidden]";
  const Case cases[] = {
      {"serving", true, {}, join({"Nimbrel 1.4.2 [off]", line3}, tail)},
      {"stopped", false, {}, join({"Nimbrel 1.4.2 [off]", line3}, tailStopped)},
      {"one failure", true, {taken}, join({"Nimbrel 1.4.2 [off]", taken + " [off]", line3}, tail)},
      {"two failures",
       true,
       {taken, socket},
       join({"Nimbrel 1.4.2 [off]", taken + " [off]", socket + " [off]", line3}, tail)},
  };
  for (const Case& c : cases) {
    StatusMenu menu({}, "1.4.2");
    auto built = menu.build(c.serving, c.failures, true);
    EXPECT_EQ(describe(built.get()), c.expected) << c.name;
  }
  // Eleven entries when serving without failures, counting the separator and the hidden line.
  StatusMenu menu({}, "1.4.2");
  EXPECT_EQ(menu.build(true, {}, true)->actions().size(), 11);
  // The check mark shows the setting it was built with, and follows it afterwards.
  auto checked = menu.build(true, {}, true, /*startsAtLogin=*/true);
  EXPECT_EQ(describe(checked.get())[9], "Start at Login [x]");
  menu.setStartsAtLogin(false);
  EXPECT_EQ(describe(checked.get())[9], "Start at Login [ ]");
}

TEST(StatusMenuTest, VersionToolTipAndQuitKey) {
  StatusMenu bare({}, "?");
  auto menu = bare.build(true, {}, false);
  auto items = menu->actions();
  EXPECT_EQ(items[0]->text(), "Nimbrel ?");
  QAction* updates = items[8];
  ASSERT_EQ(updates->text(), "Check for Updates...");
  EXPECT_TRUE(updates->isEnabled());
  EXPECT_EQ(updates->toolTip(), "This build has no update feed configured.");
  EXPECT_TRUE(menu->toolTipsVisible());
  EXPECT_EQ(items[10]->text(), "Quit");
  EXPECT_EQ(items[10]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

  // With a feed there is no tool tip of its own (Qt then derives one from the item's text).
  auto withFeed = bare.build(true, {}, true);
  EXPECT_EQ(withFeed->actions()[8]->toolTip(), "Check for Updates");
}

TEST(StatusMenuTest, ItemsCallTheirActions) {
  std::vector<std::string> calls;
  StatusMenu::Actions actions;
  actions.copyConnector = [&] { calls.push_back("copyConnector"); };
  actions.copySetupInstructions = [&] { calls.push_back("copySetupInstructions"); };
  actions.connectWithBookmark = [&] { calls.push_back("connectWithBookmark"); };
  actions.resetPageKey = [&] { calls.push_back("resetPageKey"); };
  actions.showAbout = [&] { calls.push_back("showAbout"); };
  actions.checkForUpdates = [&] { calls.push_back("checkForUpdates"); };
  actions.toggleStartAtLogin = [&] { calls.push_back("toggleStartAtLogin"); };
  actions.quit = [&] { calls.push_back("quit"); };
  StatusMenu menu(actions, "1.0");
  auto built = menu.build(true, {}, true);
  for (QAction* a : built->actions()) a->trigger();  // disabled lines do nothing
  EXPECT_EQ(calls, (std::vector<std::string>{"copyConnector", "connectWithBookmark",
                                             "copySetupInstructions",
                                             "resetPageKey", "showAbout", "checkForUpdates",
                                             "toggleStartAtLogin", "quit"}));
}

TEST(StatusMenuTest, NotificationsLineFollowsTheLastAnswerAcrossBuilds) {
  StatusMenu menu({}, "1.0");
  auto first = menu.build(true, {}, true);
  QAction* line = first->actions()[1];
  ASSERT_EQ(menu.notificationsOffItem(), line);
  EXPECT_FALSE(line->isVisible());

  menu.setNotificationsOff(true);  // the answer arrives while the menu is open
  EXPECT_TRUE(line->isVisible());

  auto second = menu.build(false, {}, true);
  QAction* newLine = second->actions()[1];
  EXPECT_EQ(menu.notificationsOffItem(), newLine);
  EXPECT_TRUE(newLine->isVisible()) << "a new menu starts from the last answer";

  menu.setNotificationsOff(false);
  EXPECT_FALSE(newLine->isVisible());
  EXPECT_TRUE(line->isVisible()) << "only the newest menu's line is updated";

  // No service at all: the same line, worded for that, also in the next menu; an answer that
  // finds one again brings the settings wording back.
  menu.setNotificationsOff(true, /*noService=*/true);
  EXPECT_TRUE(newLine->isVisible());
  EXPECT_EQ(newLine->text(), "No notification service is running");
  auto third = menu.build(true, {}, true);
  EXPECT_EQ(third->actions()[1]->text(), "No notification service is running");
  menu.setNotificationsOff(true);
  EXPECT_EQ(third->actions()[1]->text(), "Notifications are off in System Settings");
  third.reset();

  second.reset();  // the menu goes away; a late answer must not touch its line
  menu.setNotificationsOff(true);
  EXPECT_EQ(menu.notificationsOffItem(), nullptr);
}

}  // namespace
}  // namespace nimbrel
