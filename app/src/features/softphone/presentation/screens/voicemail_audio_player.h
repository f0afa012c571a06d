#pragma once
// The one audio player of the voicemail screen, as the screen uses it: a local file set as the
// source without playing it, and stop, release, pause, resume, seek and dispose, each completing
// when the player has carried it out (raising when it cannot); and four events on the loop:
// position, duration, state and completion.
//
//   std::unique_ptr<VoicemailAudioPlayer> player = makeVoicemailAudioPlayer();
//   co_await player->setSource(file->source().path, file->source().mimeType);
//   co_await player->resume();

#include <chrono>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include "quillmarsh/audio_playback/audio_file_player.h"

namespace quillmarsh {

class VoicemailAudioPlayer : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~VoicemailAudioPlayer() override = default;

  virtual QCoro::Task<> setSource(QString path, std::optional<QString> mimeType) = 0;
  virtual QCoro::Task<> stop() = 0;
  // Closes the source; the file may be deleted afterwards.
  virtual QCoro::Task<> release() = 0;
  virtual QCoro::Task<> pause() = 0;
  virtual QCoro::Task<> resume() = 0;
  virtual QCoro::Task<> seek(std::chrono::microseconds position) = 0;
  virtual QCoro::Task<> dispose() = 0;

 Q_SIGNALS:
  void positionChanged(std::chrono::microseconds position);
  void durationChanged(std::chrono::microseconds duration);
  void stateChanged(quillmarsh::AudioPlayerState state);
  void completed();
};

// The player over GStreamer (GstAudioFilePlayer), to the default audio output.
std::unique_ptr<VoicemailAudioPlayer> makeVoicemailAudioPlayer(
    GstAudioFilePlayerOptions options = {});

// Sets GStreamer's playback up in the background (warmUpAudioPlayback), once per process, so
// that the first message played does not wait for GStreamer's start and the player's first
// set-up. Returns at once.
void prepareVoicemailPlayback();

}  // namespace quillmarsh
