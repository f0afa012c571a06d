#pragma once
// A three-way conference the test plays: it shows the state the test sets, answers the `can…`
// questions as the test says, records every operation called on it with its arguments, and holds
// an awaited operation until the test releases it (or fails it). The session and call controllers
// are tested over it.
//
//   ScriptedThreeWayController threeWay;
//   threeWay.set({.phase = ThreeWayPhase::connected, .busy = false});
//   threeWay.allowBegin = true;
//   threeWay.hold("stopSession");          // stopSession() now waits ...
//   ...
//   EXPECT_EQ(threeWay.count("stopSession"), 1);
//   threeWay.release("stopSession");       // ... until here
//
// Operations change no state by themselves, except where `followOperations` is on: then begin,
// cancel, endConference and stopSession move the phase as the real controller ends up doing.

#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include "../../support/scripted_operations.h"
#include "features/three_way/application/three_way_conference.h"

namespace quillmarsh::testing {

class ScriptedThreeWayController final : public ThreeWayConference, public ScriptedOperations {
 public:
  // The readable state; `set` replaces the given fields and announces the change.
  struct State {
    ThreeWayReadiness readiness = ThreeWayReadiness::unavailable;
    std::optional<QString> readinessMessage{};
    ThreeWayPhase phase = ThreeWayPhase::idle;
    std::optional<QString> message{};
    std::optional<ThreeWayOperation> operation{};
    std::optional<VoiceCall> originalCall{};
    std::optional<VoiceCall> addedCall{};
    std::optional<QString> removingParticipantId{};
    bool busy = false;
  };
  struct Changes {
    std::optional<ThreeWayReadiness> readiness{};
    std::optional<std::optional<QString>> readinessMessage{};
    std::optional<ThreeWayPhase> phase{};
    std::optional<std::optional<QString>> message{};
    std::optional<std::optional<ThreeWayOperation>> operation{};
    std::optional<std::optional<VoiceCall>> originalCall{};
    std::optional<std::optional<VoiceCall>> addedCall{};
    std::optional<std::optional<QString>> removingParticipantId{};
    std::optional<bool> busy{};
  };

  // ---- what the test plays

  void set(const Changes& changes) {
    if (changes.readiness) state.readiness = *changes.readiness;
    if (changes.readinessMessage) state.readinessMessage = *changes.readinessMessage;
    if (changes.phase) state.phase = *changes.phase;
    if (changes.message) state.message = *changes.message;
    if (changes.operation) state.operation = *changes.operation;
    if (changes.originalCall) state.originalCall = *changes.originalCall;
    if (changes.addedCall) state.addedCall = *changes.addedCall;
    if (changes.removingParticipantId) state.removingParticipantId = *changes.removingParticipantId;
    if (changes.busy) state.busy = *changes.busy;
    Q_EMIT changed();
  }

  State state{};
  bool allowBegin = false;
  bool allowMerge = false;
  bool allowCancel = false;
  bool followOperations = false;

  // ---- ThreeWayConference

  ThreeWayReadiness readiness() const override { return state.readiness; }
  const std::optional<QString>& readinessMessage() const override { return state.readinessMessage; }
  ThreeWayPhase phase() const override { return state.phase; }
  const std::optional<QString>& message() const override { return state.message; }
  const std::optional<ThreeWayOperation>& operation() const override { return state.operation; }
  const std::optional<VoiceCall>& originalCall() const override { return state.originalCall; }
  const std::optional<VoiceCall>& addedCall() const override { return state.addedCall; }
  const std::optional<QString>& removingParticipantId() const override {
    return state.removingParticipantId;
  }
  bool busy() const override { return state.busy; }

  void configure(QString accountId, QString deviceId, QString userId) override {
    record(QStringLiteral("configure"), {accountId, deviceId, userId});
  }
  QCoro::Task<> stopSession() override {
    record(QStringLiteral("stopSession"), {});
    co_await gate(QStringLiteral("stopSession"));
    if (followOperations) {
      set({.readiness = ThreeWayReadiness::unavailable,
           .readinessMessage = std::optional<QString>{},
           .phase = ThreeWayPhase::idle});
    }
  }
  QCoro::Task<> retryProvisioning() override {
    record(QStringLiteral("retryProvisioning"), {});
    co_await gate(QStringLiteral("retryProvisioning"));
  }
  void dispose() override { record(QStringLiteral("dispose"), {}); }

  bool canBegin() const override { return allowBegin; }
  QCoro::Task<> begin() override {
    record(QStringLiteral("begin"), {});
    co_await gate(QStringLiteral("begin"));
    if (followOperations) set({.phase = ThreeWayPhase::selecting});
  }
  QCoro::Task<> dial(QString number, std::optional<QString> name = std::nullopt) override {
    record(QStringLiteral("dial"), {number, name.value_or(QString())});
    co_await gate(QStringLiteral("dial"));
  }
  bool canMerge() const override { return allowMerge; }
  QCoro::Task<> merge() override {
    record(QStringLiteral("merge"), {});
    co_await gate(QStringLiteral("merge"));
  }
  bool canCancel() const override { return allowCancel; }
  QCoro::Task<> cancel(bool force = false, std::optional<QString> message = std::nullopt) override {
    record(QStringLiteral("cancel"), {force ? QStringLiteral("force") : QStringLiteral("normal"),
                                      message.value_or(QString())});
    co_await gate(QStringLiteral("cancel"));
    if (followOperations) set({.phase = ThreeWayPhase::idle, .message = message});
  }
  QCoro::Task<> removeParticipant(ThreeWayParticipant participant) override {
    record(QStringLiteral("removeParticipant"), {participant.participantId.value_or(QString())});
    co_await gate(QStringLiteral("removeParticipant"));
  }
  QCoro::Task<> endConference() override {
    record(QStringLiteral("endConference"), {});
    co_await gate(QStringLiteral("endConference"));
    if (followOperations) set({.phase = ThreeWayPhase::idle});
  }
};

}  // namespace quillmarsh::testing
