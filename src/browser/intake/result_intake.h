// What a joined page sends back on one connection, taken for the hub, whichever transport
// carries it.
//
// A transport hands over each whole message; the intake reads it (see browser/intake/
// page_result.h), reads a large one on one of the loop's readers so that it holds up no other
// page, and ends the command it answers with one PageHub::deliver(), which takes it only when
// the command went down this same connection (the intake's carrier). A message refused before it
// was read whole ends its command at once with the reason, rather than at its timeout.
//
// Two framings. On a WebSocket (Framing::messages) a message is {"type":"result", ...},
// {"type":"visibility","hidden":...} or {"type":"bye"}, and a long string value comes as two
// messages: a result with "ok":true and "string":true and no value, then the string itself as
// the next text message, which the hub writes as JSON text exactly as the page's JSON.stringify
// would have (the page is spared that writing); the head's "length" (in UTF-16 units) tells the
// transport how much is sure to come. A text message is valid UTF-8: Beast checked it. In the
// fallback (Framing::posts) each POST /result body is one result, its bytes unchecked.
//
// A transport calls it from its loop thread, one message at a time: the next only once the last
// one's `then` has run.
#ifndef NIMBREL_BROWSER_INTAKE_RESULT_INTAKE_H_
#define NIMBREL_BROWSER_INTAKE_RESULT_INTAKE_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "browser/base/listener_loop.h"
#include "core/page_hub.h"
#include "protocol/protocol_error.h"

namespace nimbrel {

class ResultIntake : public std::enable_shared_from_this<ResultIntake> {
 public:
  enum class Framing { messages, posts };

  // What the transport does after a message.
  struct Next {
    bool bye = false;        // the page said goodbye: the user disconnected it there
    size_t stringBytes = 0;  // a string value is next, sure to have at least this many bytes
  };

  // The hub to deliver to, or null once the listener is gone (then nothing is delivered).
  using HubAccess = std::function<std::shared_ptr<PageHub>()>;

  // The intake of the page and connection `carrier`.
  ResultIntake(HubAccess hub, PageHub::Target carrier, Framing framing)
      : hub_(std::move(hub)), carrier_(std::move(carrier)), framing_(framing) {}

  // Takes one whole message, `text`: here when it is small, else on one of `loop`'s readers.
  // Then runs `then` (when set) on the loop: at once when taken here, later unless `owner`, which
  // keeps `text` alive until the read is done, is gone by then.
  void take(ListenerLoop& loop, std::string_view text, std::shared_ptr<const void> owner,
            std::function<void(Next)> then);

  // A message that means nothing here (a binary one) took the place of the next: a string value
  // due is not coming.
  void skip() { stringFor_.reset(); }

  // A message refused before it was read whole, of which `prefix` arrived (a result too large,
  // or with no room to hold it; `why` says which): ends the command it answers with `why`, the
  // command of the string value due next when one is.
  void refuse(std::string_view prefix, const ProtocolError& why);

  // Messages at least this long are read away from the listener's loop.
  static constexpr size_t kReadAwayBytes = 64 * 1024;
  // The same for a long string value, which is only looked through for bytes to escape, many
  // times faster than a result is read: one under this size takes about as long as a result of
  // kReadAwayBytes (a tenth of a millisecond or two), and less than handing it to another thread
  // and back costs the app.
  static constexpr size_t kReadAwayStringBytes = 1024 * 1024;

 private:
  // take() where it runs.
  Next read(PageHub& hub, std::string_view text);

  const HubAccess hub_;
  const PageHub::Target carrier_;
  const Framing framing_;
  std::optional<std::string> stringFor_;  // the next message is this command's string value
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_INTAKE_RESULT_INTAKE_H_
