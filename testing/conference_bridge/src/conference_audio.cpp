/*
 * Builds GStreamer pipelines from launch text to move raw audio between named in-process channels,
 * and measures the tones found in such audio. For a conference, each leg's received channel is
 * read once, split by a tee and fed to the mixers of the other legs, whose outputs go to the sent
 * channels. The classes check names with plainName before starting a pipeline and release it
 * through stopPipeline. In ToneListener a GStreamer thread fills a mutex-guarded buffer, which
 * tones() copies and hands to tonesIn.
 */
#include "quillmarsh/bridge/conference_audio.h"

#include <gst/app/gstappsink.h>
#include <gst/controller/gstdirectcontrolbinding.h>
#include <gst/controller/gstinterpolationcontrolsource.h>
#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quillmarsh::bridge {

const char* const kChannelCaps =
    "audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved";

namespace {

// Must equal the rate in kChannelCaps, because tonesIn derives its frequencies from it. The window
// below is then 48000 / 5 = 9600 samples.
constexpr int kRate = 48000;
// The stretch the tones are read from: 0.2 s, a 5 Hz resolution.
constexpr std::size_t kWindow = kRate / 5;

// A pipeline from a launch description, playing; none (and the reason) when it cannot be made.
GstElement* startPipeline(const std::string& description, std::string& error) {
  GError* failure = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &failure);
  if (failure) {
    error = failure->message;
    g_error_free(failure);
    // The parser can report an error and still return a partly built pipeline, which is ours to
    // release.
    if (pipeline) gst_object_unref(pipeline);
    return nullptr;
  }
  // Catches only an immediate refusal; a state change still in progress counts as started.
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    error = "the pipeline does not start: " + description;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return nullptr;
  }
  return pipeline;
}

// Sets the caller's pointer to null, so stopping twice is harmless. The NULL state has to come
// before the last reference is dropped.
void stopPipeline(GstElement*& pipeline) {
  if (!pipeline) return;
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  pipeline = nullptr;
}

// A channel name is made by us from digits, letters and dashes; anything else would change the
// launch description.
bool plainName(const std::string& name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_';
  });
}

}  // namespace

// legRoute writes to this channel and ConferenceMix reads from it, so both take the name from
// here: leg "1" gives "bridge-heard-1".
std::string receivedChannel(const std::string& leg) {
  return "bridge-heard-" + leg;
}

std::string sentChannel(const std::string& leg) {
  return "bridge-mix-" + leg;
}

webrtc::TestMediaRoute legRoute(const std::string& leg) {
  return {
      .capture = "interaudiosrc channel=" + sentChannel(leg) + " ! " + kChannelCaps,
      .received = std::string(kChannelCaps) + " ! interaudiosink channel=" + receivedChannel(leg),
      .label = "bridge-leg-" + leg};
}

webrtc::TestMediaRoute listeningRoute(const std::string& channel) {
  // The empty capture is what leaves the engine sending its own test tone.
  return {.capture = {},
          .received = std::string(kChannelCaps) + " ! interaudiosink channel=" + channel,
          .label = channel};
}

webrtc::TestMediaRoute channelRoute(const std::string& sent, const std::string& heard) {
  return {.capture = "interaudiosrc channel=" + sent + " ! " + kChannelCaps,
          .received = std::string(kChannelCaps) + " ! interaudiosink channel=" + heard,
          .label = heard};
}

ChannelSound::ChannelSound(std::string channel) : channel_(std::move(channel)) {}

ChannelSound::~ChannelSound() {
  silence();
}

void ChannelSound::silence() {
  stopPipeline(pipeline_);
  playing_ = Playing::nothing;
}

// The old sound stops before anything is checked, so a failed start leaves the channel silent with
// playing_ at nothing.
bool ChannelSound::start(const std::string& description, Playing playing) {
  silence();
  error_.clear();
  if (!plainName(channel_)) {
    error_ = "a channel's name is not plain: " + channel_;
    return false;
  }
  pipeline_ = startPipeline(description, error_);
  if (pipeline_) playing_ = playing;
  return pipeline_ != nullptr;
}

bool ChannelSound::tone(double frequency) {
  // Written as a negated range so that NaN is refused too. This returns before start(), so a sound
  // already playing goes on.
  if (!(frequency >= 20 && frequency <= 20000)) {
    error_ = "not an audible frequency: " + std::to_string(frequency);
    return false;
  }
  return start("audiotestsrc is-live=true wave=sine volume=0.3 freq=" + std::to_string(frequency) +
                   " ! audioconvert ! audioresample ! " + kChannelCaps +
                   " ! interaudiosink channel=" + channel_,
               Playing::tone);
}

bool ChannelSound::ringback() {
  // The two tones mixed, through a gate the stream's own clock opens for 2 s and shuts for 4 s:
  // the cadence is in the audio's timestamps, so no timer of ours has to keep it.
  const std::string source = "audiotestsrc is-live=true wave=sine volume=0.15 freq=";
  // Each tone has volume 0.15, so their sum peaks at 0.3, the level tone() uses.
  const std::string raw = std::string(" ! audioconvert ! audioresample ! ") + kChannelCaps;
  if (!start("audiomixer name=mix ! volume name=gate ! audioconvert ! " +
                 std::string(kChannelCaps) + " ! interaudiosink channel=" + channel_ + " " +
                 source + "440" + raw + " ! mix. " + source + "480" + raw + " ! mix.",
             Playing::ringback)) {
    return false;
  }
  GstElement* gate = gst_bin_get_by_name(GST_BIN(pipeline_), "gate");
  GstControlSource* cadence = gst_interpolation_control_source_new();
  // Without interpolation each value holds until the next one, giving hard edges instead of a fade
  // between 1 and 0.
  g_object_set(cadence, "mode", GST_INTERPOLATION_MODE_NONE, nullptr);
  // Far beyond any ringing: a call unanswered for a minute has ended by then.
  constexpr int kCycles = 100;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    // Cycle 1, for example, opens the gate at 6 s and shuts it at 8 s, until cycle 2 opens it at
    // 12 s.
    const GstClockTime at = GstClockTime(cycle) * 6 * GST_SECOND;
    gst_timed_value_control_source_set(GST_TIMED_VALUE_CONTROL_SOURCE(cadence), at, 1.0);
    gst_timed_value_control_source_set(GST_TIMED_VALUE_CONTROL_SOURCE(cadence), at + 2 * GST_SECOND,
                                       0.0);
  }
  // The absolute binding passes 1.0 and 0.0 on as the volume itself; the ordinary direct binding
  // would stretch 0 to 1 over the property's whole range, making 1.0 far too loud.
  gst_object_add_control_binding(GST_OBJECT(gate), gst_direct_control_binding_new_absolute(
                                                       GST_OBJECT(gate), "volume", cadence));
  // The binding keeps its own reference to the control source, and the pipeline keeps the gate;
  // only the references taken here are dropped.
  gst_object_unref(cadence);
  gst_object_unref(gate);
  return true;
}

ConferenceMix::ConferenceMix() = default;

ConferenceMix::~ConferenceMix() {
  stop();
}

void ConferenceMix::stop() {
  stopPipeline(pipeline_);
}

bool ConferenceMix::setLegs(const std::vector<std::string>& legs) {
  stop();
  legs_ = legs;
  error_.clear();
  // With no one else to hear, no pipeline is needed: the sent channel has no writer and its reader
  // gets silence.
  if (legs.size() < 2) return true;
  for (const std::string& leg : legs) {
    if (!plainName(leg)) {
      error_ = "a leg's name is not plain: " + leg;
      return false;
    }
  }
  // Each leg's received audio once, split by a tee towards the other legs' mixers; each leg's
  // mixer sends what the others said.
  std::string description;
  for (std::size_t i = 0; i < legs.size(); ++i) {
    const std::string n = std::to_string(i);
    // Elements are named by position in the list, not by leg, so the links below can address them
    // by index. allow-not-linked keeps a tee running even while no branch is attached.
    description += "interaudiosrc channel=" + receivedChannel(legs[i]) + " ! " + kChannelCaps +
                   " ! tee name=heard" + n + " allow-not-linked=true ";
    description += "audiomixer name=mix" + n + " ! audioconvert ! audioresample ! " + kChannelCaps +
                   " ! interaudiosink channel=" + sentChannel(legs[i]) + " ";
  }
  for (std::size_t i = 0; i < legs.size(); ++i) {
    for (std::size_t j = 0; j < legs.size(); ++j) {
      // Skipping its own index keeps a leg from hearing itself; three legs give 3 * 2 = 6 links.
      if (i == j) continue;
      // The queue gives each branch its own thread, so a mixer waiting for another input does not
      // block the tee and the remaining branches.
      description += "heard" + std::to_string(j) + ". ! queue ! mix" + std::to_string(i) + ". ";
    }
  }
  pipeline_ = startPipeline(description, error_);
  return pipeline_ != nullptr;
}

ToneListener::ToneListener(const std::string& channel) {
  if (!plainName(channel)) {
    error_ = "a channel's name is not plain: " + channel;
    return;
  }
  // With sync=false samples are handed over as they arrive instead of being held for their clock
  // time.
  pipeline_ = startPipeline("interaudiosrc channel=" + channel + " ! audioconvert ! " +
                                kChannelCaps + " ! appsink name=ear sync=false",
                            error_);
  if (!pipeline_) return;
  GstElement* ear = gst_bin_get_by_name(GST_BIN(pipeline_), "ear");
  GstAppSinkCallbacks callbacks{};
  // Runs on a GStreamer streaming thread, so it touches nothing but the shared buffer, under its
  // mutex.
  callbacks.new_sample = [](GstAppSink* sink, gpointer data) -> GstFlowReturn {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    auto& shared = **static_cast<std::shared_ptr<Shared>*>(data);
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      const auto* samples = reinterpret_cast<const std::int16_t*>(map.data);
      const std::size_t count = map.size / sizeof(std::int16_t);
      const std::lock_guard lock(shared.mutex);
      shared.recent.insert(shared.recent.end(), samples, samples + count);
      while (shared.recent.size() > kWindow) shared.recent.pop_front();
      // Counts everything read, while `recent` is cut to the newest 9600 samples.
      shared.count += count;
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  };
  // The sink gets its own heap-allocated shared_ptr, which keeps the buffer alive for the callback
  // and is freed by the destroy function.
  gst_app_sink_set_callbacks(
      GST_APP_SINK(ear), &callbacks, new std::shared_ptr<Shared>(shared_),
      [](gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); });
  gst_object_unref(ear);
}

ToneListener::~ToneListener() {
  stopPipeline(pipeline_);
}

std::uint64_t ToneListener::sampleCount() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->count;
}

std::vector<int> ToneListener::tones(double minimum) const {
  std::vector<std::int16_t> samples;
  {
    // Only the copy is made under the lock; the analysis, 391 frequencies over 9600 samples, must
    // not hold up the audio thread.
    const std::lock_guard lock(shared_->mutex);
    samples.assign(shared_->recent.begin(), shared_->recent.end());
  }
  return tonesIn(samples, minimum);
}

std::vector<int> tonesIn(const std::vector<std::int16_t>& samples, double minimum) {
  if (samples.size() < kWindow) return {};
  // The last window, Hann-weighted (side lobes 31 dB down: a strong tone makes no tones of its
  // own beside it), then the Goertzel filter every 10 Hz.
  const std::size_t n = kWindow;
  const std::size_t start = samples.size() - n;
  std::vector<double> weighted(n);
  double weights = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n - 1));
    weighted[i] = w * samples[start + i] / 32768.0;
    // The sum of the weights, about n / 2, later undoes the loss of level caused by the window.
    weights += w;
  }
  constexpr int kLowest = 100, kHighest = 4000, kStep = 10;
  std::vector<double> amplitude;
  for (int frequency = kLowest; frequency <= kHighest; frequency += kStep) {
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / kRate);
    double s1 = 0, s2 = 0;
    for (double x : weighted) {
      const double s = x + coefficient * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    // The squared magnitude at this frequency, taken from the filter's last two states; rounding
    // can push it slightly below zero, hence the clamp below.
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    // A sine of amplitude A yields a magnitude of about A * weights / 2, so this gives A back: a
    // tone at volume 0.3 reads about 0.3.
    amplitude.push_back(2 * std::sqrt(std::max(0.0, power)) / weights);
  }
  const double strongest = *std::max_element(amplitude.begin(), amplitude.end());
  // With a strongest tone of 0.3 the floor is 0.03; at 0.1 the default minimum of 0.02 decides.
  const double floor = std::max(minimum, strongest / 10);
  std::vector<int> tones;
  for (std::size_t i = 1; i + 1 < amplitude.size(); ++i) {
    // A tone is a local peak. The strict test on the left and the loose one on the right report
    // two equal neighbours once, as the lower frequency.
    if (amplitude[i] >= floor && amplitude[i] > amplitude[i - 1] &&
        amplitude[i] >= amplitude[i + 1]) {
      // Index 34, for example, stands for 100 + 34 * 10 = 440 Hz.
      tones.push_back(kLowest + int(i) * kStep);
    }
  }
  return tones;
}

std::string describeTones(const std::vector<int>& tones) {
  if (tones.empty()) return "nothing";
  std::string text;
  for (int tone : tones) {
    if (!text.empty()) text += ", ";
    text += std::to_string(tone) + " Hz";
  }
  return text;
}

}  // namespace quillmarsh::bridge
