#include "quillmarsh/audio_playback/audio_playback_warm_up.h"

#include <cstdint>

#include <gst/gst.h>

#include <QByteArray>
#include <QtConcurrent/QtConcurrentRun>

#include "playbin_flags.h"

namespace quillmarsh {

using playbin::kPlayFlagAudio;
using playbin::kPlayFlagSoftVolume;
namespace {

// How long the preroll may take; past it the warm-up stops waiting and brings the pipeline down.
constexpr GstClockTime kPrerollTimeout = 10 * GST_SECOND;

// 100 ms of silence in the form a voicemail message takes: mono, 16-bit, 8 kHz.
QByteArray silentWav() {
  constexpr std::uint32_t kRate = 8000;
  constexpr std::uint32_t kSamples = kRate / 10;
  QByteArray wav;
  const auto u32 = [&wav](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) wav.append(char((v >> (8 * i)) & 0xff));
  };
  const auto u16 = [&wav](std::uint16_t v) {
    wav.append(char(v & 0xff));
    wav.append(char(v >> 8));
  };
  wav.append("RIFF");
  u32(36 + kSamples * 2);
  wav.append("WAVEfmt ");
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  wav.append("data");
  u32(kSamples * 2);
  wav.append(QByteArray(int(kSamples * 2), '\0'));
  return wav;
}

// playbin's source for "appsrc://": the whole file at once, then its end.
void feedSource(GstElement*, GstElement* source, gpointer) {
  static const QByteArray wav = silentWav();
  GstBuffer* buffer = gst_buffer_new_memdup(wav.constData(), gsize(wav.size()));
  GstFlowReturn flow = GST_FLOW_OK;
  g_signal_emit_by_name(source, "push-buffer", buffer, &flow);
  gst_buffer_unref(buffer);
  g_signal_emit_by_name(source, "end-of-stream", &flow);
}

bool warmUp() {
  // gst_init takes a lock of its own: a start on the loop meanwhile waits for this one.
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  GstElement* playbin = gst_element_factory_make("playbin", nullptr);
  if (!playbin) return false;
  gst_object_ref_sink(playbin);
  g_object_set(playbin, "uri", "appsrc://", "flags", kPlayFlagAudio | kPlayFlagSoftVolume, "volume",
               0.0, "mute", TRUE, nullptr);
  g_signal_connect(playbin, "source-setup", G_CALLBACK(&feedSource), nullptr);
  bool prerolled = gst_element_set_state(playbin, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE;
  if (prerolled) {
    GstState reached = GST_STATE_VOID_PENDING;
    prerolled = gst_element_get_state(playbin, &reached, nullptr, kPrerollTimeout) ==
                    GST_STATE_CHANGE_SUCCESS &&
                reached == GST_STATE_PAUSED;
  }
  // At rest the bus drops what the pipeline posted (an output that could not open, say).
  gst_element_set_state(playbin, GST_STATE_NULL);
  gst_object_unref(playbin);
  return prerolled;
}

}  // namespace

QFuture<bool> warmUpAudioPlayback() {
  static const QFuture<bool> running = QtConcurrent::run(&warmUp);
  return running;
}

}  // namespace quillmarsh
