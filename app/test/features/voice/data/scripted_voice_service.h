#pragma once
// A voice service the test plays: it publishes the states the test gives, records every
// operation called on it with its arguments, answers each awaited operation with the result the
// test set (or holds it until the test releases it, or fails it), and sends the completed-call
// records the test hands it. Controllers and the connection supervisor are tested over it.
//
//   ScriptedVoiceService voice;
//   voice.publish({.registration = VoiceRegistrationPhase::registered,
//                  .transport = VoiceTransportPhase::connected});
//   voice.hold("reconnect");                 // reconnect() now waits ...
//   supervisor.evaluate();
//   EXPECT_EQ(voice.count("reconnect"), 1);
//   voice.release("reconnect");              // ... until here
//   voice.results["blindTransfer"] = false;  // and answers false from now on
//
// `updateConnectionEnvironment` changes the state as the real service does (network, sleeping,
// stale, and recovering while credentials are in use) and publishes at once, unless
// `environmentChangesState` is off.

#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <QMap>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include "../../support/scripted_operations.h"
#include "features/voice/application/voice_service.h"
#include "features/voice/domain/voice_models.h"

namespace quillmarsh::testing {

class ScriptedVoiceService final : public VoiceService, public ScriptedOperations {
 public:
  // ---- what the test plays

  // Replaces the whole state and announces it.
  void publishState(const VoiceState& next) {
    state_ = next;
    Q_EMIT changed();
  }
  // The current state with the changes, announced.
  void publish(const VoiceState::Changes& changes) { publishState(state_.copyWith(changes)); }
  void publishPresence(QMap<QString, Presence> presence) {
    presence_ = std::move(presence);
    Q_EMIT changed();
  }
  void publishMessageSummaryRevision(int revision) {
    revision_ = revision;
    Q_EMIT changed();
  }
  void complete(const CompletedVoiceCall& call) { Q_EMIT completedCall(call); }

  // What the bool operations answer (makeCall, the transfers, prepareConference,
  // restoreConferenceOriginal); true when not set.
  std::map<QString, bool> results;
  std::optional<QString> joinResult;
  ThreeWayTransferResult referResult = succeeded();
  std::optional<VoiceCall> bridgeCall;
  bool environmentChangesState = true;
  // Whether `updateConnectionEnvironment` sets recovering with an invalidation, as the real
  // service does while credentials are in use.
  bool credentialsInUse = true;

  // ---- VoiceService

  const VoiceState& state() const override { return state_; }
  QMap<QString, Presence> contactPresence() const override { return presence_; }
  int messageSummaryRevision() const override { return revision_; }

  QCoro::Task<> configure(VoiceCredentials credentials) override {
    record(QStringLiteral("configure"), QStringList{credentials.deviceId, credentials.username});
    co_await gate(QStringLiteral("configure"));
  }
  QCoro::Task<> disconnect() override {
    record(QStringLiteral("disconnect"), QStringList{});
    co_await gate(QStringLiteral("disconnect"));
  }
  QCoro::Task<> reconnect() override {
    record(QStringLiteral("reconnect"), QStringList{});
    co_await gate(QStringLiteral("reconnect"));
  }
  void updateConnectionEnvironment(bool invalidate = false,
                                   std::optional<bool> networkAvailable = std::nullopt,
                                   std::optional<bool> sleeping = std::nullopt) override {
    record("updateConnectionEnvironment",
           {invalidate ? QStringLiteral("invalidate") : QStringLiteral("keep"),
            text(networkAvailable), text(sleeping)});
    if (!environmentChangesState) return;
    VoiceState::Changes changes{.networkAvailable = networkAvailable, .sleeping = sleeping};
    if (invalidate) {
      changes.connectionStale = true;
      if (credentialsInUse) changes.recovering = true;
    }
    publish(changes);
  }
  void watchPresence(const QStringList& extensions) override {
    record("watchPresence", extensions);
  }
  void dispose() override { record("dispose", {}); }

  QCoro::Task<bool> makeCall(QString destination, QString displayName = {},
                             bool video = false) override {
    record(QStringLiteral("makeCall"),
           QStringList{destination, displayName,
                       video ? QStringLiteral("video") : QStringLiteral("audio")});
    co_await gate(QStringLiteral("makeCall"));
    co_return result("makeCall");
  }
  QCoro::Task<> answer() override {
    record(QStringLiteral("answer"), QStringList{});
    co_await gate(QStringLiteral("answer"));
  }
  void decline() override { record("decline", {}); }
  void hangup() override { record("hangup", {}); }
  void toggleHold() override { record("toggleHold", {}); }
  void toggleMute() override { record("toggleMute", {}); }
  void sendDtmf(QString tones) override { record("sendDtmf", {tones}); }

  QCoro::Task<> refreshAudioDevices(bool requestPermission = false) override {
    record(QStringLiteral("refreshAudioDevices"),
           QStringList{requestPermission ? QStringLiteral("permission") : QStringLiteral("quiet")});
    co_await gate(QStringLiteral("refreshAudioDevices"));
  }
  QCoro::Task<> selectAudioInput(QString deviceId) override {
    record(QStringLiteral("selectAudioInput"), QStringList{deviceId});
    co_await gate(QStringLiteral("selectAudioInput"));
  }
  QCoro::Task<> selectAudioOutput(QString deviceId) override {
    record(QStringLiteral("selectAudioOutput"), QStringList{deviceId});
    co_await gate(QStringLiteral("selectAudioOutput"));
  }

  QCoro::Task<bool> blindTransfer(QString destination) override {
    record(QStringLiteral("blindTransfer"), QStringList{destination});
    co_await gate(QStringLiteral("blindTransfer"));
    co_return result("blindTransfer");
  }
  QCoro::Task<bool> startConsultTransfer(
      QString destination, std::optional<QString> displayName = std::nullopt) override {
    record(QStringLiteral("startConsultTransfer"),
           QStringList{destination, displayName.value_or(QString())});
    co_await gate(QStringLiteral("startConsultTransfer"));
    co_return result("startConsultTransfer");
  }
  QCoro::Task<bool> completeAttendedTransfer() override {
    record(QStringLiteral("completeAttendedTransfer"), QStringList{});
    co_await gate(QStringLiteral("completeAttendedTransfer"));
    co_return result("completeAttendedTransfer");
  }
  void switchTransferLeg(VoiceTransferLeg leg) override {
    record("switchTransferLeg", {valueName(leg)});
  }
  void cancelConsultTransfer() override { record("cancelConsultTransfer", {}); }

  QCoro::Task<bool> prepareConference() override {
    record(QStringLiteral("prepareConference"), QStringList{});
    co_await gate(QStringLiteral("prepareConference"));
    co_return result("prepareConference");
  }
  QCoro::Task<std::optional<QString>> joinConferenceBridge(QString bridgeUri) override {
    record(QStringLiteral("joinConferenceBridge"), QStringList{bridgeUri});
    co_await gate(QStringLiteral("joinConferenceBridge"));
    co_return joinResult;
  }
  QCoro::Task<ThreeWayTransferResult> referConferenceLeg(ConferenceLeg leg,
                                                         QString bridgeUri) override {
    record(QStringLiteral("referConferenceLeg"), QStringList{valueName(leg), bridgeUri});
    co_await gate(QStringLiteral("referConferenceLeg"));
    co_return referResult;
  }
  void releaseTransferredConsultation() override { record("releaseTransferredConsultation", {}); }
  void finishConferenceMerge() override { record("finishConferenceMerge", {}); }
  QCoro::Task<bool> restoreConferenceOriginal() override {
    record(QStringLiteral("restoreConferenceOriginal"), QStringList{});
    co_await gate(QStringLiteral("restoreConferenceOriginal"));
    co_return result("restoreConferenceOriginal");
  }
  void preserveConferenceSurvivor() override { record("preserveConferenceSurvivor", {}); }
  void abandonConferenceBridge() override { record("abandonConferenceBridge", {}); }
  void endConference() override { record("endConference", {}); }
  std::optional<VoiceCall> conferenceBridgeCall() const override { return bridgeCall; }

 private:
  static ThreeWayTransferResult succeeded() {
    ThreeWayTransferResult result;
    result.success = true;
    return result;
  }
  static QString text(std::optional<bool> value) {
    if (!value) return QStringLiteral("-");
    return *value ? QStringLiteral("true") : QStringLiteral("false");
  }
  bool result(const QString& operation) const {
    const auto found = results.find(operation);
    return found == results.end() || found->second;
  }
  VoiceState state_ = VoiceState::initial();
  QMap<QString, Presence> presence_;
  int revision_ = 0;
};

}  // namespace quillmarsh::testing
