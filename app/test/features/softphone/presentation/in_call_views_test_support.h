#pragma once
// The real call controller over the scripted voice service and three-way conference, with
// recorded call tones and toasts, for the tests of the in-call views (transfer picker, call
// digits keypad and line): a call made active, a warm transfer moved through the voice service's
// phases, and a directory to pick from.

#include <memory>
#include <optional>
#include <utility>

#include <QCoreApplication>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QVariant>

#include "call_controller_test_support.h"
#include "core/diagnostics/app_log.h"
#include "features/softphone/presentation/call_controller.h"
#include "features/softphone/presentation/transfer_picker_rules.h"
#include "quillmarsh/core/clock.h"
#include "quillmarsh/core/detach.h"
#include "scripted_three_way_controller.h"
#include "scripted_voice_service.h"

namespace quillmarsh::testing {

// A press and a release of the left button at the item's centre, handed to the window as the
// platform hands them. Not through QTest's clicks: those follow each other within the
// double-click time, so a press where the last one was (the same control in the test before)
// becomes a double click, which a MouseArea does not count as a click.
inline void pressAndRelease(QQuickWindow* window, QQuickItem* target) {
  const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
  const QPointF global = window->mapToGlobal(centre);
  QMouseEvent press(QEvent::MouseButtonPress, centre, global, Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(window, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, centre, global, Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QCoreApplication::sendEvent(window, &release);
}

struct InCallWorld {
  InCallWorld() {
    log = std::make_unique<AppLog>(AppLogOptions{.clock = &clock, .supportFolder = folder.path()});
    voice.publish({.registration = VoiceRegistrationPhase::registered,
                   .transport = VoiceTransportPhase::connected,
                   .networkAvailable = true,
                   .sleeping = false,
                   .connectionStale = false});
    calls = std::make_unique<CallController>(feedback, identities, toasts, threeWay, voice, clock,
                                             log.get());
  }
  ~InCallWorld() {
    for (const char* held :
         {"makeCall", "blindTransfer", "startConsultTransfer", "completeAttendedTransfer"}) {
      voice.release(QString::fromLatin1(held));
    }
    QCoreApplication::processEvents();
    calls->dispose();
  }

  static VoiceCall leg(QString id, VoiceCallPhase phase, QString number, QString name) {
    VoiceCall call;
    call.id = std::move(id);
    call.direction = VoiceCallDirection::outgoing;
    call.phase = phase;
    call.number = std::move(number);
    call.name = std::move(name);
    call.initials = QStringLiteral("D");
    return call;
  }
  VoiceCall primary(VoiceCallPhase phase = VoiceCallPhase::active) const {
    VoiceCall call = leg(QStringLiteral("out-1@host;tag-b"), phase, QStringLiteral("201"),
                         QStringLiteral("Dana"));
    if (phase == VoiceCallPhase::active) call.startedAt = clock.now();
    return call;
  }
  void show(const VoiceCall& call, VoiceState::Changes more = {}) {
    more.currentCall = call;
    if (!more.primaryCall) more.primaryCall = call;
    voice.publish(more);
  }
  // An outgoing call the voice service reports as ringing, then as answered.
  void ringingCall() { show(primary(VoiceCallPhase::ringing)); }
  void activeCall() { show(primary()); }
  // Every leg gone, as after a completed transfer.
  void callGone() {
    voice.publish({.transferPhase = VoiceTransferPhase::idle,
                   .clearCurrentCall = true,
                   .clearPrimaryCall = true,
                   .clearConsultCall = true,
                   .clearActiveTransferLeg = true});
  }

  // The picker open in warm mode with a consult call to 202 ("Lee Park") started; the voice
  // service then reports the consult leg in `phase` (none before it dialled: holdingPrimary).
  void warmTransferIn(VoiceTransferPhase phase,
                      VoiceTransferLeg activeLeg = VoiceTransferLeg::consult,
                      bool holdPending = false) {
    if (!calls->isWarmTransferActive()) {
      activeCall();
      if (!calls->transferPickerOpen()) calls->toggleTransferPicker();
      calls->selectTransferMode(CallTransferMode::warm);
      voice.hold(QStringLiteral("startConsultTransfer"));
      detach(calls->startWarmTransfer(QStringLiteral("202"), QStringLiteral("Lee Park")));
    }
    if (phase == VoiceTransferPhase::holdingPrimary) return;
    voice.release(QStringLiteral("startConsultTransfer"));
    QCoreApplication::processEvents();
    const VoiceCallPhase consultPhase =
        phase == VoiceTransferPhase::dialingConsult   ? VoiceCallPhase::connecting
        : phase == VoiceTransferPhase::consultRinging ? VoiceCallPhase::ringing
                                                      : VoiceCallPhase::active;
    VoiceCall consult = leg(QStringLiteral("consult;tag"), consultPhase, QStringLiteral("202"),
                            QStringLiteral("Lee Park"));
    VoiceCall caller = primary(VoiceCallPhase::held);
    caller.isHeld = true;
    const bool onConsult = activeLeg == VoiceTransferLeg::consult;
    if (!onConsult) {
      caller = primary();
      consult.isHeld = true;
      consult.phase = VoiceCallPhase::held;
    }
    show(onConsult ? consult : caller, {.primaryCall = caller,
                                        .consultCall = consult,
                                        .transferPhase = phase,
                                        .activeTransferLeg = activeLeg,
                                        .holdPending = holdPending});
  }

  FakeClock clock;
  QTemporaryDir folder;
  std::unique_ptr<AppLog> log;
  ScriptedVoiceService voice;
  ScriptedThreeWayController threeWay;
  RecordingCallAudioFeedback feedback;
  RecordingCallNotifications toasts;
  ScriptedCallerIdentities identities;
  std::unique_ptr<CallController> calls;
};

// Five colleagues whose extensions contain "20", one hidden, and one more.
inline QList<Contact> transferDirectory() {
  auto make = [](QString id, QString name, QString extension, QString initials, bool hidden) {
    Contact contact;
    contact.id = std::move(id);
    contact.name = std::move(name);
    contact.extension = std::move(extension);
    contact.initials = std::move(initials);
    contact.isHidden = hidden;
    return contact;
  };
  return {
      make("u-dana", "Dana Whitfield", "201", "DW", false),
      make("u-lee", "Lee Park", "202", "LP", false),
      make("u-ravi", "Ravi Okonkwo", "203", "RO", false),
      make("u-mia", "Mia Santos", "204", "MS", false),
      make("u-jo", "Jo Brandt", "5205", "JB", false),
      make("u-vault", "Vault Room", "209", "VR", true),
      make("u-front", "Front Desk", "100", "FD", false),
  };
}

}  // namespace quillmarsh::testing
