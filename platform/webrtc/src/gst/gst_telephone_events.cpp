#include "gst_telephone_events.h"

#include <gst/app/gstappsrc.h>
#include <gst/rtp/rtp.h>

#include <algorithm>

namespace quillmarsh::webrtc::gst {
namespace {

constexpr auto kPacketInterval = std::chrono::milliseconds(20);
constexpr std::uint64_t kPacketNs = 20 * GST_MSECOND;
constexpr int kVolume = 10;     // -10 dBm0
constexpr int kEndPackets = 3;  // the end is sent three times (RFC 4733, 2.5.1.4)
constexpr std::uint32_t kMaxDuration = 0xFFFF;

}  // namespace

std::string TelephoneEventSource::caps(int pt) {
  // timestamp-offset 0: our RTP timestamps are the running time at the events' clock, as the Opus
  // payloader's are (at 48 kHz) after rtpdtmfmux takes its offset away, so at 48 kHz both streams
  // share one timeline. The caps say 48 kHz whatever clock the events were negotiated at:
  // rtpdtmfmux takes inputs of one clock rate only (an 8 kHz input fails as not negotiated), and
  // it only shifts timestamps, so events counted at 8 kHz pass as they are.
  return "application/x-rtp,media=(string)audio,encoding-name=(string)TELEPHONE-EVENT,"
         "clock-rate=(int)48000,payload=(int)" +
         std::to_string(pt) + ",timestamp-offset=(uint)0";
}

TelephoneEventSource::TelephoneEventSource(GstElement* appsrc, GstElement* pipeline, Clock& clock)
    : appsrc_(GST_ELEMENT(gst_object_ref(appsrc))), pipeline_(pipeline), timer_(clock) {}

TelephoneEventSource::~TelephoneEventSource() {
  timer_.stop();
}

std::uint64_t TelephoneEventSource::runningTime() const {
  GstClock* clock = gst_element_get_clock(pipeline_);
  if (!clock) return 0;
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  const GstClockTime base = gst_element_get_base_time(pipeline_);
  return now > base ? now - base : 0;
}

void TelephoneEventSource::start(int event) {
  if (playing_) stop();
  event_ = std::clamp(event, 0, 15);
  playing_ = true;
  first_ = true;
  startedNs_ = runningTime();
  timestamp_ =
      static_cast<std::uint32_t>(gst_util_uint64_scale(startedNs_, clockRate_, GST_SECOND));
  push(false);
  timer_.startPeriodic(kPacketInterval, [this] { push(false); });
}

void TelephoneEventSource::stop() {
  if (!playing_) return;
  timer_.stop();
  for (int i = 0; i < kEndPackets; ++i) push(true);
  playing_ = false;
}

void TelephoneEventSource::push(bool end) {
  const std::uint64_t now = runningTime();
  std::uint64_t elapsed = now > startedNs_ ? now - startedNs_ : 0;
  // The first packet already covers one packet interval, as a sender's first update would.
  if (!end) elapsed = std::max(elapsed, kPacketNs);
  auto duration =
      static_cast<std::uint32_t>(gst_util_uint64_scale(elapsed, clockRate_, GST_SECOND));
  if (duration > kMaxDuration) {
    // A long event goes on as a new segment (RFC 4733, 2.5.1.3).
    const std::uint64_t segmentNs = gst_util_uint64_scale(kMaxDuration, GST_SECOND, clockRate_);
    startedNs_ += segmentNs;
    timestamp_ += kMaxDuration;
    duration -= kMaxDuration;
    first_ = true;
  }
  GstBuffer* buffer = gst_rtp_buffer_new_allocate(4, 0, 0);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp)) {
    gst_buffer_unref(buffer);
    return;
  }
  gst_rtp_buffer_set_payload_type(&rtp, static_cast<guint8>(payloadType_));
  gst_rtp_buffer_set_timestamp(&rtp, timestamp_);
  gst_rtp_buffer_set_marker(&rtp, first_);
  auto* payload = static_cast<guint8*>(gst_rtp_buffer_get_payload(&rtp));
  payload[0] = static_cast<guint8>(event_);
  payload[1] = static_cast<guint8>((end ? 0x80 : 0x00) | kVolume);
  payload[2] = static_cast<guint8>(duration >> 8);
  payload[3] = static_cast<guint8>(duration & 0xFF);
  gst_rtp_buffer_unmap(&rtp);
  first_ = false;
  GST_BUFFER_PTS(buffer) = now;
  GST_BUFFER_DURATION(buffer) = kPacketNs;
  gst_app_src_push_buffer(GST_APP_SRC(appsrc_.get()), buffer);  // takes the buffer
}

}  // namespace quillmarsh::webrtc::gst
