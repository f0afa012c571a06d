#pragma once
// The settings screen's microphone and speaker tests, without a call or a server: the chosen
// microphone is captured, sent through a loopback pair of peer connections in this process, and
// its level read from the sending side's statistics every 150 ms. In the speaker test the
// looped-back audio plays through the chosen speaker.
//
//   auto test = std::make_unique<LocalAudioDiagnostics>(WindowsAudioDiagnostics::instance(),
//   engine); co_await test->start({.microphoneId = "system", .speakerId = speaker, .playMicrophone
//   = true,
//                         .onLevel = [](double level) { ... },      // 0 to 1
//                         .onError = [](std::exception_ptr) { ... },
//                         .onTimeout = [] { ... }});                 // 8 s after it runs
//   co_await test->close();
//
// One object runs one test, once. Everything runs on the event loop; the engine and the output
// selection must outlive the object's work.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "core/audio/windows_audio_output.h"
#include "core/diagnostics/windows_audio_diagnostics.h"
#include "quillmarsh/core/clock.h"
#include "quillmarsh/webrtc/media_engine.h"

namespace quillmarsh {

// A failure of the test itself, with the sentence the user sees ("Audio test already used.").
class AudioTestStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

struct LocalAudioTestOptions {
  // Device ids as the user chose them; "system" for the default device.
  std::string microphoneId = "system";
  std::string speakerId = "system";
  // False for the microphone test, which plays nothing; true for the speaker test, which plays
  // the microphone through the speaker.
  bool playMicrophone = false;
  std::function<void(double level)> onLevel;
  std::function<void(std::exception_ptr error)> onError;
  std::function<void()> onTimeout;
};

class LocalAudioDiagnostics {
 public:
  static constexpr Micros kLevelInterval{150'000};
  static constexpr Micros kTimeout{8'000'000};
  static constexpr int kStatsEveryTicks = 10;
  static constexpr int kTicksWithoutLevel = 20;

  LocalAudioDiagnostics(WindowsAudioDiagnostics& diagnostics, webrtc::MediaEngine& engine,
                        WindowsAudioOutput& output = WindowsAudioOutput::instance(),
                        Clock& clock = Clock::system());
  // Closes the test when it was not closed.
  ~LocalAudioDiagnostics();
  LocalAudioDiagnostics(const LocalAudioDiagnostics&) = delete;
  LocalAudioDiagnostics& operator=(const LocalAudioDiagnostics&) = delete;

  // Completes when the test runs (both timers started), or earlier and without error when it was
  // closed meanwhile; fails with the set-up's error after releasing what it made. A second call
  // fails at once with "Audio test already used.".
  QCoro::Task<> start(LocalAudioTestOptions options);
  // Stops the timers, waits for the set-up and releases the stream and both connections. Every
  // call gets the first call's operation; never fails.
  QCoro::Task<> close();

  // The level of the first "media-source" or "track" report with a finite "audioLevel": -60 dBFS
  // to 0 dBFS mapped onto 0..1 (0 or less gives 0); none without such a report.
  static std::optional<double> microphoneLevel(const std::vector<webrtc::RTCStatsReport>& reports);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillmarsh
