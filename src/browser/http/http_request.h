// One HTTP/1.1 request as the browser listener reads it, and the parser that finds it in the bytes
// of a connection.
//
// The parser understands what the connector script and a browser send to the loopback server: the
// request line, Content-Length, a query string and a body. Of the other headers it keeps only the
// ones the listener's safety checks read (Host, Origin, whether any Sec-Fetch-* header came, and
// the private-network preflight flag) and those of a WebSocket upgrade.
// Plain values and pure functions; any thread may use them.
#ifndef NIMBREL_BROWSER_HTTP_HTTP_REQUEST_H_
#define NIMBREL_BROWSER_HTTP_HTTP_REQUEST_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

struct HTTPRequest {
  std::string method;                        // first token of the request line, case kept
  std::string path;                          // percent-decoded; the raw target if it is no URL
  // Decoded items, later names replace earlier ones; names and values are valid UTF-8 (bytes
  // that are not become U+FFFD).
  std::map<std::string, std::string> query;
  std::string body;                          // exactly Content-Length bytes

  // Headers read for the listener's checks; absent when the request did not send them.
  std::optional<std::string> host;
  std::optional<std::string> origin;
  // Some Sec-Fetch-* header came: a browser made the request (scripts cannot set these).
  bool fetchMetadata = false;
  bool wantsPrivateNetwork = false;  // Access-Control-Request-Private-Network: true
  bool wantsLocalNetwork = false;    // Access-Control-Request-Local-Network: true (its newer name)
  // The headers of a WebSocket upgrade, kept so that the handshake can be answered.
  std::optional<std::string> upgrade;
  std::optional<std::string> connection;
  std::optional<std::string> webSocketKey;
  std::optional<std::string> webSocketVersion;

  // Finds one whole request at the start of `buffer` (the bytes of a connection from its first
  // byte on). Nothing when the request is not complete yet or can never be read (a request line
  // with fewer than two tokens); the caller keeps reading either way.
  static std::optional<HTTPRequest> parse(std::string_view buffer);

  bool operator==(const HTTPRequest&) const = default;
};

// The query item `name` of `request`, or an empty text when it has none.
std::string queryItem(const HTTPRequest& request, std::string_view name);
// The query item `name` of the target in the request line that `bytes` begin with ("" when that
// line has not ended yet, cannot be read, or lacks the item): the first bytes of a request tell
// what it speaks for before its head is whole.
std::string requestLineQueryItem(std::string_view bytes, std::string_view name);

// Reads the request of one connection as its bytes arrive. `feed` gives the same answer as
// HTTPRequest::parse on the whole buffer, but only looks at bytes it has not seen: the separator
// search resumes where it stopped and the head is parsed once, so an 8 MiB body that arrives in
// small pieces costs one pass, not one pass per piece.
class HTTPRequestReader {
 public:
  // `buffer` must be the previous buffer with bytes appended.
  std::optional<HTTPRequest> feed(std::string_view buffer);

  // As feed(), but a found request takes its body out of `buffer` instead of copying it, which
  // leaves `buffer` empty. For callers that are done with the bytes once the request is found.
  std::optional<HTTPRequest> take(std::string& buffer);

  // Once the head has been read: the size of the whole request, head and body. Lets the caller
  // size its buffer once instead of growing it piece by piece.
  std::optional<uint64_t> expectedSize() const;

  // Once the head has been read: the request without its body, and the size of the head.
  const HTTPRequest* head() const { return head_ ? &*head_ : nullptr; }
  std::optional<size_t> headSize() const { return headEnd_; }

 private:
  // Looks for the end of the head in the bytes not searched yet and parses the head once found.
  // False while the head is incomplete or unreadable.
  bool feedHead(std::string_view buffer);

  size_t searchFrom_ = 0;                   // the separator cannot start before this offset
  std::optional<size_t> headEnd_;           // offset of the first byte after CR LF CR LF
  std::optional<HTTPRequest> head_;         // the parsed head, body still empty
  bool unreadable_ = false;                 // request line with fewer than two tokens
  int64_t contentLength_ = 0;
};

}  // namespace nimbrel

#endif  // NIMBREL_BROWSER_HTTP_HTTP_REQUEST_H_
