#include "core/page_table.h"

#include <algorithm>

namespace nimbrel {

std::optional<PageTable::Refusal> PageTable::add(Page page) {
  if (pages_.count(page.info.id) != 0) return Refusal::idInUse;
  auto counted = perOrigin_.find(page.origin);
  if (counted != perOrigin_.end() && counted->second >= maxPerOrigin_) return Refusal::tooManyPages;
  if (pages_.size() >= maxPages_) return Refusal::full;
  ++perOrigin_[page.origin];
  std::erase(userDisconnected_, page.info.id);
  const std::string id = page.info.id;
  pages_.emplace(id, std::move(page));
  return std::nullopt;
}

std::optional<PageTable::Page> PageTable::remove(const std::string& id,
                                                 std::optional<int64_t> connection) {
  auto it = pages_.find(id);
  if (it == pages_.end() || (connection && it->second.connection != *connection)) {
    return std::nullopt;
  }
  // A page without an origin was never counted, so the lookup finds nothing for it.
  if (auto counted = perOrigin_.find(it->second.origin);
      counted != perOrigin_.end() && --counted->second == 0) {
    perOrigin_.erase(counted);
  }
  Page page = std::move(it->second);
  pages_.erase(it);
  return page;
}

std::vector<PageTable::Page> PageTable::removeAll() {
  std::vector<Page> all;
  all.reserve(pages_.size());
  for (auto& [id, page] : pages_) all.push_back(std::move(page));
  pages_.clear();
  perOrigin_.clear();
  std::sort(all.begin(), all.end(),
            [](const Page& a, const Page& b) { return a.connection < b.connection; });
  return all;
}

PageTable::Page* PageTable::find(const std::string& id) {
  auto it = pages_.find(id);
  return it == pages_.end() ? nullptr : &it->second;
}

const PageTable::Page* PageTable::find(const std::string& id) const {
  auto it = pages_.find(id);
  return it == pages_.end() ? nullptr : &it->second;
}

std::vector<const PageTable::Page*> PageTable::inOrder() const {
  std::vector<const Page*> order;
  order.reserve(pages_.size());
  for (const auto& [id, page] : pages_) order.push_back(&page);
  std::sort(order.begin(), order.end(),
            [](const Page* a, const Page* b) { return a->connection < b->connection; });
  return order;
}

void PageTable::rememberUserDisconnected(const std::string& id) {
  // Dropping an earlier mention moves the id to the newest place and keeps it from using two of
  // the 1024 slots.
  std::erase(userDisconnected_, id);
  userDisconnected_.push_back(id);
  if (userDisconnected_.size() > kMaxRememberedDisconnects) userDisconnected_.pop_front();
}

bool PageTable::userDisconnected(const std::string& id) const {
  return std::find(userDisconnected_.begin(), userDisconnected_.end(), id) !=
         userDisconnected_.end();
}

}  // namespace nimbrel
