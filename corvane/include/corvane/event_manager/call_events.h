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

// An incoming REFER was accepted with 202 and the referrer told "100 Trying": its target as an
// address of record, and the decision whether the phone calls it.
//
// `accept` starts the new outgoing call to the target with the call options (`init` sees the new
// session just before it is announced); it is false when the REFER was decided already or the
// call is no longer established. `reject` declines it with a final NOTIFY of the code (603
// Decline unless 300 to 699). `defer` keeps it open for a later accept or reject. A REFER that
// no handler accepted, rejected or deferred is declined (603) once the handlers ran, so no peer
// can make the phone dial by itself; a deferred one is declined when its subscription's 300 s
// ran out undecided.
struct EventCallRefer final : CallEvent {
  CORVANE_EVENT(EventCallRefer)
  using Init = std::function<void(RTCSession&)>;
  std::shared_ptr<URI> target;
  std::function<bool(Init, const GrammarMap&)> acceptWith;
  std::function<void(int)> rejectWith;
  std::function<void()> deferWith;

  bool accept(Init init = {}, const GrammarMap& options = {}) const {
    return acceptWith && acceptWith(std::move(init), options);
  }
  void reject(int statusCode = 603) const {
    if (rejectWith) rejectWith(statusCode);
  }
  void defer() const {
    if (deferWith) deferWith();
  }
};

}  // namespace corvane
