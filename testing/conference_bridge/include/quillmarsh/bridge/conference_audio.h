#pragma once
// The demo conference bridge's audio, over GStreamer's in-process audio channels
// (`interaudiosink` / `interaudiosrc` of gst-plugins-bad): a call leg's received audio is written
// into the channel receivedChannel(leg) and the audio it sends is read from sentChannel(leg)
// (TestMediaRoute of the media engine says so per capture); `ConferenceMix` mixes, for every leg
// of one conference, what the other legs sent into an `audiomixer` whose output that leg sends.
// `ToneListener` reads a channel and says which steady tones it holds (a peer that proves what it
// hears). GStreamer must be initialised before any of these is made; all of them are used from
// the event loop's thread, GStreamer's own threads only feed their buffers.
//
//   webrtc::GstMediaEngineOptions media;
//   media.testMedia = true;
//   media.testMediaRoute = [&] { return legRoute(std::to_string(++legs)); };
//   ConferenceMix mix;
//   mix.setLegs({"1", "2", "3"});         // each hears the other two
//   ToneListener ear(receivedChannel("1"));
//   ear.tones();                           // {440, 880}: the tones in its last 0.2 s, in Hz
//   ChannelSound ringing("peer-sent-1");   // a phone's own sound: channelRoute("peer-sent-1", ...)
//   ringing.ringback();                    // later: ringing.tone(660)

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillmarsh/webrtc/gst_media_engine.h"

typedef struct _GstElement GstElement;

namespace quillmarsh::bridge {

// The raw audio every channel carries: 16-bit mono at 48 kHz.
extern const char* const kChannelCaps;

std::string receivedChannel(const std::string& leg);
std::string sentChannel(const std::string& leg);

// A leg of the bridge: it sends what sentChannel(leg) carries and writes what it receives into
// receivedChannel(leg); labelled "bridge-leg-<leg>".
webrtc::TestMediaRoute legRoute(const std::string& leg);
// A party that sends the engine's test tone and writes what it receives into `channel`;
// labelled with the channel's name.
webrtc::TestMediaRoute listeningRoute(const std::string& channel);
// A party that sends what `sent` carries (a ChannelSound's channel) and writes what it receives
// into `heard`; labelled with the name of `heard`.
webrtc::TestMediaRoute channelRoute(const std::string& sent, const std::string& heard);

// What a party sends into a channel: nothing (the channel's reader hears silence) until it is
// told, then the ringback of a phone that rings (440 Hz + 480 Hz, 2 s on and 4 s off, as in
// North America, the cadence counted from the call to ringback()) or a steady tone. Each call
// replaces what was sent before.
class ChannelSound {
 public:
  explicit ChannelSound(std::string channel);
  ~ChannelSound();
  ChannelSound(const ChannelSound&) = delete;
  ChannelSound& operator=(const ChannelSound&) = delete;

  // False, with the reason in error(), when the sound does not start.
  bool ringback();
  bool tone(double frequency);
  void silence();

  enum class Playing { nothing, ringback, tone };
  Playing playing() const { return playing_; }
  const std::string& channel() const { return channel_; }
  const std::string& error() const { return error_; }

 private:
  bool start(const std::string& description, Playing playing);

  std::string channel_;
  GstElement* pipeline_ = nullptr;
  Playing playing_ = Playing::nothing;
  std::string error_;
};

class ConferenceMix {
 public:
  ConferenceMix();
  ~ConferenceMix();
  ConferenceMix(const ConferenceMix&) = delete;
  ConferenceMix& operator=(const ConferenceMix&) = delete;

  // Makes every leg hear the mix of the others (the mixer is made again for the new set; one leg
  // alone hears silence). False, with the reason in error(), when the mixer does not start.
  bool setLegs(const std::vector<std::string>& legs);
  const std::vector<std::string>& legs() const { return legs_; }
  const std::string& error() const { return error_; }

 private:
  void stop();

  GstElement* pipeline_ = nullptr;
  std::vector<std::string> legs_;
  std::string error_;
};

class ToneListener {
 public:
  // Starts reading `channel`; error() says why when it could not.
  explicit ToneListener(const std::string& channel);
  ~ToneListener();
  ToneListener(const ToneListener&) = delete;
  ToneListener& operator=(const ToneListener&) = delete;

  const std::string& error() const { return error_; }
  // The steady tones (100 to 4000 Hz, to the nearest 10 Hz) in the last 0.2 s read, each with
  // an amplitude of at least `minimum` of full scale and a tenth of the strongest; empty before
  // 0.2 s of audio came.
  std::vector<int> tones(double minimum = 0.02) const;
  // Samples read so far.
  std::uint64_t sampleCount() const;

  struct Shared {
    std::mutex mutex;
    std::deque<std::int16_t> recent;
    std::uint64_t count = 0;
  };

 private:
  GstElement* pipeline_ = nullptr;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::string error_;
};

// The tones of `samples` (48 kHz) as ToneListener::tones finds them.
std::vector<int> tonesIn(const std::vector<std::int16_t>& samples, double minimum = 0.02);

// "440 Hz, 880 Hz"; "nothing" for none.
std::string describeTones(const std::vector<int>& tones);

}  // namespace quillmarsh::bridge
