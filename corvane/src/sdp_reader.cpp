/*
 * Keeps the one process-wide SDP parser in a function-local static; sdpReader() lends a raw
 * pointer, null until one is installed.
 */
#include <corvane/sdp_reader.h>

namespace corvane {

namespace {
std::shared_ptr<SdpReader>& installedReader() {
  static std::shared_ptr<SdpReader> reader;
  return reader;
}
}  // namespace

SdpReader* sdpReader() {
  return installedReader().get();
}

void setSdpReader(std::shared_ptr<SdpReader> reader) {
  installedReader() = std::move(reader);
}

}  // namespace corvane
