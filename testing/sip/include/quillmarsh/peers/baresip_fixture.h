#pragma once

// A plain SIP user agent for one test: Debian's baresip, registered over UDP on the private
// Kamailio, sending a sine tone and playing what it hears into a PulseAudio sink the test names,
// driven over its TCP control socket.
// Started by the constructor, stopped by the destructor (also when the test fails). Its
// configuration is its own (config and accounts files in a run folder); nothing of the caller's
// ~/.baresip is read.
//
//   PrivateNullSink daveSpeaker;                          // record its monitor to hear dave
//   BaresipFixture dave({.user = {"dave", "secret"}, .domain = kamailio.domain(),
//                        .proxyPort = kamailio.udpPort(), .toneFrequency = 1000,
//                        .environment = {{"PULSE_SINK", daveSpeaker.name()}}});
//   spinUntil([&] { return dave.logHas("[1 binding]"); });  // registered
//   dave.command("dial", "sip:alice@quillmarsh.test");

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillmarsh/peers/peer_process.h"
#include "quillmarsh/peers/sip_wire.h"

namespace quillmarsh::peers {

struct BaresipOptions {
  SipUser user{};
  // The SIP domain of the user's address and the digest realm.
  std::string domain = "quillmarsh.test";
  // The proxy's UDP port on 127.0.0.1 (KamailioFixture::udpPort()).
  std::uint16_t proxyPort = 0;
  // The tone it sends (baresip's "ausine" source, 10 to 20000 Hz).
  int toneFrequency = 1000;
  // Or what it sends is this WAV file, once (baresip's "aufile" source; 48 kHz, two channels, as
  // its capture is configured).
  std::string audioFile{};
  // Incoming calls are answered at once.
  bool autoAnswer = true;
  // Its speaker (baresip's "audio_player"): ALSA's PulseAudio plugin, playing into the sink
  // PULSE_SINK in `environment` names. (Its "sndfile" recorder is no help: baresip 1.0 stops
  // feeding it at the first re-INVITE, and ALSA's null device stops taking audio once full.)
  std::string speaker = "alsa,pulse";
  // Set on top of the test's own environment (which gives it PULSE_SERVER).
  std::vector<std::pair<std::string, std::string>> environment{};
  std::chrono::milliseconds startTimeout = std::chrono::seconds(15);
  std::string program = "baresip";
};

class BaresipFixture {
 public:
  // Writes its configuration, starts it and returns once its control socket answers; throws
  // PeerStartError (quoting the end of its log) when it does not.
  explicit BaresipFixture(BaresipOptions options);
  ~BaresipFixture();
  BaresipFixture(const BaresipFixture&) = delete;
  BaresipFixture& operator=(const BaresipFixture&) = delete;

  // Its own address: sip:<user>@<domain>.
  std::string address() const;
  std::uint16_t sipPort() const { return sipPort_; }
  // The range its RTP and RTCP are sent from and received on (first, last).
  std::pair<std::uint16_t, std::uint16_t> rtpPorts() const {
    return {rtpFirst_, static_cast<std::uint16_t>(rtpFirst_ + 499)};
  }

  // One command of its control socket ("dial" with a URI, "hangup", "hold", "resume", ...);
  // the answer's JSON text, or none when it gives none within `timeout`.
  std::optional<std::string> command(const std::string& name, const std::string& parameters = {},
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

  std::string log() const;
  // Whether its log holds `text` at or after its `from`th byte (logSize() at some moment). Does
  // not wait: a test turns its own event loop meanwhile.
  bool logHas(const std::string& text, std::size_t from = 0) const;
  std::size_t logSize() const;

  bool running() { return process_ && process_->running(); }

 private:
  BaresipOptions options_;
  RunDirectory folder_;
  std::filesystem::path log_;
  std::uint16_t sipPort_ = 0;
  std::uint16_t controlPort_ = 0;
  std::uint16_t rtpFirst_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace quillmarsh::peers
