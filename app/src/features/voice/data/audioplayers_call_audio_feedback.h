#pragma once
// The call tones, made in memory as WAV files, written once each by a generated-audio file
// cache and played by two audio file players: one for the ringtone, one for the hang-up and key
// tones (a new one cuts the one before).
//
//   AudioplayersCallAudioFeedback tones;
//   co_await tones.startRingtone();      // loops at volume 0.8
//   co_await tones.stopRingtone();
//   co_await tones.playHangupTone();     // once, at volume 0.5
//   co_await tones.playDtmfTone("5");    // once, at the effects player's volume
//
// A start overtaken by a stop while the ringtone's file is being prepared ends without sound, or
// stops the player it has just started.

#include <memory>

#include "core/audio/generated_audio_file_cache.h"
#include "core/lifetime/still_current.h"
#include "features/voice/application/call_audio_feedback.h"
#include "quillmarsh/audio_playback/audio_file_player.h"

namespace quillmarsh {

class AppLog;

struct AudioplayersCallAudioFeedbackOptions {
  // The two players; GStreamer players when null.
  std::unique_ptr<AudioFilePlayer> ringtonePlayer{};
  std::unique_ptr<AudioFilePlayer> effectsPlayer{};
  // The cache's folder and log; the cache keeps its own map of files.
  GeneratedAudioFileCacheOptions cache{};
  // The log; AppLog::instance() when null.
  AppLog* log = nullptr;
};

class AudioplayersCallAudioFeedback final : public CallAudioFeedback {
 public:
  static constexpr double kRingtoneVolume = 0.8;
  static constexpr double kHangupVolume = 0.5;

  explicit AudioplayersCallAudioFeedback(AudioplayersCallAudioFeedbackOptions options = {});
  ~AudioplayersCallAudioFeedback() override;

  QCoro::Task<> startRingtone() override;
  QCoro::Task<> stopRingtone() override;
  QCoro::Task<> playHangupTone() override;
  QCoro::Task<> playDtmfTone(QString key) override;
  QCoro::Task<> dispose() override;

  bool ringing() const { return ringing_; }
  int ringtoneGeneration() const { return ringtoneGeneration_; }

 private:
  std::unique_ptr<AudioFilePlayer> ringtonePlayer_;
  std::unique_ptr<AudioFilePlayer> effectsPlayer_;
  GeneratedAudioFileCache cache_;
  AppLog& log_;
  bool ringing_ = false;
  int ringtoneGeneration_ = 0;
  // A ringtone start asks it, with the ringtone generation, whether a stop, a newer start or the
  // object's end came while it waited. Declared last, so it ends first.
  Lifetime lifetime_;
};

}  // namespace quillmarsh
