#include "app/status_menu.h"

#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace nimbrel {
namespace {

// One line per menu entry: its title, then the states that differ from a plain item, then a
// submenu's own lines in braces.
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
    if (a->menu()) {
      line += " {";
      const std::vector<std::string> inside = describe(a->menu());
      for (size_t i = 0; i < inside.size(); ++i) line += (i ? " | " : "") + inside[i];
      line += "}";
    }
    lines.push_back(line);
  }
  return lines;
}

// The lines of the page section: between the separators that follow the copy items.
std::vector<std::string> pageSection(QMenu* menu) {
  const std::vector<std::string> lines = describe(menu);
  auto start = std::find(lines.begin(), lines.end(), "---");
  start = std::find(start + 1, lines.end(), "---");
  if (start == lines.end()) return {};
  auto end = std::find(start + 1, lines.end(), "---");
  return std::vector<std::string>(start + 1, end);
}

PageInfo page(std::string id, std::string url, std::string title, bool hidden = false) {
  return PageInfo{std::move(id), std::move(url), std::move(title), "UA", "", hidden, ""};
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
  const std::vector<std::string> tail = {"---", "Copy Snippet",
                                         "Connect with a Bookmark...",
                                         "Set Up the Browser Extension...",
                                         "Copy Setup for Assistant", "---",
                                         "No pages connected [off]", "---", "Reset Page Key...",
                                         "About", "Check for Updates...", "Start at Login [ ]",
                                         "Quit"};
  const std::vector<std::string> tailStopped = {"---", "Copy Snippet [off]",
                                                "Connect with a Bookmark... [off]",
                                                "Set Up the Browser Extension... [off]",
                                                "Copy Setup for Assistant [off]", "---",
                                                "No pages connected [off]", "---",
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
  // Fifteen entries when serving without failures or pages, counting the separators, the hidden
  // line and the line that says no page is connected.
  StatusMenu menu({}, "1.4.2");
  EXPECT_EQ(menu.build(true, {}, true)->actions().size(), 15);
  // The check mark shows the setting it was built with, and follows it afterwards.
  auto checked = menu.build(true, {}, true, /*startsAtLogin=*/true);
  EXPECT_EQ(describe(checked.get())[13], "Start at Login [x]");
  menu.setStartsAtLogin(false);
  EXPECT_EQ(describe(checked.get())[13], "Start at Login [ ]");
}

// Without an update feed (the Debian package: updates come with the package manager) the menu
// offers no check that could only say so. No item shows a key: a tray menu's items take none.
TEST(StatusMenuTest, UpdatesItemOnlyWithAFeedAndNoItemShowsAKey) {
  const struct {
    bool canCheckUpdates;
    std::vector<std::string> tail;
  } cases[] = {
      {true, {"Reset Page Key...", "About", "Check for Updates...", "Start at Login [ ]", "Quit"}},
      {false, {"Reset Page Key...", "About", "Start at Login [ ]", "Quit"}},
  };
  for (const auto& c : cases) {
    StatusMenu bare({}, "?");
    auto menu = bare.build(true, {}, c.canCheckUpdates);
    const std::vector<std::string> lines = describe(menu.get());
    EXPECT_EQ(lines.front(), "Nimbrel ? [off]");
    ASSERT_GE(lines.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - c.tail.size(), lines.end()), c.tail)
        << c.canCheckUpdates;
    EXPECT_TRUE(menu->toolTipsVisible());
    for (QAction* a : menu->actions()) {
      EXPECT_TRUE(a->shortcut().isEmpty()) << a->text().toStdString();
      EXPECT_FALSE(a->text().contains(QLatin1Char('\t'))) << a->text().toStdString();
    }
  }
}

TEST(StatusMenuTest, ItemsCallTheirActions) {
  std::vector<std::string> calls;
  StatusMenu::Actions actions;
  actions.copySnippet = [&] { calls.push_back("copySnippet"); };
  actions.copySetupInstructions = [&] { calls.push_back("copySetupInstructions"); };
  actions.connectWithBookmark = [&] { calls.push_back("connectWithBookmark"); };
  actions.setUpExtension = [&] { calls.push_back("setUpExtension"); };
  actions.resetPageKey = [&] { calls.push_back("resetPageKey"); };
  actions.showAbout = [&] { calls.push_back("showAbout"); };
  actions.checkForUpdates = [&] { calls.push_back("checkForUpdates"); };
  actions.toggleStartAtLogin = [&] { calls.push_back("toggleStartAtLogin"); };
  actions.quit = [&] { calls.push_back("quit"); };
  StatusMenu menu(actions, "1.0");
  auto built = menu.build(true, {}, true);
  for (QAction* a : built->actions()) a->trigger();  // disabled lines do nothing
  EXPECT_EQ(calls, (std::vector<std::string>{"copySnippet", "connectWithBookmark",
                                             "setUpExtension", "copySetupInstructions",
                                             "resetPageKey", "showAbout", "checkForUpdates",
                                             "toggleStartAtLogin", "quit"}));
}

// Each page's submenu: its title (its address when untitled), one line and cut; a line with its
// site, and whether it is in the background; and Disconnect.
TEST(StatusMenuTest, EachConnectedPageHasItsSubmenu) {
  const std::string sixty(60, 'T');
  const struct {
    PageInfo page;
    std::string line;
  } cases[] = {
      {page("a", "https://a.test:8443/x?q=1#f", "Docs & Notes"),
       "Docs && Notes {https://a.test:8443 [off] | Disconnect}"},
      {page("b", "http://user:pw@127.0.0.1:8000/p", "", true),
       "http://user:pw@127.0.0.1:8000/p {http://127.0.0.1:8000, in the background [off] | "
       "Disconnect}"},
      {page("c", "https://[::1]:9000/", sixty + "cut"),
       sixty + "\u2026 {https://[::1]:9000 [off] | Disconnect}"},
      {page("d", "file:///home/u/page.html", "  Two\nlines  "),
       "Two lines {file:///home/u/page.html [off] | Disconnect}"},
      {page("e", "https://b.test/", " "), "https://b.test/ {https://b.test [off] | Disconnect}"},
  };
  for (const auto& c : cases) {
    StatusMenu menu({}, "1.0");
    menu.setPages({c.page});
    auto built = menu.build(true, {}, true);
    EXPECT_EQ(pageSection(built.get()), (std::vector<std::string>{c.line, "Disconnect All"}))
        << c.page.id;
  }
}

// The section follows the hub in the newest menu, in place and in the hub's order; its items
// name the page they were made for.
TEST(StatusMenuTest, PageSectionFollowsThePagesAndDisconnects) {
  std::vector<std::string> calls;
  StatusMenu::Actions actions;
  actions.disconnectPage = [&](const std::string& id) { calls.push_back("disconnect " + id); };
  actions.disconnectAllPages = [&] { calls.push_back("disconnect all"); };
  StatusMenu menu(actions, "1.0");
  auto older = menu.build(true, {}, true);
  auto newest = menu.build(true, {}, true);
  const std::vector<std::string> none = {"No pages connected [off]"};
  EXPECT_EQ(pageSection(newest.get()), none);

  menu.setPages({page("p1", "https://one.test/", "One"), page("p2", "https://two.test/", "Two")});
  EXPECT_EQ(pageSection(newest.get()),
            (std::vector<std::string>{"One {https://one.test [off] | Disconnect}",
                                      "Two {https://two.test [off] | Disconnect}",
                                      "Disconnect All"}));
  EXPECT_EQ(pageSection(older.get()), none) << "only the newest menu changes";
  EXPECT_EQ(newest->actions().size(), 17);

  for (QAction* entry : newest->actions()) {
    if (entry->menu()) {
      for (QAction* inside : entry->menu()->actions()) inside->trigger();
    } else if (entry->text() == "Disconnect All") {
      entry->trigger();
    }
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"disconnect p1", "disconnect p2", "disconnect all"}));

  menu.setPages({page("p2", "https://two.test/", "Two", true)});
  EXPECT_EQ(pageSection(newest.get()),
            (std::vector<std::string>{
                "Two {https://two.test, in the background [off] | Disconnect}", "Disconnect All"}));
  menu.setPages({});
  EXPECT_EQ(pageSection(newest.get()), none);
  EXPECT_EQ(newest->actions().size(), 15);
  // A menu built afterwards starts from the last pages.
  menu.setPages({page("p3", "https://three.test/", "Three")});
  newest.reset();
  menu.setPages({page("p3", "https://three.test/", "Three")});  // no menu to update
  EXPECT_EQ(pageSection(menu.build(true, {}, true).get()),
            (std::vector<std::string>{"Three {https://three.test [off] | Disconnect}",
                                      "Disconnect All"}));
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
