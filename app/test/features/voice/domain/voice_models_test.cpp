/*
 * Pins the behaviour of the voice value types: the order and text of their enumerations, the phase
 * and label derived from a VoiceState, and what copyWith changes or keeps. Several tests are
 * tables run in one loop, with the row's name or code added to the failure message. States start
 * from the shared initial state or from a default one, which are shown to be equal. The helpers
 * call and everythingSet supply filled-in values, so that a field lost in a copy shows up as a
 * difference.
 */
#include "features/voice/domain/voice_models.h"

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

namespace quillmarsh {
namespace {

using Registration = VoiceRegistrationPhase;
using Transport = VoiceTransportPhase;
using Phase = VoiceConnectionPhase;

// Every value of an enumeration, by position, as its users index it.
template <typename Enum>
QStringList namesByPosition(int count) {
  // The cast takes whatever int it gets, so count must equal the number of enumerators: 5 converts
  // positions 0 to 4. A value appended to an enumeration is covered only once the caller raises
  // its count.
  QStringList names;
  for (int i = 0; i < count; ++i) names << textForm(static_cast<Enum>(i));
  return names;
}

TEST(VoiceModelsTest, EnumerationsKeepTheirOrderAndNames) {
  // Each list is joined with single spaces, so one string pins both names and order. Swapping
  // ringing and active in VoiceCallPhase, say, would exchange the third and fourth words and fail
  // the row.
  const std::vector<std::pair<QStringList, QString>> cases = {
      {namesByPosition<VoiceRegistrationPhase>(5),
       "VoiceRegistrationPhase.idle VoiceRegistrationPhase.connecting "
       "VoiceRegistrationPhase.registered VoiceRegistrationPhase.unregistered "
       "VoiceRegistrationPhase.failed"},
      {namesByPosition<VoiceTransportPhase>(4),
       "VoiceTransportPhase.idle VoiceTransportPhase.connecting VoiceTransportPhase.connected "
       "VoiceTransportPhase.disconnected"},
      {namesByPosition<VoiceConnectionPhase>(8),
       "VoiceConnectionPhase.notConfigured VoiceConnectionPhase.connecting "
       "VoiceConnectionPhase.registered VoiceConnectionPhase.reconnecting "
       "VoiceConnectionPhase.offline VoiceConnectionPhase.suspended VoiceConnectionPhase.failed "
       "VoiceConnectionPhase.untrusted"},
      {namesByPosition<VoiceCallDirection>(2),
       "VoiceCallDirection.incoming VoiceCallDirection.outgoing"},
      {namesByPosition<VoiceCallPhase>(5),
       "VoiceCallPhase.incoming VoiceCallPhase.connecting VoiceCallPhase.ringing "
       "VoiceCallPhase.active VoiceCallPhase.held"},
      {namesByPosition<VoiceCallDisposition>(5),
       "VoiceCallDisposition.incoming VoiceCallDisposition.outgoing VoiceCallDisposition.missed "
       "VoiceCallDisposition.rejected VoiceCallDisposition.failed"},
      {namesByPosition<VoiceTransferPhase>(7),
       "VoiceTransferPhase.idle VoiceTransferPhase.holdingPrimary "
       "VoiceTransferPhase.dialingConsult VoiceTransferPhase.consultRinging "
       "VoiceTransferPhase.consultConnected VoiceTransferPhase.completing "
       "VoiceTransferPhase.failed"},
      {namesByPosition<VoiceTransferLeg>(2), "VoiceTransferLeg.primary VoiceTransferLeg.consult"},
      {namesByPosition<ConferenceLeg>(2), "ConferenceLeg.original ConferenceLeg.consultation"},
  };
  for (const auto& [names, expected] : cases) {
    EXPECT_EQ(names.join(' '), expected);
  }
  EXPECT_EQ(valueName(VoiceTransportPhase::disconnected), "disconnected");
}

TEST(VoiceModelsTest, InitialStateIsNotConfigured) {
  const VoiceState& state = VoiceState::initial();
  // Equal addresses show that initial() hands out one shared object, not a fresh copy for each
  // call.
  EXPECT_EQ(&state, &VoiceState::initial());
  EXPECT_EQ(state.connectionPhase(), Phase::notConfigured);
  EXPECT_EQ(availabilityLabel(state.connectionPhase()), "Not configured");
  EXPECT_EQ(state.selectedInputId, "system");
  EXPECT_EQ(state.selectedOutputId, "system");
  EXPECT_TRUE(state.networkAvailable);
  EXPECT_FALSE(state.isReady());
  // The struct's own defaults are the initial state, so later tests may start from a plain
  // VoiceState and set only the fields they need.
  EXPECT_EQ(state, VoiceState{});
}

TEST(VoiceModelsTest, DerivesTheConnectionPhaseByTheFirstRuleThatApplies) {
  struct Case {
    const char* what;
    Registration registration;
    Transport transport;
    bool network;
    bool sleeping;
    bool stale;
    bool recovering;
    Phase expected;
  };
  // Rows set several conditions at once to show which rule comes first. Idle without recovery
  // outranks sleep and staleness; sleep outranks a missing network and a failure; a missing
  // network outranks a registered connection; failure outranks staleness and recovery. So a failed
  // registration that is asleep and without network gives suspended, not offline or failed.
  const std::vector<Case> cases = {
      {"never configured", Registration::idle, Transport::connected, true, true, true, false,
       Phase::notConfigured},
      {"idle but recovering", Registration::idle, Transport::idle, true, false, false, true,
       Phase::reconnecting},
      {"asleep after a failure", Registration::failed, Transport::idle, false, true, false, false,
       Phase::suspended},
      {"registered without network", Registration::registered, Transport::connected, false, false,
       false, false, Phase::offline},
      {"failed", Registration::failed, Transport::connected, true, false, true, true,
       Phase::failed},
      {"ready", Registration::registered, Transport::connected, true, false, false, false,
       Phase::registered},
      {"ready but stale", Registration::registered, Transport::connected, true, false, true, false,
       Phase::reconnecting},
      {"ready and recovering", Registration::registered, Transport::connected, true, false, false,
       true, Phase::registered},
      {"registered, transport lost", Registration::registered, Transport::disconnected, true, false,
       false, false, Phase::reconnecting},
      {"registering", Registration::connecting, Transport::connected, true, false, false, false,
       Phase::connecting},
      {"unregistered, transport connecting", Registration::unregistered, Transport::connecting,
       true, false, false, false, Phase::connecting},
      {"unregistered", Registration::unregistered, Transport::disconnected, true, false, false,
       false, Phase::offline},
  };
  for (const auto& c : cases) {
    // A fresh state for each row keeps values from leaking between rows and leaves untrustedHost
    // at its default, so the untrusted phase cannot arise here.
    VoiceState state;
    state.registration = c.registration;
    state.transport = c.transport;
    state.networkAvailable = c.network;
    state.sleeping = c.sleeping;
    state.connectionStale = c.stale;
    state.recovering = c.recovering;
    EXPECT_EQ(textForm(state.connectionPhase()), textForm(c.expected)) << c.what;
  }
}

// A refused certificate names the phase whatever the registration and transport say, until a
// connection opens (the service then empties the host); sleep and the network come first.
TEST(VoiceModelsTest, AnUntrustedCertificateIsItsOwnPhase) {
  // Registration is failed and recovery is on, yet the host decides the phase. Each check below
  // changes one field of this same state, because copyWith returns a new state and leaves this one
  // as it was.
  const VoiceState untrusted = VoiceState::initial().copyWith({
      .registration = Registration::failed,
      .transport = Transport::disconnected,
      .recovering = true,
      .untrustedHost = QStringLiteral("sip.example.test"),
  });
  EXPECT_EQ(untrusted.connectionPhase(), Phase::untrusted);
  EXPECT_EQ(untrusted.copyWith({.networkAvailable = false}).connectionPhase(), Phase::offline);
  EXPECT_EQ(untrusted.copyWith({.sleeping = true}).connectionPhase(), Phase::suspended);
  // With the host gone the other fields count again: registration is still failed, which outranks
  // recovering, so the phase is failed and not reconnecting.
  EXPECT_EQ(untrusted.copyWith({.clearUntrustedHost = true}).connectionPhase(), Phase::failed);
  EXPECT_EQ(untrustedCertificateText("sip.example.test"),
            "The server's certificate is not trusted: sip.example.test");
}

TEST(VoiceModelsTest, StaleConnectionIsReadyAgainOnceTrusted) {
  const VoiceState stale = VoiceState::initial().copyWith({
      .registration = Registration::registered,
      .transport = Transport::connected,
      .connectionStale = true,
  });
  // Registered and connected would be ready, but the stale flag alone turns that into
  // reconnecting; clearing it is enough to be ready again.
  EXPECT_EQ(stale.connectionPhase(), Phase::reconnecting);
  EXPECT_FALSE(stale.isReady());
  const VoiceState trusted = stale.copyWith({.connectionStale = false});
  EXPECT_EQ(trusted.connectionPhase(), Phase::registered);
  EXPECT_TRUE(trusted.isReady());
}

TEST(VoiceModelsTest, LabelsEveryPhase) {
  const std::vector<std::pair<Phase, QString>> cases = {
      {Phase::notConfigured, "Not configured"},
      {Phase::connecting, "Connecting"},
      {Phase::registered, "Available"},
      {Phase::reconnecting, "Reconnecting"},
      {Phase::offline, "Offline"},
      {Phase::suspended, "Suspended"},
      {Phase::failed, "Registration failed"},
      {Phase::untrusted, "Certificate not trusted"},
  };
  for (const auto& [phase, label] : cases) EXPECT_EQ(availabilityLabel(phase), label);
}

TEST(VoiceModelsTest, OnlyAFailureTheServerRefusedIsRejected) {
  // Rejection takes both a failed registration and a code that means refusal. 401, 403 and 404
  // count; 408 is a timeout, a missing code proves nothing, and 403 on an unregistered state does
  // not count either.
  const std::vector<std::tuple<Registration, std::optional<int>, bool>> cases = {
      {Registration::failed, 401, true},           {Registration::failed, 403, true},
      {Registration::failed, 404, true},           {Registration::failed, 408, false},
      {Registration::failed, std::nullopt, false}, {Registration::unregistered, 403, false},
  };
  for (const auto& [registration, code, rejected] : cases) {
    VoiceState state;
    state.registration = registration;
    state.registrationStatusCode = code;
    EXPECT_EQ(state.registrationRejected(), rejected) << code.value_or(0);
  }
}

// Builds an incoming, active leg in which only the id varies, so two legs with the same id compare
// equal. Mute, hold and start time keep their defaults.
VoiceCall call(const QString& id) {
  VoiceCall leg;
  leg.id = id;
  leg.direction = VoiceCallDirection::incoming;
  leg.phase = VoiceCallPhase::active;
  leg.number = "201";
  leg.name = "Grace Hopper";
  leg.initials = "GH";
  return leg;
}

// Gives the fields it names values that differ from the initial state, so that a copy which resets
// one of them no longer compares equal.
VoiceState everythingSet() {
  return VoiceState::initial().copyWith({
      .registration = Registration::failed,
      .transport = Transport::disconnected,
      .networkAvailable = false,
      .sleeping = true,
      .connectionStale = true,
      .recovering = true,
      .registrationError = "Request Timeout",
      .registrationStatusCode = 408,
      .audioInputs = QList<VoiceAudioDevice>{{"mic-1", "Headset"}},
      .audioOutputs = QList<VoiceAudioDevice>{{"spk-1", "Speakers"}},
      .selectedInputId = "mic-1",
      .selectedOutputId = "spk-1",
      .currentCall = call("a"),
      .primaryCall = call("a"),
      .consultCall = call("b"),
      .transferPhase = VoiceTransferPhase::consultConnected,
      .activeTransferLeg = VoiceTransferLeg::consult,
      .transferError = "Transfer failed.",
      .holdPending = true,
      .error = "Destination busy.",
  });
}

TEST(VoiceModelsTest, CopyWithoutChangesEqualsTheOriginal) {
  const VoiceState state = everythingSet();
  EXPECT_EQ(state.copyWith({}), state);
  EXPECT_EQ(state.currentCall->id, "a");
  EXPECT_EQ(state.audioInputs.front().label, "Headset");
  // everythingSet itself goes through copyWith, so a copyWith that ignored its argument would
  // still satisfy the equality above; this line rules that out.
  EXPECT_NE(state, VoiceState::initial());
}

TEST(VoiceModelsTest, EachClearFlagEmptiesItsFieldsAndWinsOverAValue) {
  using Check = std::function<bool(const VoiceState&)>;
  struct Case {
    const char* flag;
    VoiceState::Changes changes;
    Check emptied;
  };
  // Every row asks for a new value and a clear at once, so emptied holds only if the flag wins.
  // clearRegistrationError takes the status code with it: everythingSet put 408 there, and neither
  // message nor code may remain.
  const std::vector<Case> cases = {
      {"clearRegistrationError",
       {.registrationError = "new", .clearRegistrationError = true},
       [](const VoiceState& s) { return !s.registrationError && !s.registrationStatusCode; }},
      {"clearCurrentCall",
       {.currentCall = call("c"), .clearCurrentCall = true},
       [](const VoiceState& s) { return !s.currentCall; }},
      {"clearPrimaryCall",
       {.primaryCall = call("c"), .clearPrimaryCall = true},
       [](const VoiceState& s) { return !s.primaryCall; }},
      {"clearConsultCall",
       {.consultCall = call("c"), .clearConsultCall = true},
       [](const VoiceState& s) { return !s.consultCall; }},
      {"clearActiveTransferLeg",
       {.activeTransferLeg = VoiceTransferLeg::primary, .clearActiveTransferLeg = true},
       [](const VoiceState& s) { return !s.activeTransferLeg; }},
      {"clearTransferError",
       {.transferError = "new", .clearTransferError = true},
       [](const VoiceState& s) { return !s.transferError; }},
      {"clearError",
       {.error = "new", .clearError = true},
       [](const VoiceState& s) { return !s.error; }},
  };
  const VoiceState full = everythingSet();
  for (const auto& c : cases) {
    const VoiceState next = full.copyWith(c.changes);
    EXPECT_TRUE(c.emptied(next)) << c.flag;
    // Nothing else moved: emptying the same field in the original gives the same state.
    const VoiceState::Changes flagOnly{.clearRegistrationError = c.changes.clearRegistrationError,
                                       .clearCurrentCall = c.changes.clearCurrentCall,
                                       .clearPrimaryCall = c.changes.clearPrimaryCall,
                                       .clearConsultCall = c.changes.clearConsultCall,
                                       .clearActiveTransferLeg = c.changes.clearActiveTransferLeg,
                                       .clearTransferError = c.changes.clearTransferError,
                                       .clearError = c.changes.clearError};
    // flagOnly carries the same clear without the competing value, so equality shows that the
    // ignored value left no trace elsewhere.
    EXPECT_EQ(next, full.copyWith(flagOnly)) << c.flag;
    // Both sides above come from copyWith, so a field dropped by both would go unnoticed;
    // holdPending was true before and must still be.
    EXPECT_EQ(next.holdPending, true) << c.flag;
  }
}

TEST(VoiceModelsTest, GivenValuesReplaceTheirFieldsOnly) {
  const VoiceState state = VoiceState::initial().copyWith({
      .registration = Registration::failed,
      .registrationError = "Forbidden",
      .registrationStatusCode = 403,
      .selectedOutputId = "spk-2",
  });
  EXPECT_EQ(state.registration, Registration::failed);
  EXPECT_EQ(state.registrationError, "Forbidden");
  EXPECT_EQ(state.registrationStatusCode, 403);
  EXPECT_EQ(state.selectedOutputId, "spk-2");
  EXPECT_EQ(state.selectedInputId, "system");
  EXPECT_TRUE(state.registrationRejected());
}

TEST(VoiceModelsTest, CallCopyKeepsWhatItIsNotGiven) {
  // The copies are chained: the ringing phase is set on leg, hold and start time on held, and held
  // must show both steps.
  const VoiceCall leg = call("a").copyWith({.phase = VoiceCallPhase::ringing});
  const WallTime answered{std::chrono::sys_days(std::chrono::year(2026) / 3 / 4)};
  const VoiceCall held = leg.copyWith({.isHeld = true, .startedAt = answered});
  EXPECT_EQ(held.phase, VoiceCallPhase::ringing);
  EXPECT_TRUE(held.isHeld);
  EXPECT_FALSE(held.isMuted);
  EXPECT_EQ(held.startedAt, answered);
  EXPECT_EQ(held.copyWith({}), held);
  // A later copy that says nothing of startedAt must not reset it, or muting would lose the time
  // the call began.
  EXPECT_EQ(held.copyWith({.isMuted = true}).startedAt, answered);
  EXPECT_EQ(held.name, "Grace Hopper");
  EXPECT_EQ(held.initials, "GH");
}

TEST(VoiceModelsTest, CredentialsMatchOnTheAccountOnly) {
  const VoiceCredentials base{"dev-1", "user_a1", "pw", "acme.example", "wss://a:5065", "Grace"};
  VoiceCredentials other = base;
  other.webSocketUrl = "wss://b:5065";
  other.displayName = "Ada";
  EXPECT_TRUE(base.matches(other));
  // Pointers to members let one loop alter each identifying field in turn. The copy starts from
  // base every time, so a mismatch comes from that single field; the password, for example,
  // becomes pwx.
  for (QString VoiceCredentials::*field : {&VoiceCredentials::deviceId, &VoiceCredentials::username,
                                           &VoiceCredentials::password, &VoiceCredentials::realm}) {
    VoiceCredentials changed = base;
    changed.*field += "x";
    EXPECT_FALSE(base.matches(changed));
  }
}

}  // namespace
}  // namespace quillmarsh
