/*
 * Exercises a registrator against a scripted SIP peer, with time moved by hand. Connecting makes
 * the user agent send a REGISTER. A test then picks that message by index, answers it and moves
 * the clock to the instant a refresh or expiry is due. The registrator's three outcome events are
 * flattened into strings in one list, so a single comparison checks their number, order and text.
 * Message indexes count from the start of a connection, so a test that needs other settings begins
 * with a new user agent before it connects.
 */
#include <corvane/event_manager/register_events.h>
#include <corvane/registrator.h>

#include <gtest/gtest.h>

#include <coroutine>
#include <exception>

#include "scripted_peer_support.h"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;
using quillmarsh::peers::SipMessage;

// Grants must list this URI for the registrator to accept them. A 2xx that names only some other
// contact is reported as having no matching Contact.
constexpr std::string_view kOurContact = "<sip:k2w9x1qa@df7jal23ls0d.invalid;transport=ws>";

// What a binding that ran out without refresh reports.
const std::vector<std::string> kExpired = {
    "failed Code: [408], Cause: Registration expired, Reason: Registration expired",
    "unregister Code: [408], Cause: Registration expired, Reason: Registration expired"};

// A coroutine that starts at once and is not awaited itself, as a caller of unregister runs.
struct Started {
  // Neither suspension point suspends, so the body runs inside the call up to its first real wait,
  // and the frame frees itself when the body ends. Started therefore holds no handle, and there is
  // nothing for a caller to destroy or resume.
  struct promise_type {
    Started get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    // No caller is left to receive an exception once the coroutine has been resumed from
    // elsewhere, so one ends the process.
    void unhandled_exception() { std::terminate(); }
  };
};

// Both parameters are references stored in the coroutine frame. The caller must keep the
// registrator and the optional alive until the future completes, because the write to answered
// happens at that later moment.
Started awaitUnregister(Registrator& registrator, std::optional<bool>& answered) {
  answered = co_await registrator.unregister();
}

class RegistratorTest : public ScriptedPeerTest {
 protected:
  Settings settings() override {
    Settings s = aliceSettings();
    // A fixed id makes the +sip.instance parameter predictable, so whole Contact values can be
    // compared as text.
    s.instance_id = "1f7c4a52-4c37-4c8e-9a8e-3d2f3f0e8b11";
    s.registrar_server = URI::parse("sip:pbx.example.com");
    return s;
  }
  void SetUp() override {
    ScriptedPeerTest::SetUp();
    // install() dereferences ua, so it has to come after the base class's set-up.
    install();
  }
  // A fresh user agent over a fresh connection, with its registrator.
  void fresh(const Settings& s) {
    // The listeners and the registrator are tied to one user agent, so replacing it means
    // installing them again. The events list is left as it was, and a test that compares it
    // afterwards clears it first.
    renew(s);
    install();
  }
  void install() {
    registrator = Registrator::create(*ua);
    ua->setRegistrator(registrator);
    ua->on<EventRegistered>([this](const EventRegistered& e) { record("registered", e.cause); });
    ua->on<EventUnregister>([this](const EventUnregister& e) { record("unregister", e.cause); });
    ua->on<EventRegistrationFailed>(
        [this](const EventRegistrationFailed& e) { record("failed", e.cause); });
  }
  // Joins the event name and the cause's text, for example "failed Code: [403], Cause: Rejected,
  // Reason: Forbidden". An event without a cause ends in "null".
  void record(const std::string& name, const std::optional<ErrorCause>& cause) {
    events.push_back(name + " " + (cause ? cause->toString() : "null"));
  }

  // Connects (which registers) and grants the REGISTER with these Contact values and headers.
  void registerWith(const std::string& contact = std::string(kOurContact) + ";expires=600",
                    const Headers& extra = {}) {
    connect();
    // A fatal assertion in a helper returns from the helper only. The calling test goes on, so its
    // own expectations still run after a failure here.
    ASSERT_EQ(sentCount(), 1u);
    Headers headers = {{"Contact", contact}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    answer(sent(0), 200, "OK", headers);
    // The transaction ends on the next turn (timer K).
    clock.advance(0ms);
  }

  std::shared_ptr<Registrator> registrator;
  // Filled in order of emission. Tests clear it after the initial registration when they want to
  // see only what follows.
  std::vector<std::string> events;
};

TEST_F(RegistratorTest, TheBindingCarriesTheContactRules) {
  connect();
  ASSERT_EQ(sentCount(), 1u);
  const SipMessage reg = sent(0);
  EXPECT_EQ(reg.startLine, "REGISTER sip:pbx.example.com SIP/2.0");
  // The comparison covers the whole value, so the order of the parameters matters too: the feature
  // and instance parameters come first and expires comes last.
  EXPECT_EQ(reg.header("Contact"),
            std::string(kOurContact) +
                ";+sip.ice;reg-id=1;+sip.instance=\"<urn:uuid:1f7c4a52-4c37-4c8e-9a8e-"
                "3d2f3f0e8b11>\";expires=600");
  EXPECT_EQ(reg.header("Expires"), "600");
  EXPECT_EQ(reg.header("To"), "<sip:alice@pbx.example.com>");
  EXPECT_TRUE(registrator->registering());
  // The contact goes to the debug log, never above it.
  const auto debug = at(LogLevel::debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), registrator->contact()), debug.end());
  for (const std::string& line : at(LogLevel::warning)) EXPECT_NE(line, registrator->contact());
}

TEST_F(RegistratorTest, ExtraContactParametersGoIntoTheContactUri) {
  Settings s = settings();
  // The extra parameter has to land inside the angle brackets, where it belongs to the URI.
  // Outside them it would be a parameter of the Contact header, like reg-id.
  s.register_extra_contact_uri_params = UriParams{{"pn-provider", std::string("fcm")}};
  UA other(s, nullptr);
  auto r = Registrator::create(other);
  // contact() can be read right after create, without connecting, and has no expires. That
  // parameter is added for each REGISTER, as it is 0 when unregistering.
  EXPECT_EQ(r->contact(),
            "<sip:k2w9x1qa@df7jal23ls0d.invalid;transport=ws;pn-provider=fcm>;+sip.ice;reg-id=1;"
            "+sip.instance=\"<urn:uuid:1f7c4a52-4c37-4c8e-9a8e-3d2f3f0e8b11>\"");
}

TEST_F(RegistratorTest, A2xxRegistersOnceAndRefreshesFiveSecondsBeforeTheLifetime) {
  registerWith();
  EXPECT_TRUE(registrator->isRegistered());
  EXPECT_EQ(events,
            std::vector<std::string>{"registered Code: [200], Cause: registered, Reason: OK"});
  // A 600 s grant is refreshed at 595000 ms. Stopping at 594999 ms and then adding 1 ms pins the
  // timer to the exact millisecond.
  clock.advance(594999ms);
  EXPECT_EQ(sentCount(), 1u);
  clock.advance(1ms);
  ASSERT_EQ(sentCount(), 2u);
  const SipMessage refresh = sent(1);
  // A refresh continues the same series of requests: the Call-ID stays and the CSeq number goes up
  // by one.
  EXPECT_EQ(refresh.header("Call-ID"), sent(0).header("Call-ID"));
  EXPECT_EQ(refresh.header("CSeq"), "2 REGISTER");
  answer(refresh, 200, "OK", {{"Contact", std::string(kOurContact) + ";expires=600"}});
  EXPECT_EQ(events.size(), 1u) << "a refresh emits nothing";
  // The expiry of the first grant was replaced by the refreshed one.
  clock.advance(594999ms);
  // The clock now stands at 1189999 ms, far beyond the 600000 ms at which the first grant would
  // have run out, and 1 ms before the second refresh is due.
  EXPECT_EQ(sentCount(), 2u);
  EXPECT_TRUE(registrator->isRegistered());
}

// From 10 s up the delay is the lifetime less 5 s, so 10 gives 5000 ms. Below that it is four
// fifths of the lifetime: 9 gives 7200 ms and 1 gives 800 ms, where subtracting 5 s would give a
// negative delay.
TEST_F(RegistratorTest, TheRefreshDelayFollowsTheLifetime) {
  EXPECT_EQ(Registrator::refreshDelay(600), 595000ms);
  EXPECT_EQ(Registrator::refreshDelay(10), 5000ms);
  EXPECT_EQ(Registrator::refreshDelay(9), 7200ms);
  EXPECT_EQ(Registrator::refreshDelay(1), 800ms);
}

// The first row must ignore both 60s, the other contact's and the header's, and use 3600 - 5 =
// 3595 s. The second falls back to the Expires header, 120 - 5 = 115 s. The third has neither and
// uses the 600 s that was requested. The fourth is cut to 604800 s, which gives 604795 s.
TEST_F(RegistratorTest, TheLifetimeIsTheMatchingContactsThenTheExpiresHeader) {
  const struct {
    std::string contacts;
    Headers extra;
    // Time until the refresh is sent. Empty means that the grant is refused, and then failure
    // holds the one event expected.
    std::optional<std::chrono::milliseconds> refresh;
    std::string failure;
  } cases[] = {
      {"<sip:bob@b.invalid>;expires=60, " + std::string(kOurContact) + ";expires=3600",
       {{"Expires", "60"}},
       3595000ms,
       ""},
      {std::string(kOurContact), {{"Expires", "120"}}, 115000ms, ""},
      {std::string(kOurContact), {}, 595000ms, ""},
      // A grant beyond a week counts as a week.
      {std::string(kOurContact) + ";expires=9223372036854775807", {}, 604795000ms, ""},
      {"<sip:bob@b.invalid>;expires=60",
       {},
       std::nullopt,
       "failed Code: [200], Cause: REGISTER response has no matching Contact, Reason: OK"},
      {std::string(kOurContact) + ";expires=0",
       {},
       std::nullopt,
       "failed Code: [200], Cause: REGISTER response has invalid expiration, Reason: OK"},
      {std::string(kOurContact) + ";expires=soon",
       {},
       std::nullopt,
       "failed Code: [200], Cause: REGISTER response has invalid expiration, Reason: OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contacts);
    // Each row needs its own connection, because registerWith() expects its REGISTER to be the
    // first message sent.
    fresh(settings());
    events.clear();
    registerWith(c.contacts, c.extra);
    if (!c.refresh) {
      EXPECT_EQ(events, std::vector<std::string>{c.failure});
      EXPECT_FALSE(registrator->isRegistered());
      // A refused grant also ends the attempt, so a later register_() is not held back.
      EXPECT_FALSE(registrator->registering());
      continue;
    }
    EXPECT_TRUE(registrator->isRegistered());
    clock.advance(*c.refresh - 1ms);
    EXPECT_EQ(sentCount(), 1u);
    clock.advance(1ms);
    EXPECT_EQ(sentCount(), 2u);
  }
}

TEST_F(RegistratorTest, A2xxWithoutContactFails) {
  connect();
  answer(sent(0), 200, "OK");
  EXPECT_EQ(events, std::vector<std::string>{
                        "failed Code: [200], Cause: REGISTER response has no Contact, Reason: OK"});
}

TEST_F(RegistratorTest, A423WithALargerMinExpiresRegistersAgainWithIt) {
  connect();
  // 3600 is larger than the 600 asked for, so the registrator adopts it and sends a new REGISTER
  // at once, without an event. The next answer asks for 300, which is below the adopted 3600, and
  // sending again could not help.
  answer(sent(0), 423, "Interval Too Brief", {{"Min-Expires", "3600"}});
  ASSERT_EQ(sentCount(), 2u);
  EXPECT_EQ(sent(1).header("Expires"), "3600");
  EXPECT_NE(sent(1).header("Contact")->find(";expires=3600"), std::string::npos);
  EXPECT_EQ(registrator->expires(), 3600);
  EXPECT_TRUE(events.empty());
  // Not larger: a failure.
  answer(sent(1), 423, "Interval Too Brief", {{"Min-Expires", "300"}});
  EXPECT_EQ(sentCount(), 2u);
  EXPECT_EQ(events, std::vector<std::string>{
                        "failed Code: [423], Cause: SIP Failure Code, Reason: Interval Too Brief"});
  EXPECT_FALSE(registrator->registering());
}

TEST_F(RegistratorTest, AMinExpiresBelowTenSecondsRaisesTheLifetimeToTen) {
  Settings s = settings();
  // The lifetime must start below the 5 in the answer, or the 423 would count as a failure and not
  // as a reason to try again. The retry then uses 10, not 5.
  s.register_expires = 3;
  fresh(s);
  connect();
  answer(sent(0), 423, "Interval Too Brief", {{"Min-Expires", "5"}});
  ASSERT_EQ(sentCount(), 2u);
  EXPECT_EQ(sent(1).header("Expires"), "10");
}

TEST_F(RegistratorTest, AFinalAnswerWithAnotherCSeqEndsTheAttemptAsAFailure) {
  connect();
  std::string wrong = responseTo(sent(0), 200, "OK", {{"Contact", std::string(kOurContact)}});
  // The 16 characters replaced are exactly "CSeq: 1 REGISTER". The rest of the response stays a
  // valid grant, so only the number can cause the failure.
  wrong.replace(wrong.find("CSeq: 1 REGISTER"), 16, "CSeq: 7 REGISTER");
  deliver(wrong);
  EXPECT_EQ(events, std::vector<std::string>{"failed Code: [200], Cause: REGISTER response has "
                                             "mismatched CSeq, Reason: OK"});
  EXPECT_FALSE(registrator->registering());
  EXPECT_FALSE(registrator->isRegistered());
  // Nothing is left waiting: the next attempt is sent at once.
  registrator->register_();
  // register_() sends nothing while an attempt is in progress, so the second message proves that
  // the attempt was closed.
  EXPECT_EQ(sentCount(), 2u);
}

TEST_F(RegistratorTest, TheAnswerToTheRegisterSentAgainWithCredentialsIsAccepted) {
  Settings s = settings();
  s.password = "alice-secret";
  fresh(s);
  connect();
  answer(sent(0), 401, "Unauthorized",
         {{"WWW-Authenticate", "Digest realm=\"pbx.example.com\", nonce=\"5f1e\", qop=\"auth\""}});
  ASSERT_EQ(sentCount(), 2u);
  // The repeated request has a new CSeq number, and the number the registrator expects must move
  // with it. Otherwise this 200 would fail as a mismatch.
  EXPECT_EQ(sent(1).header("CSeq"), "2 REGISTER");
  EXPECT_TRUE(sent(1).header("Authorization"));
  answer(sent(1), 200, "OK", {{"Contact", std::string(kOurContact) + ";expires=600"}});
  EXPECT_TRUE(registrator->isRegistered());
  EXPECT_EQ(events,
            std::vector<std::string>{"registered Code: [200], Cause: registered, Reason: OK"});
}

TEST_F(RegistratorTest, ARegisterInProgressIsNotSentTwice) {
  connect();
  registrator->register_();
  EXPECT_EQ(sentCount(), 1u);
  EXPECT_EQ(at(LogLevel::debug).back(), "Register request in progress...");
}

TEST_F(RegistratorTest, AnErrorAnswerAndATimeoutAreFailures) {
  connect();
  answer(sent(0), 403, "Forbidden");
  EXPECT_EQ(events,
            std::vector<std::string>{"failed Code: [403], Cause: Rejected, Reason: Forbidden"});
  events.clear();
  registrator->register_();
  // 32 s is the SIP non-INVITE transaction time-out, 64 times the 500 ms T1. No response exists
  // here, so the 408 is made up locally.
  clock.advance(32000ms);
  EXPECT_EQ(events, std::vector<std::string>{
                        "failed Code: [408], Cause: Request Timeout, Reason: Request Timeout"});
}

TEST_F(RegistratorTest, ARefreshThatTimesOutEndsTheRegistration) {
  registerWith();
  events.clear();
  clock.advance(595000ms);
  ASSERT_EQ(sentCount(), 2u);
  // A 408 is the time-out the transaction reports; its own 32 s would come after the binding
  // ran out (below).
  answer(sent(1), 408, "Request Timeout");
  // A failed refresh reports twice: first the failed request, then the end of the binding it
  // should have kept. A failed first attempt reports only the former.
  EXPECT_EQ(events,
            (std::vector<std::string>{
                "failed Code: [408], Cause: Request Timeout, Reason: Request Timeout",
                "unregister Code: [408], Cause: Request Timeout, Reason: Request Timeout"}));
  EXPECT_FALSE(registrator->isRegistered());
}

TEST_F(RegistratorTest, ARefreshStillUnansweredWhenTheBindingRunsOutEndsItAsExpired) {
  registerWith();
  events.clear();
  clock.advance(595000ms);
  // The refresh went out at 595 s, so its own time-out would fall at 627 s. The binding ends
  // earlier, at 600 s, and the later time-out must not add a second pair of events.
  clock.advance(32000ms);
  EXPECT_EQ(events, kExpired);
}

TEST_F(RegistratorTest, ABindingThatIsNotRefreshedExpires) {
  registerWith();
  // The mere presence of a listener for this event hands the refresh over to it. This one does
  // nothing, so the binding runs out at 595 + 5 = 600 s.
  ua->on<EventRegistrationExpiring>([](const EventRegistrationExpiring&) {});
  events.clear();
  clock.advance(595000ms);
  EXPECT_EQ(sentCount(), 1u) << "the listener refreshes, not the registrator";
  clock.advance(5000ms);
  EXPECT_EQ(events, kExpired);
}

TEST_F(RegistratorTest, UnregisterCompletesTrueWithExpiresZero) {
  registerWith();
  events.clear();
  Future<bool> done = registrator->unregister();
  // The registration counts as ended as soon as unregister() is called, before the peer has
  // answered.
  EXPECT_FALSE(registrator->isRegistered());
  ASSERT_EQ(sentCount(), 2u);
  const SipMessage dereg = sent(1);
  EXPECT_EQ(dereg.header("Expires"), "0");
  EXPECT_NE(dereg.header("Contact")->find(";expires=0"), std::string::npos);
  EXPECT_FALSE(done.isCompleted());
  answer(dereg, 100, "Trying");
  EXPECT_FALSE(done.isCompleted());
  // This 200 has no Contact and still succeeds. The Contact checks apply to grants, not to
  // removals.
  answer(dereg, 200, "OK");
  ASSERT_TRUE(done.isCompleted());
  EXPECT_TRUE(*done.value());
  EXPECT_EQ(events,
            std::vector<std::string>{"unregister Code: [200], Cause: unregistered, Reason: OK"});
  // Nothing is refreshed afterwards.
  clock.advance(700000ms);
  EXPECT_EQ(sentCount(), 2u);
}

TEST_F(RegistratorTest, UnregisterCanBeAwaited) {
  registerWith();
  std::optional<bool> answered;
  // The call returns once the coroutine waits, and by then the de-registering REGISTER has been
  // sent, so it can be answered as message 1.
  awaitUnregister(*registrator, answered);
  EXPECT_FALSE(answered);
  answer(sent(1), 200, "OK");
  // The answer resumes the coroutine before it returns, so the result is already there.
  EXPECT_EQ(answered, true);
}

TEST_F(RegistratorTest, UnregisterWithoutABindingIsTrueAndSendsNothing) {
  connect();
  // The rejection leaves no binding to remove, so the future below is complete when it is
  // returned.
  answer(sent(0), 403, "Forbidden");
  Future<bool> done = registrator->unregister();
  ASSERT_TRUE(done.isCompleted());
  EXPECT_TRUE(*done.value());
  EXPECT_EQ(sentCount(), 1u);
}

TEST_F(RegistratorTest, UnregisterCutOffByTheTransportIsFalse) {
  registerWith();
  events.clear();
  Future<bool> done = registrator->unregister();
  socket->lose(1006, "gone");
  ASSERT_TRUE(done.isCompleted());
  EXPECT_FALSE(*done.value());
  // Only one event is expected although the transport was lost as well, because the registration
  // had already been given up when unregister() was called.
  EXPECT_EQ(events,
            std::vector<std::string>{"unregister Code: [0], Cause: Connection Error, Reason: "});
}

TEST_F(RegistratorTest, LosingTheTransportEndsTheRegistrationAndTheNextConnectionRegisters) {
  registerWith();
  events.clear();
  socket->lose(1006, "gone");
  EXPECT_EQ(events,
            std::vector<std::string>{"unregister Code: [0], Cause: unregistered, Reason: "});
  EXPECT_FALSE(registrator->isRegistered());
  // No timer of the lost binding is left.
  clock.advance(600000ms);
  // Counting from here leaves only the message that opening the socket causes.
  const std::size_t before = sentCount();
  socket->open();
  ASSERT_EQ(sentCount(), before + 1);
  EXPECT_EQ(last().method(), "REGISTER");
}

TEST_F(RegistratorTest, StoppingTheUserAgentDeRegisters) {
  registerWith();
  ua->stop();
  ASSERT_EQ(sentCount(), 2u);
  EXPECT_EQ(sent(1).header("Expires"), "0");
}

// The GRUU values are quoted and contain semicolons, which must not be read as the start of
// another parameter. They are stored without the quotes.
TEST_F(RegistratorTest, GruusOfTheGrantAreKeptInTheUserAgentsContact) {
  registerWith(std::string(kOurContact) +
               ";expires=600;temp-gruu=\"sip:tgruu.7hs@pbx.example.com;gr\";pub-gruu=\"sip:"
               "alice@pbx.example.com;gr=urn:uuid:1f7c4a52\"");
  EXPECT_EQ(ua->contact().temp_gruu, "sip:tgruu.7hs@pbx.example.com;gr");
  EXPECT_EQ(ua->contact().pub_gruu, "sip:alice@pbx.example.com;gr=urn:uuid:1f7c4a52");
}

}  // namespace
}  // namespace corvane::test
