#pragma once
// Doubles of the call controller's neighbours that cannot be the real ones in a table test: the
// call tones (recorded, each request answering or failing as the test says) and the caller
// identities (what the test says is known). The toasts are recorded by a double of the toast
// service; the real one runs in the peer tests.

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include "features/contacts/caller_identity_lookup.h"
#include "features/voice/application/call_audio_feedback.h"
#include "features/voice/application/call_notification_service.h"

namespace quillmarsh::testing {

// The call tones as requests: "startRingtone", "stopRingtone", "playHangupTone",
// "playDtmfTone 5", "dispose", in call order.
class RecordingCallAudioFeedback final : public CallAudioFeedback {
 public:
  std::vector<QString> requests;
  // Requests whose task fails later, and requests that fail at once (before any task exists).
  std::set<QString> failing;
  std::set<QString> refusing;

  int count(const QString& request) const {
    int n = 0;
    for (const QString& made : requests) n += made == request ? 1 : 0;
    return n;
  }
  // Only the requests that are not the ringtone's stop, which every change of a call that is not
  // ringing asks for.
  std::vector<QString> tones() const {
    std::vector<QString> out;
    for (const QString& made : requests) {
      if (made != QLatin1String("stopRingtone")) out.push_back(made);
    }
    return out;
  }

  QCoro::Task<> startRingtone() override { return run(QStringLiteral("startRingtone")); }
  QCoro::Task<> stopRingtone() override { return run(QStringLiteral("stopRingtone")); }
  QCoro::Task<> playHangupTone() override { return run(QStringLiteral("playHangupTone")); }
  QCoro::Task<> playDtmfTone(QString key) override {
    return run(QStringLiteral("playDtmfTone ") + key);
  }
  QCoro::Task<> dispose() override { return run(QStringLiteral("dispose")); }

 private:
  QCoro::Task<> run(QString request) {
    requests.push_back(request);
    const QString kind = request.section(QLatin1Char(' '), 0, 0);
    if (refusing.contains(kind)) throw std::runtime_error("refused at once");
    return answer(failing.contains(kind));
  }
  static QCoro::Task<> answer(bool fail) {
    if (fail) throw std::runtime_error("the player failed");
    co_return;
  }
};

// The toast service as requests: "initialize", "show <id> <name> <number>", "update …",
// "dismiss", "dispose"; `press` plays a button of a toast.
class RecordingCallNotifications final : public CallNotificationService {
 public:
  std::vector<QString> requests;
  std::set<QString> failing;

  int count(const QString& kind) const {
    int n = 0;
    for (const QString& made : requests) {
      n += made.section(QLatin1Char(' '), 0, 0) == kind ? 1 : 0;
    }
    return n;
  }
  void press(CallNotificationActionType type, const QString& callId) {
    Q_EMIT actions(CallNotificationAction{type, callId});
  }

  QCoro::Task<> initialize() override { return run(QStringLiteral("initialize")); }
  QCoro::Task<> showIncomingCall(QString callId, QString callerName,
                                 QString callerNumber) override {
    return run(QStringList{QStringLiteral("show"), callId, callerName, callerNumber}.join(' '));
  }
  QCoro::Task<> updateIncomingCall(QString callId, QString callerName,
                                   QString callerNumber) override {
    return run(QStringList{QStringLiteral("update"), callId, callerName, callerNumber}.join(' '));
  }
  QCoro::Task<> dismissIncomingCall() override { return run(QStringLiteral("dismiss")); }
  QCoro::Task<> dispose() override { return run(QStringLiteral("dispose")); }

 private:
  QCoro::Task<> run(QString request) {
    requests.push_back(request);
    return answer(failing.contains(request.section(QLatin1Char(' '), 0, 0)));
  }
  static QCoro::Task<> answer(bool fail) {
    if (fail) throw std::runtime_error("the toast service failed");
    co_return;
  }
};

// Caller identities the test makes known; `display` falls back as the resolver does.
class ScriptedCallerIdentities final : public CallerIdentityLookup {
 public:
  std::map<QString, CallerIdentity> known;
  // Every number asked to resolve, in order.
  QStringList resolved;
  // How often a name to show was asked for.
  mutable int displays = 0;

  void learn(const QString& number, CallerIdentity identity) {
    known[number] = std::move(identity);
    Q_EMIT changed();
  }

  QCoro::Task<> resolve(QString number) override {
    resolved.append(number);
    co_return;
  }
  std::optional<CallerIdentity> match(const QString& number) const override {
    const auto found = known.find(number);
    if (found == known.end()) return std::nullopt;
    return found->second;
  }
  CallerIdentity display(const QString& number, const QString& fallbackName) const override {
    ++displays;
    if (auto identity = match(number)) return *identity;
    CallerIdentity identity;
    identity.source = CallerIdentitySource::call;
    if (!fallbackName.trimmed().isEmpty()) {
      identity.name = fallbackName.trimmed();
    } else if (!number.trimmed().isEmpty()) {
      identity.name = number.trimmed();
    } else {
      identity.name = QStringLiteral("Unknown");
    }
    return identity;
  }
};

}  // namespace quillmarsh::testing
