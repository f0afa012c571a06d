#pragma once
// Call records, emitted on the call session unless stated.
#include <corvane/event_manager/events.h>
#include <corvane/grammar_value.h>

#include <functional>

namespace quillmarsh::webrtc {
class MediaStream;
}

namespace corvane {

class IncomingMessage;
class IncomingResponse;
class URI;
// A stream of the WebRTC media engine.
using MediaStream = quillmarsh::webrtc::MediaStream;

// A new incoming or outgoing session; emitted on the user agent.
struct EventNewRTCSession final : CallEvent {
  CORVANE_EVENT(EventNewRTCSession)
};

// An outgoing call starts connecting.
struct EventCallConnecting final : CallEvent {
  CORVANE_EVENT(EventCallConnecting)
};

struct EventCallProgress final : CallEvent {
  CORVANE_EVENT(EventCallProgress)
  std::optional<Originator> originator;
  std::shared_ptr<IncomingResponse> response;
  std::optional<ErrorCause> cause;
};

// The call was answered; no response for an incoming call.
struct EventCallAccepted final : CallEvent {
  CORVANE_EVENT(EventCallAccepted)
  std::shared_ptr<IncomingResponse> response;
};

// The ACK was sent or received.
struct EventCallConfirmed final : CallEvent {
  CORVANE_EVENT(EventCallConfirmed)
};

// The call ended; `request` is the message that ended it.
struct EventCallEnded final : CallEvent {
  CORVANE_EVENT(EventCallEnded)
  std::optional<Originator> originator;
  std::optional<ErrorCause> cause;
  std::shared_ptr<IncomingMessage> request;
};

// The call failed; also emitted on the handler bag of a failed re-INVITE, UPDATE or DTMF.
struct EventCallFailed final : CallEvent {
  CORVANE_EVENT(EventCallFailed)
  std::optional<Originator> originator;
  std::optional<ErrorCause> cause;
  std::shared_ptr<IncomingMessage> request;
};

struct EventCallHold final : CallEvent {
  CORVANE_EVENT(EventCallHold)
  std::optional<Originator> originator;
};

struct EventCallUnhold final : CallEvent {
  CORVANE_EVENT(EventCallUnhold)
};

struct EventCallMuted final : CallEvent {
  CORVANE_EVENT(EventCallMuted)
  std::optional<bool> audio;
  std::optional<bool> video;
};

struct EventCallUnmuted final : CallEvent {
  CORVANE_EVENT(EventCallUnmuted)
  std::optional<bool> audio;
  std::optional<bool> video;
};

// A local or remote media stream became available.
struct EventStream final : CallEvent {
  CORVANE_EVENT(EventStream)
  std::optional<Originator> originator;
  std::shared_ptr<MediaStream> stream;
};

// An incoming REFER was accepted with 202: its target as an address of record, and what the
// receiver does with it. `accept` starts the new outgoing call to the target with the init
// callback (it sees the new session before it is announced; may be empty) and the call options,
// and gives false when the call can no longer be transferred; the new call's progress goes back
// to the peer in NOTIFYs. `decline` refuses it: a final NOTIFY with "SIP/2.0 603 Declined" ends
// the peer's refer subscription.
struct EventCallRefer final : CallEvent {
  CORVANE_EVENT(EventCallRefer)
  using InitCallback = std::function<void(RTCSession& session)>;
  std::shared_ptr<URI> target;
  std::function<bool(const InitCallback& initCallback, const GrammarMap& options)> accept;
  std::function<void()> decline;
};

}  // namespace corvane
