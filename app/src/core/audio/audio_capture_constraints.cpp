/*
 * Builds a fresh map per call: "system" leaves out "optional", while "mic1" adds [{"sourceId":
 * "mic1"}] under that key.
 */
#include "core/audio/audio_capture_constraints.h"

namespace quillmarsh {

Json audioCaptureConstraints(std::string_view deviceId) {
  Json constraints = {
      {"echoCancellation", true}, {"noiseSuppression", true}, {"autoGainControl", true}};
  if (deviceId != "system") constraints["optional"] = Json::array({{{"sourceId", deviceId}}});
  return constraints;
}

}  // namespace quillmarsh
