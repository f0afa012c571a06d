#pragma once
// How the message layer reads a body as SDP: the call-session layer installs a reader (over
// GStreamer's SDP parser) and defines what a parsed description holds; messages only cache it.
#include <memory>
#include <string_view>

namespace corvane {

// A parsed session description; the reader's own type derives from it.
class SdpDescription {
 public:
  virtual ~SdpDescription() = default;
};

class SdpReader {
 public:
  virtual ~SdpReader() = default;
  // The body read as SDP; what the reader does with text that is no SDP is its own.
  virtual std::shared_ptr<const SdpDescription> parse(std::string_view body) = 0;
};

// The installed reader, or null before the call-session layer installed one.
SdpReader* sdpReader();
// Installs the reader; null removes it.
void setSdpReader(std::shared_ptr<SdpReader> reader);

}  // namespace corvane
