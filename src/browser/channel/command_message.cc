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

void appendCommandMessage(std::string& out, std::string_view commandID,
                          const PageCommand& command) {
  if (command.op == PageCommand::Op::eval) {
    appendCommandMessage(out, commandID, command.code);
    return;
  }
  out += "{\"cmdId\":";
  json::appendString(out, commandID);
  if (command.op == PageCommand::Op::screenshot) {
    out += ",\"op\":\"screenshot\"}";
    return;
  }
  out += ",\"op\":\"navigate\",";
  if (const auto* url = std::get_if<std::string>(&command.to)) {
    out += "\"url\":";
    json::appendString(out, *url);
  } else {
    out += "\"action\":\"";
    out += wireText(std::get<NavigateAction>(command.to));
    out += '"';
  }
  out += '}';
}

std::string commandMessage(std::string_view commandID, std::string_view code) {
  std::string out;
  appendCommandMessage(out, commandID, code);
  return out;
}

std::string commandMessage(std::string_view commandID, const PageCommand& command) {
  std::string out;
  appendCommandMessage(out, commandID, command);
  return out;
}

}  // namespace nimbrel
