#include "core/pending_commands.h"

#include "protocol/json_text.h"

namespace nimbrel {

std::string PendingCommands::ValueView::json() const {
  if (!isString) return std::string(text);
  std::string out;
  json::appendString(out, text, utf8::Known::valid);
  return out;
}

void PendingCommands::add(const std::string& commandID, Entry entry) {
  // emplace leaves an entry already held under this id as it is.
  entries_.emplace(commandID, std::move(entry));
}

std::optional<PendingCommands::Entry> PendingCommands::take(const std::string& commandID,
                                                           const Target* carrier) {
  auto it = entries_.find(commandID);
  if (it == entries_.end() || (carrier && it->second.target != *carrier)) return std::nullopt;
  return std::move(entries_.extract(it).mapped());
}

const PendingCommands::Target* PendingCommands::target(const std::string& commandID) const {
  auto it = entries_.find(commandID);
  return it == entries_.end() ? nullptr : &it->second.target;
}

std::vector<PendingCommands::Entry> PendingCommands::takeAll() {
  std::vector<Entry> all;
  all.reserve(entries_.size());
  for (auto& [commandID, entry] : entries_) all.push_back(std::move(entry));
  entries_.clear();
  return all;
}

std::vector<PendingCommands::Entry> PendingCommands::takeForPage(const std::string& page) {
  std::vector<Entry> taken;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.target.page == page) {
      taken.push_back(std::move(it->second));
      // erase() returns the next element, so the walk goes on without touching the erased one.
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

}  // namespace nimbrel
