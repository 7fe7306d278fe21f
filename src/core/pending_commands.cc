#include "core/pending_commands.h"

namespace nimbrel {

void PendingCommands::add(const std::string& commandID, Entry entry) {
  entries_.emplace(commandID, std::move(entry));
}

std::optional<PendingCommands::Entry> PendingCommands::take(const std::string& commandID) {
  auto node = entries_.extract(commandID);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

const PendingCommands::Target* PendingCommands::target(const std::string& commandID) const {
  auto it = entries_.find(commandID);
  return it == entries_.end() ? nullptr : &it->second.target;
}

}  // namespace nimbrel
