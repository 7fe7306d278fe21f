// The pages the hub holds: one entry per page id with its current connection, how many pages
// each origin has, and the ids of the pages the user disconnected.
//
// Not thread-safe: the hub calls it under its lock.
#ifndef NIMBREL_CORE_PAGE_TABLE_H_
#define NIMBREL_CORE_PAGE_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/page_info.h"

namespace nimbrel {

class PageSink;

class PageTable {
 public:
  struct Page {
    PageInfo info;
    int64_t connection = 0;
    std::shared_ptr<PageSink> sink;
    std::string origin;  // the Origin its browser sent; "" for a program that holds the key
  };

  // Why add() took nothing.
  enum class Refusal {
    idInUse,       // another connection holds the id
    tooManyPages,  // the page's origin has its most pages already
    full,          // the table holds its most pages in all
  };

  // How many ids of pages the user disconnected are remembered; the oldest goes first.
  static constexpr size_t kMaxRememberedDisconnects = 1024;

  // An origin holds at most `maxPerOrigin` pages, and the pages that name no origin count as one
  // origin; the table holds at most `maxPages` in all.
  PageTable(size_t maxPerOrigin, size_t maxPages)
      : maxPerOrigin_(maxPerOrigin), maxPages_(maxPages) {}

  // Adds `page` under its id, unless the id is held or its origin is full (then nothing
  // changes). An id that joins again is no longer one the user disconnected.
  std::optional<Refusal> add(Page page);

  // Removes page `id`, but only while `connection` (when given) is its current connection.
  std::optional<Page> remove(const std::string& id,
                             std::optional<int64_t> connection = std::nullopt);
  // Removes every page; returns them oldest connection first.
  std::vector<Page> removeAll();

  Page* find(const std::string& id);
  const Page* find(const std::string& id) const;
  // The only page, if there is exactly one.
  Page* only() { return pages_.size() == 1 ? &pages_.begin()->second : nullptr; }
  size_t size() const { return pages_.size(); }
  // Every page, oldest connection first.
  std::vector<const Page*> inOrder() const;

  // The user disconnected page `id`: remembered until a page joins with it again.
  void rememberUserDisconnected(const std::string& id);
  bool userDisconnected(const std::string& id) const;
  // The ids belong to an old page key.
  void forgetUserDisconnected() { userDisconnected_.clear(); }

 private:
  const size_t maxPerOrigin_;
  const size_t maxPages_;
  std::map<std::string, Page> pages_;
  std::unordered_map<std::string, size_t> perOrigin_;  // origins with pages; "" for none
  // Oldest first. A short list: looked up only when a page joins and when a command finds no
  // page.
  std::deque<std::string> userDisconnected_;
};

}  // namespace nimbrel

#endif  // NIMBREL_CORE_PAGE_TABLE_H_
