#pragma once
// How much the stack takes in and sends out in one SIP message. SIP itself bounds neither; the
// proxies a phone talks through do, and a peer that sends without bound must not be able to
// take the phone off its proxy.
#include <cstddef>

namespace corvane::message_bounds {

// The largest message the stack sends on a transport, answers and requests alike. Kamailio, the
// proxy in front of a hosted Kazoo platform, reads a WebSocket frame or a SIP/TCP message into
// one buffer of 16 KiB (its default tcp_rd_buf_size) and drops the connection of a peer that
// sends more: the phone would be unregistered until it reconnects. The margin leaves room for
// the frame's own header. A message past it is not sent: the send fails as on a closed transport.
inline constexpr std::size_t kMaxSentMessageBytes = 15 * 1024;

// The largest request taken. What a phone is sent (a call's offer, a NOTIFY with dialog-info, a
// MESSAGE) is a few kilobytes; twice the largest message it may send back leaves room for what
// the proxies on the way add. A larger request is answered 513 Message Too Large (RFC 3261
// 21.5.14) and not parsed further.
inline constexpr std::size_t kMaxRequestBytes = 2 * kMaxSentMessageBytes;

// The most header lines a request may have. Max-Forwards starts at 70 (RFC 3261 8.1.1.6), so a
// request that came the longest legal way carries at most 70 Via and 70 Record-Route lines
// besides its own score or so; more are a flood, answered 513 like an oversized request.
inline constexpr std::size_t kMaxRequestHeaderLines = 256;

}  // namespace corvane::message_bounds
