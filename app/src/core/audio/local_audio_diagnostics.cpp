#include "core/audio/local_audio_diagnostics.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/audio/audio_capture_constraints.h"
#include "quillmarsh/core/detach.h"

namespace quillmarsh {

using webrtc::MediaDeviceInfo;
using webrtc::MediaStreamPtr;
using webrtc::RTCIceCandidate;
using webrtc::RTCPeerConnectionPtr;
using webrtc::RTCStatsReport;

struct LocalAudioDiagnostics::State {
  State(WindowsAudioDiagnostics& diagnostics, webrtc::MediaEngine& engine,
        WindowsAudioOutput& output, Clock& clock)
      : diagnostics(diagnostics),
        engine(engine),
        output(output),
        levelTimer(clock),
        timeoutTimer(clock) {}

  WindowsAudioDiagnostics& diagnostics;
  webrtc::MediaEngine& engine;
  WindowsAudioOutput& output;
  MediaStreamPtr localStream;
  RTCPeerConnectionPtr sender;
  RTCPeerConnectionPtr receiver;
  Timer levelTimer;
  Timer timeoutTimer;
  std::shared_ptr<Completer<>> startOperation;
  std::shared_ptr<Completer<>> closeOperation;
  bool closed = false;
  bool tickRunning = false;

  // The state of the object's one test, set from `start` on.
  LocalAudioTestOptions options;
  std::vector<MediaDeviceInfo> devices;
  std::string microphone;
  std::optional<std::string> speaker;
  std::vector<RTCIceCandidate> senderCandidates;
  std::vector<RTCIceCandidate> receiverCandidates;
  bool offerApplied = false;
  bool answerApplied = false;
  int ticksWithoutLevel = 0;
  int ticks = 0;

  AppLog& log() const { return diagnostics.log(); }
  void warn(const char* operation, std::exception_ptr error) const {
    log().write(LogSeverity::warning, LogSource::audio, QStringLiteral("Operation failed"),
                {.operation = QString::fromLatin1(operation), .error = error});
  }
  void reportError(std::exception_ptr error) const {
    if (!closed && options.onError) options.onError(error);
  }
};

namespace {

using State = LocalAudioDiagnostics::State;

// "system" stays "system" (the engine's default device, the system's default when the test
// captures and plays) as long as any device of the kind is listed.
std::string resolveDevice(const std::vector<MediaDeviceInfo>& devices, const std::string& id,
                          const std::string& kind) {
  for (const auto& device : devices) {
    if (device.kind != kind) continue;
    if (id == "system") return id;
    if (device.deviceId == id) return device.deviceId;
  }
  throw AudioTestStateError(kind == "audioinput" ? "The selected microphone is no longer available."
                                                 : "The selected speaker is no longer available.");
}

// Adds a candidate to `target` without waiting; a failure reaches the log and the error callback.
void forwardCandidate(const std::shared_ptr<State>& state, const RTCPeerConnectionPtr& target,
                      const RTCIceCandidate& candidate) {
  if (state->closed || !target || candidate.candidate.empty()) return;
  std::weak_ptr<State> weak = state;
  detach(target->addCandidate(candidate), [weak](std::exception_ptr error) {
    auto state = weak.lock();
    if (!state) return;
    state->log().error(LogSource::audio, QStringLiteral("testMicrophone.iceCandidate"), error);
    state->reportError(error);
  });
}

// A connection's candidates go to `target` once `applied` holds (the target has both
// descriptions), and wait in `queue` before.
std::function<void(const RTCIceCandidate&)> candidateHandler(
    std::weak_ptr<State> weak, bool State::*applied, std::vector<RTCIceCandidate> State::*queue,
    RTCPeerConnectionPtr State::*target) {
  return [weak, applied, queue, target](const RTCIceCandidate& candidate) {
    auto state = weak.lock();
    if (!state) return;
    if ((*state).*applied) {
      forwardCandidate(state, (*state).*target, candidate);
    } else {
      ((*state).*queue).push_back(candidate);
    }
  };
}

QCoro::Task<> runTick(std::shared_ptr<State> state) {
  try {
    const RTCPeerConnectionPtr sender = state->sender;
    if (!sender) throw AudioTestStateError("The audio test has no sender.");
    const std::vector<RTCStatsReport> reports = co_await sender->getStats();
    if (state->closed) {
      state->tickRunning = false;
      co_return;
    }
    const int n = state->ticks++;
    if (n % LocalAudioDiagnostics::kStatsEveryTicks == 0) {
      state->diagnostics.stats("test.stats", reports);
      if (state->localStream) state->diagnostics.stream("test.trackState", state->localStream);
    }
    if (const auto level = LocalAudioDiagnostics::microphoneLevel(reports)) {
      state->ticksWithoutLevel = 0;
      if (state->options.onLevel) state->options.onLevel(*level);
    } else if (++state->ticksWithoutLevel == LocalAudioDiagnostics::kTicksWithoutLevel) {
      state->levelTimer.stop();
      if (state->options.onError) {
        state->options.onError(std::make_exception_ptr(
            AudioTestStateError("This audio driver did not report microphone levels.")));
      }
    }
  } catch (...) {
    const auto error = std::current_exception();
    state->log().error(LogSource::audio, QStringLiteral("local_audio_diagnostics._start"), error);
    state->reportError(error);
  }
  state->tickRunning = false;
}

void tick(const std::shared_ptr<State>& state) {
  if (state->closed || state->tickRunning) return;
  state->tickRunning = true;
  detach(runTick(state), [](std::exception_ptr) {});
}

// Awaits one release action; a failure is logged and the release goes on.
QCoro::Task<> releaseStep(std::shared_ptr<State> state, std::function<QCoro::Task<>()> action) {
  try {
    co_await action();
  } catch (...) {
    state->warn("local_audio_diagnostics._release", std::current_exception());
  }
}

QCoro::Task<> release(std::shared_ptr<State> state) {
  const MediaStreamPtr stream = std::exchange(state->localStream, nullptr);
  const RTCPeerConnectionPtr sender = std::exchange(state->sender, nullptr);
  const RTCPeerConnectionPtr receiver = std::exchange(state->receiver, nullptr);
  const bool any = stream || sender || receiver;
  if (any) state->diagnostics.event("test.release", {{"phase", "begin"}});
  // The steps are made before any co_await: g++ 12 destroys a lambda or std::function temporary
  // of a co_await operand twice when the awaited task suspends (a connection's close does).
  std::vector<std::function<QCoro::Task<>()>> steps;
  if (stream) {
    auto tracks = stream->getAudioTracks();
    for (const auto& track : stream->getVideoTracks()) tracks.push_back(track);
    for (const auto& track : tracks) {
      steps.push_back([track]() -> QCoro::Task<> {
        track->stop();
        co_return;
      });
    }
  }
  if (sender) steps.push_back([sender] { return sender->close(); });
  if (receiver) steps.push_back([receiver] { return receiver->close(); });
  if (sender) steps.push_back([sender] { return sender->dispose(); });
  if (receiver) steps.push_back([receiver] { return receiver->dispose(); });
  if (stream) steps.push_back([stream] { return stream->dispose(); });
  for (auto& step : steps) {
    QCoro::Task<> running = releaseStep(state, std::move(step));
    co_await std::move(running);
  }
  if (any) state->diagnostics.event("test.release", {{"phase", "complete"}});
}

// Announces the test and lists the devices, then finds the chosen microphone and, in the speaker
// test, the chosen speaker. Returns false when the test was closed meanwhile; throws
// AudioTestStateError when a chosen device is no longer there.
QCoro::Task<bool> chooseDevices(std::shared_ptr<State> state) {
  auto& probe = state->diagnostics;
  const auto& options = state->options;
  probe.event("test.start", {{"input", probe.token(options.microphoneId)},
                             {"output", probe.token(options.speakerId)},
                             {"playMicrophone", options.playMicrophone}});
  state->devices = co_await state->engine.enumerateDevices();
  probe.devices("test.devices", state->devices);
  if (state->closed) co_return false;

  state->microphone = resolveDevice(state->devices, options.microphoneId, "audioinput");
  if (options.playMicrophone) {
    state->speaker = resolveDevice(state->devices, options.speakerId, "audiooutput");
  }
  co_return true;
}

// Captures the microphone and makes it the engine's input, then selects the speaker when the test
// has one. Returns false when the test was closed meanwhile; throws AudioTestStateError when the
// capture has no audio track.
QCoro::Task<bool> captureAndSelect(std::shared_ptr<State> state) {
  auto& probe = state->diagnostics;
  const Json request = {{"audio", audioCaptureConstraints(state->microphone)}, {"video", false}};
  state->localStream = co_await state->engine.getUserMedia(request);
  probe.stream("test.capture", state->localStream);
  if (state->closed) co_return false;
  if (state->localStream->getAudioTracks().empty()) {
    throw AudioTestStateError("The selected microphone did not provide audio.");
  }

  auto selectInput = [state] { return state->engine.selectAudioInput(state->microphone); };
  const Json input = {{"endpoint", probe.token(state->microphone)}};
  co_await probe.observe("test.selectInput", selectInput, input);
  if (state->closed) co_return false;

  // The speaker is chosen before the receiver exists: the engine plays remote audio made later
  // through the selected output.
  if (state->speaker) {
    auto selectOutput = [state] { return state->output.select(*state->speaker, {.force = true}); };
    const Json output = {{"endpoint", probe.token(*state->speaker)}};
    co_await probe.observe("test.selectOutput", selectOutput, output);
  }
  co_return !state->closed;
}

// Creates the sending and the receiving connection. Returns false when the test was closed
// meanwhile.
QCoro::Task<bool> createConnections(std::shared_ptr<State> state) {
  const Json configuration = {{"iceServers", Json::array()}};
  state->sender = co_await state->engine.createPeerConnection(configuration, Json::object());
  if (state->closed) co_return false;
  state->receiver = co_await state->engine.createPeerConnection(configuration, Json::object());
  co_return !state->closed;
}

// The receiver enables the track it receives only in the speaker test; each connection's
// candidates go to the other one.
void wireConnections(const std::shared_ptr<State>& state) {
  const std::weak_ptr<State> weak = state;
  state->receiver->onTrack = [weak](const webrtc::RTCTrackEvent& event) {
    auto state = weak.lock();
    if (!state || !event.track || event.track->kind() != "audio") return;
    Json matches = nullptr;
    if (state->localStream) {
      const auto local = state->localStream->getAudioTracks();
      matches = std::any_of(local.begin(), local.end(),
                            [&](const auto& track) { return track->id() == event.track->id(); });
    }
    // The microphone is heard through the speaker only in the speaker test.
    const bool enabled = !state->closed && state->options.playMicrophone;
    state->diagnostics.event("test.receiveTrack",
                             {{"track", state->diagnostics.token(event.track->id())},
                              {"matchesLocalTrack", matches},
                              {"requestedEnabled", enabled}});
    event.track->setEnabled(enabled);
  };
  state->sender->onIceCandidate =
      candidateHandler(weak, &State::offerApplied, &State::senderCandidates, &State::receiver);
  state->receiver->onIceCandidate =
      candidateHandler(weak, &State::answerApplied, &State::receiverCandidates, &State::sender);
}

// Sends the microphone's tracks, then exchanges the offer and the answer; the candidates that
// waited for each description are forwarded once it is applied.
QCoro::Task<> negotiate(std::shared_ptr<State> state) {
  const RTCPeerConnectionPtr sender = state->sender;
  const RTCPeerConnectionPtr receiver = state->receiver;
  const MediaStreamPtr stream = state->localStream;
  for (const auto& track : stream->getAudioTracks()) co_await sender->addTrack(track, stream);

  const auto offer = co_await sender->createOffer(Json::object());
  co_await sender->setLocalDescription(offer);
  co_await receiver->setRemoteDescription(offer);
  state->offerApplied = true;
  for (const auto& candidate : std::exchange(state->senderCandidates, {})) {
    forwardCandidate(state, receiver, candidate);
  }

  const auto answer = co_await receiver->createAnswer(Json::object());
  co_await receiver->setLocalDescription(answer);
  co_await sender->setRemoteDescription(answer);
  state->answerApplied = true;
  for (const auto& candidate : std::exchange(state->receiverCandidates, {})) {
    forwardCandidate(state, sender, candidate);
  }
}

// Starts reading the microphone's level and the test's time limit.
void startTimers(const std::shared_ptr<State>& state) {
  const std::weak_ptr<State> weak = state;
  state->ticksWithoutLevel = 0;
  state->ticks = 0;
  state->levelTimer.startPeriodic(LocalAudioDiagnostics::kLevelInterval, [weak] {
    if (auto state = weak.lock()) tick(state);
  });
  state->timeoutTimer.startSingleShot(LocalAudioDiagnostics::kTimeout, [weak] {
    auto state = weak.lock();
    if (state && !state->closed && state->options.onTimeout) state->options.onTimeout();
  });
}

// The test's set-up; it stops where the test was closed meanwhile. The steps' tasks are named,
// not temporaries of the co_await: g++ 12 destroys a temporary argument of an awaited call twice
// when the task suspends.
QCoro::Task<> setUp(std::shared_ptr<State> state) {
  QCoro::Task<bool> choosing = chooseDevices(state);
  if (!co_await std::move(choosing)) co_return;
  QCoro::Task<bool> capturing = captureAndSelect(state);
  if (!co_await std::move(capturing)) co_return;
  QCoro::Task<bool> connecting = createConnections(state);
  if (!co_await std::move(connecting)) co_return;
  wireConnections(state);
  QCoro::Task<> negotiating = negotiate(state);
  co_await std::move(negotiating);
  if (state->closed) co_return;
  startTimers(state);
}

QCoro::Task<> runStart(std::shared_ptr<State> state) {
  std::exception_ptr failure;
  try {
    co_await setUp(state);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    state->warn("local_audio_diagnostics._start", failure);
    co_await release(state);
    state->startOperation->completeError(failure);
    std::rethrow_exception(failure);
  }
  state->startOperation->complete();
}

QCoro::Task<> runClose(std::shared_ptr<State> state) {
  state->closed = true;
  state->levelTimer.stop();
  state->timeoutTimer.stop();
  if (const auto started = state->startOperation) {
    try {
      co_await started->future();
    } catch (...) {
      state->warn("local_audio_diagnostics.close", std::current_exception());
    }
  }
  co_await release(state);
  state->closeOperation->complete();
}

QCoro::Task<> closeState(std::shared_ptr<State> state) {
  if (!state->closeOperation) {
    state->closeOperation = std::make_shared<Completer<>>();
    detach(runClose(state));
  }
  const auto operation = state->closeOperation;
  co_await operation->future();
}

}  // namespace

LocalAudioDiagnostics::LocalAudioDiagnostics(WindowsAudioDiagnostics& diagnostics,
                                             webrtc::MediaEngine& engine,
                                             WindowsAudioOutput& output, Clock& clock)
    : state_(std::make_shared<State>(diagnostics, engine, output, clock)) {}

LocalAudioDiagnostics::~LocalAudioDiagnostics() {
  if (!state_->closeOperation) detach(closeState(state_));
}

QCoro::Task<> LocalAudioDiagnostics::start(LocalAudioTestOptions options) {
  auto state = state_;
  if (state->startOperation || state->closed) throw AudioTestStateError("Audio test already used.");
  state->startOperation = std::make_shared<Completer<>>();
  state->options = std::move(options);
  co_await runStart(std::move(state));
}

QCoro::Task<> LocalAudioDiagnostics::close() {
  return closeState(state_);
}

std::optional<double> LocalAudioDiagnostics::microphoneLevel(
    const std::vector<RTCStatsReport>& reports) {
  for (const auto& report : reports) {
    if (report.type != "media-source" && report.type != "track") continue;
    const auto found = report.values.find("audioLevel");
    if (found == report.values.end() || !found->is_number()) continue;
    const double level = found->get<double>();
    if (!std::isfinite(level)) continue;
    if (level <= 0) return 0.0;
    return std::clamp((20 * std::log10(level) + 60) / 60, 0.0, 1.0);
  }
  return std::nullopt;
}

}  // namespace quillmarsh
