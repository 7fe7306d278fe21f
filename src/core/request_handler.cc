#include "core/request_handler.h"

#include "protocol/messages.h"
#include "protocol/socket_protocol.h"

namespace nimbrel {

void RequestHandler::handle(std::string request, std::function<void(std::string)> reply) const {
  Result<ProtocolRequest> parsed = ProtocolRequest::parse(request);
  if (!parsed.ok()) {
    reply(ProtocolResponse::failure(parsed.error()).encoded());
    return;
  }
  if (parsed.value().isListPages()) {
    reply(ProtocolResponse::pages(hub_->list()).encoded());
    return;
  }
  // Every other request is a command for one page, which the hub fits to how that page joined.
  const auto run = [&](auto& forPage, PageCommand command) {
    const int64_t ms = forPage.timeoutMs.value_or(SocketProtocol::defaultEvalTimeoutMs);
    // The value is written into the response from where the page's message was read; the hub
    // hands on only text its reader has checked, so its UTF-8 is not checked again.
    hub_->runCommand(
        std::move(forPage.page), std::move(command), std::chrono::milliseconds(ms),
        [reply = std::move(reply)](PageHub::OutcomeView outcome) {
          if (outcome.ok()) {
            const PageHub::ValueView& value = outcome.value();
            reply(value.isString ? ProtocolResponse::encodedStringValue(value.text)
                                 : ProtocolResponse::encodedValue(value.text, utf8::Known::valid));
          } else {
            reply(ProtocolResponse::failure(outcome.error()).encoded());
          }
        });
  };
  ProtocolRequest& command = parsed.value();
  if (ProtocolRequest::Eval* eval = command.ifEval()) {
    run(*eval, PageCommand::eval(std::move(eval->code)));
  } else if (ProtocolRequest::Navigate* navigate = command.ifNavigate()) {
    run(*navigate, PageCommand::navigate(std::move(navigate->to)));
  } else {
    run(*command.ifScreenshot(), PageCommand::screenshot());
  }
}

}  // namespace nimbrel
