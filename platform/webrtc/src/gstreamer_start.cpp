#include "quillmarsh/webrtc/gstreamer_start.h"

#include <utility>
#include <vector>

namespace quillmarsh::webrtc {
namespace {

struct StartState {
  bool started = false;
  std::vector<std::function<void()>> waiting;
};

StartState& state() {
  static StartState* const instance = new StartState();
  return *instance;
}

}  // namespace

void afterGStreamerStarts(std::function<void()> work) {
  if (!work) return;
  if (state().started) {
    work();
    return;
  }
  state().waiting.push_back(std::move(work));
}

bool gstreamerStarted() { return state().started; }

void markGStreamerStarted() {
  StartState& current = state();
  if (current.started) return;
  current.started = true;
  // Work may add work; what it adds runs at once, since the start is marked.
  std::vector<std::function<void()>> waiting = std::exchange(current.waiting, {});
  for (auto& work : waiting) work();
}

}  // namespace quillmarsh::webrtc
