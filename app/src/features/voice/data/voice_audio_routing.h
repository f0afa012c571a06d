#pragma once
// The voice service's audio side: the microphone and speaker lists and choices in `VoiceState`,
// the capture constraints of every call, the playback of the active call's remote audio, the
// statistics probes of the call legs, and the reaction to devices that come and go. The voice
// service owns one and forwards to it; the routing reads and publishes the service's state
// through the host callbacks it is given:
//
//   VoiceAudioRouting audio(engine, {
//       .state = [this] { return state_; },
//       .publish = [this](const VoiceState& next) { emitState(next); },
//       .stopped = [this] { return stopped_; },
//       .disposed = [this] { return disposed_; }});
//   co_await audio.prepareMedia();                       // first configuration
//   co_await audio.selectAudioInput("usb-headset");      // fails for a device not listed
//   engine.getUserMedia({{"audio", audio.audioConstraints()}, {"video", false}});
//   audio.startProbe(call.get(), legId, localStream, statistics);
//   co_await audio.attachRemoteStream(remoteStream);     // never fails
//
// Refreshes and selections run one at a time in the order asked (a failure fails only its own
// caller). Playback is not queued. The routing may be destroyed while its work is in flight: that
// work then ends without touching the host. Everything runs on the event loop; the engine, the
// log, the probe logger and the output selection outlive it.

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>

#include <QString>

#include <QCoro/QCoroTask>

#include "core/diagnostics/windows_audio_diagnostics.h"
#include "core/lifetime/still_current.h"
#include "features/voice/domain/voice_models.h"
#include "quillmarsh/core/clock.h"
#include "quillmarsh/core/json.h"
#include "quillmarsh/webrtc/media_engine.h"

namespace quillmarsh {

class AppLog;
class WindowsAudioOutput;

// A selection named a device that is not listed. The message is the user's sentence.
class AudioDeviceUnavailableError : public std::runtime_error {
 public:
  AudioDeviceUnavailableError();
};

// How the routing reaches the voice service that owns it. Every callback is required.
struct VoiceAudioRoutingHost {
  // Returns the service's current published state.
  std::function<VoiceState()> state;
  // Publishes a new whole state through the service's one publishing routine.
  std::function<void(const VoiceState& next)> publish;
  // Whether a disconnect or disposal has stopped the service (a configuration clears it).
  std::function<bool()> stopped;
  // Whether the service was disposed.
  std::function<bool()> disposed;
};

struct VoiceAudioRoutingOptions {
  // Each null member is the run's one instance (AppLog, WindowsAudioDiagnostics,
  // WindowsAudioOutput) or the system clock (the probes' timers).
  AppLog* log = nullptr;
  WindowsAudioDiagnostics* diagnostics = nullptr;
  WindowsAudioOutput* output = nullptr;
  Clock* clock = nullptr;
};

class VoiceAudioRouting {
 public:
  // Identifies one call leg's probe; the service gives the leg's call object.
  using ProbeKey = const void*;
  using StatsSource = WindowsAudioStatsProbe::StatsSource;

  // Creates the remote-audio renderer (initialised on first use) and sets the engine's
  // device-change callback: forget the output selection, record "devices.changed", refresh.
  VoiceAudioRouting(webrtc::MediaEngine& engine, VoiceAudioRoutingHost host,
                    VoiceAudioRoutingOptions options = {});
  // Removes the device-change callback and closes the probes if dispose() did not run.
  ~VoiceAudioRouting();
  VoiceAudioRouting(const VoiceAudioRouting&) = delete;
  VoiceAudioRouting& operator=(const VoiceAudioRouting&) = delete;

  // Queued. Lists the devices again and publishes the lists, the kept (or "system") choices and
  // `error` (cleared, "Microphone permission was not granted." or "Audio devices: " + the
  // failure). While the service is stopped or disposed it only enumerates. With
  // `requestPermission` the microphone is captured first and released at the end. Never fails.
  QCoro::Task<> refreshAudioDevices(bool requestPermission = false);
  // Queued. Selects the device ("system": the system's default, followed at every later capture
  // and playback) and publishes it as the choice with
  // `error` cleared; raises AudioDeviceUnavailableError, changing nothing, for an id not listed,
  // and the engine's failure when the selection fails.
  QCoro::Task<> selectAudioInput(QString deviceId);
  QCoro::Task<> selectAudioOutput(QString deviceId);

  // Returns the "audio" constraints of a call's capture request for the chosen microphone. Raises
  // AudioDeviceUnavailableError when the chosen microphone is not listed.
  Json audioConstraints() const;

  // Plays `stream` (after the renderer's initialisation) and selects the chosen speaker; a failed
  // selection is logged and, unless stopped or disposed, published as "Speaker selection failed:
  // " + the failure. Not queued. Never fails.
  QCoro::Task<> attachRemoteStream(VoiceMediaStream stream);
  // Plays nothing any more (when the renderer is ready): a call finished or the service
  // disconnected.
  void detachRemoteStream();

  // Runs the first configuration's one-time preparation: the renderer, then (unless disposed) a
  // refresh asking for microphone permission. The caller bounds its time.
  QCoro::Task<> prepareMedia();
  // Awaits the renderer's one initialisation, which every caller shares.
  QCoro::Task<> ensureRenderer();

  // Called when a leg reports its local stream: records it ("call.localStream") and replaces the
  // leg's probe with one labelled "call.stats." + the leg id's token that samples `statistics` (an
  // empty list without a peer connection). Does nothing while the service is stopped or disposed.
  void startProbe(ProbeKey leg, const QString& legId, VoiceMediaStream localStream,
                  StatsSource statistics);
  // Called when a leg ended or failed: forgets the output selection, closes and drops the leg's
  // probe and records "call.probeStopped".
  void stopProbe(ProbeKey leg, const QString& legId);
  // Closes every probe (disconnect, disposal).
  void closeAudioProbes();

  // Removes the device-change callback, closes the probes and disposes the renderer when ready.
  void dispose();

  // What tests read.
  webrtc::MediaStreamRenderer& renderer() const;
  bool rendererReady() const;
  bool hasProbe(ProbeKey leg) const;
  std::size_t probeCount() const;

  struct State;

 private:
  // Ended first thing in the destructor: the work still holding the state then leaves the host
  // alone. Declared before the state, which takes its ticket.
  Lifetime lifetime_;
  std::shared_ptr<State> state_;
};

}  // namespace quillmarsh
