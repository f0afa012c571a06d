#pragma once
// The microphone constraints every capture uses: echo cancellation, noise suppression and gain
// control on, and the chosen device as the legacy optional "sourceId" ("system" names none, the
// default device). Callers put the map under "audio" of the capture request:
//
//   co_await engine.getUserMedia({{"audio", audioCaptureConstraints(microphoneId)},
//                                 {"video", false}});

#include <string_view>

#include "quillmarsh/core/json.h"

namespace quillmarsh {

Json audioCaptureConstraints(std::string_view deviceId);

}  // namespace quillmarsh
