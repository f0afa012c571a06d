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
//
// A player can also hold a file without playing it, as a message player does:
//
//   co_await player.setSource(path, u"audio/wav"_s);  // loaded and paused at the start
//   co_await player.resume();                          // plays; positionChanged while it does
//   co_await player.pause();
//   co_await player.seek(std::chrono::seconds(3));
//   co_await player.release();                         // the file is no longer open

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

// What a player does, as its stateChanged signal reports it.
enum class AudioPlayerState {
  stopped,
  playing,
  paused,
  // A loaded source played to its end; it stays loaded, at its end.
  completed,
  disposed,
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
  // A play fails when the sound has not started within this time; so does any other operation
  // the pipeline does not carry out within it (loading a source, pausing, seeking).
  std::chrono::microseconds startTimeout = std::chrono::seconds(10);
  // How often the position of a playing source is read (the pipeline posts no position news).
  std::chrono::microseconds positionInterval = std::chrono::milliseconds(200);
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

  // Stops what plays and loads the file at `path` without playing it: done once the file is
  // decoded up to its first sound and its duration is known; raises when it cannot be read or
  // decoded (nothing stays loaded then). The MIME type is the sender's word only: the content
  // decides how the file is decoded.
  QCoro::Task<> setSource(QString path, std::optional<QString> mimeType = std::nullopt);
  // Stops and closes the loaded file; nothing to do without one.
  QCoro::Task<> release();
  // Pauses the loaded file where it is; nothing to do when it does not play.
  QCoro::Task<> pause();
  // Plays the loaded file from where it stands (from the start after a stop); raises without one.
  QCoro::Task<> resume();
  // Moves the loaded file to `position` (clamped to its duration), playing or not.
  QCoro::Task<> seek(std::chrono::microseconds position);

  bool isPlaying() const;
  double volume() const;
  AudioReleaseMode releaseMode() const;
  AudioPlayerState state() const;
  std::chrono::microseconds position() const;
  // The duration of the sound; zero until it is known.
  std::chrono::microseconds duration() const;

 Q_SIGNALS:
  // A sound played in stop mode reached its end (for a loaded source: it stays loaded, and the
  // state becomes completed).
  void completed();
  void positionChanged(std::chrono::microseconds position);
  void durationChanged(std::chrono::microseconds duration);
  void stateChanged(quillmarsh::AudioPlayerState state);
  // A sound that was playing failed (the file or the audio output broke); the player stopped.
  void failed(const QString& reason);

 private:
  struct Private;
  std::unique_ptr<Private> d_;
};

}  // namespace quillmarsh
