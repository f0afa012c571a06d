// Sending DTMF tones (the session's queue, RFC 4733 through the engine or INFO) and reading the
// peer's DTMF INFO.
#include <corvane/errors.h>
#include <corvane/event_manager/internal_events.h>
#include <corvane/logger.h>
#include <corvane/rtc_session/dtmf.h>
#include <corvane/rtc_session/web_rtc_session.h>
#include <corvane/sip_message.h>
#include <corvane/ua.h>

#include <algorithm>
#include <cctype>

#include "quillmarsh/core/detach.h"
#include "rtc_session/session_support.h"

namespace corvane {

using namespace std::chrono_literals;

namespace {

// Tones are allowed from the point where the session awaits the ACK, not only once it is
// confirmed.
bool canSendTones(RtcSessionState status) {
  return status == RtcSessionState::confirmed || status == RtcSessionState::waitingForAck;
}

// Takes upper case only, so sendDTMF converts its text first. The comma is not a tone and is
// checked apart, as a pause.
bool isTone(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'D') || c == 'R' || c == '#' || c == '*';
}

// Returns a number option in whole milliseconds; none when it is absent or not a number.
std::optional<std::int64_t> millisecondsOption(const GrammarMap& options, std::string_view key) {
  const std::optional<double> value = session_support::number(options, key);
  if (!value) return std::nullopt;
  // The conversion drops any fraction, so 99.9 becomes 99.
  return static_cast<std::int64_t>(
      std::clamp(*value, -1e9, 1e9));  // no conversion overflow for absurd values
}

// The tone of a DTMF INFO body: the first line is "Signal", optional blanks, "=", optional
// blanks and one of 0-9 A-D # *; whatever follows on the line is not read.
std::optional<char> signalOf(const std::string& body) {
  // Without a line feed find() gives npos and the whole body is the line. A carriage return before
  // the line feed stays on the line and counts as a blank.
  const std::string_view line = std::string_view(body).substr(0, body.find('\n'));
  constexpr std::string_view kSignal = "Signal";
  if (line.substr(0, kSignal.size()) != kSignal) return std::nullopt;
  std::size_t at = kSignal.size();
  const auto blanks = [&] {
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
  };
  blanks();
  if (at >= line.size() || line[at] != '=') return std::nullopt;
  ++at;
  blanks();
  if (at >= line.size()) return std::nullopt;
  // Only one character is taken: "Signal= 5" gives 5 and "Signal=12" gives 1. Letters must be
  // upper case.
  const char tone = line[at];
  // R can be sent but is not accepted from the peer.
  if (tone == 'R' || !isTone(tone)) return std::nullopt;
  return tone;
}

}  // namespace

// ---- the queue

DtmfQueue::~DtmfQueue() {
  // The timer's callback holds a bare pointer to the queue, so it must not outlive it.
  timers::clearTimeout(timer_);
}

// Even the first step runs from a timer, not inside this call. While a timer is pending the step
// just waits its turn, which keeps the gap after the step before it.
void DtmfQueue::push(Step step) {
  steps_.push_back(std::move(step));
  if (!timer_) timer_ = timers::setTimeout([this] { runNext(); }, 0ms);
}

// Each step returns how long to wait before the next one. A wait of zero goes straight on to the
// next step, so a queue whose session has ended empties in one pass.
void DtmfQueue::runNext() {
  timer_ = {};
  while (!steps_.empty()) {
    Step step = std::move(steps_.front());
    steps_.pop_front();
    const std::chrono::milliseconds wait = step();
    if (wait > 0ms) {
      timer_ = timers::setTimeout([this] { runNext(); }, wait);
      return;
    }
  }
}

// ---- sending

webrtc::RTCDTMFSender* WebRtcSession::dtmfSender() const {
  // Takes the first sender that carries an audio track; senders without a track are passed over.
  for (const webrtc::RTCRtpSenderPtr& sender : rtpSenders_) {
    if (sender && sender->track() && sender->track()->kind() == "audio") {
      return sender->dtmfSender();
    }
  }
  return nullptr;
}

// Checks everything before it queues anything, so a wrong state or a bad character throws with no
// tone of the text sent. The tones are then played by the queue after this returns.
void WebRtcSession::sendDTMF(const std::string& tones, GrammarMap options) {
  logger().debug("sendDTMF() | tones: " + tones);
  const DtmfMode mode = ua_->configuration().dtmf_mode;

  std::int64_t duration =
      millisecondsOption(options, "duration").value_or(DtmfTiming::kDefaultDuration);
  std::int64_t interToneGap =
      millisecondsOption(options, "interToneGap").value_or(DtmfTiming::kDefaultInterToneGap);
  // This can only lengthen the spacing: with a duration of 100 and a gap of 500, a sendInterval of
  // 300 still gives 600 between tones, while 1000 gives 1000.
  const std::optional<std::int64_t> sendInterval = millisecondsOption(options, "sendInterval");

  if (!canSendTones(status_)) throw InvalidStateError("Invalid status: " + toString(status_));

  std::string upper = tones;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper.empty() ||
      !std::all_of(upper.begin(), upper.end(), [](char c) { return c == ',' || isTone(c); })) {
    throw TypeError("Invalid tones: " + tones);
  }

  if (duration < DtmfTiming::kMinDuration) {
    logger().debug(
        "\"duration\" value is lower than the minimum allowed, setting it to 70 milliseconds");
    duration = DtmfTiming::kMinDuration;
  } else if (duration > DtmfTiming::kMaxDuration) {
    logger().debug(
        "\"duration\" value is greater than the maximum allowed, setting it to 6000 "
        "milliseconds");
    duration = DtmfTiming::kMaxDuration;
  }
  // The limited values are written back, because each DTMF reads its timing from these options and
  // does not limit it again.
  options.set("duration", GrammarValue(duration));
  if (interToneGap < DtmfTiming::kMinInterToneGap) {
    logger().debug(
        "\"interToneGap\" value is lower than the minimum allowed, setting it to 50 "
        "milliseconds");
    interToneGap = DtmfTiming::kMinInterToneGap;
  }
  options.set("interToneGap", GrammarValue(interToneGap));

  // A tone's step lasts at least the tone and its gap as they are actually played, so the next
  // tone never starts while this one sounds.
  const std::chrono::milliseconds interval{
      std::max(sendInterval.value_or(0), duration + interToneGap)};

  // The queue is kept between calls, so the tones of a second call follow those of the first and
  // do not mix with them.
  if (!dtmfQueue_) dtmfQueue_ = std::make_shared<DtmfQueue>();
  for (const char c : upper) {
    if (c == ',') {
      dtmfQueue_->push([this]() -> std::chrono::milliseconds {
        // A comma sends nothing; its step only makes the queue wait.
        return terminated() ? 0ms : DtmfTiming::kCommaPause;
      });
      continue;
    }
    // The queue lives in the session and its steps run from its timer, so `this` is alive.
    dtmfQueue_->push([this, c, mode, options, interval]() -> std::chrono::milliseconds {
      // Tested when the step runs, since the session may have ended after the tone was queued.
      if (terminated()) return 0ms;
      // Works on a copy, so that each tone gets an event manager of its own.
      GrammarMap toneOptions = options;
      toneOptions.set("eventHandlers", GrammarValue::object(std::make_shared<EventManager>()));
      try {
        auto dtmf = std::make_shared<DTMF>(self(), mode);
        dtmf->send(std::string(1, c), toneOptions);
      } catch (...) {
        // One refused tone (an engine that cannot play it, a dialog gone) does not hold up the
        // tones after it.
        logger().error("sendDTMF() | tone " + std::string(1, c) + " not sent",
                       quillmarsh::describeException(std::current_exception()));
      }
      // Also reached after a failed tone, so the tones behind it keep their timing.
      return interval;
    });
  }
}

DTMF::DTMF(const std::shared_ptr<WebRtcSession>& session, DtmfMode mode)
    : session_(session), mode_(mode) {}

// Checks the session and its state again, as the queue may call this long after sendDTMF made its
// own checks.
void DTMF::send(const std::string& tone, const GrammarMap& options) {
  const std::shared_ptr<WebRtcSession> session = session_.lock();
  if (!session)
    throw InvalidStateError("Invalid status: " +
                            std::to_string(static_cast<int>(RtcSessionState::terminated)));
  if (!canSendTones(session->status())) {
    throw InvalidStateError("Invalid status: " + std::to_string(static_cast<int>(session->status())));
  }
  eventHandlers_ = options.find("eventHandlers")
                       ? options.find("eventHandlers")->objectAs<EventManager>()
                       : nullptr;
  if (!eventHandlers_) eventHandlers_ = std::make_shared<EventManager>();
  if (tone.size() != 1 || !isTone(tone[0])) throw TypeError("Invalid tone: " + tone);
  tone_ = tone;
  duration_ = millisecondsOption(options, "duration").value_or(DtmfTiming::kDefaultDuration);
  interToneGap_ =
      millisecondsOption(options, "interToneGap").value_or(DtmfTiming::kDefaultInterToneGap);

  // On this path the engine plays the tone, and neither the new-DTMF event nor a success or
  // failure event is emitted; those belong to the INFO path.
  if (mode_ == DtmfMode::RFC2833) {
    if (webrtc::RTCDTMFSender* sender = session->dtmfSender()) {
      sender->insertDTMF(tone_, static_cast<int>(duration_), static_cast<int>(interToneGap_));
    } else {
      logger().debug("sendDTMF() | no audio sender, tone " + tone_ + " dropped");
    }
    return;
  }
  sendInfo(options);
}

// Expects a live session: send() holds it locked during the call, so the lock here succeeds.
void DTMF::sendInfo(const GrammarMap& options) {
  const std::shared_ptr<WebRtcSession> session = session_.lock();
  std::vector<std::string> extraHeaders = session_support::textList(options, "extraHeaders");
  extraHeaders.push_back("Content-Type: application/dtmf-relay");
  // Tone 5 with a duration of 100 gives the lines "Signal=5" and "Duration=100".
  const std::string body = "Signal=" + tone_ + "\r\nDuration=" + std::to_string(duration_);

  logger().debug("newDTMF()");
  session->emit(EventNewDTMF{});

  auto handlers = std::make_shared<EventManager>();
  // The handlers own this DTMF, which keeps it alive until the answer although the queue's step
  // has let go of it. The session is held weakly, so a pending INFO does not prolong its life.
  const std::shared_ptr<DTMF> self = shared_from_this();
  const std::weak_ptr<WebRtcSession> weakSession = session;
  handlers->on<EventOnSuccessResponse>([self](const EventOnSuccessResponse& e) {
    EventSucceeded record;
    record.response = e.response;
    self->emit(record);
  });
  handlers->on<EventOnErrorResponse>([self](const EventOnErrorResponse&) {
    // A refusal is reported twice, to the handlers given in the options and to listeners on this
    // object.
    self->eventHandlers_->emit(EventOnFialed{});
    self->emit(EventOnFialed{});
  });
  handlers->on<EventOnTransportError>([weakSession](const EventOnTransportError&) {
    if (auto s = weakSession.lock()) s->onTransportError();
  });
  handlers->on<EventOnRequestTimeout>([weakSession](const EventOnRequestTimeout&) {
    if (auto s = weakSession.lock()) s->onRequestTimeout();
  });
  handlers->on<EventOnDialogError>([weakSession](const EventOnDialogError&) {
    if (auto s = weakSession.lock()) s->onDialogError();
  });
  session->sendRequest(SipMethod::INFO, {std::move(extraHeaders), handlers, body});
}

// ---- receiving

void DTMF::initIncoming(std::shared_ptr<IncomingRequest> request) {
  request_ = request;
  // The INFO is accepted before its body is read, so one with an unreadable tone also gets a 200
  // and is then dropped without an event.
  request->reply(200);
  const std::optional<char> tone = request->body ? signalOf(*request->body) : std::nullopt;
  if (!tone) {
    logger().debug("invalid INFO DTMF received, discarded");
    return;
  }
  tone_ = std::string(1, *tone);
  logger().debug("newDTMF()");
  if (const auto session = session_.lock()) {
    EventNewDTMF record;
    // The request marks the event as incoming; the one emitted by sendInfo carries none.
    record.request = request;
    session->emit(record);
  }
}

}  // namespace corvane
