// The commands on their way to pages: for each command id, where it went and whom to resume.
//
// A plain table with no lock of its own: the page hub keeps it under its one mutex, and takes an
// entry out before resuming it, so that each command is resumed exactly once.
#ifndef NIMBREL_CORE_PENDING_COMMANDS_H_
#define NIMBREL_CORE_PENDING_COMMANDS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/protocol_error.h"

namespace nimbrel {

class PendingCommands {
 public:
  // Where a pending command went: the page and the connection that carried it.
  struct Target {
    std::string page;
    int64_t connection = 0;
    bool operator==(const Target&) const = default;
  };

  // A command's value as the page sent it: its JSON text, or (a long string the page sent as
  // itself) the string, whose JSON text is what json::appendString() writes for it. The text may
  // point into the buffer the page's message was read into, so it is valid only during the call
  // that hands it over; whoever keeps it copies it.
  struct ValueView {
    std::string_view text;
    bool isString = false;  // `text` is the string itself, valid UTF-8
    // The value's JSON text.
    std::string json() const;
  };
  // A command's outcome: its value, or a failure.
  using OutcomeView = Result<ValueView>;
  using ResumeView = std::function<void(OutcomeView)>;

  struct Entry {
    Target target;
    ResumeView resume;
  };

  void add(const std::string& commandID, Entry entry);
  // Removes and returns the entry of `commandID`, if it is still there (and went to `carrier`,
  // when one is given).
  std::optional<Entry> take(const std::string& commandID, const Target* carrier = nullptr);
  // Where `commandID` went, if it is still there.
  const Target* target(const std::string& commandID) const;
  // Removes and returns every entry.
  std::vector<Entry> takeAll();
  // Removes and returns the entries of the commands that went to page `page`, whichever of its
  // connections carried them.
  std::vector<Entry> takeForPage(const std::string& page);

 private:
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace nimbrel

#endif  // NIMBREL_CORE_PENDING_COMMANDS_H_
