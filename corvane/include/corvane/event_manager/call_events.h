#pragma once
// Call records, emitted on the call session unless stated.
#include <corvane/event_manager/events.h>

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

// An incoming REFER was accepted with 202: its target as an address of record, and the
// operation that starts the new outgoing call.
struct EventCallRefer final : CallEvent {
  CORVANE_EVENT(EventCallRefer)
  std::shared_ptr<URI> target;
  std::function<void()> accept;
};

}  // namespace corvane
