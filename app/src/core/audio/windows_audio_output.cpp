/*
 * Queues speaker selections on a serial chain and remembers the last one that succeeded. Each job
 * holds the shared state itself, so it can finish after the object is gone.
 */
#include "core/audio/windows_audio_output.h"

namespace quillmarsh {

WindowsAudioOutput& WindowsAudioOutput::instance() {
  static WindowsAudioOutput* const output = new WindowsAudioOutput();
  return *output;
}

WindowsAudioOutput::WindowsAudioOutput(SelectFunction select) : state_(std::make_shared<State>()) {
  state_->select = std::move(select);
}

void WindowsAudioOutput::useEngine(webrtc::MediaEngine& engine) {
  setSelectFunction(
      [&engine](std::string deviceId) { return engine.selectAudioOutput(std::move(deviceId)); });
}

QCoro::Task<> WindowsAudioOutput::select(std::string deviceId, AudioOutputSelection options) {
  auto state = state_;
  // Whether to skip is decided when the job's turn comes: of two quick calls for one device, the
  // second is skipped if the first succeeded.
  auto job = [state, deviceId = std::move(deviceId), force = options.force] {
    return step(state, deviceId, force);
  };
  co_await state->chain.run(std::move(job));
}

void WindowsAudioOutput::invalidate() {
  ++state_->generation;
  state_->lastSelected.reset();
}

QCoro::Task<> WindowsAudioOutput::step(std::shared_ptr<State> state, std::string deviceId,
                                       bool force) {
  if (!force && state->lastSelected == deviceId) co_return;
  const Lifetime::Ticket current = state->lifetime.ticket(state->generation);
  state->lastSelected.reset();
  if (!state->select) {
    throw webrtc::MediaEngineError("InvalidStateError", "No audio output can be selected yet");
  }
  // A copy, because setSelectFunction may replace the stored function while this call is
  // suspended.
  const SelectFunction select = state->select;
  co_await select(deviceId);
  if (current) state->lastSelected = deviceId;
}

}  // namespace quillmarsh
