/*
 * Plays DTMF tones one after another from timer callbacks, and offers stream, sender and receiver
 * shorthands on a peer connection. insertDTMF checks and stores the tones, then playNext takes
 * them from buffer_ one by one, rearming the same timer after each tone and gap. While playing_ is
 * set that chain is alive, so a new insertDTMF swaps the buffer without starting a second chain.
 */
#include <cctype>

#include "quillmarsh/webrtc/peer_connection.h"

namespace quillmarsh::webrtc {
namespace {

constexpr std::string_view kTones = "0123456789ABCD#*,";
constexpr auto kCommaPause = std::chrono::milliseconds(2000);

}  // namespace

RTCDTMFSender::RTCDTMFSender(std::shared_ptr<DtmfToneOutput> output, Clock& clock)
    : output_(std::move(output)), timer_(clock) {}

// The pending callback captures this, so the timer stops first; the tone it would have ended must
// then be stopped here.
RTCDTMFSender::~RTCDTMFSender() {
  timer_.stop();
  if (toneOn_) output_->stopTone();
}

bool RTCDTMFSender::canInsertDTMF() const {
  return output_ && output_->canInsertDtmf();
}

void RTCDTMFSender::insertDTMF(const std::string& tones, int duration, int interToneGap) {
  if (!canInsertDTMF()) {
    throw MediaEngineError("InvalidStateError", "The DTMF sender cannot send tones now");
  }
  std::string upper;
  for (char c : tones) {
    const char tone = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (kTones.find(tone) == std::string_view::npos) {
      throw MediaEngineError("InvalidCharacterError", "Invalid DTMF tone: " + std::string(1, c));
    }
    upper += tone;
  }
  // Replaced after every character has passed, so an invalid tone leaves the current queue
  // playing.
  buffer_ = std::move(upper);
  duration_ = std::clamp(duration, 40, 6000);
  gap_ = std::clamp(interToneGap, 30, 6000);
  if (!playing_ && !buffer_.empty()) {
    playing_ = true;
    // Like the browser's queued task: the first tone starts a turn of the loop later.
    timer_.startSingleShot(Micros(0), [this] { playNext(); });
  }
}

void RTCDTMFSender::playNext() {
  if (buffer_.empty() || !canInsertDTMF()) {
    // Cleared before the callback, so a handler that calls insertDTMF again starts a new chain.
    playing_ = false;
    buffer_.clear();
    if (onToneChange) onToneChange("");
    return;
  }
  const char tone = buffer_.front();
  buffer_.erase(0, 1);
  if (tone == ',') {
    if (onToneChange) onToneChange(",");
    timer_.startSingleShot(kCommaPause, [this] { playNext(); });
    return;
  }
  output_->startTone(tone);
  toneOn_ = true;
  if (onToneChange) onToneChange(std::string(1, tone));
  timer_.startSingleShot(std::chrono::milliseconds(duration_), [this] {
    output_->stopTone();
    toneOn_ = false;
    timer_.startSingleShot(std::chrono::milliseconds(gap_), [this] { playNext(); });
  });
}

QCoro::Task<> RTCPeerConnection::addStream(MediaStreamPtr stream) {
  if (!stream) throw MediaEngineError("TypeError", "addStream needs a stream");
  // Tracks are added one at a time; an exception leaves the earlier ones added.
  for (const auto& track : stream->getTracks()) co_await addTrack(track, stream);
}

std::vector<RTCRtpSenderPtr> RTCPeerConnection::getSenders() const {
  std::vector<RTCRtpSenderPtr> senders;
  for (const auto& transceiver : getTransceivers()) senders.push_back(transceiver->sender());
  return senders;
}

std::vector<RTCRtpReceiverPtr> RTCPeerConnection::getReceivers() const {
  std::vector<RTCRtpReceiverPtr> receivers;
  for (const auto& transceiver : getTransceivers()) receivers.push_back(transceiver->receiver());
  return receivers;
}

}  // namespace quillmarsh::webrtc
