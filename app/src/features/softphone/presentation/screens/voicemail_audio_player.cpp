/*
 * Adapts a GstAudioFilePlayer to the VoicemailAudioPlayer interface, so the voicemail screen can
 * work against the interface alone. Commands go straight to the wrapped player and hand back its
 * task, so a failure reaches whoever awaits that task. The player's four signals come out again as
 * the adapter's own.
 */
#include "features/softphone/presentation/screens/voicemail_audio_player.h"

#include <utility>

#include "quillmarsh/audio_playback/audio_playback_warm_up.h"

namespace quillmarsh {
namespace {

class GstVoicemailAudioPlayer final : public VoicemailAudioPlayer {
 public:
  explicit GstVoicemailAudioPlayer(GstAudioFilePlayerOptions options)
      : player_(std::move(options)) {
    // Signal is joined to signal, so listeners connect to the adapter and need not know the player
    // inside it.
    connect(&player_, &GstAudioFilePlayer::positionChanged, this,
            &VoicemailAudioPlayer::positionChanged);
    connect(&player_, &GstAudioFilePlayer::durationChanged, this,
            &VoicemailAudioPlayer::durationChanged);
    connect(&player_, &GstAudioFilePlayer::stateChanged, this, &VoicemailAudioPlayer::stateChanged);
    connect(&player_, &GstAudioFilePlayer::completed, this, &VoicemailAudioPlayer::completed);
  }

  QCoro::Task<> setSource(QString path, std::optional<QString> mimeType) override {
    return player_.setSource(std::move(path), std::move(mimeType));
  }
  QCoro::Task<> stop() override { return player_.stop(); }
  QCoro::Task<> release() override { return player_.release(); }
  QCoro::Task<> pause() override { return player_.pause(); }
  QCoro::Task<> resume() override { return player_.resume(); }
  QCoro::Task<> seek(std::chrono::microseconds position) override { return player_.seek(position); }
  QCoro::Task<> dispose() override { return player_.dispose(); }

 private:
  // Held by value: the player lives exactly as long as the adapter that forwards to it.
  GstAudioFilePlayer player_;
};

}  // namespace

std::unique_ptr<VoicemailAudioPlayer> makeVoicemailAudioPlayer(GstAudioFilePlayerOptions options) {
  return std::make_unique<GstVoicemailAudioPlayer>(std::move(options));
}

void prepareVoicemailPlayback() {
  // Nothing waits for it: a warm-up that fails leaves the first play to set itself up.
  warmUpAudioPlayback();
}

}  // namespace quillmarsh
