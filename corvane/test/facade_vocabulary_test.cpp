// The facade's settings, listener records, call options and enumerations.
#include <corvane/errors.h>
#include <corvane/event_manager/event_manager.h>
#include <corvane/facade/call_options.h>
#include <corvane/facade/enums.h>
#include <corvane/facade/sip_ua_helper_listener.h>
#include <corvane/facade/ua_settings.h>
#include <corvane/rtc_session.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace corvane {
namespace {

// Builds a map value from key and value pairs, adding them in the order written. That order
// counts: the debug text compared in these tests lists keys as they were added, so "sdpSemantics"
// given before "iceServers" is also printed first. Each call allocates a new map, so two calls
// never build the same one.
GrammarValue mapOf(std::initializer_list<std::pair<std::string, GrammarValue>> items) {
  auto m = std::make_shared<GrammarMap>();
  for (const auto& [k, v] : items) m->set(k, v);
  return GrammarValue(m);
}

// Wraps a copy of the map, because GrammarValue is built from a shared pointer while the fields
// under test are plain maps. Comparing the text checks keys, values, nesting and order at once.
std::string debug(const GrammarMap& map) {
  return GrammarValue(std::make_shared<GrammarMap>(map)).toDebugString();
}

TEST(UaSettingsTest, ARecordBuiltWithNoValuesHasTheDefaults) {
  const UaSettings settings;
  EXPECT_EQ(settings.dtmfMode, DtmfMode::INFO);
  EXPECT_TRUE(settings.sessionTimers);
  EXPECT_EQ(settings.iceGatheringTimeout, 500);
  EXPECT_EQ(settings.maxReconnectionInterval, 30);
  EXPECT_EQ(settings.minReconnectionInterval, 2);
  EXPECT_EQ(settings.iceCandidatePoolSize, 0);
  // The refresh method is kept as text; sessionTimersRefreshMethodEnum turns it into a SipMethod
  // when asked.
  EXPECT_EQ(settings.sessionTimersRefreshMethod, "UPDATE");
  // No ICE server unless one is named: nothing a default facade does asks a third party.
  EXPECT_TRUE(settings.iceServers.empty());
  // Everything else is absent, so that the stack's own defaults apply.
  EXPECT_FALSE(settings.register_);
  EXPECT_FALSE(settings.userAgent);
  EXPECT_FALSE(settings.uri);
  EXPECT_FALSE(settings.webSocketUrl);
  EXPECT_FALSE(settings.realm);
  EXPECT_FALSE(settings.authorizationUser);
  EXPECT_FALSE(settings.password);
  EXPECT_FALSE(settings.displayName);
  EXPECT_FALSE(settings.transportType);
  EXPECT_FALSE(settings.webSocketSettings.pingInterval);
  EXPECT_TRUE(settings.webSocketSettings.extraHeaders.empty());
  EXPECT_TRUE(settings.registerParams.extraContactUriParams.empty());
  EXPECT_TRUE(settings.registerParams.extraHeaders.empty());
  // The built-in proxy is one the stack's WebSocket accepts.
  EXPECT_NO_THROW(SIPUAWebSocket{std::string(UaSettings::kDefaultWebSocketUrl)});
}

TEST(UaSettingsTest, OnlyInviteInAnyCaseSelectsInviteRefreshes) {
  // The whole text must match, with case ignored: "iNvItE" gives INVITE, while " invite" and
  // "INVITE\n" give UPDATE because white space is not trimmed. An empty text or another method's
  // name also falls back to UPDATE instead of failing.
  const struct {
    const char* text;
    SipMethod method;
  } cases[] = {{"invite", SipMethod::INVITE},  {"INVITE", SipMethod::INVITE},
               {"iNvItE", SipMethod::INVITE},  {"UPDATE", SipMethod::UPDATE},
               {"update", SipMethod::UPDATE},  {"", SipMethod::UPDATE},
               {" invite", SipMethod::UPDATE}, {"BYE", SipMethod::UPDATE},
               {"INVITE\n", SipMethod::UPDATE}};
  for (const auto& c : cases) {
    UaSettings settings;
    settings.sessionTimersRefreshMethod = c.text;
    // The quotes in the failure message make an empty text or stray white space visible.
    EXPECT_EQ(settings.sessionTimersRefreshMethodEnum(), c.method) << '"' << c.text << '"';
  }
}

TEST(ListenerRecordsTest, UnsetFieldsAreAbsent) {
  // A const object without an initializer compiles only if its class has a user-provided
  // constructor or defaults for its members, so removing a member's default can break this line at
  // build time.
  const CallState call;
  EXPECT_FALSE(call.cause);
  EXPECT_FALSE(call.originator);
  EXPECT_FALSE(call.audio);
  EXPECT_EQ(call.stream, nullptr);
  const RegistrationState registration;
  EXPECT_EQ(registration.state, RegistrationStateEnum::NONE);
  EXPECT_FALSE(registration.cause);
  const TransportState transport;
  EXPECT_EQ(transport.state, TransportStateEnum::NONE);
  EXPECT_FALSE(transport.cause);
  EXPECT_EQ(Notify{}.request, nullptr);
}

// Every value in declaration order with its text form; the position is the index.
template <class E>
void expectTexts(const std::vector<std::string>& texts) {
  // Only the positions listed by the caller are checked. A value inserted in the middle of an
  // enumeration shifts the later ones and fails here, but one appended at the end goes unnoticed
  // until its text is added to the list.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(toString(static_cast<E>(i)), texts[i]) << "position " << i;
  }
}

TEST(EnumerationTextTest, EachValueIsTheEnumerationNameAPointAndTheValueName) {
  // Thirteen values take positions 0 to 12, which makes 13, used further down, the first position
  // past the end. PROGRESS, for example, has to stay at 4.
  expectTexts<CallStateEnum>(
      {"CallStateEnum.STREAM", "CallStateEnum.UNMUTED", "CallStateEnum.MUTED",
       "CallStateEnum.CONNECTING", "CallStateEnum.PROGRESS", "CallStateEnum.FAILED",
       "CallStateEnum.ENDED", "CallStateEnum.ACCEPTED", "CallStateEnum.CONFIRMED",
       "CallStateEnum.REFER", "CallStateEnum.HOLD", "CallStateEnum.UNHOLD",
       "CallStateEnum.CALL_INITIATION"});
  expectTexts<RegistrationStateEnum>(
      {"RegistrationStateEnum.NONE", "RegistrationStateEnum.REGISTRATION_FAILED",
       "RegistrationStateEnum.REGISTERED", "RegistrationStateEnum.UNREGISTERED"});
  expectTexts<TransportStateEnum>({"TransportStateEnum.NONE", "TransportStateEnum.CONNECTING",
                                   "TransportStateEnum.CONNECTED",
                                   "TransportStateEnum.DISCONNECTED"});
  // terminate switches on these positions: 0-2 cancel, 4-5 reject, 6 and 9 BYE, 8 refused.
  expectTexts<RtcSessionState>(
      {"RtcSessionState.none", "RtcSessionState.inviteSent", "RtcSessionState.provisionalResponse",
       "RtcSessionState.inviteReceived", "RtcSessionState.waitingForAnswer",
       "RtcSessionState.answered", "RtcSessionState.waitingForAck", "RtcSessionState.canceled",
       "RtcSessionState.terminated", "RtcSessionState.confirmed"});
  expectTexts<Direction>({"Direction.outgoing", "Direction.incoming"});
  expectTexts<Originator>({"Originator.local", "Originator.remote", "Originator.system"});
  expectTexts<SdpType>({"SdpType.offer", "SdpType.answer"});
  expectTexts<DtmfMode>({"DtmfMode.INFO", "DtmfMode.RFC2833"});
  // A stray integer is named, never read out of bounds.
  EXPECT_EQ(toString(static_cast<CallStateEnum>(13)), "CallStateEnum.unknown");
  // A negative position tests the lower bound, which a check against the upper end alone would
  // miss for a signed index.
  EXPECT_EQ(toString(static_cast<Originator>(-1)), "Originator.unknown");
}

TEST(GrammarObjectTest, AnObjectComesBackOnlyAsWhatItWasStoredAs) {
  auto bag = std::make_shared<EventManager>();
  const GrammarValue value = GrammarValue::object(bag);
  EXPECT_TRUE(value.isObject());
  // The same shared pointer comes back, not a copy of the bag.
  EXPECT_EQ(value.objectAs<EventManager>(), bag);
  // Asking for a type other than the stored one gives null and does not throw, so a caller has to
  // test the result before using it.
  EXPECT_EQ(value.objectAs<std::string>(), nullptr);
  // A value that holds no object at all also gives null, so isObject need not be asked first.
  EXPECT_EQ(GrammarValue(true).objectAs<EventManager>(), nullptr);
  // Identity, not content, makes two objects equal.
  EXPECT_EQ(value, GrammarValue::object(bag));
  // The copied bag has the same content but is a separate object, so the two values differ.
  EXPECT_FALSE(value == GrammarValue::object(std::make_shared<EventManager>(*bag)));
  EXPECT_EQ(value.toDebugString(), "object");
}

TEST(CallOptionsTest, AbsentKeysTakeTheDefaultsOfTheirUse) {
  const CallOptions connect = CallOptions::read({}, CallOptionsUse::connect);
  EXPECT_FALSE(connect.audioOnly);
  // Connecting without handlers yields an empty bag of its own, whereas answering yields null, as
  // checked below. Code shared by both uses cannot assume that a bag is present.
  ASSERT_NE(connect.eventHandlers, nullptr);
  EXPECT_TRUE(connect.extraHeaders.empty());
  EXPECT_EQ(debug(connect.pcConfig), "{iceServers: []}");
  // The two uses differ here as well: connecting asks for audio and video by default, while
  // answering starts from empty constraints.
  EXPECT_EQ(debug(connect.mediaConstraints), "{audio: true, video: true}");
  // For connecting, the offer constraints are present but empty; for answering they are absent.
  // The assertion stops the test before the next line dereferences them.
  ASSERT_TRUE(connect.rtcOfferConstraints);
  EXPECT_TRUE(connect.rtcOfferConstraints->empty());
  EXPECT_TRUE(connect.rtcAnswerConstraints.empty());
  EXPECT_TRUE(connect.rtcConstraints.empty());
  EXPECT_EQ(connect.sessionTimersExpires, 90);
  EXPECT_TRUE(connect.mediaStream.isAbsent());
  EXPECT_FALSE(connect.data);
  EXPECT_FALSE(connect.anonymous);
  EXPECT_FALSE(connect.from_uri);
  EXPECT_FALSE(connect.from_display_name);
  // Unlike from_display_name, which is absent when not given, this one defaults to an empty text.
  EXPECT_EQ(connect.to_display_name, "");
  EXPECT_FALSE(connect.call_id);

  const CallOptions answer = CallOptions::read({}, CallOptionsUse::answer);
  EXPECT_FALSE(answer.audioOnly);
  EXPECT_EQ(answer.eventHandlers, nullptr);
  EXPECT_EQ(debug(answer.pcConfig), "{iceServers: []}");
  EXPECT_TRUE(answer.mediaConstraints.empty());
  EXPECT_FALSE(answer.rtcOfferConstraints);
  EXPECT_EQ(answer.sessionTimersExpires, 90);
  // Each read makes its own bag: two calls never share handlers by accident.
  EXPECT_NE(CallOptions::read({}, CallOptionsUse::connect).eventHandlers, connect.eventHandlers);
}

TEST(CallOptionsTest, GivenValuesAreReadAsGiven) {
  auto bag = std::make_shared<EventManager>();
  auto stream = std::make_shared<int>(7);  // any object the session stores as its stream type
  // The key mediaConstraints is left out here, so the constraints checked below are the defaults
  // for connecting after audioOnly has been applied to them.
  const GrammarMap options{{"audioOnly", GrammarValue(true)},
                           {"eventHandlers", GrammarValue::object(bag)},
                           {"extraHeaders", GrammarValue::list("X-A: 1", "X-B: 2")},
                           {"pcConfig", mapOf({{"sdpSemantics", "plan-b"}})},
                           {"rtcOfferConstraints", mapOf({{"iceRestart", GrammarValue(true)}})},
                           {"sessionTimersExpires", 1800},
                           {"mediaStream", GrammarValue::object(stream)},
                           {"data", mapOf({{"leg", "consult"}})},
                           {"anonymous", GrammarValue(true)},
                           {"from_uri", "sip:bob@example.com"},
                           {"from_display_name", "Bob"},
                           {"to_display_name", "Carol"},
                           {"call_id", "abc"}};
  const CallOptions read = CallOptions::read(options, CallOptionsUse::connect);
  EXPECT_TRUE(read.audioOnly);
  EXPECT_EQ(read.eventHandlers, bag);
  EXPECT_EQ(read.extraHeaders, (std::vector<std::string>{"X-A: 1", "X-B: 2"}));
  // A given pcConfig replaces the default whole: the default's empty iceServers list is not added
  // to it.
  EXPECT_EQ(debug(read.pcConfig), "{sdpSemantics: plan-b}");
  // The policy turns video off in the default constraints too.
  EXPECT_EQ(debug(read.mediaConstraints), "{audio: true, video: false}");
  EXPECT_EQ(debug(*read.rtcOfferConstraints), "{iceRestart: true}");
  EXPECT_EQ(read.sessionTimersExpires, 1800);
  EXPECT_EQ(read.mediaStreamAs<int>(), stream);
  // As with objectAs, asking for the wrong stream type gives null, not an error.
  EXPECT_EQ(read.mediaStreamAs<EventManager>(), nullptr);
  EXPECT_EQ(debug(*read.data), "{leg: consult}");
  EXPECT_TRUE(read.anonymous);
  EXPECT_EQ(read.from_uri, "sip:bob@example.com");
  EXPECT_EQ(read.from_display_name, "Bob");
  EXPECT_EQ(read.to_display_name, "Carol");
  EXPECT_EQ(read.call_id, "abc");
}

TEST(CallOptionsTest, AudioOnlyForcesVideoOffWhateverTheConstraintsAsk) {
  const GrammarMap options{
      {"audioOnly", GrammarValue(true)},
      {"mediaConstraints",
       mapOf({{"audio", GrammarValue(true)}, {"video", mapOf({{"facingMode", "user"}})}})}};
  // The whole video entry, a nested map here, is replaced by false, while audio keeps the caller's
  // value. The use is answer, so the policy is not limited to outgoing calls.
  EXPECT_EQ(debug(CallOptions::read(options, CallOptionsUse::answer).mediaConstraints),
            "{audio: true, video: false}");
  // Without the policy the caller's video constraints stay.
  GrammarMap withoutPolicy = options;
  withoutPolicy.set("audioOnly", GrammarValue(false));
  EXPECT_EQ(debug(CallOptions::read(withoutPolicy, CallOptionsUse::answer).mediaConstraints),
            "{audio: true, video: {facingMode: user}}");
}

TEST(CallOptionsTest, AFalseLaidOverTheDefaultsWinsWhereAnAbsentKeyLeavesThem) {
  const GrammarMap defaults{
      {"audioOnly", GrammarValue(true)},
      {"mediaConstraints", mapOf({{"audio", GrammarValue(true)}, {"video", GrammarValue(false)}})}};
  GrammarMap withFalse = defaults;
  // The merge changes its first argument in place, so each case works on its own copy of the
  // defaults.
  MapHelper::merge(withFalse, {{"audioOnly", GrammarValue(false)}});
  EXPECT_FALSE(CallOptions::read(withFalse, CallOptionsUse::connect).audioOnly);

  GrammarMap withNothing = defaults;
  // The merged map has no audioOnly key, so the default true survives; only a key that is present
  // can override.
  MapHelper::merge(withNothing, {{"extraHeaders", GrammarValue::list()}});
  EXPECT_TRUE(CallOptions::read(withNothing, CallOptionsUse::connect).audioOnly);
  // An explicit absent value in a caller's map is refused, never read as false.
  GrammarMap broken = defaults;
  // The refusal comes from the merge itself, before CallOptions::read is given the map.
  EXPECT_THROW(MapHelper::merge(broken, {{"audioOnly", GrammarValue()}}), TypeError);
}

TEST(CallOptionsTest, ACallersMapMergesDeeplyAndObjectsAreReplacedWhole) {
  auto defaultBag = std::make_shared<EventManager>();
  auto callersBag = std::make_shared<EventManager>();
  const GrammarValue defaultPc =
      mapOf({{"sdpSemantics", "unified-plan"},
             {"iceServers", GrammarValue::list(mapOf({{"urls", "stun:a"}}))},
             {"iceTransportPolicy", "all"}});
  const GrammarMap defaults{
      {"eventHandlers", GrammarValue::object(defaultBag)},
      {"pcConfig", defaultPc},
      {"rtcOfferConstraints",
       mapOf({{"mandatory", mapOf({{"OfferToReceiveAudio", GrammarValue(true)},
                                   {"OfferToReceiveVideo", GrammarValue(true)}})}})}};
  // The options start as a copy of the defaults, and the merge then changes nested maps. If it
  // wrote into a nested map that both copies share, the defaults would change too, which the last
  // two checks of this test would show.
  GrammarMap options = defaults;
  MapHelper::merge(
      options, {{"eventHandlers", GrammarValue::object(callersBag)},
                {"pcConfig", mapOf({{"iceServers", GrammarValue::list()}})},
                {"rtcOfferConstraints",
                 mapOf({{"mandatory", mapOf({{"OfferToReceiveVideo", GrammarValue(false)}})}})}});
  const CallOptions read = CallOptions::read(options, CallOptionsUse::connect);
  EXPECT_EQ(read.eventHandlers, callersBag);
  // Maps merge key by key but lists are replaced: the empty iceServers list removes the stun:a
  // entry, while the two keys the caller did not name stay. An overridden key keeps its place in
  // the order.
  EXPECT_EQ(debug(read.pcConfig),
            "{sdpSemantics: unified-plan, iceServers: [], iceTransportPolicy: all}");
  // The merge goes down more than one level: inside "mandatory" only OfferToReceiveVideo changes.
  EXPECT_EQ(debug(*read.rtcOfferConstraints),
            "{mandatory: {OfferToReceiveAudio: true, OfferToReceiveVideo: false}}");
  // The defaults the facade keeps are left as they were.
  EXPECT_EQ(defaultPc.toDebugString(),
            "{sdpSemantics: unified-plan, iceServers: [{urls: stun:a}], iceTransportPolicy: all}");
  // Compared by identity, this shows that the caller's bag replaced the default only in the copy.
  EXPECT_EQ(defaults.find("eventHandlers")->objectAs<EventManager>(), defaultBag);
}

TEST(CallOptionsTest, SessionExpiresBelowTheMinimumOrNotANumberGivesNinety) {
  // A number is cut to its whole part and must then be at least 60: 120.9 gives 120, and 59.9
  // gives 90 because it is not rounded up to 60. 1e300 does not fit a 64-bit integer, so it has to
  // be caught before conversion and also gives 90. A text, a boolean or a list falls back to 90
  // without an error, unlike the wrong kinds refused for other keys in the next test.
  const struct {
    GrammarValue value;
    std::int64_t expected;
  } cases[] = {{59, 90},
               {60, 60},
               {61, 61},
               {0, 90},
               {-120, 90},
               {1800, 1800},
               {120.9, 120},
               {59.9, 90},
               {"120", 90},
               {GrammarValue(true), 90},
               {GrammarValue::list(120), 90},
               {1e300, 90}};
  for (const auto& c : cases) {
    const GrammarMap options{{"sessionTimersExpires", c.value}};
    EXPECT_EQ(CallOptions::read(options, CallOptionsUse::connect).sessionTimersExpires, c.expected)
        << c.value.toDebugString();
    // Both uses must follow the same rule, so each value is read twice.
    EXPECT_EQ(CallOptions::read(options, CallOptionsUse::answer).sessionTimersExpires, c.expected)
        << c.value.toDebugString();
  }
}

TEST(CallOptionsTest, AValueOfTheWrongKindIsRefusedNamingItsKey) {
  // Nothing is converted to fit: the text "true" is no boolean, 1 is no flag and 42 is no call id.
  // Two keys appear twice because they can be wrong in two ways: eventHandlers as an object of
  // another type or as a plain map, extraHeaders as a single text or as a list with one item that
  // is not text.
  const std::pair<const char*, GrammarValue> cases[] = {
      {"audioOnly", "true"},
      {"eventHandlers", GrammarValue::object(std::make_shared<std::string>("bag"))},
      {"eventHandlers", mapOf({})},
      {"extraHeaders", "X-A: 1"},
      {"extraHeaders", GrammarValue::list("X-A: 1", 2)},
      {"pcConfig", GrammarValue::list()},
      {"mediaConstraints", GrammarValue(true)},
      {"rtcAnswerConstraints", "x"},
      {"mediaStream", "stream"},
      {"data", 1},
      {"anonymous", 1},
      {"call_id", 42}};
  for (const auto& [key, value] : cases) {
    // Each map holds a single key, so an error can only be about that key.
    const GrammarMap options{{key, value}};
    try {
      (void)CallOptions::read(options, CallOptionsUse::connect);
      // This records a failure without leaving the loop, so the remaining rows still run.
      ADD_FAILURE() << key << " = " << value.toDebugString() << " was accepted";
    } catch (const TypeError& e) {
      // The key is searched for together with its quotes, so a longer name that merely contains it
      // does not count. Only TypeError is caught, so another kind of exception fails the test.
      EXPECT_NE(std::string(e.what()).find(std::string("\"") + key + "\""), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace corvane
