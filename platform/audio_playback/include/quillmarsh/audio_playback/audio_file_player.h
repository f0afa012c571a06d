#pragma once
// Plays audio files: one file at a time per player, looping or once, at a volume that stays
// until it is changed.
//
//   GstAudioFilePlayer player;
//   co_await player.setReleaseMode(AudioReleaseMode::loop);
//   co_await player.play(path, 0.8);   // done once the sound plays; raises when it cannot
//   co_await player.stop();
//   co_await player.dispose();
//
// Every operation completes when it has been carried out. Everything runs on the event loop.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include "quillmarsh/core/clock.h"

namespace quillmarsh {

enum class AudioReleaseMode {
  // At the end of the file, start again from its beginning.
  loop,
  // At the end of the file, stop.
  stop,
};

class AudioPlaybackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AudioFilePlayer {
 public:
  virtual ~AudioFilePlayer() = default;

  // Applies to the sound playing now and to later ones. The default is stop.
  virtual QCoro::Task<> setReleaseMode(AudioReleaseMode mode) = 0;
  // Stops what plays and plays the file at `path`. A volume (0 to 1) given here stays the
  // player's volume for later plays; without one the player keeps the volume it has.
  virtual QCoro::Task<> play(QString path, std::optional<double> volume = std::nullopt) = 0;
  virtual QCoro::Task<> stop() = 0;
  // Stops and releases the player; nothing plays on it afterwards. A second call does nothing.
  virtual QCoro::Task<> dispose() = 0;
};

struct GstAudioFilePlayerOptions {
  // The clock of the start time-out; the system clock when null.
  Clock* clock = nullptr;
  // A play fails when the sound has not started within this time.
  std::chrono::microseconds startTimeout = std::chrono::seconds(10);
};

// The player over GStreamer's playbin (audio only, to the default audio output). GStreamer's bus
// messages come from its streaming threads and are handled on this object's thread.
class GstAudioFilePlayer final : public QObject, public AudioFilePlayer {
  Q_OBJECT

 public:
  explicit GstAudioFilePlayer(GstAudioFilePlayerOptions options = {}, QObject* parent = nullptr);
  ~GstAudioFilePlayer() override;

  QCoro::Task<> setReleaseMode(AudioReleaseMode mode) override;
  QCoro::Task<> play(QString path, std::optional<double> volume = std::nullopt) override;
  QCoro::Task<> stop() override;
  QCoro::Task<> dispose() override;

  bool isPlaying() const;
  double volume() const;
  AudioReleaseMode releaseMode() const;

 Q_SIGNALS:
  // A sound played in stop mode reached its end.
  void completed();
  // A sound that was playing failed (the file or the audio output broke); the player stopped.
  void failed(const QString& reason);

 private:
  struct Private;
  std::unique_ptr<Private> d_;
};

}  // namespace quillmarsh
