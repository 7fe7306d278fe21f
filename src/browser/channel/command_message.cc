#include "browser/channel/command_message.h"

#include "protocol/json_text.h"

namespace nimbrel {

void appendCommandMessage(std::string& out, std::string_view commandID, std::string_view code) {
  out.reserve(out.size() + code.size() + commandID.size() + 24);
  out += "{\"cmdId\":";
  json::appendString(out, commandID);
  out += ",\"code\":";
  json::appendString(out, code);
  out += '}';
}

std::string commandMessage(std::string_view commandID, std::string_view code) {
  std::string out;
  appendCommandMessage(out, commandID, code);
  return out;
}

}  // namespace nimbrel
