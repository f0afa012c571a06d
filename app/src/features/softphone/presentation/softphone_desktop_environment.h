#pragma once
// What the signed-in window takes from its surroundings beside the session controller and the
// phone-link coordinator: time, the log, the application's lifecycle and the makers of the call
// tones and the incoming-call toasts. The application uses the defaults (the system clock,
// AppLog::instance(), the GUI application's lifecycle, the real tones and toasts); tests install
// their own before the window is created.
//
//   SoftphoneDesktopEnvironment environment{.clock = &fakeClock, .log = &log, ...};
//   SoftphoneDesktopEnvironment::install(&environment);

#include <functional>
#include <memory>

#include "core/audio/ephemeral_audio_file.h"

namespace quillmarsh {

class AppLifecycleSource;
class AppLog;
class CallAudioFeedback;
class CallNotificationService;
class Clock;
class VoicemailAudioPlayer;

struct SoftphoneDesktopEnvironment {
  Clock* clock = nullptr;
  AppLog* log = nullptr;
  // When null, the window makes its own over the GUI application.
  AppLifecycleSource* lifecycle = nullptr;
  std::function<std::unique_ptr<CallAudioFeedback>()> makeFeedback{};
  std::function<std::unique_ptr<CallNotificationService>()> makeNotifications{};
  // ---- the voicemail section: the maker of its audio player (null: the GStreamer player) and
  // where its temporary audio files go (empty: the user's private audio folder).
  std::function<std::unique_ptr<VoicemailAudioPlayer>()> makeVoicemailPlayer{};
  EphemeralAudioFileFactoryOptions voicemailFiles{};

  Clock& clockOrSystem() const;
  AppLog& logOrDefault() const;

  // The installed environment, or the defaults.
  static const SoftphoneDesktopEnvironment& current();
  // Not owned; null goes back to the defaults.
  static void install(const SoftphoneDesktopEnvironment* environment);
};

}  // namespace quillmarsh
