// The call controller over a scripted voice service, a scripted three-way conference, recorded
// call tones and toasts, caller identities the test makes known, and the fake clock: how the
// voice state becomes the call's view, what each control is allowed to do, placing and ending
// calls, the toast, the error line, the duration, and the transfer flows.
#include "features/softphone/presentation/call_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QSignalBlocker>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "quillmarsh/testing/notify_spies.h"
#include "call_controller_test_support.h"
#include "core/diagnostics/app_log.h"
#include "qstring_printer.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/testing/test_application.h"
#include "scripted_three_way_controller.h"
#include "scripted_voice_service.h"

namespace quillmarsh {

// Readable failures for the enumerations the tables compare.
void PrintTo(CallPhase phase, std::ostream* out) {
  *out << valueName(phase).toStdString();
}
// GoogleTest finds PrintTo by argument-dependent lookup, so this overload has to stay in the
// namespace of the enumeration. Inside the unnamed namespace below it would not be found, and a
// failed comparison of two phases would no longer be printed by name.
void PrintTo(VoiceTransferPhase phase, std::ostream* out) {
  *out << valueName(phase).toStdString();
}

namespace {

using namespace std::chrono_literals;
using testing::RecordingCallAudioFeedback;
using testing::RecordingCallNotifications;
using testing::ScriptedCallerIdentities;
using testing::ScriptedThreeWayController;
using testing::ScriptedVoiceService;

// The state a World starts from unless a test passes another one: registered, connected, online,
// awake and not stale. The rows of the not-ready table show that startOutbound is refused when one
// of these conditions is missing, so tests that place a call depend on this default.
const VoiceState::Changes kReady{.registration = VoiceRegistrationPhase::registered,
                                 .transport = VoiceTransportPhase::connected,
                                 .networkAvailable = true,
                                 .sleeping = false,
                                 .connectionStale = false};

// A voice call leg; the id is a Call-ID and a tag joined by ";".
VoiceCall leg(QString id, VoiceCallDirection direction, VoiceCallPhase phase,
              QString number = QStringLiteral("201"), QString name = QStringLiteral("Dana")) {
  VoiceCall call;
  call.id = std::move(id);
  call.direction = direction;
  call.phase = phase;
  call.number = std::move(number);
  call.name = std::move(name);
  // The initials are the same whatever name is passed, so initials such as "RE" or "LP" in a later
  // check can only have been derived from a caller identity, not copied from the call.
  call.initials = QStringLiteral("D");
  return call;
}

// The id is fixed, so showing incoming() and then incoming(VoiceCallPhase::active) describes one
// call that moves on to another phase, not a second call. The same holds for outgoing() below.
VoiceCall incoming(VoiceCallPhase phase = VoiceCallPhase::incoming) {
  return leg(QStringLiteral("in-1@host;tag-a"), VoiceCallDirection::incoming, phase,
             QStringLiteral("+15550100"), QStringLiteral("Caller"));
}

VoiceCall outgoing(VoiceCallPhase phase) {
  return leg(QStringLiteral("out-1@host;tag-b"), VoiceCallDirection::outgoing, phase);
}

using Announcement = void (CallController::*)();
// Every signal the controller announces its properties through, and the one for C++ listeners.
std::vector<std::pair<const char*, Announcement>> namedSignals() {
  // The list is kept by hand: a signal added to the controller but not here is missed by the
  // notification counter in World. The Announcement type allows the signals, which are member
  // functions without arguments, to share one list.
  return {{"session", &CallController::sessionChanged},
          {"error", &CallController::errorChanged},
          {"elapsed", &CallController::elapsedChanged},
          {"keypad", &CallController::keypadChanged},
          {"transfer", &CallController::transferChanged},
          {"transferQuery", &CallController::transferQueryChanged},
          {"capabilities", &CallController::capabilitiesChanged},
          {"conference", &CallController::conferenceChanged},
          {"changed", &CallController::changed}};
}
std::vector<Announcement> allSignals() {
  // Drops the names and keeps the signal pointers in the order of namedSignals(), which is the
  // form QObject::connect needs in World.
  std::vector<Announcement> all;
  for (const auto& [name, signal] : namedSignals()) all.push_back(signal);
  return all;
}


// The controller together with the scripted objects it is built over. A test changes the scripts,
// publishes voice or conference states, and then reads the controller or the recorded requests.
// Teardown has an order: held operations are answered first, then the controller is disposed, and
// after that the members go.
struct World {
  explicit World(const VoiceState::Changes& start = kReady) {
    testing::testApplication();
    // The log shares the fake clock and writes below the temporary folder, which QTemporaryDir
    // removes when the World goes, so runs leave nothing behind for one another.
    log = std::make_unique<AppLog>(AppLogOptions{.clock = &clock, .supportFolder = folder.path()});
    // The starting state is published before the controller exists, so the controller has to read
    // it while it is constructed; no change signal will bring it later.
    voice.publish(start);
    calls = std::make_unique<CallController>(feedback, identities, toasts, threeWay, voice, clock,
                                             log.get());
    // Every announcement counts: the groups' own and the one for C++ listeners.
    for (const auto signal : allSignals()) {
      // Connected after construction, so what the controller announces while it is being built is
      // not counted. One change can raise the counter more than once, as a group signal and
      // `changed` may both fire; tests therefore compare with an earlier value instead of
      // expecting an exact number.
      QObject::connect(calls.get(), signal, [this] { ++notifications; });
    }
  }
  // Some tests finish with an operation still held, for example the one that checks the given name
  // of a blind transfer. Releasing it here lets the waiting coroutine finish while the controller
  // and the scripts still exist. A test that holds a further operation has to have it added to
  // this list.
  ~World() {
    for (const char* held :
         {"makeCall", "blindTransfer", "startConsultTransfer", "completeAttendedTransfer"}) {
      voice.release(QString::fromLatin1(held));
    }
    threeWay.release(QStringLiteral("begin"));
    // The dispose test has already called dispose() when it gets here, so the controller must
    // accept a second call.
    calls->dispose();
  }

  // Publishes a state whose current call (and primary call) is `call`.
  void show(const VoiceCall& call, VoiceState::Changes more = {}) {
    // `more` is a copy, so filling it in does not touch the caller's changes. The primary call
    // falls back to `call`, which suits a plain call; warm transfer tests pass their own primary,
    // because there the consult leg is the current call.
    more.currentCall = call;
    if (!more.primaryCall) more.primaryCall = call;
    voice.publish(more);
  }
  void callGone(std::optional<QString> error = std::nullopt) {
    // Publishing applies changes on top of the present state, so a field left out means
    // "unchanged" and cannot remove a call. The clear flags are what takes away the current,
    // primary and consult calls.
    VoiceState::Changes changes{
        .clearCurrentCall = true, .clearPrimaryCall = true, .clearConsultCall = true};
    if (error) {
      changes.error = error;
    } else {
      // Without a sentence the old error is cleared explicitly; otherwise one left from an earlier
      // publish would still be in the state when the call ends and could be taken for the reason.
      changes.clearError = true;
    }
    voice.publish(changes);
  }
  // An outgoing call the voice service has reported as answered at `startedAt`.
  void activeCall(std::optional<WallTime> startedAt = std::nullopt) {
    VoiceCall call = outgoing(VoiceCallPhase::active);
    // Without an argument the call counts as answered at the fake clock's present time, so its
    // duration starts at "0:00". Passing clock.now() - 5s gives a call that already shows "0:05".
    call.startedAt = startedAt ? startedAt : std::optional<WallTime>(clock.now());
    show(call);
  }
  // value() throws when there is no session, so a test that is not sure of having one asserts
  // session() first.
  CallPhase phase() const { return calls->session().value().phase; }
  // Changes the voice state without announcing it, as the voice service does when it sets its
  // sentence just before it answers a request.
  void quietly(const VoiceState::Changes& changes) {
    // The blocker silences the voice service for the length of this function only. The state is
    // changed at once, but the controller gets no signal and can notice the new sentence only when
    // it looks at the state itself, for instance after a request is answered.
    const QSignalBlocker blocker(voice);
    voice.publish(changes);
  }
  // Runs an operation of the controller that completes later, keeping it alive meanwhile.
  void start(QCoro::Task<> task) { detach(std::move(task)); }
  bool logged(const QString& operation) const {
    // The list is kept in a local variable so that begin() and end() belong to the same container.
    // An entry counts when it has error severity and exactly this operation name; its message is
    // not compared.
    const QList<AppLogEntry> entries = log->entries();
    return std::any_of(entries.begin(), entries.end(), [&](const AppLogEntry& entry) {
      return entry.level() == LogSeverity::error && entry.operation() == operation;
    });
  }

  // The order of these members matters: they are destroyed from the last to the first, so `calls`
  // goes before the clock, log, scripts and recorders that it was given by reference or pointer.
  FakeClock clock;
  QTemporaryDir folder;
  std::unique_ptr<AppLog> log;
  ScriptedVoiceService voice;
  ScriptedThreeWayController threeWay;
  RecordingCallAudioFeedback feedback;
  RecordingCallNotifications toasts;
  ScriptedCallerIdentities identities;
  std::unique_ptr<CallController> calls;
  // Raised by the lambdas connected in the constructor, which capture this World; it is a running
  // total and is not reset between steps.
  int notifications = 0;
};

// ---- construction

TEST(CallControllerTest, InitialisesTheToastsAndShowsACallThatAlreadyExists) {
  // Built by hand, not with World, because the call's start time is taken from the clock before
  // the controller is made, and World hands out its clock only once its controller exists.
  testing::testApplication();
  FakeClock clock;
  QTemporaryDir folder;
  AppLog log(AppLogOptions{.clock = &clock, .supportFolder = folder.path()});
  ScriptedVoiceService voice;
  ScriptedThreeWayController threeWay;
  RecordingCallAudioFeedback feedback;
  RecordingCallNotifications toasts;
  ScriptedCallerIdentities identities;
  VoiceCall call = outgoing(VoiceCallPhase::active);
  // 65 seconds before the present time, so the label must be "1:05" straight after construction,
  // without any tick of the clock.
  call.startedAt = clock.now() - 65s;
  voice.publish({.registration = VoiceRegistrationPhase::registered,
                 .transport = VoiceTransportPhase::connected,
                 .currentCall = call,
                 .primaryCall = call});

  CallController calls(feedback, identities, toasts, threeWay, voice, clock, &log);

  // The assertion guards front(), which is undefined on an empty vector. That "initialize" is the
  // first request also matters elsewhere: the toast tests expect the first "show" at index 1.
  ASSERT_FALSE(toasts.requests.empty());
  EXPECT_EQ(toasts.requests.front(), "initialize");
  ASSERT_TRUE(calls.session());
  EXPECT_EQ(calls.session()->phase, CallPhase::active);
  EXPECT_EQ(calls.elapsedLabel(), "1:05");
  // 201 is the default number of leg(), so this shows that the controller asks for the caller's
  // identity even for a call it found already running.
  EXPECT_TRUE(identities.resolved.contains("201"));
  calls.dispose();
}

// ---- the phase mapping

enum class Context { plain, warmTransfer, conference };

// One row of the phase table: a voice phase and direction, the surroundings in which the call is
// shown, and the phase the view must get.
struct PhaseRow {
  VoiceCallPhase voicePhase;
  VoiceCallDirection direction;
  Context context;
  CallPhase expected;
};

void PrintTo(const PhaseRow& row, std::ostream* out) {
  // Indexed by the value of Context, so the three texts have to stay in the order in which the
  // enumerators are declared.
  const char* context[] = {"plain", "warm transfer", "conference"};
  *out << valueName(row.voicePhase).toStdString() << ' ' << valueName(row.direction).toStdString()
       << ' ' << context[static_cast<int>(row.context)];
}

class CallControllerPhaseTest : public ::testing::TestWithParam<PhaseRow> {};

// Sets up the surroundings before the call is shown. In the conference context the three-way
// controller is already consulting; in the warm transfer context the tested call is both current
// and consult call, next to a held primary. In the plain context show() makes it the primary as
// well.
TEST_P(CallControllerPhaseTest, MapsTheVoiceCallToTheViewPhase) {
  const PhaseRow row = GetParam();
  World world;
  if (row.context == Context::conference) world.threeWay.set({.phase = ThreeWayPhase::consulting});
  VoiceCall call = leg(QStringLiteral("c-1;t"), row.direction, row.voicePhase);
  VoiceState::Changes changes;
  if (row.context == Context::warmTransfer) {
    // The consult leg of a warm transfer is the current call while it rings.
    changes.primaryCall = leg(QStringLiteral("p-1;t"), VoiceCallDirection::incoming,
                              VoiceCallPhase::held, QStringLiteral("300"));
    changes.consultCall = call;
    changes.transferPhase = VoiceTransferPhase::consultRinging;
  }
  world.show(call, changes);
  ASSERT_TRUE(world.calls->session());
  EXPECT_EQ(world.phase(), row.expected);
}

// Short names that keep the rows of the table below on one line each.
constexpr auto kIn = VoiceCallDirection::incoming;
constexpr auto kOut = VoiceCallDirection::outgoing;

// The direction matters for a ringing call on its own: incoming it is shown as incoming, outgoing
// as dialing. Inside a warm transfer or a conference the same ringing call becomes active in both
// directions. A call in the voice phase incoming stays incoming in all three contexts, so a new
// caller is not mistaken for a leg.
INSTANTIATE_TEST_SUITE_P(
    Table, CallControllerPhaseTest,
    ::testing::Values(
        // A plain call.
        PhaseRow{VoiceCallPhase::incoming, kIn, Context::plain, CallPhase::incoming},
        PhaseRow{VoiceCallPhase::ringing, kIn, Context::plain, CallPhase::incoming},
        PhaseRow{VoiceCallPhase::connecting, kIn, Context::plain, CallPhase::dialing},
        PhaseRow{VoiceCallPhase::connecting, kOut, Context::plain, CallPhase::dialing},
        PhaseRow{VoiceCallPhase::ringing, kOut, Context::plain, CallPhase::dialing},
        PhaseRow{VoiceCallPhase::active, kIn, Context::plain, CallPhase::active},
        PhaseRow{VoiceCallPhase::active, kOut, Context::plain, CallPhase::active},
        PhaseRow{VoiceCallPhase::held, kIn, Context::plain, CallPhase::active},
        PhaseRow{VoiceCallPhase::held, kOut, Context::plain, CallPhase::active},
        // A leg of a warm transfer that is not up yet counts as the call the user is in.
        PhaseRow{VoiceCallPhase::connecting, kOut, Context::warmTransfer, CallPhase::active},
        PhaseRow{VoiceCallPhase::ringing, kOut, Context::warmTransfer, CallPhase::active},
        PhaseRow{VoiceCallPhase::ringing, kIn, Context::warmTransfer, CallPhase::active},
        PhaseRow{VoiceCallPhase::held, kOut, Context::warmTransfer, CallPhase::active},
        PhaseRow{VoiceCallPhase::active, kOut, Context::warmTransfer, CallPhase::active},
        PhaseRow{VoiceCallPhase::incoming, kIn, Context::warmTransfer, CallPhase::incoming},
        // So does a leg of a conference.
        PhaseRow{VoiceCallPhase::connecting, kOut, Context::conference, CallPhase::active},
        PhaseRow{VoiceCallPhase::ringing, kOut, Context::conference, CallPhase::active},
        PhaseRow{VoiceCallPhase::ringing, kIn, Context::conference, CallPhase::active},
        PhaseRow{VoiceCallPhase::held, kIn, Context::conference, CallPhase::active},
        PhaseRow{VoiceCallPhase::incoming, kIn, Context::conference, CallPhase::incoming}));

// The identity is known before the call is shown, so its name replaces the one the call carries,
// and the initials are derived from it. Number, direction and the muted flag still come from the
// voice call.
TEST(CallControllerTest, CopiesTheCallAndAppliesTheCallersIdentity) {
  World world;
  CallerIdentity identity;
  identity.name = QStringLiteral("Robin Ellis");
  identity.source = CallerIdentitySource::local;
  identity.jobTitle = QStringLiteral("Engineer");
  identity.companyName = QStringLiteral("Quillmarsh");
  identity.email = QStringLiteral("robin@example.com");
  // The scripted identities are looked up by number, so the key has to be spelled exactly like the
  // number in incoming().
  world.identities.known["+15550100"] = identity;
  VoiceCall call = incoming(VoiceCallPhase::active);
  call.isMuted = true;
  world.show(call);

  const CallSession session = world.calls->session().value();
  EXPECT_EQ(session.name, "Robin Ellis");
  EXPECT_EQ(session.initials, "RE");
  EXPECT_EQ(session.number, "+15550100");
  EXPECT_EQ(session.direction, CallDirection::incoming);
  EXPECT_EQ(session.contactContext, "Engineer at Quillmarsh");
  EXPECT_EQ(session.contactEmail, "robin@example.com");
  EXPECT_EQ(session.contactSource, "Company directory");
  EXPECT_TRUE(session.isMuted);
  EXPECT_FALSE(session.isHeld);

  // Now the identity changes during the call. With the job title gone, the context line shrinks
  // from "Engineer at" plus the company to the company alone, and the source label follows the new
  // source.
  identity.source = CallerIdentitySource::cloud;
  identity.jobTitle.clear();
  world.identities.learn("+15550100", identity);
  EXPECT_EQ(world.calls->session()->contactSource, "Cloud contacts");
  EXPECT_EQ(world.calls->session()->contactContext, "Quillmarsh");
  // Clearing the map directly tells nobody, so the signal is emitted by hand on the next line.
  // With no identity left, the session must fall back to the call's own name, an empty context and
  // the label "Call information".
  world.identities.known.clear();
  Q_EMIT world.identities.changed();
  EXPECT_EQ(world.calls->session()->name, "Caller");
  EXPECT_EQ(world.calls->session()->contactSource, "Call information");
  EXPECT_EQ(world.calls->session()->contactContext, "");
}

// ---- the capability getters

struct CapabilityRow {
  // The defaults describe an active call with no conference, no transfer and no hold change, so a
  // row names just what differs. Designated initialisers must follow the order of declaration,
  // which is why rows give the conference fields before the transfer fields.
  const char* name;
  ThreeWayPhase threeWayPhase = ThreeWayPhase::idle;
  bool threeWayBusy = false;
  ThreeWayReadiness readiness = ThreeWayReadiness::ready;
  bool allowBegin = false;
  VoiceTransferPhase transferPhase = VoiceTransferPhase::idle;
  bool holdPending = false;
  VoiceCallPhase callPhase = VoiceCallPhase::active;
  bool consultLeg = false;
  // conference, warm, holdPending, transferBusy, control, hold, transfer, addCall, retry, switch
  std::vector<bool> expected;
};

// Without this overload GoogleTest would print the bytes of the struct as the parameter of a
// failing row.
void PrintTo(const CapabilityRow& row, std::ostream* out) {
  *out << row.name;
}

class CallControllerCapabilityTest : public ::testing::TestWithParam<CapabilityRow> {};

// Sets the conference first, then shows the call together with the transfer state, and reads the
// ten getters once everything is in place. This checks how the getters combine the three sources,
// not the order in which changes arrive.
TEST_P(CallControllerCapabilityTest, AnswersFromTheCallTheTransferAndTheConference) {
  const CapabilityRow& row = GetParam();
  World world;
  world.threeWay.allowBegin = row.allowBegin;
  world.threeWay.set(
      {.readiness = row.readiness, .phase = row.threeWayPhase, .busy = row.threeWayBusy});
  // The primary is also the current call in these rows, even when a consult leg is reported beside
  // it; show() takes care of that because `changes` names no primary.
  const VoiceCall primary = leg(QStringLiteral("p;1"), VoiceCallDirection::outgoing, row.callPhase);
  VoiceState::Changes changes{.transferPhase = row.transferPhase, .holdPending = row.holdPending};
  if (row.consultLeg) {
    changes.consultCall = leg(QStringLiteral("c;1"), VoiceCallDirection::outgoing,
                              VoiceCallPhase::active, QStringLiteral("202"));
  }
  world.show(primary, changes);

  const CallController& calls = *world.calls;
  // The positions must match the column list at CapabilityRow::expected. A getter added or moved
  // here shifts the meaning of the columns, so each row of the table has to be changed with it.
  const std::vector<bool> actual{
      calls.isConferenceActive(),  calls.isWarmTransferActive(), calls.holdPending(),
      calls.transferBusy(),        calls.canControlCall(),       calls.canHold(),
      calls.canTransfer(),         calls.canAddCall(),           calls.canRetryConferenceSetup(),
      calls.canSwitchTransferLeg()};
  EXPECT_EQ(actual, row.expected) << row.name;
}

// Short names for the tables and for the later transfer tests, which use holdingPrimary,
// consultConnected and completing directly.
constexpr auto consulting = ThreeWayPhase::consulting;
constexpr auto connected = ThreeWayPhase::connected;
constexpr auto merging = ThreeWayPhase::merging;
constexpr auto ending = ThreeWayPhase::ending;
constexpr auto selecting = ThreeWayPhase::selecting;
constexpr auto holdingPrimary = VoiceTransferPhase::holdingPrimary;
constexpr auto dialingConsult = VoiceTransferPhase::dialingConsult;
constexpr auto consultRinging = VoiceTransferPhase::consultRinging;
constexpr auto consultConnected = VoiceTransferPhase::consultConnected;
constexpr auto completing = VoiceTransferPhase::completing;

// The columns are those listed at CapabilityRow::expected. For example, a hold change in flight
// gives 0, 0, 1, 1, 1, 0, 1, 0, 0, 0: hold is pending, so the transfer side counts as busy and
// holding again is barred, yet the call stays under control and canTransfer() stays true. Retrying
// the conference set-up is possible only in the failed row that is neither busy nor ending.
INSTANTIATE_TEST_SUITE_P(
    Table, CallControllerCapabilityTest,
    ::testing::Values(CapabilityRow{.name = "a plain active call",
                                    .expected = {0, 0, 0, 0, 1, 1, 1, 0, 0, 0}},
                      CapabilityRow{.name = "a held call",
                                    .callPhase = VoiceCallPhase::held,
                                    .expected = {0, 0, 0, 0, 1, 1, 1, 0, 0, 0}},
                      CapabilityRow{.name = "the three-way controller allows a new call",
                                    .allowBegin = true,
                                    .expected = {0, 0, 0, 0, 1, 1, 1, 1, 0, 0}},
                      CapabilityRow{.name = "a hold change in flight",
                                    .holdPending = true,
                                    .expected = {0, 0, 1, 1, 1, 0, 1, 0, 0, 0}},
                      CapabilityRow{.name = "a ringing outgoing call",
                                    .callPhase = VoiceCallPhase::ringing,
                                    .expected = {0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
                      CapabilityRow{.name = "a blind transfer completing",
                                    .transferPhase = completing,
                                    .expected = {0, 0, 0, 1, 1, 0, 0, 0, 0, 0}},
                      CapabilityRow{.name = "a failed transfer",
                                    .transferPhase = VoiceTransferPhase::failed,
                                    .expected = {0, 0, 0, 0, 1, 1, 1, 0, 0, 0}},
                      CapabilityRow{.name = "holding the caller for a warm transfer",
                                    .transferPhase = holdingPrimary,
                                    .expected = {0, 1, 0, 1, 1, 0, 1, 0, 0, 0}},
                      CapabilityRow{.name = "the consult call ringing",
                                    .transferPhase = consultRinging,
                                    .consultLeg = true,
                                    .expected = {0, 1, 0, 1, 1, 0, 1, 0, 0, 0}},
                      CapabilityRow{.name = "both legs up",
                                    .transferPhase = consultConnected,
                                    .consultLeg = true,
                                    .expected = {0, 1, 0, 0, 1, 1, 1, 0, 0, 1}},
                      CapabilityRow{.name = "both legs up, a hold change in flight",
                                    .transferPhase = consultConnected,
                                    .holdPending = true,
                                    .consultLeg = true,
                                    .expected = {0, 1, 1, 1, 1, 0, 1, 0, 0, 0}},
                      CapabilityRow{.name = "both legs up without a consult leg reported",
                                    .transferPhase = consultConnected,
                                    .expected = {0, 1, 0, 0, 1, 1, 1, 0, 0, 0}},
                      CapabilityRow{.name = "a conference consulting",
                                    .threeWayPhase = consulting,
                                    .consultLeg = true,
                                    .expected = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
                      CapabilityRow{.name = "a conference connected",
                                    .threeWayPhase = connected,
                                    .expected = {1, 0, 0, 0, 1, 1, 0, 0, 0, 0}},
                      CapabilityRow{.name = "a conference merging",
                                    .threeWayPhase = merging,
                                    .expected = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                      CapabilityRow{.name = "a conference ending",
                                    .threeWayPhase = ending,
                                    .expected = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                      CapabilityRow{.name = "a conference selecting",
                                    .threeWayPhase = selecting,
                                    .expected = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                      CapabilityRow{.name = "the conference busy while connected",
                                    .threeWayPhase = connected,
                                    .threeWayBusy = true,
                                    .expected = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                      CapabilityRow{.name = "conference setup failed",
                                    .readiness = ThreeWayReadiness::failed,
                                    .expected = {0, 0, 0, 0, 1, 1, 1, 0, 1, 0}},
                      CapabilityRow{.name = "conference setup failed while the controller is busy",
                                    .threeWayBusy = true,
                                    .readiness = ThreeWayReadiness::failed,
                                    .expected = {0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
                      CapabilityRow{.name = "conference setup failed while it ends",
                                    .threeWayPhase = ending,
                                    .readiness = ThreeWayReadiness::failed,
                                    .expected = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}}));

// Covers three stages: no call, a call still ringing, and the same call answered. The controls
// must be refused by the controller itself, so the test calls them anyway and counts what reaches
// the voice service.
TEST(CallControllerTest, NoCallControlsWithoutAnActiveSession) {
  World world;
  EXPECT_FALSE(world.calls->canControlCall());
  world.show(incoming());
  EXPECT_FALSE(world.calls->canControlCall());
  EXPECT_FALSE(world.calls->canHold());
  world.calls->toggleHold();
  world.calls->toggleMute();
  // Both counts are at least zero, so a sum of 0 proves that neither request was sent.
  EXPECT_EQ(world.voice.count("toggleHold") + world.voice.count("toggleMute"), 0);
  world.show(incoming(VoiceCallPhase::active));
  world.calls->toggleHold();
  world.calls->toggleMute();
  EXPECT_EQ(world.voice.count("toggleHold"), 1);
  EXPECT_EQ(world.voice.count("toggleMute"), 1);
}

// Three refusals in a row, each with its own reason. The previous reason is removed before the
// next one is set, so every attempt is blocked by a single condition: the pending change, then the
// transfer holding the caller, then the merging conference.
TEST(CallControllerTest, HoldIsRefusedWhileAChangeIsPendingOrTheConferenceMerges) {
  World world;
  world.activeCall();
  world.voice.publish({.holdPending = true});
  world.calls->toggleHold();
  world.voice.publish({.transferPhase = holdingPrimary, .holdPending = false});
  world.calls->toggleHold();
  world.voice.publish({.transferPhase = VoiceTransferPhase::idle});
  world.threeWay.set({.phase = merging});
  world.calls->toggleHold();
  EXPECT_EQ(world.voice.count("toggleHold"), 0);
  // With the last obstacle gone the same request goes through. This shows that the zero above came
  // from the conditions and not from a call that could not be held at all.
  world.threeWay.set({.phase = ThreeWayPhase::idle});
  world.calls->toggleHold();
  EXPECT_EQ(world.voice.count("toggleHold"), 1);
}

// ---- the keypad

TEST(CallControllerTest, PressDtmfSendsOnlyOneKeypadKey) {
  World world;
  world.activeCall();
  // Letters, two keys at once and an empty string are refused. The last entry is a decimal digit
  // of another script, which a general Unicode digit test would accept; only the keys of a phone
  // keypad may pass. It needs fromUtf8, as it has no Latin-1 form.
  for (const char* key : {"A", "12", "", "d", "٣"}) {
    world.calls->pressDtmf(QString::fromUtf8(key));
    EXPECT_EQ(world.voice.count("sendDtmf"), 0) << key;
  }
  EXPECT_EQ(world.calls->dtmfDigits(), "");
  EXPECT_TRUE(world.feedback.tones().empty());

  // Three accepted keys leave three traces: the digit is added to the shown string, sent to the
  // voice service on its own, and played locally as a tone, in the order pressed.
  for (const char* key : {"5", "*", "#"}) world.calls->pressDtmf(QString::fromLatin1(key));
  EXPECT_EQ(world.calls->dtmfDigits(), "5*#");
  EXPECT_TRUE(world.calls->dtmfDigits().endsWith('#'));
  EXPECT_EQ(world.voice.last("sendDtmf")->arguments, QStringList{"#"});
  EXPECT_EQ(world.voice.count("sendDtmf"), 3);
  EXPECT_EQ(world.feedback.tones(),
            (std::vector<QString>{"playDtmfTone 5", "playDtmfTone *", "playDtmfTone #"}));
}

// An outgoing call that is still ringing has a session but is not under control yet, so the key is
// neither sent nor added to the digits.
TEST(CallControllerTest, PressDtmfDoesNothingWithoutControl) {
  World world;
  world.show(outgoing(VoiceCallPhase::ringing));
  world.calls->pressDtmf("5");
  EXPECT_EQ(world.voice.count("sendDtmf"), 0);
  EXPECT_EQ(world.calls->dtmfDigits(), "");
}

// The dial pad's sound before a call exists. It follows the same one-key rule as pressDtmf, so "B"
// and "77" are silent, but it sends nothing to the voice service.
TEST(CallControllerTest, PlayDialToneOnlyWithoutACall) {
  World world;
  world.calls->playDialTone("7");
  world.calls->playDialTone("B");
  world.calls->playDialTone("77");
  EXPECT_EQ(world.feedback.tones(), std::vector<QString>{"playDtmfTone 7"});
  world.activeCall();
  // Forgets the tones recorded so far, so that the check after the next key sees only what that
  // key caused.
  world.feedback.requests.clear();
  world.calls->playDialTone("7");
  EXPECT_TRUE(world.feedback.tones().empty());
  EXPECT_EQ(world.voice.count("sendDtmf"), 0);
}

TEST(CallControllerTest, KeypadAndDigitsGoWhenTheCallEnds) {
  World world;
  world.activeCall();
  world.calls->toggleKeypad();
  world.calls->pressDtmf("9");
  EXPECT_TRUE(world.calls->keypadOpen());
  world.callGone();
  EXPECT_FALSE(world.calls->session());
  EXPECT_FALSE(world.calls->keypadOpen());
  // The new call has the same id as the one that ended. Empty digits therefore prove that they
  // were dropped with the old call, and not merely kept under an id that no longer matches.
  world.activeCall();
  EXPECT_EQ(world.calls->dtmfDigits(), "");
}

// ---- placing a call and the duration

TEST(CallControllerTest, AnOutgoingCallDialsAtOnceThenCountsItsDuration) {
  World world;
  // Holding the answer shows that the session appears as soon as the call is requested, before the
  // voice service has accepted or reported anything.
  world.voice.hold("makeCall");
  world.calls->startOutbound("Dana", " 201 ", "D");

  ASSERT_TRUE(world.calls->session());
  EXPECT_EQ(world.phase(), CallPhase::dialing);
  EXPECT_EQ(world.calls->session()->number, " 201 ");
  EXPECT_EQ(world.calls->session()->direction, CallDirection::outgoing);
  EXPECT_EQ(world.calls->elapsedLabel(), "0:00");
  // The number goes out exactly as typed, blanks included; only a number made of blanks alone is
  // refused. Blind and warm transfers differ here, as they trim the number before sending it.
  EXPECT_EQ(world.voice.last("makeCall")->arguments, (QStringList{" 201 ", "Dana", "audio"}));
  EXPECT_TRUE(world.identities.resolved.contains(" 201 "));
  world.voice.release("makeCall");

  // The clock does not move between here and the answer, so the duration begins at "0:00" when the
  // active call is shown with this start time.
  const WallTime answeredAt = world.clock.now();
  world.show(outgoing(VoiceCallPhase::ringing));
  EXPECT_EQ(world.phase(), CallPhase::dialing);
  world.activeCall(answeredAt);
  EXPECT_EQ(world.phase(), CallPhase::active);
  EXPECT_EQ(world.calls->elapsedLabel(), "0:00");

  const int before = world.notifications;
  world.clock.advance(1s);
  EXPECT_EQ(world.calls->elapsedLabel(), "0:01");
  EXPECT_GT(world.notifications, before);
  // 1 + 3664 seconds are 3665, which is 61 minutes and 5 seconds. The label reads "61:05" because
  // minutes are not carried over into hours.
  world.clock.advance(3664s);
  EXPECT_EQ(world.calls->elapsedLabel(), "61:05");

  // The machine's clock jumps (a tick is skipped): the next tick counts from the start again.
  world.clock.setNow(world.clock.now() + 10s);
  world.clock.advance(1s);
  EXPECT_EQ(world.calls->elapsedLabel(), "61:16");

  // A later change of the same call restarts the count from its start time, not from zero.
  world.voice.publish({.holdPending = true});
  EXPECT_EQ(world.calls->elapsedLabel(), "61:16");
}

// Two requests that are dropped without a word: a number of blanks only, and a second call while
// one is active. Unlike a softphone that is not ready, neither leaves an error on the screen.
TEST(CallControllerTest, BlankNumbersAndASecondCallDoNothing) {
  World world;
  world.calls->startOutbound("Dana", "   ", "D");
  EXPECT_FALSE(world.calls->session());
  world.activeCall();
  world.calls->startOutbound("Lee", "202", "L");
  EXPECT_EQ(world.voice.count("makeCall"), 0);
  EXPECT_EQ(world.calls->error(), std::nullopt);
  EXPECT_EQ(world.calls->session()->number, "201");
}

// A starting state in which no call can be placed, and the sentence the user must then see.
struct NotReadyRow {
  VoiceState::Changes state;
  const char* expected;
};

void PrintTo(const NotReadyRow& row, std::ostream* out) {
  *out << row.expected;
}

// Separate from the other parameterised suites because each value here is a whole voice state for
// the World to start with.
class CallControllerNotReadyTest : public ::testing::TestWithParam<NotReadyRow> {};

// The state is there before the controller is built. The attempt is refused before makeCall, so no
// session appears and no hang-up tone is played; only the sentence tells the user.
TEST_P(CallControllerNotReadyTest, ExplainsWhyTheCallCannotStart) {
  World world(GetParam().state);
  EXPECT_FALSE(world.calls->canStartCall());
  world.calls->startOutbound("Dana", "201", "D");
  EXPECT_FALSE(world.calls->session());
  EXPECT_EQ(world.calls->error(), QString::fromUtf8(GetParam().expected));
  EXPECT_EQ(world.voice.count("makeCall"), 0);
  EXPECT_TRUE(world.feedback.tones().empty());
}

// Three rows are registered and connected and still refused, because of the network, the sleeping
// flag or the stale connection. These conditions therefore outweigh the registration, and each has
// its own first sentence; the advice after it is the same in every row.
INSTANTIATE_TEST_SUITE_P(
    Table, CallControllerNotReadyTest,
    ::testing::Values(
        NotReadyRow{{.registration = VoiceRegistrationPhase::registered,
                     .transport = VoiceTransportPhase::connected,
                     .networkAvailable = false},
                    "Softphone offline. Wait for registration before calling."},
        NotReadyRow{{.registration = VoiceRegistrationPhase::idle},
                    "Softphone not configured. Wait for registration before calling."},
        NotReadyRow{{.registration = VoiceRegistrationPhase::connecting,
                     .transport = VoiceTransportPhase::connecting},
                    "Softphone connecting. Wait for registration before calling."},
        NotReadyRow{{.registration = VoiceRegistrationPhase::failed},
                    "Softphone registration failed. Wait for registration before calling."},
        NotReadyRow{{.registration = VoiceRegistrationPhase::registered,
                     .transport = VoiceTransportPhase::connected,
                     .sleeping = true},
                    "Softphone suspended. Wait for registration before calling."},
        NotReadyRow{{.registration = VoiceRegistrationPhase::registered,
                     .transport = VoiceTransportPhase::connected,
                     .connectionStale = true},
                    "Softphone reconnecting. Wait for registration before calling."}));

// How makeCall goes wrong: voiceError is the sentence the voice service leaves in its state,
// failure is the text of an operation that breaks off. With both empty the service simply answers
// no.
struct RefusalRow {
  const char* name;
  std::optional<QString> voiceError;
  std::optional<QString> failure;
  QString expected;
};

void PrintTo(const RefusalRow& row, std::ostream* out) {
  *out << row.name;
}

class CallControllerRefusalTest : public ::testing::TestWithParam<RefusalRow> {};

// Holds makeCall so that the service's sentence can be put in place between the request and its
// answer. Whatever the cause, the session must go, the hang-up tone must play once and the error
// line must show the row's sentence.
TEST_P(CallControllerRefusalTest, ARefusedOrFailedCallEndsWithItsSentence) {
  const RefusalRow& row = GetParam();
  World world;
  world.voice.hold("makeCall");
  world.voice.results["makeCall"] = false;
  if (row.failure) world.voice.failures["makeCall"] = *row.failure;
  world.calls->startOutbound("Dana", "201", "D");
  // The voice service sets its error as it answers, without publishing the state.
  if (row.voiceError) {
    world.quietly({.error = row.voiceError});
  }
  world.voice.release("makeCall");
  // Runs what the release may have left waiting in the event loop, so the checks see the finished
  // attempt.
  QCoreApplication::processEvents();

  EXPECT_FALSE(world.calls->session()) << row.name;
  EXPECT_EQ(world.calls->error(), row.expected) << row.name;
  EXPECT_EQ(world.feedback.count("playHangupTone"), 1) << row.name;
  // The set-up timer must be stopped when the attempt fails. If it were still pending, the count
  // would be 2 and it would later report a time-out for a call that has already ended.
  EXPECT_EQ(world.clock.pendingTimers(), 1u) << "only the error's timer, " << row.name;
  if (row.failure) {
    EXPECT_TRUE(world.logged("call_controller._placeCall")) << row.name;
  }
}

// The order of preference for the sentence: the voice service's own words when there are some,
// else a general one. A broken-off operation adds its text to the general sentence after a colon.
INSTANTIATE_TEST_SUITE_P(
    Table, CallControllerRefusalTest,
    ::testing::Values(RefusalRow{"the voice service's sentence",
                                 QStringLiteral("Another call is already in "
                                                "progress."),
                                 std::nullopt,
                                 QStringLiteral("Another call is already in progress.")},
                      RefusalRow{"no sentence", std::nullopt, std::nullopt,
                                 QStringLiteral("The call could not be started.")},
                      RefusalRow{"a failure", std::nullopt, QStringLiteral("socket closed"),
                                 QStringLiteral("The call could not be started: socket closed")}));

// Here the refusal arrives as a published state while makeCall is still unanswered. With an error
// and no call in that state, the controller ends the attempt without waiting for the answer.
TEST(CallControllerTest, APublishedRefusalBeforeAnyCallEndsTheAttempt) {
  World world;
  world.voice.hold("makeCall");
  world.calls->startOutbound("Dana", "201", "D");
  world.voice.publish({.error = QStringLiteral("The softphone is not registered.")});
  EXPECT_FALSE(world.calls->session());
  EXPECT_EQ(world.calls->error(), "The softphone is not registered.");
  // The late answer says no to an attempt that is already over. It must neither replace the
  // sentence with the general one nor play the tone a second time.
  world.voice.results["makeCall"] = false;
  world.voice.release("makeCall");
  EXPECT_EQ(world.calls->error(), "The softphone is not registered.");
  EXPECT_EQ(world.feedback.count("playHangupTone"), 1);
}

// makeCall is answered at once, but no state ever reports the call. The session lasts 14 seconds
// and ends at the 15th; the voice service is then told to hang up, in case it still has something
// under way. No hang-up tone is played for a time-out.
TEST(CallControllerTest, AnAcceptedCallNeverReportedTimesOutAfter15Seconds) {
  World world;
  world.calls->startOutbound("Dana", "201", "D");
  ASSERT_EQ(world.voice.count("makeCall"), 1);
  world.clock.advance(14s);
  EXPECT_EQ(world.phase(), CallPhase::dialing);
  EXPECT_EQ(world.voice.count("hangup"), 0);
  world.clock.advance(1s);

  EXPECT_FALSE(world.calls->session());
  EXPECT_EQ(world.voice.count("hangup"), 1);
  EXPECT_EQ(world.calls->error(), "The call timed out before it could be established.");
  EXPECT_EQ(world.feedback.count("playHangupTone"), 0);
  // Five seconds later the error line clears itself, which also shows that the time-out uses the
  // ordinary error display.
  world.clock.advance(5s);
  EXPECT_EQ(world.calls->error(), std::nullopt);
}

// The set-up timer already runs while makeCall is unanswered, so a service that never replies
// cannot leave the user in the dialing view for good.
TEST(CallControllerTest, AMakeCallThatNeverAnswersTimesOutToo) {
  World world;
  world.voice.hold("makeCall");
  world.calls->startOutbound("Dana", "201", "D");
  world.clock.advance(15s);
  EXPECT_FALSE(world.calls->session());
  EXPECT_EQ(world.voice.count("hangup"), 1);
  EXPECT_EQ(world.calls->error(), "The call timed out before it could be established.");
  // Its late answer changes nothing.
  world.voice.release("makeCall");
  QCoreApplication::processEvents();
  // Long enough both for the error to go and for a set-up timer wrongly armed by the late answer
  // to fire; the hang-up count must stay at 1.
  world.clock.advance(15s);
  EXPECT_EQ(world.voice.count("hangup"), 1);
  EXPECT_EQ(world.calls->error(), std::nullopt);
}

// The acceptance starts the 15 seconds anew. Answered after 10 seconds, the attempt is still alive
// at 24 and ends at 25; with one timer from the beginning it would have ended at 15.
TEST(CallControllerTest, AnAcceptedCallGetsItsFull15SecondsFromTheAnswer) {
  World world;
  world.voice.hold("makeCall");
  world.calls->startOutbound("Dana", "201", "D");
  world.clock.advance(10s);
  world.voice.release("makeCall");
  QCoreApplication::processEvents();
  world.clock.advance(14s);
  EXPECT_TRUE(world.calls->session());
  world.clock.advance(1s);
  EXPECT_FALSE(world.calls->session());
  EXPECT_EQ(world.voice.count("hangup"), 1);
}

// As soon as the voice service reports the call, the limit no longer applies: the other side may
// ring for a minute and the view stays in dialing.
TEST(CallControllerTest, AReportedCallStopsTheSetupTimer) {
  World world;
  world.calls->startOutbound("Dana", "201", "D");
  world.show(outgoing(VoiceCallPhase::ringing));
  world.clock.advance(60s);
  EXPECT_EQ(world.phase(), CallPhase::dialing);
  EXPECT_EQ(world.voice.count("hangup"), 0);
  EXPECT_EQ(world.calls->error(), std::nullopt);
}

// The user hangs up before makeCall is answered. The refusal that follows belongs to an attempt
// already ended, so it may not bring an error, a second tone or a second hang-up.
TEST(CallControllerTest, AMakeCallAnswerAfterEndCallIsIgnored) {
  World world;
  world.voice.hold("makeCall");
  world.calls->startOutbound("Dana", "201", "D");
  world.calls->endCall();
  EXPECT_EQ(world.voice.count("hangup"), 1);
  EXPECT_EQ(world.feedback.count("playHangupTone"), 1);

  world.voice.results["makeCall"] = false;
  world.voice.release("makeCall");
  QCoreApplication::processEvents();
  EXPECT_FALSE(world.calls->session());
  EXPECT_EQ(world.calls->error(), std::nullopt);
  EXPECT_EQ(world.feedback.count("playHangupTone"), 1);
  EXPECT_EQ(world.voice.count("hangup"), 1);
  // Twice the set-up limit, so a timer left over from the ended attempt would show itself here as
  // another hang-up.
  world.clock.advance(30s);
  EXPECT_EQ(world.voice.count("hangup"), 1);
}

// Both attempts wait on a makeCall held under the same name. When the answers come, the one for
// the ended attempt must be recognised as stale although a session exists again.
TEST(CallControllerTest, AnOlderAttemptsAnswerDoesNotTouchANewerCall) {
  World world;
  world.voice.hold("makeCall");
  world.calls->startOutbound("Dana", "201", "D");
  world.calls->endCall();
  world.calls->startOutbound("Lee", "202", "L");
  world.voice.release("makeCall");
  QCoreApplication::processEvents();
  // Only the newer attempt arms the set-up timer.
  ASSERT_TRUE(world.calls->session());
  EXPECT_EQ(world.calls->session()->number, "202");
  world.clock.advance(15s);
  EXPECT_FALSE(world.calls->session());
  // One hang-up comes from endCall() on the first attempt and one from the time-out of the second.
  EXPECT_EQ(world.voice.count("hangup"), 2);
}

// ---- ending

TEST(CallControllerTest, EndingPlaysTheHangUpToneUnlessTheCallWasIncoming) {
  World world;
  // Ending a call that still rings uses hangup, not decline, and stays without a tone; the tone is
  // for calls that are not incoming ones.
  world.show(incoming());
  world.calls->endCall();
  EXPECT_EQ(world.voice.count("hangup"), 1);
  EXPECT_EQ(world.feedback.count("playHangupTone"), 0);
  EXPECT_FALSE(world.calls->session());

  // Reports the call as gone before the next one is placed, so the voice state no longer contains
  // a call that could be taken for the new one.
  world.callGone();
  world.calls->startOutbound("Dana", "201", "D");
  world.calls->endCall();
  EXPECT_EQ(world.feedback.count("playHangupTone"), 1);

  // Also without any session.
  world.calls->endCall();
  EXPECT_EQ(world.feedback.count("playHangupTone"), 2);
}

// While a conference runs, ending is left to the three-way controller. Hanging up here as well
// would go past it. The session stays, since the voice state still reports the call.
TEST(CallControllerTest, EndCallDuringAConferenceOnlyEndsTheConference) {
  World world;
  world.activeCall();
  world.threeWay.set({.phase = connected});
  world.calls->endCall();
  EXPECT_EQ(world.threeWay.count("endConference"), 1);
  EXPECT_EQ(world.voice.count("hangup"), 0);
  EXPECT_EQ(world.feedback.count("playHangupTone"), 0);
  EXPECT_TRUE(world.calls->session());
}

// The call ends without the user asking for it, so the service's sentence is shown but no hang-up
// tone is played, and the duration returns to "0:00".
TEST(CallControllerTest, AVoiceErrorAtTheEndOfACallIsShown) {
  World world;
  world.activeCall();
  world.callGone(QStringLiteral("The call was dropped."));
  EXPECT_FALSE(world.calls->session());
  EXPECT_EQ(world.calls->error(), "The call was dropped.");
  EXPECT_EQ(world.calls->elapsedLabel(), "0:00");
  EXPECT_EQ(world.feedback.count("playHangupTone"), 0);
}

// The second error comes 3 seconds after the first and replaces its timer. Four seconds later the
// first is 7 seconds old, but the second only 4, so the line is still there; one more second
// removes it.
TEST(CallControllerTest, TheErrorGoesFiveSecondsAfterTheLastOne) {
  World world;
  world.voice.publish({.networkAvailable = false});
  world.calls->startOutbound("Dana", "201", "D");
  ASSERT_TRUE(world.calls->error());
  world.clock.advance(3s);
  world.voice.publish({.networkAvailable = true, .sleeping = true});
  world.calls->startOutbound("Dana", "201", "D");
  EXPECT_EQ(world.calls->error(), "Softphone suspended. Wait for registration before calling.");
  world.clock.advance(4s);
  EXPECT_TRUE(world.calls->error());
  const int before = world.notifications;
  world.clock.advance(1s);
  EXPECT_EQ(world.calls->error(), std::nullopt);
  EXPECT_GT(world.notifications, before);
}

// The conference has its own place for messages while it runs, so its text appears on the call's
// error line only in the idle phase and must vanish as soon as the phase is consulting.
TEST(CallControllerTest, TheConferenceMessageShowsOnlyWhileNoConferenceRuns) {
  World world;
  world.threeWay.set({.message = QStringLiteral("The added call could not be started.")});
  EXPECT_EQ(world.calls->error(), "The added call could not be started.");
  world.threeWay.set({.phase = consulting});
  EXPECT_EQ(world.calls->error(), std::nullopt);
  world.threeWay.set({.phase = ThreeWayPhase::idle});
  world.voice.publish({.networkAvailable = false});
  world.calls->startOutbound("Dana", "201", "D");
  EXPECT_EQ(world.calls->error(), "Softphone offline. Wait for registration before calling.");
}

// ---- incoming calls and the toast

TEST(CallControllerTest, ARingingCallShowsOneToastAndUpdatesItOnceWhenTheNameIsLearnt) {
  World world;
  const VoiceCall call = incoming();
  world.show(call);
  // The same call with one field changed: the toast must not be shown again, but the ringtone is
  // requested once for each of the two states. The audio side therefore has to cope with a start
  // while it is already ringing.
  world.show(call.copyWith({.isMuted = true}));
  EXPECT_EQ(world.phase(), CallPhase::incoming);
  EXPECT_EQ(world.toasts.count("show"), 1);
  EXPECT_EQ(world.toasts.requests.at(1), "show in-1@host;tag-a Caller +15550100");
  EXPECT_EQ(world.feedback.count("startRingtone"), 2);

  CallerIdentity identity;
  identity.name = QStringLiteral("Robin Ellis");
  identity.source = CallerIdentitySource::cloud;
  world.identities.learn("+15550100", identity);
  // Learning the same identity a second time changes nothing the toast displays, so there must
  // still be just one update.
  world.identities.learn("+15550100", identity);
  EXPECT_EQ(world.toasts.count("update"), 1);
  EXPECT_EQ(world.toasts.requests.back(), "update in-1@host;tag-a Robin Ellis +15550100");
  EXPECT_EQ(world.calls->session()->name, "Robin Ellis");
  EXPECT_EQ(world.toasts.count("show"), 1);
}

// When the identity is known beforehand, the first toast already carries its name and no update is
// needed. An incoming call in the phase ringing raises the toast in the same way as one in the
// phase incoming.
TEST(CallControllerTest, TheToastIsNamedByTheKnownIdentity) {
  World world;
  CallerIdentity identity;
  identity.name = QStringLiteral("Robin Ellis");
  world.identities.known["+15550100"] = identity;
  world.show(incoming(VoiceCallPhase::ringing));
  EXPECT_EQ(world.toasts.requests.at(1), "show in-1@host;tag-a Robin Ellis +15550100");
}

// The alert stops when the user answers, without waiting for the voice service to report the call
// as active. The state that follows must not dismiss the toast again, and a second answer finds
// nothing left to accept.
TEST(CallControllerTest, AnsweringStopsTheAlertAndTheNextStateShowsTheCall) {
  World world;
  world.show(incoming());
  world.calls->answer();
  EXPECT_EQ(world.voice.count("answer"), 1);
  EXPECT_EQ(world.toasts.count("dismiss"), 1);
  EXPECT_EQ(world.feedback.requests.back(), "stopRingtone");
  world.show(incoming(VoiceCallPhase::active));
  EXPECT_EQ(world.phase(), CallPhase::active);
  EXPECT_EQ(world.toasts.count("dismiss"), 1);
  // Answering again does nothing.
  world.calls->answer();
  EXPECT_EQ(world.voice.count("answer"), 1);
}

TEST(CallControllerTest, ToastActionsCountOnlyForTheShownCall) {
  World world;
  const VoiceCall call = incoming();
  world.show(call);
  // The id without its tag, an id with something appended and a foreign id are all ignored: a
  // press counts only when the whole id equals that of the shown call. Otherwise a press on an
  // outdated toast could answer or reject somebody else.
  world.toasts.press(CallNotificationActionType::answer, "in-1@host");
  world.toasts.press(CallNotificationActionType::answer, "in-1@host;tag-a;x");
  world.toasts.press(CallNotificationActionType::decline, "other;tag");
  EXPECT_EQ(world.voice.count("answer") + world.voice.count("decline"), 0);
  world.toasts.press(CallNotificationActionType::decline, call.id);
  EXPECT_EQ(world.voice.count("decline"), 1);
  EXPECT_EQ(world.voice.count("hangup"), 0);
  // Declined: the toast is gone, a second press does nothing.
  world.toasts.press(CallNotificationActionType::answer, call.id);
  EXPECT_EQ(world.voice.count("answer"), 0);
}

TEST(CallControllerTest, TheToastAnswersTheShownCall) {
  World world;
  const VoiceCall call = incoming(VoiceCallPhase::ringing);
  world.show(call);
  world.toasts.press(CallNotificationActionType::answer, call.id);
  EXPECT_EQ(world.voice.count("answer"), 1);
}

// For a ringing call this is a real rejection and stays silent. For an active call the same
// control acts like endCall(): it hangs up and plays the tone, and the decline count stays as it
// was.
TEST(CallControllerTest, DeclineRejectsARingingCallAndEndsAnyOther) {
  World world;
  world.show(incoming(VoiceCallPhase::ringing));
  world.calls->decline();
  EXPECT_EQ(world.voice.count("decline"), 1);
  EXPECT_EQ(world.feedback.count("playHangupTone"), 0);

  world.activeCall();
  world.calls->decline();
  EXPECT_EQ(world.voice.count("decline"), 1);
  EXPECT_EQ(world.voice.count("hangup"), 1);
  EXPECT_EQ(world.feedback.count("playHangupTone"), 1);
}

// The caller gives up before anyone answers. The controller has to clear the alert from the state
// change alone, as no control was used.
TEST(CallControllerTest, AMissedCallDismissesItsToastAndStopsRinging) {
  World world;
  world.show(incoming());
  world.callGone();
  EXPECT_FALSE(world.calls->session());
  EXPECT_EQ(world.toasts.count("dismiss"), 1);
  EXPECT_EQ(world.feedback.requests.back(), "stopRingtone");
  EXPECT_EQ(world.feedback.count("playHangupTone"), 0);
}

TEST(CallControllerTest, FeedbackAndToastFailuresAreLoggedNeverShown) {
  World world;
  // Starting and stopping the ringtone go wrong in two different ways, and showing the toast fails
  // too. The answer must still reach the voice service, because sounds and toasts are extras that
  // may not block a call.
  world.feedback.failing = {"startRingtone"};
  world.feedback.refusing = {"stopRingtone"};
  world.toasts.failing = {"show"};
  world.show(incoming());
  world.calls->answer();
  // Gives failures that are delivered through the event loop the chance to reach the log before it
  // is read.
  QCoreApplication::processEvents();
  EXPECT_TRUE(world.logged("callFeedback"));
  EXPECT_TRUE(world.logged("call_controller._runFeedback"));
  EXPECT_TRUE(world.logged("callNotification"));
  EXPECT_EQ(world.calls->error(), std::nullopt);
  EXPECT_EQ(world.voice.count("answer"), 1);
}

TEST(CallControllerTest, DisposeDismissesTheToastThenDisposesTonesAndToasts) {
  World world;
  world.show(incoming());
  // Drops what construction and the ringing call have recorded, so the lists below hold only the
  // requests made by dispose() and can be compared as a whole, order included.
  world.toasts.requests.clear();
  world.feedback.requests.clear();
  world.calls->dispose();
  EXPECT_EQ(world.toasts.requests, (std::vector<QString>{"dismiss", "dispose"}));
  EXPECT_EQ(world.feedback.requests, std::vector<QString>{"dispose"});
  const int before = world.notifications;
  // After dispose() neither a voice state nor a press on the toast may have any effect: no
  // announcement, no answer and no timer left on the clock.
  world.show(incoming(VoiceCallPhase::active));
  world.toasts.press(CallNotificationActionType::answer, incoming().id);
  EXPECT_EQ(world.notifications, before);
  EXPECT_EQ(world.voice.count("answer"), 0);
  EXPECT_EQ(world.clock.pendingTimers(), 0u);
}

// ---- the transfer picker and blind transfer

TEST(CallControllerTest, BlindTransferSuccessClosesThePicker) {
  World world;
  world.activeCall();
  world.calls->toggleTransferPicker();
  world.calls->selectTransferMode(CallTransferMode::blind);
  ASSERT_TRUE(world.calls->transferPickerOpen());
  // Holding the answer makes the phase in between visible. The controller reports completing by
  // itself as soon as the transfer is asked for, since no state from the voice service says so
  // here.
  world.voice.hold("blindTransfer");
  world.start(world.calls->blindTransferTo(" 202 "));

  EXPECT_EQ(world.calls->transferPhase(), completing);
  // With no name given, the target is shown as it was typed, blanks included, while the number
  // sent to the voice service is trimmed to "202".
  EXPECT_EQ(world.calls->transferTargetName(), " 202 ");
  EXPECT_EQ(world.voice.last("blindTransfer")->arguments, QStringList{"202"});
  EXPECT_FALSE(world.calls->canTransfer());
  world.voice.release("blindTransfer");
  QCoreApplication::processEvents();
  EXPECT_FALSE(world.calls->transferPickerOpen());
  // The accepted transfer closes the picker, and the transfer phase is back at idle once the call
  // itself is gone.
  world.callGone();
  EXPECT_FALSE(world.calls->session());
  EXPECT_EQ(world.calls->transferPhase(), VoiceTransferPhase::idle);
}

TEST(CallControllerTest, BlindTransferShowsTheGivenName) {
  World world;
  world.activeCall();
  world.voice.hold("blindTransfer");
  world.start(world.calls->blindTransferTo("202", QStringLiteral("Lee Park")));
  EXPECT_EQ(world.calls->transferTargetName(), "Lee Park");
}

// Three reasons to do nothing: no call, a number of blanks, and a pending hold change. In the last
// case canTransfer() is still true according to the capability table, so the refusal has to come
// from blindTransferTo itself.
TEST(CallControllerTest, BlindTransferOfBlanksOrWithoutControlDoesNothing) {
  World world;
  world.start(world.calls->blindTransferTo("202"));
  world.activeCall();
  world.start(world.calls->blindTransferTo("   "));
  world.voice.publish({.holdPending = true});
  world.start(world.calls->blindTransferTo("202"));
  EXPECT_EQ(world.voice.count("blindTransfer"), 0);
  EXPECT_EQ(world.calls->transferPhase(), VoiceTransferPhase::idle);
}

// Shared by the blind and the warm failure tests. The warm test uses `operation` to choose which
// request to hold and fail; for the blind test it is just a label in the output.
struct TransferFailureRow {
  const char* operation;
  std::optional<QString> voiceError;
  QString expected;
};

void PrintTo(const TransferFailureRow& row, std::ostream* out) {
  *out << row.operation << (row.voiceError ? " with the voice service's sentence" : " without");
}

class CallControllerBlindFailureTest : public ::testing::TestWithParam<TransferFailureRow> {};

// An active call with a blind transfer to 202 started and held by the voice service, which
// answers it as failed once released.
void startFailingBlind(World& world) {
  // The picker is opened here so that the tests can tell whether it survives the failure.
  world.activeCall();
  world.calls->toggleTransferPicker();
  // The result is set before the transfer starts, so the held request already has its refusal
  // waiting when it is released.
  world.voice.results["blindTransfer"] = false;
  world.voice.hold("blindTransfer");
  world.start(world.calls->blindTransferTo("202"));
}

// A failed transfer leaves the call as it was. The sentence goes to transferError and not to the
// general error line, the target name is removed, and the picker stays open for another try.
TEST_P(CallControllerBlindFailureTest, AFailedBlindTransferShowsItsSentence) {
  const TransferFailureRow& row = GetParam();
  World world;
  startFailingBlind(world);
  if (row.voiceError) {
    world.quietly({.transferError = row.voiceError});
  }
  world.voice.release("blindTransfer");
  QCoreApplication::processEvents();
  EXPECT_EQ(world.calls->transferPhase(), VoiceTransferPhase::failed);
  EXPECT_EQ(world.calls->transferError(), row.expected);
  EXPECT_EQ(world.calls->transferTargetName(), std::nullopt);
  EXPECT_TRUE(world.calls->transferPickerOpen());
  EXPECT_EQ(world.calls->error(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CallControllerBlindFailureTest,
    ::testing::Values(TransferFailureRow{"blind", QStringLiteral("The transfer was declined."),
                                         QStringLiteral("The transfer was declined.")},
                      TransferFailureRow{"blind", std::nullopt,
                                         QStringLiteral("Blind transfer failed.")}));

// The refusal arrives when the transfer it belongs to is long gone. It may not mark the new call's
// transfer as failed or close the picker opened for it, even though both calls have the same id.
TEST(CallControllerTest, ABlindTransferAnswerAfterAResetChangesNothing) {
  World world;
  startFailingBlind(world);
  // The call ends meanwhile and another one comes up.
  world.callGone();
  world.activeCall();
  world.calls->toggleTransferPicker();
  world.voice.release("blindTransfer");
  QCoreApplication::processEvents();
  EXPECT_EQ(world.calls->transferPhase(), VoiceTransferPhase::idle);
  EXPECT_EQ(world.calls->transferError(), std::nullopt);
  EXPECT_TRUE(world.calls->transferPickerOpen());
}

// canTransfer() alone is not enough to open the picker: it is true for a ringing outgoing call,
// yet toggling does nothing there. A conference closes a picker that is open and prevents it from
// being opened again.
TEST(CallControllerTest, ThePickerOpensOnlyForAnActiveCallAndClosesForAConference) {
  World world;
  world.show(outgoing(VoiceCallPhase::ringing));
  world.calls->toggleTransferPicker();
  EXPECT_FALSE(world.calls->transferPickerOpen());
  world.activeCall();
  world.calls->toggleTransferPicker();
  EXPECT_TRUE(world.calls->transferPickerOpen());
  world.calls->selectTransferMode(CallTransferMode::blind);
  EXPECT_EQ(world.calls->transferMode(), CallTransferMode::blind);
  world.calls->showTransferModes();
  EXPECT_EQ(world.calls->transferMode(), std::nullopt);

  world.threeWay.set({.phase = selecting});
  EXPECT_FALSE(world.calls->transferPickerOpen());
  EXPECT_FALSE(world.calls->canTransfer());
  world.calls->toggleTransferPicker();
  EXPECT_FALSE(world.calls->transferPickerOpen());
}

TEST(CallControllerTest, AddCallClosesThePickerBeforeTheConferenceBegins) {
  World world;
  world.activeCall();
  world.calls->toggleTransferPicker();
  // With begin held, the checks run while the conference is still starting. The picker must
  // already be closed by then, and not only after the conference has answered.
  world.threeWay.hold("begin");
  world.start(world.calls->addCall());
  EXPECT_EQ(world.threeWay.count("begin"), 0) << "not allowed yet";
  world.threeWay.allowBegin = true;
  world.start(world.calls->addCall());
  EXPECT_EQ(world.threeWay.count("begin"), 1);
  EXPECT_TRUE(world.threeWay.held("begin"));
  EXPECT_FALSE(world.calls->transferPickerOpen());
}

// ---- warm transfer

// An active call with a warm transfer to 202 ("Lee") started and held by the voice service.
void startWarm(World& world) {
  // The voice service keeps the consult request open, so the tests first see the phase the
  // controller sets on its own, holdingPrimary, before any transfer phase is reported.
  world.activeCall();
  world.calls->toggleTransferPicker();
  world.calls->selectTransferMode(CallTransferMode::warm);
  world.voice.hold("startConsultTransfer");
  world.start(world.calls->startWarmTransfer(" 202 "));
}

// Walks through a complete warm transfer: the controller's own first phase, the three phases
// reported for the consult call, the completion, and the end of the call. The number is trimmed
// here before it is used as the target's name, unlike in a blind transfer.
TEST(CallControllerTest, AWarmTransferFollowsTheVoicePhasesToCompleting) {
  World world;
  startWarm(world);
  EXPECT_EQ(world.calls->transferPhase(), holdingPrimary);
  EXPECT_EQ(world.calls->activeTransferLeg(), VoiceTransferLeg::primary);
  EXPECT_EQ(world.calls->transferTargetName(), "202");
  EXPECT_EQ(world.calls->transferMode(), CallTransferMode::warm);
  EXPECT_TRUE(world.calls->isWarmTransferActive());
  EXPECT_EQ(world.voice.last("startConsultTransfer")->arguments, (QStringList{"202", ""}));
  world.voice.release("startConsultTransfer");

  const VoiceCall primary = outgoing(VoiceCallPhase::held).copyWith({.isHeld = true});
  VoiceCall consult = leg(QStringLiteral("consult;tag"), VoiceCallDirection::outgoing,
                          VoiceCallPhase::connecting, QStringLiteral("202"), QStringLiteral(""));
  // Each step shows the consult leg as the current call next to the held primary. The user is in a
  // call all the time, so the view must stay active even while the consult leg is connecting or
  // ringing, and the picker must stay open.
  for (const auto& [voicePhase, transferPhase] :
       std::vector<std::pair<VoiceCallPhase, VoiceTransferPhase>>{
           {VoiceCallPhase::connecting, dialingConsult},
           {VoiceCallPhase::ringing, consultRinging},
           {VoiceCallPhase::active, consultConnected}}) {
    consult = consult.copyWith({.phase = voicePhase});
    world.show(consult, {.primaryCall = primary,
                         .consultCall = consult,
                         .transferPhase = transferPhase,
                         .activeTransferLeg = VoiceTransferLeg::consult});
    EXPECT_EQ(world.calls->transferPhase(), transferPhase);
    EXPECT_EQ(world.phase(), CallPhase::active) << valueName(voicePhase).toStdString();
    EXPECT_TRUE(world.calls->transferPickerOpen());
  }
  EXPECT_EQ(world.calls->consultTransferSession()->number, "202");
  EXPECT_TRUE(world.calls->canSwitchTransferLeg());
  // The picker keeps the warm mode; the mode choice cannot be left during the transfer.
  world.calls->showTransferModes();
  world.calls->selectTransferMode(CallTransferMode::blind);
  EXPECT_EQ(world.calls->transferMode(), CallTransferMode::warm);

  // What the resolver learns of the consulted party reaches its leg.
  world.identities.resolved.clear();
  CallerIdentity lee;
  lee.name = QStringLiteral("Lee Park");
  lee.source = CallerIdentitySource::local;
  world.identities.learn("202", lee);
  EXPECT_TRUE(world.identities.resolved.contains("202"));
  EXPECT_EQ(world.calls->consultTransferSession()->name, "Lee Park");
  EXPECT_EQ(world.calls->consultTransferSession()->initials, "LP");
  // The learnt name is withdrawn without a signal, so the next request has to look the identity up
  // again and falls back to the number "202" as the target's name.
  world.identities.known.clear();

  world.voice.hold("completeAttendedTransfer");
  world.start(world.calls->completeWarmTransfer());
  EXPECT_EQ(world.calls->transferPhase(), completing);
  EXPECT_EQ(world.calls->transferTargetName(), "202");
  EXPECT_TRUE(world.calls->isWarmTransferActive());
  EXPECT_EQ(world.voice.count("completeAttendedTransfer"), 1);

  // The voice service reports completing itself: the name it has, else the earlier one.
  world.show(consult,
             {.primaryCall = primary, .consultCall = consult, .transferPhase = completing});
  EXPECT_EQ(world.calls->transferTargetName(), "202");
  world.voice.release("completeAttendedTransfer");
  // When the call ends the transfer state is reset with it: no session, phase idle and the picker
  // closed.
  world.callGone();
  EXPECT_FALSE(world.calls->session());
  EXPECT_EQ(world.calls->transferPhase(), VoiceTransferPhase::idle);
  EXPECT_FALSE(world.calls->transferPickerOpen());
}

// The voice service reports completing although the controller started no transfer and has no
// consult leg to take a name from. A neutral word then fills the gap.
TEST(CallControllerTest, CompletingWithoutAnyNameShowsDestination) {
  World world;
  const VoiceCall call = outgoing(VoiceCallPhase::active);
  world.show(call, {.transferPhase = completing});
  EXPECT_EQ(world.calls->transferTargetName(), "destination");
}

// The digits belong to the leg on which they were pressed. "1" goes to the caller, "23" to the
// consulted party, and after switching back the caller's "1" is shown again.
TEST(CallControllerTest, EachLegKeepsItsOwnDigits) {
  World world;
  startWarm(world);
  world.voice.release("startConsultTransfer");
  VoiceCall primary = outgoing(VoiceCallPhase::active);
  const VoiceCall consult = leg(QStringLiteral("consult;tag"), VoiceCallDirection::outgoing,
                                VoiceCallPhase::active, QStringLiteral("202"));
  // The primary leg is live first.
  world.show(primary, {.primaryCall = primary,
                       .consultCall = consult.copyWith({.isHeld = true}),
                       .transferPhase = consultConnected,
                       .activeTransferLeg = VoiceTransferLeg::primary});
  world.calls->pressDtmf("1");
  // The argument names the leg to switch to, not the one being left. The view changes only when
  // the voice service reports the new active leg, which the test does with show().
  world.calls->switchTransferLeg();
  EXPECT_EQ(world.voice.last("switchTransferLeg")->arguments, QStringList{"consult"});
  world.show(consult, {.primaryCall = primary.copyWith({.isHeld = true}),
                       .consultCall = consult,
                       .transferPhase = consultConnected,
                       .activeTransferLeg = VoiceTransferLeg::consult});
  EXPECT_EQ(world.calls->dtmfDigits(), "");
  world.calls->pressDtmf("2");
  world.calls->pressDtmf("3");
  EXPECT_EQ(world.calls->dtmfDigits(), "23");
  world.calls->switchTransferLeg();
  EXPECT_EQ(world.voice.last("switchTransferLeg")->arguments, QStringList{"primary"});
  world.show(primary, {.primaryCall = primary,
                       .consultCall = consult.copyWith({.isHeld = true}),
                       .transferPhase = consultConnected,
                       .activeTransferLeg = VoiceTransferLeg::primary});
  EXPECT_EQ(world.calls->dtmfDigits(), "1");
}

// The controller refuses this itself, without asking the voice service. Unlike a blind transfer
// without control, which is ignored, it sets the failed phase and explains why.
TEST(CallControllerTest, AWarmTransferNeedsAConnectedCaller) {
  World world;
  world.show(outgoing(VoiceCallPhase::ringing));
  world.start(world.calls->startWarmTransfer("202"));
  EXPECT_EQ(world.calls->transferPhase(), VoiceTransferPhase::failed);
  EXPECT_EQ(world.calls->transferError(),
            "The caller must be connected before starting a warm transfer.");
  EXPECT_EQ(world.voice.count("startConsultTransfer"), 0);
}

class CallControllerWarmFailureTest : public ::testing::TestWithParam<TransferFailureRow> {};

// One body for two steps. Completing needs a consult leg that is already up, so that state is
// shown first; starting the consult needs just the active call. In both cases the refusal is held
// until the sentence is in place.
TEST_P(CallControllerWarmFailureTest, AFailedWarmStepShowsItsSentence) {
  const TransferFailureRow& row = GetParam();
  const QString operation = QString::fromLatin1(row.operation);
  World world;
  world.activeCall();
  world.calls->toggleTransferPicker();
  if (operation == "completeAttendedTransfer") {
    const VoiceCall consult = leg(QStringLiteral("consult;tag"), VoiceCallDirection::outgoing,
                                  VoiceCallPhase::active, QStringLiteral("202"));
    world.show(consult, {.primaryCall = outgoing(VoiceCallPhase::held),
                         .consultCall = consult,
                         .transferPhase = consultConnected});
  }
  world.voice.results[operation] = false;
  world.voice.hold(operation);
  if (operation == "completeAttendedTransfer") {
    world.start(world.calls->completeWarmTransfer());
  } else {
    world.start(world.calls->startWarmTransfer("202", QStringLiteral("Lee")));
    // The given name is shown while the request is pending; after the failure it must be gone
    // again.
    EXPECT_EQ(world.calls->transferTargetName(), "Lee");
  }
  if (row.voiceError) {
    world.quietly({.transferError = row.voiceError});
  }
  world.voice.release(operation);
  QCoreApplication::processEvents();
  EXPECT_EQ(world.calls->transferPhase(), VoiceTransferPhase::failed);
  EXPECT_EQ(world.calls->transferError(), row.expected);
  EXPECT_EQ(world.calls->transferTargetName(), std::nullopt);
}

// Each of the two steps appears with and without a sentence of the voice service. Without one the
// general texts differ, so the user can tell whether starting the consult or completing the
// transfer went wrong.
INSTANTIATE_TEST_SUITE_P(
    Table, CallControllerWarmFailureTest,
    ::testing::Values(TransferFailureRow{"startConsultTransfer",
                                         QStringLiteral("The consult call failed."),
                                         QStringLiteral("The consult call failed.")},
                      TransferFailureRow{"startConsultTransfer", std::nullopt,
                                         QStringLiteral("The consult call could not be started.")},
                      TransferFailureRow{"completeAttendedTransfer",
                                         QStringLiteral("REFER refused."),
                                         QStringLiteral("REFER refused.")},
                      TransferFailureRow{"completeAttendedTransfer", std::nullopt,
                                         QStringLiteral("Warm transfer failed.")}));

TEST(CallControllerTest, CancelAfterAFailureKeepsThePickerOpenWithItsQuery) {
  World world;
  world.activeCall();
  world.calls->toggleTransferPicker();
  world.calls->setTransferQuery("lee");
  world.calls->selectTransferMode(CallTransferMode::warm);
  // This request is not held, so the refusal has arrived by the time the next line checks for the
  // failed phase.
  world.voice.results["startConsultTransfer"] = false;
  world.start(world.calls->startWarmTransfer("202"));
  ASSERT_EQ(world.calls->transferPhase(), VoiceTransferPhase::failed);

  // Cancelling after a failure clears the error, the mode and the phase, but keeps the picker and
  // the search text so that another target can be chosen. The voice service is told as well, even
  // though the transfer has already failed.
  world.calls->cancelWarmTransfer();
  EXPECT_EQ(world.voice.count("cancelConsultTransfer"), 1);
  EXPECT_TRUE(world.calls->transferPickerOpen());
  EXPECT_EQ(world.calls->transferQuery(), "lee");
  EXPECT_EQ(world.calls->transferMode(), std::nullopt);
  EXPECT_EQ(world.calls->transferError(), std::nullopt);
  EXPECT_EQ(world.calls->transferPhase(), VoiceTransferPhase::idle);
}

// Once the transfer is completing it can no longer be taken back, and without a transfer there is
// nothing to cancel. In both cases the voice service must not hear of it.
TEST(CallControllerTest, CancelDoesNothingWhileCompletingOrWithoutATransfer) {
  World world;
  world.activeCall();
  world.calls->cancelWarmTransfer();
  world.show(outgoing(VoiceCallPhase::active), {.transferPhase = completing});
  world.calls->cancelWarmTransfer();
  EXPECT_EQ(world.voice.count("cancelConsultTransfer"), 0);
}

// The refusal comes after the user has cancelled. If it were still applied, the picker would show
// a failure for a transfer that nobody is waiting for.
TEST(CallControllerTest, AConsultAnswerAfterCancelChangesNothing) {
  World world;
  world.voice.results["startConsultTransfer"] = false;
  startWarm(world);
  world.calls->cancelWarmTransfer();
  world.voice.release("startConsultTransfer");
  QCoreApplication::processEvents();
  EXPECT_EQ(world.calls->transferPhase(), VoiceTransferPhase::idle);
  EXPECT_EQ(world.calls->transferError(), std::nullopt);
  EXPECT_TRUE(world.calls->transferPickerOpen());
}

// ---- what the views are told

TEST(CallControllerTest, ATickOfAnOngoingCallAnnouncesOnlyTheElapsedTime) {
  World world;
  world.activeCall(world.clock.now() - 5s);
  // The engine, component and view are declared after the World and so are destroyed before it.
  // The bindings therefore never outlive the controller they read.
  QQmlEngine engine;
  engine.rootContext()->setContextProperty(QStringLiteral("calls"), world.calls.get());
  QQmlComponent component(&engine);
  // What the call views bind, the caller's identity among it.
  component.setData(R"(import QtQml
QtObject {
  property string shown: [calls.sessionName, calls.sessionInitials, calls.sessionContext,
                          calls.sessionEmail, calls.sessionSource, calls.consultName,
                          calls.consultInitials, calls.error].join("|")
  property string elapsed: calls.elapsedLabel
})",
                    QUrl());
  std::unique_ptr<QObject> view(component.create());
  ASSERT_TRUE(view) << component.errorString().toStdString();
  // The second argument adds `changed` to the recorded signals, so the expectation of
  // elapsedChanged alone also proves that a tick does not wake the C++ listeners.
  testing::NotifySpies announced(world.calls.get(),
                                {QMetaMethod::fromSignal(&CallController::changed)});
  // Counts how often an identity was asked for up to now. If a tick made the name bindings run
  // again, the number would rise, and the lookup would be repeated every second of a call.
  const int lookups = world.identities.displays;

  // The call is 5 seconds old, so one second gives "0:06", another "0:07", and 53 more make 60
  // seconds, "1:00". The long step must still yield no other signal name.
  for (const auto& [step, label] : std::vector<std::pair<std::chrono::seconds, QString>>{
           {1s, "0:06"}, {1s, "0:07"}, {53s, "1:00"}}) {
    world.clock.advance(step);
    EXPECT_EQ(announced.take(), QStringList{"elapsedChanged"}) << label.toStdString();
    EXPECT_EQ(view->property("elapsed").toString(), label);
  }
  EXPECT_EQ(world.identities.displays, lookups);
}

// The steps run one after the other on the same controller, each starting from what the last one
// left. Opening the picker before the conference matters: the conference closes it, which is why
// that step also expects transferChanged.
TEST(CallControllerTest, EachChangeAnnouncesOnlyItsGroups) {
  World world;
  world.activeCall();
  const QString number = world.calls->session()->number;
  testing::NotifySpies announced(world.calls.get(),
                                {QMetaMethod::fromSignal(&CallController::changed)});
  CallerIdentity robin;
  robin.name = QStringLiteral("Robin");
  robin.source = CallerIdentitySource::local;
  VoiceCall muted = outgoing(VoiceCallPhase::active);
  muted.isMuted = true;
  // The fake clock has not moved, so this is the same start time as that of the shown call. The
  // muted flag is then the one difference, and the step can expect sessionChanged without
  // elapsedChanged.
  muted.startedAt = world.clock.now();

  struct Step {
    const char* what;
    std::function<void()> change;
    QStringList announced;
  };
  // The expected names are written in alphabetical order, the form in which they are compared. The
  // steps with an empty list matter as much as the others: publishing nothing new or setting the
  // same search text must stay silent.
  const std::vector<Step> steps{
      {"keypad", [&] { world.calls->toggleKeypad(); }, {"changed", "keypadChanged"}},
      {"digit", [&] { world.calls->pressDtmf("5"); }, {"changed", "keypadChanged"}},
      {"the same digits again", [&] { world.voice.publish({}); }, {}},
      {"identity",
       [&] { world.identities.learn(number, robin); },
       {"changed", "sessionChanged"}},
      {"mute", [&] { world.show(muted); }, {"changed", "sessionChanged"}},
      {"picker",
       [&] { world.calls->toggleTransferPicker(); },
       {"changed", "transferChanged"}},
      {"search", [&] { world.calls->setTransferQuery("le"); }, {"changed", "transferQueryChanged"}},
      {"same search", [&] { world.calls->setTransferQuery("le"); }, {}},
      {"hold pending",
       [&] { world.voice.publish({.holdPending = true}); },
       {"capabilitiesChanged", "changed"}},
      {"conference",
       [&] { world.threeWay.set({.phase = consulting}); },
       {"capabilitiesChanged", "changed", "conferenceChanged", "transferChanged"}},
  };
  for (const Step& step : steps) {
    step.change();
    // take() hands over what was recorded since the last call, so each comparison covers one step.
    EXPECT_EQ(announced.take(), step.announced) << step.what;
  }
}

TEST(CallControllerTest, AnErrorComesAndGoesInItsOwnGroup) {
  World world;
  // Taken offline before the spies are attached, so the change of capabilities this causes is not
  // among the recorded signals.
  world.voice.publish({.networkAvailable = false});
  testing::NotifySpies announced(world.calls.get(),
                                {QMetaMethod::fromSignal(&CallController::changed)});
  world.calls->startOutbound("Dana", "201", "D");
  EXPECT_EQ(announced.take(), (QStringList{"changed", "errorChanged"}));
  // Advances by exactly the controller's display time, so the test holds whatever that constant is
  // set to. The disappearance must be announced just like the appearance, or a view would keep the
  // old sentence.
  world.clock.advance(CallController::kErrorDisplay);
  EXPECT_EQ(announced.take(), (QStringList{"changed", "errorChanged"}));
}

// ---- what the views read and call

TEST(CallControllerTest, TheViewsReadAndDriveItFromQml) {
  World world;
  QQmlEngine engine;
  engine.rootContext()->setContextProperty(QStringLiteral("calls"), world.calls.get());
  QQmlComponent component(&engine);
  component.setData(R"(import QtQml
QtObject {
  property bool hasSession: calls.hasSession
  property int phase: calls.sessionPhase
  property string name: calls.sessionName
  property string elapsed: calls.elapsedLabel
  property int transferPhase: calls.transferPhase
  property string target: calls.transferTargetName
  property bool canHold: calls.canHold
  property int mode: calls.transferMode
  property string error: calls.error
  function dial(number) { calls.startOutbound("Dana", number, "D") }
  function pickBlind() {
    calls.toggleTransferPicker()
    calls.chooseTransferMode(1)  // Blind
    calls.chooseTransferMode(7)  // no mode
    calls.transferQuery = "le"
  }
  function transfer() { calls.requestBlindTransfer(" 202 ", "") }
})",
                    QUrl());
  std::unique_ptr<QObject> view(component.create());
  ASSERT_TRUE(view) << component.errorString().toStdString();
  EXPECT_FALSE(view->property("hasSession").toBool());
  EXPECT_EQ(view->property("phase").toInt(), int(CallController::SessionPhase::NoSession));

  // Functions written in QML take their arguments as QVariant, so the number has to be wrapped for
  // the call to be matched.
  QMetaObject::invokeMethod(view.get(), "dial", Q_ARG(QVariant, QStringLiteral("201")));
  EXPECT_TRUE(view->property("hasSession").toBool());
  EXPECT_EQ(view->property("phase").toInt(), int(CallController::SessionPhase::Dialing));
  EXPECT_EQ(view->property("name").toString(), "Dana");
  EXPECT_EQ(view->property("elapsed").toString(), "0:00");

  world.activeCall(world.clock.now() - 5s);
  EXPECT_EQ(view->property("phase").toInt(), int(CallController::SessionPhase::Active));
  EXPECT_EQ(view->property("elapsed").toString(), "0:05");
  EXPECT_TRUE(view->property("canHold").toBool());

  QMetaObject::invokeMethod(view.get(), "pickBlind");
  // pickBlind chooses mode 1 and then 7, which is no mode. The result is still Blind, so an
  // integer outside the enumeration leaves the earlier choice untouched.
  EXPECT_EQ(view->property("mode").toInt(), int(CallController::TransferMode::Blind));
  EXPECT_EQ(world.calls->transferQuery(), "le");
  EXPECT_TRUE(world.calls->transferPickerOpen());

  world.voice.hold("blindTransfer");
  QMetaObject::invokeMethod(view.get(), "transfer");
  EXPECT_EQ(view->property("transferPhase").toInt(), static_cast<int>(completing));
  // The empty name passed from QML counts as no name, so the target is shown as typed while the
  // number sent out is trimmed. The transfer is still held here, which is why holding is not
  // possible in the last check.
  EXPECT_EQ(view->property("target").toString(), " 202 ");
  EXPECT_EQ(world.voice.last("blindTransfer")->arguments, QStringList{"202"});
  EXPECT_FALSE(view->property("canHold").toBool());
}

}  // namespace
}  // namespace quillmarsh
