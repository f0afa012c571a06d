#pragma once
// RFC 4733 telephone events written by us into a connection's send stream. rtpdtmfsrc holds every
// event for at least 250 ms, which a tone of 100 ms must not; this source sends exactly what it
// is told: an event packet every 20 ms while a tone plays, then three end packets.

#include <gst/gst.h>

#include <cstdint>

#include "gst_support.h"
#include "quillmarsh/core/clock.h"

namespace quillmarsh::webrtc::gst {

class TelephoneEventSource {
 public:
  // `appsrc` feeds a priority pad of the stream's rtpdtmfmux; `pipeline` gives the running time.
  TelephoneEventSource(GstElement* appsrc, GstElement* pipeline, Clock& clock);
  ~TelephoneEventSource();

  // The negotiated payload type and the clock its timestamps and durations count in (48 kHz as
  // Opus's, or the peer's, e.g. a plain phone's 8 kHz).
  void setFormat(int pt, int clockRate) {
    payloadType_ = pt;
    clockRate_ = clockRate > 0 ? clockRate : 48000;
  }
  void start(int event);
  void stop();
  bool playing() const { return playing_; }

  // The caps of what the source sends.
  static std::string caps(int pt);

 private:
  void push(bool end);
  std::uint64_t runningTime() const;

  ObjectPtr<GstElement> appsrc_;
  GstElement* pipeline_;
  Timer timer_;
  int payloadType_ = 101;
  int clockRate_ = 48000;
  int event_ = 0;
  bool playing_ = false;
  bool first_ = false;
  std::uint32_t timestamp_ = 0;  // the event's RTP timestamp, at clockRate_
  std::uint64_t startedNs_ = 0;  // running time of the event's start
};

}  // namespace quillmarsh::webrtc::gst
