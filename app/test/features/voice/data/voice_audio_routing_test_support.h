#pragma once
// The voice service's side of the audio routing, played by plain fields: the state it holds, what
// was published, and its stopped and disposed flags.

#include <vector>

#include "features/voice/data/voice_audio_routing.h"

namespace quillmarsh::testing {

struct VoiceAudioHostDouble {
  VoiceState state = VoiceState::initial();
  std::vector<VoiceState> published;
  bool stopped = false;
  bool disposed = false;
  // Set once the routing is gone: every host callback after that is counted as a fault.
  bool hostGone = false;
  int callsAfterGone = 0;

  VoiceAudioRoutingHost host() {
    return {.state =
                [this] {
                  callsAfterGone += hostGone;
                  return state;
                },
            .publish =
                [this](const VoiceState& next) {
                  callsAfterGone += hostGone;
                  state = next;
                  published.push_back(next);
                },
            .stopped =
                [this] {
                  callsAfterGone += hostGone;
                  return stopped;
                },
            .disposed =
                [this] {
                  callsAfterGone += hostGone;
                  return disposed;
                }};
  }
};

}  // namespace quillmarsh::testing
