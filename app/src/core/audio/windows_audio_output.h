#pragma once
// The one place through which the speaker is chosen. Selections run one after another in the
// order of the calls; a selection of the device already selected is skipped unless forced.
//
//   WindowsAudioOutput::instance().useEngine(engine);            // once, by whoever owns it
//   co_await WindowsAudioOutput::instance().select(speakerId);   // remote audio arrived
//   co_await WindowsAudioOutput::instance().select(id, {.force = true});  // the user chose
//   WindowsAudioOutput::instance().invalidate();                 // devices listed again
//
// A failed selection fails its own caller only; the device is then not remembered. Everything
// runs on the event loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>

#include "core/lifetime/still_current.h"
#include "quillmarsh/core/serial_chain.h"
#include "quillmarsh/webrtc/media_engine.h"

namespace quillmarsh {

struct AudioOutputSelection {
  // Select even when the device is the one last selected.
  bool force = false;
};

class WindowsAudioOutput {
 public:
  // Makes a device id the audio output ("system": the default).
  using SelectFunction = std::function<QCoro::Task<>(std::string deviceId)>;

  // The one output selection of the run. Its select function fails with InvalidStateError until
  // an engine or a function is given.
  static WindowsAudioOutput& instance();

  explicit WindowsAudioOutput(SelectFunction select = {});

  // Replaces the select function; selections that start later use the new one.
  void setSelectFunction(SelectFunction select) { state_->select = std::move(select); }
  // The select function becomes `engine`'s selectAudioOutput; the engine must outlive its use.
  void useEngine(webrtc::MediaEngine& engine);

  // Completes when this selection has been carried out or skipped; raises the engine's error.
  QCoro::Task<> select(std::string deviceId, AudioOutputSelection options = {});
  // Forgets the last selection, also one still in flight.
  void invalidate();

  const std::optional<std::string>& lastSelected() const { return state_->lastSelected; }

 private:
  struct State {
    SelectFunction select;
    SerialChain chain;
    std::optional<std::string> lastSelected;
    // Moves on at every invalidate, so that a selection still in flight then remembers nothing.
    int generation = 0;
    Lifetime lifetime;
  };

  static QCoro::Task<> step(std::shared_ptr<State> state, std::string deviceId, bool force);

  std::shared_ptr<State> state_;
};

}  // namespace quillmarsh
