/*
 * Drives a PulseAudio server through the pactl command and GStreamer pipelines, so that a test can
 * create devices, play tones and measure what is heard. The device classes work in their
 * constructors: a failure leaves a text in error_, and the destructor undoes what was set up. They
 * steer the process through environment variables, which pactl children and PulseAudio clients
 * inherit, so they must be created before the audio streams that should follow them.
 * MonitorRecorder collects samples on a GStreamer thread behind a mutex, and the free functions at
 * the end analyse copies of those samples.
 */
#include "quillmarsh/testing/audio_capture.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <thread>

#include <nlohmann/json.hpp>

namespace quillmarsh::testing {

namespace {

// Shared by null sinks and sources, so no two names in a process carry the same number. With
// process id 4242, a sink made first is quillmarsh_test_4242_1 and a source made next is
// quillmarsh_source_4242_2; the process id keeps parallel test processes apart.
std::atomic<int> sinkCounter{0};

// Runs a command; its standard output, or none when it fails.
std::optional<std::string> run(const std::string& command) {
  // popen hands the text to a shell, which splits it at spaces. Error output is dropped, so
  // callers report failures in their own words.
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  // pclose waits for the command to end. Any status but 0 discards the output, even if some was
  // read; a command that succeeds silently gives an empty string, which still counts as success.
  if (pclose(pipe) != 0) return std::nullopt;
  return output;
}

}  // namespace

PrivateNullSink::PrivateNullSink()
    : name_("quillmarsh_test_" + std::to_string(getpid()) + "_" + std::to_string(++sinkCounter)) {
  // Without the variable, pactl would look for a default server, perhaps the desktop's own, and
  // load the module there.
  if (!std::getenv("PULSE_SERVER")) {
    error_ = "PULSE_SERVER is not set: the test needs the run's PulseAudio (LABELS pulseaudio)";
    return;
  }
  const auto output = run("pactl load-module module-null-sink sink_name=" + name_ +
                          " sink_properties=device.description=" + name_);
  if (!output) {
    error_ = "pactl could not load a null sink";
    return;
  }
  // pactl prints the index of the new module, which the destructor needs to unload it: "23\n"
  // becomes 23.
  module_ = std::atoi(output->c_str());
  // Set after the load succeeded, so a failed sink does not redirect playback to a name that does
  // not exist.
  setenv("PULSE_SINK", name_.c_str(), 1);
}

PrivateNullSink::~PrivateNullSink() {
  // Index 0 is a valid module, so the mark for "nothing loaded" is negative.
  if (module_ < 0) return;
  unsetenv("PULSE_SINK");
  run("pactl unload-module " + std::to_string(module_));
}

// Follows the same steps as the null sink but sets no environment variable: the test passes name()
// to whatever should record. The arguments go into the command as they are, so several can be
// given, separated by spaces.
PrivateSource::PrivateSource(const std::string& module, const std::string& arguments)
    : name_("quillmarsh_source_" + std::to_string(getpid()) + "_" + std::to_string(++sinkCounter)) {
  if (!std::getenv("PULSE_SERVER")) {
    error_ = "PULSE_SERVER is not set: the test needs the run's PulseAudio (LABELS pulseaudio)";
    return;
  }
  const auto output = run("pactl load-module " + module + " source_name=" + name_ + " " +
                          arguments + " source_properties=device.description=" + name_);
  if (!output) {
    error_ = "pactl could not load " + module + " " + arguments;
    return;
  }
  module_ = std::atoi(output->c_str());
}

PrivateSource::~PrivateSource() {
  if (module_ >= 0) run("pactl unload-module " + std::to_string(module_));
}

namespace {

// Copies the value, because a later setenv may invalidate the pointer that getenv returned. An
// unset variable gives none, while one set to nothing gives an empty string, and restore() keeps
// that difference.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

void restore(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

// The previous values are read in the initializer list, before the body can overwrite the
// variables.
PrivatePulseServer::PrivatePulseServer()
    : previousServer_(environment("PULSE_SERVER")), previousCookie_(environment("PULSE_COOKIE")) {
  // A unix socket path is short: a folder directly under /tmp.
  char folder[] = "/tmp/qm-pa-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array.
  if (!mkdtemp(folder)) {
    error_ = "no folder for a private PulseAudio server";
    return;
  }
  // Stored before the server starts, so that the destructor also stops and removes what a failed
  // start left behind.
  folder_ = folder;
  const std::string script = QUILLMARSH_PULSEAUDIO_FIXTURE;
  const std::string directory = folder_ + "/server";
  if (!run(script + " start " + directory)) {
    error_ = "the private PulseAudio server did not start (" + script + " start " + directory + ")";
    return;
  }
  // From here on, the pactl commands issued by run() reach this server too, because child
  // processes inherit the environment. That is how a PrivateSource made later lands on it.
  setenv("PULSE_SERVER", ("unix:" + directory + "/native").c_str(), 1);
  setenv("PULSE_COOKIE", (directory + "/cookie").c_str(), 1);
}

PrivatePulseServer::~PrivatePulseServer() {
  // An empty folder_ means the constructor stopped before changing anything, so there is nothing
  // to stop, delete or restore.
  if (folder_.empty()) return;
  // The server stops before its folder, which holds its socket and cookie, is deleted.
  run(std::string(QUILLMARSH_PULSEAUDIO_FIXTURE) + " stop " + folder_ + "/server");
  run("rm -rf " + folder_);
  restore("PULSE_SERVER", previousServer_);
  restore("PULSE_COOKIE", previousCookie_);
}

// Reads the default back after setting it, so true means that the server now reports this very
// name and not just that pactl accepted the command.
bool PrivatePulseServer::setDefaultSource(const std::string& source) const {
  return running() && run("pactl set-default-source " + source).has_value() &&
         defaultSource() == source;
}

// Strips the line end that pactl prints; otherwise the comparison in setDefaultSource() would fail
// on "name\n".
std::optional<std::string> PrivatePulseServer::defaultSource() const {
  auto name = run("pactl get-default-source");
  if (!name) return std::nullopt;
  while (!name->empty() && (name->back() == '\n' || name->back() == ' ')) name->pop_back();
  return name;
}

SinkTone::SinkTone(const std::string& sink, double frequency, double volume) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  const std::string description =
      "audiotestsrc is-live=true wave=sine freq=" + std::to_string(frequency) +
      " volume=" + std::to_string(volume) + " ! audioconvert ! audioresample ! pulsesink name=sink";
  GError* error = nullptr;
  pipeline_ = gst_parse_launch(description.c_str(), &error);
  // gst_parse_launch can return a pipeline and an error together, so the error decides. Whatever
  // pipeline came back stays in pipeline_ for the destructor.
  if (error) {
    error_ = error->message;
    g_clear_error(&error);
    return;
  }
  GstElement* output = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
  // Set as a property and not written into the description, so the sink name needs no quoting for
  // the pipeline parser.
  g_object_set(output, "device", sink.c_str(), nullptr);
  gst_object_unref(output);
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    error_ = "the tone did not start playing into " + sink;
  }
}

SinkTone::~SinkTone() {
  if (!pipeline_) return;
  // An element must be in the NULL state before its last reference goes; this also ends the
  // streaming threads.
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  gst_object_unref(pipeline_);
}

// Joins two lists, since a recording stream refers to its source by index and not by name. If the
// source is listed with index 5, the streams counted are those with "source" 5 and this process's
// id.
std::optional<std::size_t> recordingsFrom(const std::string& source) {
  const auto sources = run("pactl --format=json list sources short");
  const auto outputs = run("pactl --format=json list source-outputs");
  if (!sources || !outputs) return std::nullopt;
  // With exceptions turned off, malformed text gives a discarded value that is no array, so the
  // check below turns it into none.
  const auto sourceList = nlohmann::json::parse(*sources, nullptr, false);
  const auto outputList = nlohmann::json::parse(*outputs, nullptr, false);
  if (!sourceList.is_array() || !outputList.is_array()) return std::nullopt;
  std::optional<std::int64_t> index;
  for (const auto& entry : sourceList) {
    if (entry.value("name", "") == source) index = entry.value("index", std::int64_t(-1));
  }
  // A source that the server does not list has no recordings: that is 0, while none is kept for
  // pactl failing.
  if (!index) return 0;
  // Compared as text, because the server's property values are strings.
  const std::string self = std::to_string(getpid());
  std::size_t count = 0;
  for (const auto& entry : outputList) {
    const auto properties = entry.value("properties", nlohmann::json::object());
    if (entry.value("source", std::int64_t(-1)) == *index &&
        properties.value("application.process.id", "") == self) {
      ++count;
    }
  }
  return count;
}

MonitorRecorder::MonitorRecorder(std::string source) : source_(std::move(source)) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
}

MonitorRecorder::~MonitorRecorder() {
  if (!pipeline_) return;
  // Once this returns, the streaming thread has stopped and onBuffer() no longer runs, so the
  // mutex and the samples can be destroyed after it.
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  gst_object_unref(pipeline_);
}

// Call it once per recorder, since pipeline_ takes the new pipeline without releasing an earlier
// one. The caps in the description fix 16-bit mono at kRate, which onBuffer() relies on when it
// reads raw bytes.
bool MonitorRecorder::start() {
  GError* error = nullptr;
  const std::string description =
      "pulsesrc name=source ! audioconvert ! audioresample ! "
      "audio/x-raw,format=S16LE,channels=1,rate=" +
      std::to_string(kRate) + " ! fakesink name=sink sync=false";
  pipeline_ = gst_parse_launch(description.c_str(), &error);
  if (error) {
    error_ = error->message;
    g_clear_error(&error);
    return false;
  }
  GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline_), "source");
  g_object_set(source, "device", source_.c_str(), nullptr);
  gst_object_unref(source);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  // The probe sits behind the conversion, on the last pad. It holds a bare pointer to this object,
  // which is why the destructor must stop the pipeline first.
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &MonitorRecorder::onBuffer, this, nullptr);
  gst_object_unref(pad);
  gst_object_unref(sink);
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    error_ = "the recording pipeline did not start";
    return false;
  }
  return true;
}

GstPadProbeReturn MonitorRecorder::onBuffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<MonitorRecorder*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstMapInfo map;
  if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    const auto* first = reinterpret_cast<const std::int16_t*>(map.data);
    // Held while appending, because growth can move the vector's storage under a reader on the
    // test thread.
    std::lock_guard lock(self->mutex_);
    // Two bytes make one mono sample: a buffer of 882 bytes adds 441 samples, 10 ms at 44100 per
    // second.
    self->samples_.insert(self->samples_.end(), first, first + map.size / 2);
    gst_buffer_unmap(buffer, &map);
  }
  return GST_PAD_PROBE_OK;
}

std::size_t MonitorRecorder::sampleCount() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

std::vector<std::int16_t> MonitorRecorder::samples(std::size_t from, std::size_t to) const {
  std::lock_guard lock(mutex_);
  to = std::min(to, samples_.size());
  // Covers a start beyond the recording as well as a reversed range. With 1000 samples recorded,
  // (900, 1200) gives 100 samples and (1000, 1200) gives none.
  if (from >= to) return {};
  return {samples_.begin() + std::ptrdiff_t(from), samples_.begin() + std::ptrdiff_t(to)};
}

std::optional<std::size_t> MonitorRecorder::firstAbove(std::size_t from, int threshold) const {
  std::lock_guard lock(mutex_);
  for (std::size_t i = from; i < samples_.size(); ++i) {
    // Widened to int, where the magnitude of -32768 fits. The comparison is strict, so a sample
    // equal to the threshold does not count.
    if (std::abs(int(samples_[i])) > threshold) return i;
  }
  return std::nullopt;
}

bool MonitorRecorder::waitForSamples(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The lock is taken inside sampleCount() and released before the sleep, so recording goes on
  // between polls. The count is checked before the deadline, so samples that came during the last
  // sleep still succeed.
  while (sampleCount() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

double toneLevel(const std::vector<std::int16_t>& samples, double frequency, int rate) {
  if (samples.empty()) return 0;
  // The phase step per sample in radians, about 0.0627 for 440 Hz at 44100.
  const double w = 2 * std::numbers::pi * frequency / rate;
  const double coefficient = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::int16_t sample : samples) {
    // A resonator tuned to the frequency: it needs just the last two states, however many samples
    // there are. Dividing by 32768 scales full scale to 1.
    const double s0 = sample / 32768.0 + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  // Over whole periods, a sine of amplitude a in N samples has magnitude a * N / 2, so doubling
  // and dividing by N gives a back: 0.5 over 44100 samples gives 11025, then 0.5. The max guards
  // the root against a power that rounding pushed just below zero.
  return 2 * std::sqrt(std::max(power, 0.0)) / double(samples.size());
}

// Gives 0 for no samples and up to 32768 for full negative scale.
int peakOf(const std::vector<std::int16_t>& samples) {
  int peak = 0;
  for (std::int16_t sample : samples) peak = std::max(peak, std::abs(int(sample)));
  return peak;
}

}  // namespace quillmarsh::testing
