// The message that carries one command to a page, as compact JSON on one line: an eval as
// {"cmdId":ID,"code":CODE}, which the connector in pages reads, and the commands only the browser
// extension carries out as {"cmdId":ID,"op":"navigate","url":URL},
// {"cmdId":ID,"op":"navigate","action":"back"|"forward"|"reload"} and
// {"cmdId":ID,"op":"screenshot"}. Both page channels write it, each in its own framing.
#ifndef NIMBREL_BROWSER_CHANNEL_COMMAND_MESSAGE_H_
#define NIMBREL_BROWSER_CHANNEL_COMMAND_MESSAGE_H_

#include <string>
#include <string_view>

#include "core/page_commands.h"

namespace nimbrel {

// Appends the eval's message to `out`; the code is escaped once, straight into `out`.
void appendCommandMessage(std::string& out, std::string_view commandID, std::string_view code);
// Appends the message of any command; an eval's is the one above, byte for byte.
void appendCommandMessage(std::string& out, std::string_view commandID, const PageCommand& command);

// The command message alone.
std::string commandMessage(std::string_view commandID, std::string_view code);
std::string commandMessage(std::string_view commandID, const PageCommand& command);

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_CHANNEL_COMMAND_MESSAGE_H_
