#pragma once
// The wire parser: one received SIP text becomes an IncomingRequest or an IncomingResponse. It
// splits the start line, the header lines (folded continuation lines kept) and the body, expands
// compact header names, parses the headers the stack reads at once (header_catalogue.h, "on
// arrival") and keeps every other header raw for IncomingMessage::parseHeader. A text that is no
// SIP message, or whose start line or one of those headers does not parse, gives nothing and an
// error line in the stack's log; nothing a sender puts in the text makes it throw.
#include <corvane/sip_message.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class UA;

namespace parser {

// What the parser still read of a request it refused (its request line, or a header it reads
// on arrival, did not parse), so that the user agent can answer it (RFC 3261 8.2: 400 with a
// reason) where the response can be addressed.
struct RefusedRequest {
  // The request with every field that did parse; null when the text was no refused request.
  std::shared_ptr<IncomingRequest> request;
  // The reason phrase naming the first part that did not parse ("Malformed Request-Line",
  // "Malformed Max-Forwards header").
  std::string reason;
  // The canonical names of the headers whose lines did not parse, in the order met.
  std::vector<std::string_view> unparsed;
};

// The parsed message, or null when the text is not a SIP message that can be parsed. With
// `refused`, a request that is refused is read to its end all the same and handed out there.
std::shared_ptr<IncomingMessage> parseMessage(std::string_view text, UA* ua,
                                              RefusedRequest* refused = nullptr);

// The position of the CR LF that ends the header line starting at `start` (folded continuation
// lines included); -2 when `start` holds the empty line that ends the header section; -1 when
// no line end follows.
std::ptrdiff_t getHeader(std::string_view text, std::size_t start);

struct HeaderResult {
  enum Status { stored, malformed, failed, repeated };
  Status status = stored;
  // For `failed`: "error parsing header \"<name as written>\"". For `repeated` (a request's
  // second line of a header that takes one value, RFC 3261 7.3.1): "more than one \"<canonical
  // name>\" header"; the first line's value is kept.
  std::string error;
};

// Stores the header line between the two positions in the message, parsing the headers read on
// arrival and setting the message's fields from them.
HeaderResult parseHeader(IncomingMessage& message, std::string_view text, std::size_t start,
                         std::size_t end);

}  // namespace parser
}  // namespace corvane
