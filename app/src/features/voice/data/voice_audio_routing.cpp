/*
 * Keeps the microphone and speaker choices, remote playback and the per-leg statistics probes in
 * one shared State, which every coroutine holds by shared_ptr so that work in flight can outlast
 * the routing object. Refreshes and selections go through the State's serial chain: each checks
 * the wanted id against a device list, applies it to the engine or the output selection, and
 * publishes the choice only once that has succeeded. Renderer initialisation and playback bypass
 * the chain; callers needing the renderer wait on one shared completer. The host is reached only
 * through State's helpers, which stop calling it when the lifetime ticket has ended.
 */
#include "features/voice/data/voice_audio_routing.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/audio/audio_capture_constraints.h"
#include "core/audio/windows_audio_output.h"
#include "core/diagnostics/app_log.h"
#include "quillmarsh/core/completer.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/core/serial_chain.h"

namespace quillmarsh {

using webrtc::MediaDeviceInfo;
using webrtc::MediaStreamPtr;

AudioDeviceUnavailableError::AudioDeviceUnavailableError()
    : std::runtime_error("The selected audio device is no longer available.") {}

struct VoiceAudioRouting::State {
  State(webrtc::MediaEngine& engine, VoiceAudioRoutingHost host, VoiceAudioRoutingOptions options,
        Lifetime::Ticket routing)
      : engine(engine),
        host(std::move(host)),
        log(options.log ? *options.log : AppLog::instance()),
        diagnostics(options.diagnostics ? *options.diagnostics
                                        : WindowsAudioDiagnostics::instance()),
        output(options.output ? *options.output : WindowsAudioOutput::instance()),
        clock(options.clock ? *options.clock : Clock::system()),
        renderer(engine.createRenderer()),
        routing(std::move(routing)) {}

  // These are references, not owned: they must stay valid until the last coroutine holding this
  // State has finished, which can be later than the routing's destruction.
  webrtc::MediaEngine& engine;
  VoiceAudioRoutingHost host;
  AppLog& log;
  WindowsAudioDiagnostics& diagnostics;
  WindowsAudioOutput& output;
  Clock& clock;

  // A job on this chain must not await another job queued here, or it would wait for its own end.
  // runRefresh is itself a job, so it calls applyDevice directly and not selectOn.
  SerialChain chain;
  std::unique_ptr<webrtc::MediaStreamRenderer> renderer;
  // Null until somebody first needs the renderer. It is kept afterwards, even when the
  // initialisation failed, so no second attempt is started.
  std::shared_ptr<Completer<>> rendererInitialisation;
  // True from a successful initialisation until disposal begins. It keeps detachRemoteStream and
  // dispose() away from a renderer that is not usable yet or not any more.
  bool rendererReady = false;
  // The key serves only as an identity and is never dereferenced here; a leg has at most one
  // probe.
  std::map<ProbeKey, std::unique_ptr<WindowsAudioStatsProbe>> probes;
  // Whether our device-change callback is installed on the engine.
  bool listening = false;
  // Answers no once the routing object is gone: work still in flight then ends without the host.
  Lifetime::Ticket routing;

  bool gone() const { return !routing; }
  // gone() is tested first so that the host's callbacks are not called after the routing has
  // ended; a routing that is gone counts as stopped and as disposed.
  bool stopped() const { return gone() || host.stopped(); }
  bool disposed() const { return gone() || host.disposed(); }
  VoiceState current() const { return gone() ? VoiceState::initial() : host.state(); }
  // Merges the changes into the host's state as it is at this moment, not as it was before an
  // await, so fields the service changed meanwhile survive.
  void publish(const VoiceState::Changes& changes) {
    if (!gone()) host.publish(host.state().copyWith(changes));
  }
  QString token(const QString& id) const { return diagnostics.token(id.toStdString()); }
};

namespace {

using State = VoiceAudioRouting::State;

const QString kRefreshOperation = QStringLiteral("corvane_voice_service.refreshAudioDevices");
const QString kSystem = QString::fromLatin1(kSystemAudioDeviceId);

// Resolves a requested id: "system" stays "system", the engine's default device (the system's
// default at the moment of each use, not whichever device happens to be listed first), or none
// when nothing is listed; another id must be listed, or AudioDeviceUnavailableError is raised.
std::optional<QString> resolveDevice(const QString& requested,
                                     const QList<VoiceAudioDevice>& devices) {
  // An empty list gives none for "system", so callers simply apply nothing, whereas "usb-1" with
  // an empty list falls through the loop to the exception.
  if (requested == kSystem) {
    if (devices.isEmpty()) return std::nullopt;
    return kSystem;
  }
  for (const VoiceAudioDevice& device : devices) {
    if (device.deviceId == requested) return requested;
  }
  throw AudioDeviceUnavailableError();
}

bool listed(const QString& id, const QList<VoiceAudioDevice>& devices) {
  for (const VoiceAudioDevice& device : devices) {
    if (device.deviceId == id) return true;
  }
  return false;
}

// Returns the devices of one kind in the engine's order; a blank label becomes `blankLabel`, any
// other label stays exactly as the engine gave it.
QList<VoiceAudioDevice> devicesOf(const std::vector<MediaDeviceInfo>& devices, const char* kind,
                                  const QString& blankLabel) {
  QList<VoiceAudioDevice> kept;
  for (const MediaDeviceInfo& device : devices) {
    if (device.kind != kind) continue;
    const QString label = QString::fromStdString(device.label);
    // A label of two spaces becomes "Microphone" or "Speaker", while " USB " keeps its outer
    // blanks, since trimming serves only the test.
    kept.append(
        {QString::fromStdString(device.deviceId), label.trimmed().isEmpty() ? blankLabel : label});
  }
  return kept;
}

// With no microphone listed, "system" resolves to none and value_or turns it back into "system",
// so a capture request can still be built. A chosen id that is no longer listed raises instead.
Json constraintsFor(const VoiceState& state) {
  const std::optional<QString> device = resolveDevice(state.selectedInputId, state.audioInputs);
  return audioCaptureConstraints(device.value_or(kSystem).toStdString());
}

QString textOf(std::exception_ptr error) {
  return QString::fromStdString(describeException(error));
}

enum class Route { input, output };

// Selects the requested input or output among `devices` inside the probe's observation ("route.
// input", "route.output"); nothing when it resolves to none. The output goes through the output
// selection, forced. Raises AudioDeviceUnavailableError for an id not listed.
QCoro::Task<> applyDevice(std::shared_ptr<State> state, Route route, QString requested,
                          QList<VoiceAudioDevice> devices) {
  // Resolved before the observation starts, so an unlisted id raises without an observation being
  // recorded or the engine being touched.
  const std::optional<QString> resolved = resolveDevice(requested, devices);
  if (!resolved) co_return;
  const Json details = {{"requested", state->token(requested).toStdString()},
                        {"resolved", state->token(*resolved).toStdString()},
                        {"cachedDevices", devices.size()}};
  // Holds its own copies of the state and the id, and stays in this coroutine's frame until the
  // awaited observation has ended.
  auto select = [state, route, id = resolved->toStdString()] {
    return route == Route::output ? state->output.select(id, {.force = true})
                                  : state->engine.selectAudioInput(id);
  };
  co_await state->diagnostics.observe(route == Route::output ? "route.output" : "route.input",
                                      select, details);
}

// Reads the device list when the job starts, not when it was queued: if a refresh ahead of it
// dropped "usb-1", selecting "usb-1" raises here. An exception from applyDevice skips the publish,
// so the earlier choice stays.
QCoro::Task<> runSelection(std::shared_ptr<State> state, Route route, QString deviceId) {
  const VoiceState now = state->current();
  if (route == Route::output) {
    co_await applyDevice(state, route, deviceId, now.audioOutputs);
    state->publish({.selectedOutputId = deviceId, .clearError = true});
  } else {
    co_await applyDevice(state, route, deviceId, now.audioInputs);
    state->publish({.selectedInputId = deviceId, .clearError = true});
  }
}

QCoro::Task<> selectOn(std::shared_ptr<State> state, Route route, QString deviceId) {
  // A plain lambda that calls a coroutine with by-value parameters: the arguments are copied into
  // that coroutine's frame, so the captures need not outlive the call.
  auto job = [state, route, deviceId] { return runSelection(state, route, deviceId); };
  co_await state->chain.run(std::move(job));
}

QCoro::Task<> releasePermission(std::shared_ptr<State> state, MediaStreamPtr stream) {
  state->diagnostics.event("devices.permissionRelease", {{"phase", "begin"}});
  for (const auto& track : stream->getTracks()) track->stop();
  co_await stream->dispose();
  state->diagnostics.event("devices.permissionRelease", {{"phase", "complete"}});
}

QCoro::Task<> runRefresh(std::shared_ptr<State> state, bool requestPermission) {
  state->output.invalidate();
  state->diagnostics.event("devices.refresh", {{"requestPermission", requestPermission}});

  // Stays open through enumeration and selection and is released at the very end, also when one of
  // those fails.
  MediaStreamPtr permission;
  bool permissionRefused = false;
  if (requestPermission) {
    try {
      // constraintsFor sits inside the try too: a chosen microphone missing from the published
      // list raises here, is handled like a refused capture, and the enumeration below still runs.
      const Json request = {{"audio", constraintsFor(state->current())}, {"video", false}};
      QCoro::Task<MediaStreamPtr> capture = state->engine.getUserMedia(request);
      permission = co_await std::move(capture);
      state->diagnostics.stream("devices.permissionCapture", permission);
    } catch (...) {
      state->log.error(LogSource::sip, kRefreshOperation, std::current_exception());
      permissionRefused = true;
    }
  }

  // Keeps the error for after the handler, so that logging, publishing and the release of the
  // permission stream run on both paths. The release could not be awaited in the handler, as C++
  // forbids co_await inside a catch block.
  std::exception_ptr failure;
  try {
    const std::vector<MediaDeviceInfo> devices = co_await state->engine.enumerateDevices();
    state->diagnostics.devices("devices.enumerated", devices);
    // Asked again after the await, because the service may have been stopped while the engine was
    // listing; its devices and choices are then left alone.
    if (!state->disposed() && !state->stopped()) {
      const QList<VoiceAudioDevice> inputs =
          devicesOf(devices, "audioinput", QStringLiteral("Microphone"));
      const QList<VoiceAudioDevice> outputs =
          devicesOf(devices, "audiooutput", QStringLiteral("Speaker"));
      // Choices are checked against the new lists: with "usb-1" chosen and only "built-in" listed,
      // "system" is applied and published in its place. If "usb-1" is still listed, it is kept and
      // applied again.
      const VoiceState before = state->current();
      const QString input =
          listed(before.selectedInputId, inputs) ? before.selectedInputId : kSystem;
      const QString output =
          listed(before.selectedOutputId, outputs) ? before.selectedOutputId : kSystem;
      // Both selections come before the publish. If either raises, the new lists and choices are
      // not published and the state changes only in its error.
      co_await applyDevice(state, Route::input, input, inputs);
      co_await applyDevice(state, Route::output, output, outputs);
      VoiceState::Changes changes{.audioInputs = inputs,
                                  .audioOutputs = outputs,
                                  .selectedInputId = input,
                                  .selectedOutputId = output};
      // A refused microphone does not stop the refresh: the lists and choices are published all
      // the same, with this sentence as the error.
      if (permissionRefused) {
        changes.error = QStringLiteral("Microphone permission was not granted.");
      } else {
        changes.clearError = true;
      }
      state->publish(changes);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    state->log.error(LogSource::sip, kRefreshOperation, failure);
    // A stopped service keeps its state, also when the refresh failed.
    if (!state->disposed() && !state->stopped()) {
      state->publish({.error = QStringLiteral("Audio devices: ") + textOf(failure)});
    }
  }

  if (permission) co_await releasePermission(state, std::move(permission));
}

QCoro::Task<> refreshOn(std::shared_ptr<State> state, bool requestPermission) {
  auto job = [state, requestPermission] { return runRefresh(state, requestPermission); };
  co_await state->chain.run(std::move(job));
}

void disposeRenderer(const std::shared_ptr<State>& state) {
  // Cleared before the asynchronous disposal starts, so a second dispose() or a
  // detachRemoteStream() in the meantime leaves the renderer alone. Nobody awaits the disposal;
  // its failure is only logged.
  state->rendererReady = false;
  std::weak_ptr<State> weak = state;
  detach(state->renderer->dispose(), [weak](std::exception_ptr error) {
    if (auto state = weak.lock()) {
      state->log.write(
          LogSeverity::warning, LogSource::audio, QStringLiteral("Operation failed"),
          {.operation = QStringLiteral("corvane_voice_service.dispose"), .error = error});
    }
  });
}

// Runs detached, so a failure of the renderer is not thrown from here but handed to the completer,
// where each waiter in ensureRendererOf receives it.
QCoro::Task<> initialiseRenderer(std::shared_ptr<State> state,
                                 std::shared_ptr<Completer<>> initialisation) {
  std::exception_ptr failure;
  try {
    co_await state->renderer->initialize();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    initialisation->completeError(failure);
    co_return;
  }
  // Set before complete(), so that a waiter resumed by it already finds the flag up to date.
  state->rendererReady = true;
  // Disposal came while the renderer was being made: nothing will play through it.
  if (state->disposed()) disposeRenderer(state);
  initialisation->complete();
}

QCoro::Task<> ensureRendererOf(std::shared_ptr<State> state) {
  if (!state->rendererInitialisation) {
    // Stored before the work is started: a second caller arriving while initialize() is suspended
    // finds it and waits for the same result. Three early callers thus cause one initialisation.
    state->rendererInitialisation = std::make_shared<Completer<>>();
    detach(initialiseRenderer(state, state->rendererInitialisation));
  }
  const std::shared_ptr<Completer<>> initialisation = state->rendererInitialisation;
  co_await initialisation->future();
}

// An unknown leg is no error, which lets startProbe call this for a leg that has no probe yet.
void closeProbe(State& state, VoiceAudioRouting::ProbeKey leg) {
  const auto found = state.probes.find(leg);
  if (found == state.probes.end()) return;
  found->second->close();
  state.probes.erase(found);
}

// Leaves the map empty, so calling it from dispose() and again from the destructor is harmless.
void closeProbes(State& state) {
  for (auto& [leg, probe] : state.probes) probe->close();
  state.probes.clear();
}

}  // namespace

VoiceAudioRouting::VoiceAudioRouting(webrtc::MediaEngine& engine, VoiceAudioRoutingHost host,
                                     VoiceAudioRoutingOptions options)
    : state_(std::make_shared<State>(engine, std::move(host), options, lifetime_.ticket())) {
  // The engine keeps the callback, so it holds only a weak pointer; a shared one would keep the
  // State alive for as long as the callback is installed.
  std::weak_ptr<State> weak = state_;
  state_->listening = true;
  engine.setOnDeviceChange([weak] {
    auto state = weak.lock();
    if (!state || state->gone()) return;
    // Done now as well as in the queued refresh: playback bypasses the chain and may select a
    // speaker before that refresh gets its turn.
    state->output.invalidate();
    state->diagnostics.event("devices.changed");
    detach(refreshOn(state, false), [weak](std::exception_ptr error) {
      if (auto state = weak.lock()) state->log.error(LogSource::sip, kRefreshOperation, error);
    });
  });
}

// Ending the lifetime first cuts off the host, whose owner may be going away as well. A renderer
// initialisation still in flight then sees disposed() answer true and disposes the renderer
// itself.
VoiceAudioRouting::~VoiceAudioRouting() {
  lifetime_.end();
  // After dispose() the flag is off, so a callback that someone else has set on the engine since
  // then is not cleared.
  if (state_->listening) state_->engine.setOnDeviceChange({});
  state_->listening = false;
  closeProbes(*state_);
}

// Not a coroutine itself: it passes the State on by value, so the returned task does not use this
// object after the call. The two selections below do the same.
QCoro::Task<> VoiceAudioRouting::refreshAudioDevices(bool requestPermission) {
  return refreshOn(state_, requestPermission);
}

QCoro::Task<> VoiceAudioRouting::selectAudioInput(QString deviceId) {
  return selectOn(state_, Route::input, std::move(deviceId));
}

QCoro::Task<> VoiceAudioRouting::selectAudioOutput(QString deviceId) {
  return selectOn(state_, Route::output, std::move(deviceId));
}

// Reads the published choice at once, without waiting for the chain; a selection still queued or
// running is not reflected yet.
Json VoiceAudioRouting::audioConstraints() const {
  return constraintsFor(state_->current());
}

QCoro::Task<> VoiceAudioRouting::attachRemoteStream(VoiceMediaStream stream) {
  // Copied before the first await, because the routing may be destroyed while this coroutine is
  // suspended; nothing below uses `this`.
  auto state = state_;
  std::exception_ptr failure;
  try {
    co_await ensureRendererOf(state);
  } catch (...) {
    failure = std::current_exception();
  }
  // Without a renderer nothing can play, so this ends with a log entry and publishes no error,
  // unlike a failed speaker selection.
  if (failure) {
    state->log.error(LogSource::audio, QStringLiteral("corvane_voice_service._attachRemoteStream"),
                     failure);
    co_return;
  }
  // The stream is set before the speaker is chosen, so a failed selection does not keep the remote
  // audio from being attached.
  state->renderer->setSrcObject(std::move(stream));

  try {
    const VoiceState now = state->current();
    const std::optional<QString> speaker = resolveDevice(now.selectedOutputId, now.audioOutputs);
    if (speaker) {
      // Not forced, unlike in applyDevice. The invalidate() calls on a device change, a refresh
      // and a leg's end make the output selection forget what was chosen before.
      QCoro::Task<> selecting = state->output.select(speaker->toStdString());
      co_await std::move(selecting);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    state->log.error(LogSource::audio, QStringLiteral("remoteStream.output"), failure);
    if (!state->disposed() && !state->stopped()) {
      state->publish({.error = QStringLiteral("Speaker selection failed: ") + textOf(failure)});
    }
  }
}

void VoiceAudioRouting::detachRemoteStream() {
  if (state_->rendererReady) state_->renderer->setSrcObject(nullptr);
}

QCoro::Task<> VoiceAudioRouting::prepareMedia() {
  auto state = state_;
  // A renderer failure is raised to the caller, and the refresh, with its permission request, then
  // does not run.
  co_await ensureRendererOf(state);
  if (!state->disposed()) co_await refreshOn(state, true);
}

QCoro::Task<> VoiceAudioRouting::ensureRenderer() {
  return ensureRendererOf(state_);
}

void VoiceAudioRouting::startProbe(ProbeKey leg, const QString& legId, VoiceMediaStream localStream,
                                   StatsSource statistics) {
  State& state = *state_;
  if (state.stopped() || state.disposed()) return;
  WindowsAudioDiagnostics& diagnostics = state.diagnostics;
  diagnostics.stream("call.localStream", localStream);
  // The old probe is closed before its successor is made, so a leg that reports its stream twice
  // is not sampled by two probes.
  closeProbe(state, leg);
  if (!statistics) {
    // A leg without a statistics source still gets a probe, which records the track state and
    // receives empty reports.
    statistics = []() -> QCoro::Task<std::vector<webrtc::RTCStatsReport>> { co_return {}; };
  }
  auto sample = [&diagnostics, localStream] { diagnostics.stream("call.trackState", localStream); };
  state.probes[leg] = std::make_unique<WindowsAudioStatsProbe>(
      std::move(sample), "call.stats." + state.token(legId).toStdString(), std::move(statistics),
      diagnostics, state.clock);
}

// Has no stopped or disposed check, so a leg ending during shutdown is cleaned up too. The event
// is recorded even when the leg had no probe.
void VoiceAudioRouting::stopProbe(ProbeKey leg, const QString& legId) {
  State& state = *state_;
  state.output.invalidate();
  closeProbe(state, leg);
  state.diagnostics.event("call.probeStopped", {{"call", state.token(legId).toStdString()}});
}

void VoiceAudioRouting::closeAudioProbes() {
  closeProbes(*state_);
}

// A second call finds the flag off, no probes and no ready renderer, and does nothing. If the
// renderer is still initialising, it is left to initialiseRenderer, which disposes it on finding
// that the host answers disposed() with true.
void VoiceAudioRouting::dispose() {
  if (state_->listening) state_->engine.setOnDeviceChange({});
  state_->listening = false;
  closeProbes(*state_);
  if (state_->rendererReady) disposeRenderer(state_);
}

webrtc::MediaStreamRenderer& VoiceAudioRouting::renderer() const {
  return *state_->renderer;
}

bool VoiceAudioRouting::rendererReady() const {
  return state_->rendererReady;
}

bool VoiceAudioRouting::hasProbe(ProbeKey leg) const {
  return state_->probes.count(leg) != 0;
}

std::size_t VoiceAudioRouting::probeCount() const {
  return state_->probes.size();
}

}  // namespace quillmarsh
