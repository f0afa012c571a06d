#pragma once
// The checks every parsed message passes before the user agent routes it. A message that fails
// is dropped; for some failures of a request a minimal response of our own goes back first
// (400, 416, 420, 482, 505), straight on the transport it came from and without a transaction.
// An ACK is never answered.
//
// The checks, in their order: mandatory headers (From, To, Call-ID, CSeq, Via) for every
// message (a request without Max-Forwards, as an RFC 2543 peer sends it, is taken); the
// version SIP/2.0 (505);
// a CSeq number below 2^31 and, for a request, naming the request's method (400); for a
// request then the Request-URI scheme (RFC 3261 8.2.2.1, 416), a loop of our own request
// (16.3.4), a body shorter than its Content-Length (18.3), a retransmitted or merged request
// (8.2.2.2) and a Require of options the stack does not support (8.2.2.3, 420 with
// Unsupported); for a response one Via only (8.1.3.3) and the body length (18.3).
#include <memory>
#include <string_view>

namespace corvane {

class IncomingMessage;
class SocketTransport;
class UA;

namespace parser {
struct RefusedRequest;
}

namespace sanity_check {

// True when the message passes every check that applies to it. The message, the user agent
// and the transport are held for this one run only.
bool sanityCheck(const std::shared_ptr<IncomingMessage>& message, UA& ua,
                 const std::shared_ptr<SocketTransport>& transport);

// Answers a request the parser refused with 400 and the parser's reason, where the answer can
// be addressed: its Call-ID and CSeq were read, and it has Via, From and To lines, which the
// answer repeats as they came whether they parsed or not. Never an ACK. True when the answer
// was written.
bool answerRefused(const parser::RefusedRequest& refused,
                   const std::shared_ptr<SocketTransport>& transport);

// True when the text is a request beyond the size or header-line bounds (message_bounds.h),
// judged before it is parsed.
bool isOversizedRequest(std::string_view text);

// Answers such a request 513 Message Too Large with only the lines a response needs: the Via
// lines, To (tagged), From, Call-ID, CSeq and Content-Length. Nothing but those lines is parsed.
// An answer beyond what the transport carries (a flood of Via lines) is not sent. Never an ACK.
// True when the answer was written.
bool answerOversized(std::string_view text, UA& ua,
                     const std::shared_ptr<SocketTransport>& transport);

}  // namespace sanity_check
}  // namespace corvane
