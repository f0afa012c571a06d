// The run's PulseAudio gives GStreamer real audio devices: the device monitor lists the null sink
// and its monitor source, and what is played into the sink is captured from the monitor.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "gst_test_support.h"

namespace quillmarsh::testing {
namespace {

using namespace std::chrono_literals;

// An upper bound and not a delay: runUntil() returns as soon as its condition holds.
constexpr auto kDeviceStepTimeout = 20s;

// Copies the text so that the GLib string can be freed here; g_free accepts null.
std::string deviceClass(GstDevice* device) {
  gchar* text = gst_device_get_device_class(device);
  std::string result = text ? text : "";
  g_free(text);
  return result;
}

// A string from the device's properties (for PulseAudio, its property list), or "".
std::string deviceProperty(GstDevice* device, const char* key) {
  // The structure belongs to the caller and the value points into it, so the text is copied before
  // the structure is freed.
  GstStructure* properties = gst_device_get_properties(device);
  const gchar* value = properties ? gst_structure_get_string(properties, key) : nullptr;
  std::string result = value ? value : "";
  if (properties) gst_structure_free(properties);
  return result;
}

// SetUp() takes one snapshot of the listed devices, counts them and keeps the two that the tests
// need. The tests check that snapshot or build pipelines from it, and TearDown() copes with a
// setup that stopped halfway, since each pointer starts out null.
class AudioDevicesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  void SetUp() override {
    // A fatal failure in SetUp() skips the test body, but TearDown() still runs.
    if (!std::getenv("PULSE_SERVER")) {
      GTEST_FAIL() << "PULSE_SERVER is not set: this test needs the run's PulseAudio "
                      "(quillmarsh_add_gtest(... LABELS pulseaudio))";
    }
    monitor_ = gst_device_monitor_new();
    // A device has to match one of the two filters, not both.
    gst_device_monitor_add_filter(monitor_, "Audio/Source", nullptr);
    gst_device_monitor_add_filter(monitor_, "Audio/Sink", nullptr);
    ASSERT_TRUE(gst_device_monitor_start(monitor_)) << "no device provider could start";
    // The PulseAudio provider lists the server's devices as it starts.
    for (GList* item = gst_device_monitor_get_devices(monitor_); item; item = item->next) {
      auto* device = GST_DEVICE(item->data);
      const std::string kind = deviceClass(device);
      if (kind == "Audio/Source") ++sources_;
      if (kind == "Audio/Sink") ++sinks_;
      // A monitor counts as a source too, so a server with nothing but one null sink gives one
      // source and one sink. The first monitor found is kept.
      if (kind == "Audio/Source" && deviceProperty(device, "device.class") == "monitor" &&
          !monitorSource_) {
        // Takes a reference of its own, because the one that came with the list is dropped at the
        // end of each pass.
        monitorSource_ = GST_DEVICE(gst_object_ref(device));
      }
      if (kind == "Audio/Sink" && deviceProperty(device, "device.description") ==
                                      "Quillmarsh_null_sink" && !nullSink_) {
        nullSink_ = GST_DEVICE(gst_object_ref(device));
      }
      gst_object_unref(device);
    }
  }

  // The pipelines stop first, so that no streaming thread posts to loop_ or uses a device while
  // the rest is released.
  void TearDown() override {
    for (GstElement* pipeline : {playback_, capture_}) {
      if (!pipeline) continue;
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
    if (monitorSource_) gst_object_unref(monitorSource_);
    if (nullSink_) gst_object_unref(nullSink_);
    if (monitor_) {
      gst_device_monitor_stop(monitor_);
      gst_object_unref(monitor_);
    }
  }

  // A pipeline of `before` ! the device's own element ! `after` (either may be empty).
  GstElement* pipelineWithDevice(const char* name, GstDevice* device, const char* before,
                                 const char* after) {
    GstElement* pipeline = gst_pipeline_new(name);
    loop_.watchBus(pipeline);
    // The middle slot is the device's element, with the parsed parts around it; an empty part
    // leaves its slot null. Playback fills slots 0 and 1, capture fills slots 1 and 2.
    GstElement* chain[3] = {nullptr, gst_device_create_element(device, nullptr), nullptr};
    EXPECT_NE(chain[1], nullptr) << name << ": the device made no element";
    for (int i : {0, 2}) {
      const char* part = i == 0 ? before : after;
      if (!*part) continue;
      GError* error = nullptr;
      // TRUE gives the bin ghost pads for its unlinked ends, so it can be linked like a single
      // element.
      chain[i] = gst_parse_bin_from_description(part, TRUE, &error);
      EXPECT_EQ(error, nullptr) << name << ": " << error->message;
    }
    GstElement* previous = nullptr;
    for (GstElement* element : chain) {
      if (!element) continue;
      // Elements must share a parent before they can be linked, so each is added before the link
      // to its predecessor.
      gst_bin_add(GST_BIN(pipeline), element);
      if (previous) {
        EXPECT_TRUE(gst_element_link(previous, element)) << name << ": cannot link";
      }
      previous = element;
    }
    // Returned without being started; storing it in playback_ or capture_ hands it to TearDown().
    return pipeline;
  }

  GstTestLoop loop_;  // declared first, destroyed last
  GstDeviceMonitor* monitor_ = nullptr;
  GstDevice* monitorSource_ = nullptr;
  GstDevice* nullSink_ = nullptr;
  int sources_ = 0;
  int sinks_ = 0;
  GstElement* playback_ = nullptr;
  GstElement* capture_ = nullptr;
  AudioTally captured_;
};

TEST_F(AudioDevicesTest, MonitorListsTheNullSinkAndItsMonitorSource) {
  // Added to the message when neither a source nor a sink was found. If either is listed, the
  // server did answer and the hint would mislead.
  const char* unreachable = "; is the PulseAudio at PULSE_SERVER running?";
  EXPECT_GE(sources_, 1) << "no audio source" << (sources_ + sinks_ ? "" : unreachable);
  EXPECT_GE(sinks_, 1) << "no audio sink" << (sources_ + sinks_ ? "" : unreachable);
  EXPECT_NE(nullSink_, nullptr) << "the null sink is not listed";
  EXPECT_NE(monitorSource_, nullptr) << "no monitor source is listed";
}

TEST_F(AudioDevicesTest, MonitorSourceCapturesWhatIsPlayedIntoTheNullSink) {
  ASSERT_NE(nullSink_, nullptr);
  ASSERT_NE(monitorSource_, nullptr);
  // Stored at once, so TearDown() releases the pipeline even if a later assertion ends the test.
  playback_ = pipelineWithDevice(
      "playback", nullSink_,
      "audiotestsrc is-live=true wave=sine freq=440 volume=0.5 ! audioconvert ! audioresample", "");
  // The device comes first here. The caps give tallyAudio() the 16-bit samples it expects, and
  // async=false lets the pipeline reach PLAYING without waiting for a first buffer at the sink.
  capture_ = pipelineWithDevice("capture", monitorSource_, "",
                                "audioconvert ! audio/x-raw,format=S16LE ! "
                                "fakesink name=captured sync=false async=false");
  // pipelineWithDevice() reports problems with EXPECT, which does not stop the test, so a broken
  // pipeline is caught here before it is started.
  ASSERT_FALSE(HasFailure());
  GstElement* sink = gst_bin_get_by_name(GST_BIN(capture_), "captured");
  ASSERT_NE(sink, nullptr);
  // Installed before either pipeline starts, so the first buffers are counted too.
  tallyAudio(sink, loop_, captured_);
  gst_object_unref(sink);

  ASSERT_NE(gst_element_set_state(playback_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_NE(gst_element_set_state(capture_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  // Both conditions matter: a monitor can deliver buffers of pure silence, whose peak stays 0. A
  // sine at volume 0.5 peaks near 16384 of 32768, so 1000 leaves ample room for a lower sink
  // volume.
  ASSERT_TRUE(loop_.runUntil(
      "captured buffers carrying the played tone",
      [&] { return captured_.buffers >= 5 && captured_.peak > 1000; }, kDeviceStepTimeout))
      << captured_.buffers << " buffers, peak " << captured_.peak;
}

}  // namespace
}  // namespace quillmarsh::testing
