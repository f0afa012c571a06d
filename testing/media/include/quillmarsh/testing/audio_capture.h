#pragma once
// Hearing what a player plays: a null sink of the test's own on the run's PulseAudio (label
// pulseaudio), loaded with pactl and unloaded at the end, and a recorder of its monitor source.
//
//   PrivateNullSink sink;                       // PULSE_SINK then names it: plays go there
//   ASSERT_TRUE(sink.loaded()) << sink.error();
//   MonitorRecorder recorder(sink.monitorSource());
//   ASSERT_TRUE(recorder.start()) << recorder.error();
//   ... play ...
//   toneLevel(recorder.samples(from, to), 440.0)  // about the tone's amplitude, 0 to 1
//
//   SinkTone tone("quillmarsh_null", 330);      // heard on "quillmarsh_null.monitor"
//   recordingsFrom("quillmarsh_null.monitor")   // this process's captures of it, per the server

#include <gst/gst.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::testing {

class PrivateNullSink {
 public:
  // Loads module-null-sink under a fresh name and makes it this process's default sink
  // (PULSE_SINK), so that GStreamer's audio output plays into it.
  PrivateNullSink();
  ~PrivateNullSink();
  PrivateNullSink(const PrivateNullSink&) = delete;
  PrivateNullSink& operator=(const PrivateNullSink&) = delete;

  bool loaded() const { return module_ >= 0; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  std::string monitorSource() const { return name_ + ".monitor"; }

 private:
  std::string name_;
  int module_ = -1;
  std::string error_;
};

// A PulseAudio source of the test's own for as long as it lives, as a microphone the engine can
// capture from: a module that makes one (module-sine-source, module-pipe-source) loaded under a
// fresh name with the given arguments (without source_name), unloaded at the end.
//
//   PrivateSource sine("module-sine-source", "frequency=600");
//   ASSERT_TRUE(sine.loaded()) << sine.error();
//   engine.selectAudioInput(sine.name());
class PrivateSource {
 public:
  PrivateSource(const std::string& module, const std::string& arguments);
  ~PrivateSource();
  PrivateSource(const PrivateSource&) = delete;
  PrivateSource& operator=(const PrivateSource&) = delete;

  bool loaded() const { return module_ >= 0; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  int module_ = -1;
  std::string error_;
};

// A PulseAudio server of the test's own for as long as it lives (the run's fixture script, in a
// fresh folder), made this process's server (PULSE_SERVER, PULSE_COOKIE; the previous values come
// back at the end): for a test that changes what the whole server shares, such as its default
// source. GStreamer must not have reached a server yet (its device monitor stays with the first):
// CTest runs each suite in a process of its own.
//
//   PrivatePulseServer server;
//   ASSERT_TRUE(server.running()) << server.error();
//   PrivateSource one("module-sine-source", "frequency=600");
//   ASSERT_TRUE(server.setDefaultSource(one.name()));
class PrivatePulseServer {
 public:
  PrivatePulseServer();
  ~PrivatePulseServer();
  PrivatePulseServer(const PrivatePulseServer&) = delete;
  PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

  bool running() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Makes `source` the server's default source (pactl set-default-source); false when refused.
  bool setDefaultSource(const std::string& source) const;
  // The server's default source, as pactl names it; none when pactl cannot say.
  std::optional<std::string> defaultSource() const;

 private:
  std::string folder_;
  std::optional<std::string> previousServer_;
  std::optional<std::string> previousCookie_;
  std::string error_;
};

// Plays a live sine tone into a PulseAudio sink (by name) for as long as it lives: what a
// microphone test can capture from the sink's monitor.
class SinkTone {
 public:
  SinkTone(const std::string& sink, double frequency, double volume = 0.5);
  ~SinkTone();
  SinkTone(const SinkTone&) = delete;
  SinkTone& operator=(const SinkTone&) = delete;

  bool playing() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  GstElement* pipeline_ = nullptr;
  std::string error_;
};

// How many recording streams this process has open on the PulseAudio source `source` (by name),
// as the server lists them (`pactl list source-outputs`); none when pactl cannot say.
std::optional<std::size_t> recordingsFrom(const std::string& source);

// Records a PulseAudio source as 16-bit mono samples at kRate per second.
class MonitorRecorder {
 public:
  static constexpr int kRate = 44100;

  explicit MonitorRecorder(std::string source);
  ~MonitorRecorder();
  MonitorRecorder(const MonitorRecorder&) = delete;
  MonitorRecorder& operator=(const MonitorRecorder&) = delete;

  // Starts recording; false (see error()) when the pipeline cannot start.
  bool start();
  const std::string& error() const { return error_; }

  // Samples recorded so far. Safe while recording.
  std::size_t sampleCount() const;
  // Samples [from, to) (to is cut to what has been recorded).
  std::vector<std::int16_t> samples(std::size_t from, std::size_t to) const;
  // The first index at or after `from` whose magnitude exceeds `threshold`, or none.
  std::optional<std::size_t> firstAbove(std::size_t from, int threshold) const;
  // Waits (the test's own thread; GStreamer records on its own) until `count` samples have come,
  // at most `timeout`. False on time-out.
  bool waitForSamples(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  static GstPadProbeReturn onBuffer(GstPad*, GstPadProbeInfo* info, gpointer data);

  std::string source_;
  std::string error_;
  GstElement* pipeline_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<std::int16_t> samples_;
};

// The amplitude (0 to 1 of full scale) of the component at `frequency` in `samples`, by the
// Goertzel filter; a pure sine of amplitude a gives about a.
double toneLevel(const std::vector<std::int16_t>& samples, double frequency,
                 int rate = MonitorRecorder::kRate);
// The largest magnitude in `samples`.
int peakOf(const std::vector<std::int16_t>& samples);

}  // namespace quillmarsh::testing
