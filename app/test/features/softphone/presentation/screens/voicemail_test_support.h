#pragma once
// What the voicemail screen tests share: a scripted player that records every operation (and
// can fail or hold any of them), details loads that the test answers when it chooses, a private
// audio folder, and the seeded messages.

#include <memory>
#include <optional>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QStringList>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#include "features/softphone/presentation/screens/voicemail_screen_model.h"
#include "quillmarsh/core/completer.h"
#include "quillmarsh/testing/wait_for.h"

namespace quillmarsh::testing {

// The operations, in the order they ran: "setSource", "stop", "release", "pause", "resume",
// "seek 93750" (milliseconds), "dispose". Shared, so it outlives the player the model owns.
struct PlayerScript {
  QStringList calls;
  QSet<QString> failing;
  // The first operation of this name waits until `held` is completed.
  std::optional<QString> hold;
  std::shared_ptr<Completer<>> held;
  // Whether the file given to setSource existed when it was given.
  QStringList sourcesSeen;
};

class FakeVoicemailPlayer final : public VoicemailAudioPlayer {
 public:
  explicit FakeVoicemailPlayer(std::shared_ptr<PlayerScript> script) : script_(std::move(script)) {}

  QCoro::Task<> setSource(QString path, std::optional<QString>) override {
    script_->sourcesSeen.append(QFileInfo::exists(path) ? path : QStringLiteral("(missing)"));
    return run(script_, QStringLiteral("setSource"));
  }
  QCoro::Task<> stop() override { return run(script_, QStringLiteral("stop")); }
  QCoro::Task<> release() override { return run(script_, QStringLiteral("release")); }
  QCoro::Task<> pause() override { return run(script_, QStringLiteral("pause")); }
  QCoro::Task<> resume() override { return run(script_, QStringLiteral("resume")); }
  QCoro::Task<> seek(std::chrono::microseconds position) override {
    return run(script_,
               QStringLiteral("seek %1").arg(
                   std::chrono::duration_cast<std::chrono::milliseconds>(position).count()));
  }
  QCoro::Task<> dispose() override { return run(script_, QStringLiteral("dispose")); }

  // The player's events, as the real one sends them.
  void report(AudioPlayerState state) { Q_EMIT stateChanged(state); }
  void reportDuration(std::chrono::microseconds length) { Q_EMIT durationChanged(length); }
  void reportPosition(std::chrono::microseconds at) { Q_EMIT positionChanged(at); }
  void reportCompleted() { Q_EMIT completed(); }

 private:
  static QCoro::Task<> run(std::shared_ptr<PlayerScript> script, QString name) {
    script->calls.append(name);
    const QString kind = name.section(u' ', 0, 0);
    if (script->hold == kind) {
      script->hold.reset();
      auto waiting = script->held = std::make_shared<Completer<>>();
      co_await waiting->future();
    }
    if (script->failing.contains(kind)) {
      throw AudioPlaybackError((kind + QStringLiteral(" failed")).toStdString());
    }
  }

  std::shared_ptr<PlayerScript> script_;
};

// Details loads the test answers: every ask waits until answer() or fail() for that id.
struct DetailLoads {
  QStringList asked;
  QHash<QString, QList<std::shared_ptr<Completer<VoicemailDetails>>>> waiting;

  DetailLoads() = default;
  DetailLoads(const DetailLoads&) = delete;
  DetailLoads& operator=(const DetailLoads&) = delete;
  // A load the test left waiting fails here: its coroutine, suspended for good, would otherwise
  // outlive the test with everything it holds.
  ~DetailLoads() {
    const auto lists = waiting;  // a resumed load may ask again
    for (const auto& list : lists) {
      for (const auto& completer : list) {
        if (completer->isCompleted()) continue;
        completer->completeError(std::runtime_error("the test ended"));
      }
    }
  }

  std::function<QCoro::Task<VoicemailDetails>(QString)> function() {
    return [this](QString id) { return ask(this, std::move(id)); };
  }
  bool pending(const QString& id) const { return !waiting.value(id).isEmpty(); }
  void answer(const QString& id, VoicemailDetails details) {
    take(id)->complete(std::move(details));
  }
  void fail(const QString& id, const std::exception& failure) {
    take(id)->completeError(std::make_exception_ptr(std::runtime_error(failure.what())));
  }

 private:
  std::shared_ptr<Completer<VoicemailDetails>> take(const QString& id) {
    auto& list = waiting[id];
    if (list.isEmpty()) throw std::logic_error("no load waits for " + id.toStdString());
    return list.takeFirst();
  }
  static QCoro::Task<VoicemailDetails> ask(DetailLoads* self, QString id) {
    self->asked.append(id);
    auto completer = std::make_shared<Completer<VoicemailDetails>>();
    self->waiting[id].append(completer);
    co_return co_await completer->future();
  }
};

inline QCoro::Task<QString> folderTask(QString path) {
  co_return path;
}

// A WAV header is enough: the fake player never decodes it.
inline VoicemailDetails detailsWithAudio(const QString& id, const QString& transcript = {}) {
  VoicemailDetails details;
  details.messageId = id;
  if (!transcript.isEmpty()) details.transcript = transcript;
  details.audio =
      VoicemailAudio{QByteArray("RIFF\x24\0\0\0WAVEfmt ", 16), QStringLiteral("audio/wav")};
  return details;
}

inline VoicemailMessage message(const QString& id, const QString& name, const QString& folder,
                                std::optional<std::int64_t> durationMs = 125000) {
  VoicemailMessage m;
  m.id = id;
  m.callerName = name;
  m.callerNumber = QStringLiteral("+1555010") + id.right(1);
  m.initials = name.left(1) + name.section(u' ', 1, 1).left(1);
  m.folder = folder;
  m.timestamp = 63869220000LL;
  m.durationMs = durationMs;
  return m;
}

// The messages most tests use: two in the inbox (new, listened) and one in the trash.
inline QList<VoicemailMessage> seededMessages() {
  return {
      message(QStringLiteral("m1"), QStringLiteral("Grace Hopper"), QStringLiteral("new")),
      message(QStringLiteral("m2"), QStringLiteral("Alan Turing"), QStringLiteral("saved"), 4000),
      message(QStringLiteral("m3"), QStringLiteral("Katherine Johnson"), QStringLiteral("deleted"),
              2000)};
}

// The voicemail folders in an audio folder (each holds one temporary file).
inline QStringList voicemailFolders(const QString& audioFolder) {
  return QDir(audioFolder)
      .entryList({QStringLiteral("quillmarsh-voicemail-*")}, QDir::Dirs | QDir::Hidden);
}

inline void drainEvents() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

}  // namespace quillmarsh::testing
