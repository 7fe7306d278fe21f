// The message that carries one command to a page: {"cmdId":ID,"code":CODE} as compact JSON, one
// line. Both page channels write it, each in its own framing.
#ifndef NIMBREL_BROWSER_CHANNEL_COMMAND_MESSAGE_H_
#define NIMBREL_BROWSER_CHANNEL_COMMAND_MESSAGE_H_

#include <string>
#include <string_view>

namespace nimbrel {

// Appends the command message to `out`; the code is escaped once, straight into `out`.
void appendCommandMessage(std::string& out, std::string_view commandID, std::string_view code);

// The command message alone.
std::string commandMessage(std::string_view commandID, std::string_view code);

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_CHANNEL_COMMAND_MESSAGE_H_
