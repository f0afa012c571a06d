#pragma once
// What the rest of the application sees of the three-way conference feature: whether it can be
// used on the signed-in device, where the conference flow stands, and the operations that move
// it. ThreeWayController is the one real implementation; the session controller configures and
// stops it, the call controller and the conference panel read its state and call its operations.
//
//   ThreeWayConference& threeWay = ...;
//   QObject::connect(&threeWay, &ThreeWayConference::changed, [&] { show(threeWay.phase()); });
//   threeWay.configure(accountId, deviceId, userId);   // readiness preparing, then ready
//   if (threeWay.canBegin()) co_await threeWay.begin();  // the caller is held: selecting
//   co_await threeWay.dial("201", "Dana");              // the added caller rings: dialing
//   if (threeWay.canMerge()) co_await threeWay.merge();  // merging, then connected
//   co_await threeWay.endConference();
//
// State changes only on the event loop and every change is announced by `changed`.

#include <optional>

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include "features/three_way/domain/three_way_models.h"
#include "features/voice/domain/voice_models.h"

namespace quillmarsh {

// Declaration order is part of the contract: views compare positions.
enum class ThreeWayReadiness { unavailable, preparing, ready, failed };
// A meta-enumeration in a namespace of its own, its values repeated under the capitalised names
// QML reads (ThreeWayPhase.Connected).
namespace three_way_phase_enum {
Q_NAMESPACE
enum class ThreeWayPhase {
  idle,
  preparing,
  selecting,
  dialing,
  consulting,
  merging,
  connected,
  ending,
  Idle = idle,
  Preparing = preparing,
  Selecting = selecting,
  Dialing = dialing,
  Consulting = consulting,
  Merging = merging,
  Connected = connected,
  Ending = ending
};
Q_ENUM_NS(ThreeWayPhase)
}  // namespace three_way_phase_enum
using three_way_phase_enum::ThreeWayPhase;

class ThreeWayConference : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // ---- readable state
  virtual ThreeWayReadiness readiness() const = 0;
  // The sentence that goes with the readiness; none when there is nothing to say.
  virtual const std::optional<QString>& readinessMessage() const = 0;
  virtual ThreeWayPhase phase() const = 0;
  // The conference flow's sentence for the user.
  virtual const std::optional<QString>& message() const = 0;
  // The newest known version of the current conference operation.
  virtual const std::optional<ThreeWayOperation>& operation() const = 0;
  // Snapshots kept for the panel after the voice service has dropped the legs.
  virtual const std::optional<VoiceCall>& originalCall() const = 0;
  virtual const std::optional<VoiceCall>& addedCall() const = 0;
  // The participant whose removal is in flight.
  virtual const std::optional<QString>& removingParticipantId() const = 0;
  // A request to the voice service or the conference service is in flight.
  virtual bool busy() const = 0;

  // ---- session
  // Starts the readiness work for this account, user and device; the same triple again does
  // nothing. A running conference is not touched (stopSession first when the device changes).
  virtual void configure(QString accountId, QString deviceId, QString userId) = 0;
  // Ends a running conference and forgets the session; readiness unavailable.
  virtual QCoro::Task<> stopSession() = 0;
  // Runs the readiness work again with repair ("Retry conference setup").
  virtual QCoro::Task<> retryProvisioning() = 0;
  // Stops everything and stops listening to the voice service, for good: it is the last call.
  virtual void dispose() = 0;

  // ---- the conference flow
  virtual bool canBegin() const = 0;
  // Holds the current call; the flow goes to selecting.
  virtual QCoro::Task<> begin() = 0;
  // Only in selecting, not busy and with a number that is not blank: dials the added caller.
  virtual QCoro::Task<> dial(QString number, std::optional<QString> name = std::nullopt) = 0;
  virtual bool canMerge() const = 0;
  virtual QCoro::Task<> merge() = 0;
  virtual bool canCancel() const = 0;
  // Back to the original caller; unless forced, nothing while canCancel is false. The message is
  // shown afterwards.
  virtual QCoro::Task<> cancel(bool force = false,
                               std::optional<QString> message = std::nullopt) = 0;
  // Only in connected, for an "invited" or "transferred" participant with an id.
  virtual QCoro::Task<> removeParticipant(ThreeWayParticipant participant) = 0;
  // Ends every call of the conference and closes its operation.
  virtual QCoro::Task<> endConference() = 0;

 Q_SIGNALS:
  void changed();
};

QString valueName(ThreeWayReadiness readiness);
QString valueName(ThreeWayPhase phase);

}  // namespace quillmarsh
