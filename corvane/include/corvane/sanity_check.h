#pragma once
// The checks every parsed message passes before the user agent routes it. A message that fails
// is dropped; for some failures of a request a minimal response of our own goes back first
// (416, 482, 400), straight on the transport it came from and without a transaction.
//
// The checks, in their order: mandatory headers (From, To, Call-ID, CSeq, Via) for every
// message; for a request the To scheme (RFC 3261 8.2.2.1), a loop of our own request (16.3.4),
// a body shorter than its Content-Length (18.3) and a retransmitted or merged request (8.2.2.2);
// for a response one Via only (8.1.3.3) and the body length (18.3).
#include <memory>

namespace corvane {

class IncomingMessage;
class SocketTransport;
class UA;

namespace sanity_check {

// True when the message passes every check that applies to it. The message, the user agent
// and the transport are held for this one run only.
bool sanityCheck(const std::shared_ptr<IncomingMessage>& message, UA& ua,
                 const std::shared_ptr<SocketTransport>& transport);

}  // namespace sanity_check
}  // namespace corvane
