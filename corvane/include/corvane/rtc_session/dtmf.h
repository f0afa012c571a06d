#pragma once
// DTMF on a call: one `DTMF` per tone this side sends or per DTMF INFO the peer sends. A tone
// goes into the media as an RFC 4733 telephone event through the engine's DTMF sender (mode
// RFC2833) or into the dialog as an INFO with an "application/dtmf-relay" body (mode INFO); the
// mode is the user agent's `dtmf_mode`.
//
//   session->sendDTMF("12,#", {{"duration", 100}, {"interToneGap", 50}});
//
// `WebRtcSession::sendDTMF` checks the tones and queues one step per character on the session's
// `DtmfQueue`, so the tones of successive calls play one after another and never overlap: a
// tone's step sends it and then waits its interval, a comma's step waits 2000 ms, and a step
// that starts after the session ended does nothing.
#include <corvane/event_manager/event_manager.h>
#include <corvane/grammar_value.h>
#include <corvane/settings.h>
#include <corvane/timers.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvane {

class IncomingRequest;
class WebRtcSession;

// The bounds and defaults of a tone, in milliseconds.
struct DtmfTiming {
  static constexpr std::int64_t kDefaultDuration = 100;
  static constexpr std::int64_t kMinDuration = 70;
  static constexpr std::int64_t kMaxDuration = 6000;
  static constexpr std::int64_t kDefaultInterToneGap = 500;
  static constexpr std::int64_t kMinInterToneGap = 50;
  // The pause a comma in the tones makes.
  static constexpr std::chrono::milliseconds kCommaPause{2000};
};

class DTMF final : public EventManager, public std::enable_shared_from_this<DTMF> {
 public:
  DTMF(const std::shared_ptr<WebRtcSession>& session, DtmfMode mode);

  // Sends one tone with the options "duration", "interToneGap" (both already clamped by
  // sendDTMF), "extraHeaders" (INFO mode) and "eventHandlers" (where an INFO's error response is
  // reported as EventOnFialed). Throws InvalidStateError unless the session is waitingForAck or
  // confirmed, TypeError "Invalid tone: ..." for anything but one of 0-9 A-D R # *. Without an
  // audio sender (RFC2833) nothing is sent.
  void send(const std::string& tone, const GrammarMap& options);

  // A DTMF INFO of the peer: answered 200, and reported on the session as EventNewDTMF when its
  // first line is a "Signal=" with one tone.
  void initIncoming(std::shared_ptr<IncomingRequest> request);

  DtmfMode mode() const { return mode_; }
  const std::string& tone() const { return tone_; }
  std::int64_t duration() const { return duration_; }
  std::int64_t interToneGap() const { return interToneGap_; }
  const std::shared_ptr<IncomingRequest>& request() const { return request_; }
  const std::shared_ptr<EventManager>& eventHandlers() const { return eventHandlers_; }

 private:
  void sendInfo(const GrammarMap& options);

  // Weak: an INFO in flight keeps the DTMF, which must not keep its session.
  std::weak_ptr<WebRtcSession> session_;
  DtmfMode mode_;
  std::string tone_;
  std::int64_t duration_ = DtmfTiming::kDefaultDuration;
  std::int64_t interToneGap_ = DtmfTiming::kDefaultInterToneGap;
  std::shared_ptr<IncomingRequest> request_;
  std::shared_ptr<EventManager> eventHandlers_;
};

// A chain of steps on the stack's timers: each step runs when the previous one and the wait it
// asked for are over. The first step of an idle queue runs on the next turn of the loop, never
// inside push. Destroying the queue drops what is left.
class DtmfQueue {
 public:
  // Runs the step's work and returns how long the queue waits before the next step.
  using Step = std::function<std::chrono::milliseconds()>;

  DtmfQueue() = default;
  ~DtmfQueue();
  DtmfQueue(const DtmfQueue&) = delete;
  DtmfQueue& operator=(const DtmfQueue&) = delete;

  void push(Step step);
  // Steps not yet started.
  std::size_t pending() const { return steps_.size(); }

 private:
  void runNext();

  std::deque<Step> steps_;
  Timer timer_;
};

}  // namespace corvane
