// The voice service's configuration and registration: the phases a REGISTER's answers and a lost
// transport give, configuring again with the same or other credentials, the deferred reconnect,
// the order of the lifecycle queue, the message-summary counter, presence subscriptions and the
// sweep, and disposal while configuring.
#include <algorithm>

#include <corvane/transports/web_socket.h>

#include "corvane_voice_service_test_support.h"

namespace quillmarsh::test {
namespace {

TEST_F(VoiceServiceTest, RegisterAnsweredOkIsAvailableWithTheDevicesSettings) {
  // Checked before configure(), as the phase a fresh service starts in.
  EXPECT_EQ(state().connectionPhase(), VoiceConnectionPhase::notConfigured);
  Started<> configuring(service->configure(aliceCredentials()));
  // configure() finishes once the connection has been started; it does not wait for the socket to
  // open or the registrar to answer, so the phase is still connecting.
  ASSERT_TRUE(configuring.done());
  EXPECT_EQ(state().registration, VoiceRegistrationPhase::connecting);
  EXPECT_EQ(availabilityLabel(state().connectionPhase()), "Connecting");
  const auto& settings = *service->helper().uaSettings();
  EXPECT_EQ(settings.uri, "sip:alice@pbx.example.com");
  EXPECT_EQ(settings.webSocketUrl, "wss://pbx.example.com:5065");
  EXPECT_EQ(settings.dtmfMode, corvane::DtmfMode::RFC2833);
  EXPECT_EQ(settings.webSocketSettings.pingInterval, std::chrono::milliseconds(10000));
  // Configuring hands the password to the log's redactor before a message goes out.
  EXPECT_TRUE(log.redactor().hasSecret("alice-secret"));

  socket().open();
  const SipMessage request = only("REGISTER");
  EXPECT_EQ(request.header("User-Agent"), "Quillmarsh 2.0");
  acceptRegister(request);
  EXPECT_EQ(state().registration, VoiceRegistrationPhase::registered);
  EXPECT_EQ(state().transport, VoiceTransportPhase::connected);
  EXPECT_EQ(availabilityLabel(state().connectionPhase()), "Available");
  EXPECT_FALSE(state().error);
}

TEST_F(VoiceServiceTest, ForbiddenRegistrationStaysFailedThroughATransportLoss) {
  const SipMessage request = configuredAndConnected();
  // A 403 counts as a rejection of the credentials. That flag is what separates this case from the
  // 500 further down, where the same transport loss changes the phase.
  deliver(responseTo(request, 403, "Forbidden"));
  EXPECT_EQ(state().registration, VoiceRegistrationPhase::failed);
  EXPECT_EQ(state().registrationStatusCode, 403);
  EXPECT_TRUE(state().registrationRejected());
  ASSERT_TRUE(state().error);
  EXPECT_TRUE(state().error->contains("403")) << state().error->toStdString();
  EXPECT_EQ(state().registrationError, state().error);

  socket().lose(1006, "gone");
  EXPECT_EQ(state().transport, VoiceTransportPhase::disconnected);
  EXPECT_EQ(state().registration, VoiceRegistrationPhase::failed);
  EXPECT_EQ(state().connectionPhase(), VoiceConnectionPhase::failed);
}

// What the user reads of a failed connection is a sentence; the stack's cause text (its code,
// cause and reason) goes to the log only. A call in progress stays as it is.
TEST_F(VoiceServiceTest, ConnectionFailuresReadAsSentencesAndTheCauseStaysInTheLog) {
  // Searches the entries logged under the operation "transport", where the stack's raw cause is
  // expected.
  const auto logHolds = [&](const QString& text) {
    for (const AppLogEntry& entry : logged("transport")) {
      if (entry.text().contains(text)) return true;
    }
    return false;
  };
  Started<> configuring(service->configure(aliceCredentials()));
  ASSERT_TRUE(configuring.done());
  // The socket is lost before it ever opened, so the user reads the unreachable text and not the
  // lost connection text.
  socket().lose(500, "WebSocket opening handshake timed out after 10000 ms");
  EXPECT_EQ(state().error, kUnreachableText);
  EXPECT_TRUE(logHolds("WebSocket opening handshake timed out after 10000 ms"));

  socket().open();
  acceptRegister(only("REGISTER"));
  ASSERT_EQ(state().connectionPhase(), VoiceConnectionPhase::registered);
  EXPECT_FALSE(state().error);
  connectedCall();
  // This is a copy, since state() returns a reference to state that moves on; the later comparison
  // needs the call's id and phase from before the loss.
  const std::optional<VoiceCall> call = state().currentCall;
  ASSERT_TRUE(call);
  const auto callStays = [&] {
    return state().currentCall && state().currentCall->id == call->id &&
           state().currentCall->phase == call->phase;
  };
  socket().lose(1001, "No pong within the ping interval");
  EXPECT_EQ(state().error, kLostConnectionText);
  EXPECT_TRUE(callStays());
  EXPECT_TRUE(logHolds("No pong within the ping interval"));
  // The retries that follow while the platform stays away read the same.
  advance(30s);
  // Code and reason equal those of the first failure, yet the text differs: once a registered
  // connection has dropped, failed retries keep reading as a lost connection.
  socket().lose(500, "WebSocket opening handshake timed out after 10000 ms");
  EXPECT_EQ(state().error, kLostConnectionText);
  EXPECT_TRUE(callStays());
  // Both published fields are checked, because raw cause text could reach the user through either
  // one.
  for (const auto& text : {state().error, state().registrationError}) {
    EXPECT_FALSE(text && text->contains("Code:")) << text->toStdString();
  }
}

TEST_F(VoiceServiceTest, ARefusedRegistrationReadsAsASentenceWithItsStatus) {
  // The unusual reason phrase acts as a marker: it must turn up in the registration log, while the
  // user's sentence carries just the status.
  deliver(responseTo(configuredAndConnected(), 403, "Forbidden by policy"));
  EXPECT_EQ(state().error, "The phone service refused this device's credentials (403).");
  EXPECT_EQ(state().registrationError, state().error);
  bool causeLogged = false;
  for (const AppLogEntry& entry : logged("registration")) {
    causeLogged |= entry.text().contains("Forbidden by policy");
  }
  EXPECT_TRUE(causeLogged);
}

// A TLS handshake refused on the proxy's certificate: the connection status and the error line
// name it with the host, the transport waits its longest delay before the next attempt, and a
// connection that opens clears it.
TEST_F(VoiceServiceTest, AnUntrustedCertificateIsNamedUntilAConnectionOpens) {
  Started<> configuring(service->configure(aliceCredentials()));
  ASSERT_TRUE(configuring.done());
  socket().lose(corvane::SIPUAWebSocket::kTlsHandshakeFailure,
                "TLS handshake failed: The issuer certificate of a locally looked up certificate "
                "could not be found");
  EXPECT_EQ(state().untrustedHost, "pbx.example.com");
  EXPECT_EQ(state().connectionPhase(), VoiceConnectionPhase::untrusted);
  EXPECT_EQ(availabilityLabel(state().connectionPhase()), "Certificate not trusted");
  EXPECT_EQ(state().error, "The server's certificate is not trusted: pbx.example.com");
  EXPECT_EQ(state().registrationError, state().error);
  // The count is taken after the loss. 29 s must leave it unchanged and one more second must raise
  // it by one, which puts the retry at 30 s.
  const int attempts = socket().connectCalls;
  advance(29s);
  EXPECT_EQ(socket().connectCalls, attempts) << "no quick retry";
  EXPECT_EQ(state().connectionPhase(), VoiceConnectionPhase::untrusted);
  advance(1s);
  EXPECT_EQ(socket().connectCalls, attempts + 1) << "the slowest step";

  socket().open();
  // Opening the socket is enough to clear the host and the error; the REGISTER has not been
  // answered yet at this point.
  EXPECT_FALSE(state().untrustedHost);
  EXPECT_FALSE(state().registrationError);
  acceptRegister(only("REGISTER"));
  EXPECT_EQ(state().connectionPhase(), VoiceConnectionPhase::registered);
  EXPECT_FALSE(state().error);
}

TEST_F(VoiceServiceTest, UnregisteredAfterAFailureKeepsTheFailedPhase) {
  const SipMessage request = configuredAndConnected();
  deliver(responseTo(request, 500, "Server Error"));
  ASSERT_EQ(state().registration, VoiceRegistrationPhase::failed);
  // Calls the service's listener directly, with no cause, to feed it an UNREGISTERED that follows
  // a failure. It must not overwrite the failed phase.
  service->registrationStateChanged(
      {.state = corvane::RegistrationStateEnum::UNREGISTERED, .cause = std::nullopt});
  EXPECT_EQ(state().registration, VoiceRegistrationPhase::failed);
  // Not rejected: a transport loss then reads as unregistered.
  socket().lose(1006, "gone");
  EXPECT_EQ(state().registration, VoiceRegistrationPhase::unregistered);
}

TEST_F(VoiceServiceTest, ConnectionEnvironmentMarksTheConnectionAsTheSupervisorSays) {
  service->updateConnectionEnvironment(true);
  EXPECT_TRUE(state().connectionStale);
  EXPECT_FALSE(state().recovering) << "nothing configured to recover";
  registered();
  // The registration itself is untouched here; the missing network outranks it in the connection
  // phase.
  service->updateConnectionEnvironment(false, false);
  EXPECT_EQ(state().connectionPhase(), VoiceConnectionPhase::offline);
  service->updateConnectionEnvironment(false, true, true);
  EXPECT_EQ(state().connectionPhase(), VoiceConnectionPhase::suspended);
  // nullopt leaves the network flag as it was, so networkAvailable keeps the true of the previous
  // call. The explicit false lifts the suspension, and the stale mark now shows as reconnecting.
  service->updateConnectionEnvironment(true, std::nullopt, false);
  EXPECT_TRUE(state().networkAvailable);
  EXPECT_TRUE(state().recovering);
  EXPECT_EQ(state().connectionPhase(), VoiceConnectionPhase::reconnecting);
  // A stale connection refuses calls although the registration was accepted earlier.
  EXPECT_EQ(refusal("201"), "The softphone is not registered.") << "stale";
}

TEST_F(VoiceServiceTest, ARegistrationAcceptedAfterTheConnectionWasMarkedShowsRegistered) {
  const SipMessage request = configuredAndConnected();
  // The supervisor marks a registration that hangs; the server's answer then comes after all.
  service->updateConnectionEnvironment(true);
  ASSERT_EQ(state().connectionPhase(), VoiceConnectionPhase::reconnecting);
  // The late 200 answers the original REGISTER and clears both the stale and the recovering mark,
  // with no further call from the supervisor.
  acceptRegister(request);
  EXPECT_EQ(state().registration, VoiceRegistrationPhase::registered);
  EXPECT_FALSE(state().connectionStale);
  EXPECT_FALSE(state().recovering);
  EXPECT_EQ(state().connectionPhase(), VoiceConnectionPhase::registered);
}

TEST_F(VoiceServiceTest, ConfiguringAgainWithMatchingCredentialsWhileRegisteredDoesNothing) {
  registered();
  const int before = changes;
  VoiceCredentials same = aliceCredentials();
  // The display name is the one field that differs, and it plays no part in matching, so the
  // service keeps its facade and emits no change.
  same.displayName = "Alice A.";
  Started<> again(service->configure(same));
  ASSERT_TRUE(again.done());
  EXPECT_EQ(helpersMade, 1);
  EXPECT_EQ(sockets.size(), 1u);
  EXPECT_EQ(changes, before);
  EXPECT_TRUE(peer().received().empty());
}

TEST_F(VoiceServiceTest, MatchingCredentialsOnADeadFacadeReplaceItWithoutUnregistering) {
  registered();
  socket().lose(1006, "gone");
  ASSERT_FALSE(service->helper().connected());
  // The transport retries by itself; the old facade is neither connected nor connecting now.
  ASSERT_FALSE(service->helper().connecting());
  // Empties the old peer's inbox, so that the loop over peers[0] below sees just what was sent
  // after configuring again.
  peer().received();
  Started<> again(service->configure(aliceCredentials()));
  EXPECT_FALSE(again.done()) << "the pause after the stop";
  advance(250ms);
  ASSERT_TRUE(again.done()) << again.failure();
  EXPECT_EQ(helpersMade, 2);
  ASSERT_EQ(sockets.size(), 2u);
  // peer() already means the new connection here, so the old one is reached by index. A REGISTER
  // on it would be a de-registration over a dead transport.
  for (const SipMessage& m : peers[0]->received()) EXPECT_NE(m.method(), "REGISTER");
  socket().open();
  acceptRegister(only("REGISTER"));
  EXPECT_EQ(state().connectionPhase(), VoiceConnectionPhase::registered);
}

TEST_F(VoiceServiceTest, OtherCredentialsUnregisterWithinTwoSecondsAndRegisterTheNewDevice) {
  registered();
  VoiceCredentials bob = aliceCredentials();
  bob.deviceId = "device-2";
  bob.username = "bob";
  Started<> switching(service->configure(bob));
  // No new socket exists yet, so only() still reads from the old connection.
  const SipMessage unregister = only("REGISTER");
  const std::string contact = unregister.header("Contact").value_or("");
  // SIP lets a client end its binding with an Expires header of 0 or with expires=0 on the
  // Contact; both forms are accepted.
  EXPECT_TRUE(unregister.header("Expires") == "0" || contact.find("expires=0") != std::string::npos)
      << "a de-registration: " << contact;
  // Nobody answers the de-registration, so the full wait runs: 1999 ms plus 1 ms reach the two
  // second limit, then the 250 ms pause follows. The new socket appears 2250 ms after configure().
  advance(1999ms);
  EXPECT_EQ(sockets.size(), 1u) << "still waiting for the registrar";
  advance(1ms);
  EXPECT_EQ(sockets.size(), 1u) << "the pause after the stop";
  advance(250ms);
  ASSERT_TRUE(switching.done()) << switching.failure();
  ASSERT_EQ(sockets.size(), 2u);
  EXPECT_EQ(service->helper().uaSettings()->uri, "sip:bob@pbx.example.com");
  socket().open();
  acceptRegister(only("REGISTER"));
  EXPECT_EQ(state().connectionPhase(), VoiceConnectionPhase::registered);
}

TEST_F(VoiceServiceTest, ReconnectDuringACallWaitsUntilTheCallEnds) {
  registered();
  connectedCall();
  Started<> reconnecting(service->reconnect());
  // The task ends at once although nothing has been replaced; the service remembers the wish and
  // acts on it when the call ends.
  ASSERT_TRUE(reconnecting.done());
  EXPECT_EQ(helpersMade, 1) << "deferred";
  service->hangup();
  // The BYE stays unanswered, yet the call is gone from the state right away, and that is what
  // releases the deferred reconnect.
  EXPECT_EQ(sent().at(0), "BYE");
  EXPECT_FALSE(state().currentCall);
  EXPECT_TRUE(state().recovering);
  // The reconnect stops the old facade first, so the pause after a stop has to pass before the
  // second helper is made.
  advance(250ms);
  EXPECT_EQ(helpersMade, 2) << "the reconnect ran once the call was gone";
  socket().open();
  acceptRegister(only("REGISTER"));
  EXPECT_EQ(state().connectionPhase(), VoiceConnectionPhase::registered);
  EXPECT_FALSE(state().recovering);
}

TEST_F(VoiceServiceTest, LifecycleStepsRunInOrderAndAFailedStepFailsOnlyItsCaller) {
  VoiceCredentials broken = aliceCredentials();
  broken.webSocketUrl = "https://pbx.example.com";
  // All three tasks are started before a result is looked at, so they pass through the queue in
  // this order.
  Started<> first(service->configure(broken));
  Started<> second(service->disconnect());
  Started<> third(service->configure(aliceCredentials()));
  EXPECT_TRUE(first.failed()) << "the facade refuses the URL";
  ASSERT_TRUE(second.done());
  EXPECT_FALSE(second.failed());
  ASSERT_TRUE(third.done()) << third.failure();
  EXPECT_FALSE(third.failed());
  // The URL in force is the third step's, so neither the failure nor the disconnect ahead of it
  // spoiled the last configure.
  EXPECT_EQ(service->helper().uaSettings()->webSocketUrl, "wss://pbx.example.com:5065");
}

TEST_F(VoiceServiceTest, MessageSummaryNotifyInAnyCaseWithAParameterCountsUp) {
  registered();
  const int before = changes;
  for (const std::string event : {"Message-Summary;id=1", "message-summary", "presence"}) {
    PeerRequest notify;
    notify.method = "NOTIFY";
    notify.call_id = "mwi-" + event;
    // The lengths 20, 15 and 8 give each NOTIFY its own branch, so none is taken for a
    // retransmission of another.
    notify.branch = "z9hG4bK" + std::to_string(event.size());
    notify.headers = {{"Event", event},
                      {"Subscription-State", "active"},
                      {"Content-Type", "application/simple-message-summary"}};
    notify.body = "Messages-Waiting: yes\r\n";
    peer().send(notify);
  }
  // Two of the three events count: case and the ";id=1" parameter are ignored, and "presence"
  // neither raises the counter nor emits a change.
  EXPECT_EQ(service->messageSummaryRevision(), 2);
  EXPECT_EQ(changes, before + 2);
}

TEST_F(VoiceServiceTest, WatchedPresenceSkipsUnusableExtensionsAndSubscribesOnceReady) {
  const SipMessage request = configuredAndConnected();
  // The space, the @, the empty entry and the angle brackets each make an extension unusable in a
  // SIP address. 201 and 205 remain, in the order given.
  service->watchPresence({"201", "2 02", "203@pbx", "", "<204>", "205"});
  EXPECT_TRUE(peer().received().empty()) << "not registered yet";
  acceptRegister(request);
  const auto subscribes = peer().received();
  std::vector<std::string> targets;
  for (const SipMessage& m : subscribes) {
    EXPECT_EQ(m.method(), "SUBSCRIBE");
    EXPECT_EQ(m.header("Event"), "dialog");
    targets.push_back(m.startLine.substr(0, m.startLine.find(" SIP/2.0")));
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"SUBSCRIBE sip:201@pbx.example.com",
                                               "SUBSCRIBE sip:205@pbx.example.com"}));

  // A dialog document for 201 is believed; the 30 s sweep drops it once it runs out.
  deliver(responseTo(subscribes[0], 200, "OK", {{"Contact", kBobContact}, {"Expires", "900"}},
                     "notifier"));
  // The NOTIFY must belong to the subscription's dialog: it takes the Call-ID of the SUBSCRIBE,
  // the tag "notifier" that the 200 gave, and the subscriber's own From tag as its to tag.
  PeerRequest notify;
  notify.method = "NOTIFY";
  notify.call_id = subscribes[0].header("Call-ID").value_or("");
  notify.from_tag = "notifier";
  const std::string from = subscribes[0].header("From").value_or("");
  // ";tag=" is five characters long, so find + 5 is the first character of the tag. The rest of
  // the header is taken, which relies on the tag being the last parameter.
  notify.to_tag = from.substr(from.find(";tag=") + 5);
  notify.headers = {{"Event", "dialog"},
                    {"Subscription-State", "active;expires=40"},
                    {"Contact", kBobContact},
                    {"Content-Type", "application/dialog-info+xml"}};
  notify.body =
      "<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"1\" state=\"full\" "
      "entity=\"sip:201@pbx.example.com\"><dialog id=\"a\"><state>confirmed</state></dialog>"
      "</dialog-info>";
  peer().send(notify);
  EXPECT_EQ(service->contactPresence().value("201"), Presence::busy);
  const int before = changes;
  // The NOTIFY's expires=40 governs here, not the 900 of the 200. The sweep at 30 s comes 10 s too
  // early, the one at 60 s is 20 s past the end and removes the entry with a single change.
  advance(30s);
  EXPECT_EQ(changes, before) << "still valid at 30 s";
  advance(30s);
  EXPECT_EQ(changes, before + 1) << "expired by the second sweep";
  EXPECT_TRUE(service->contactPresence().isEmpty());
}

TEST_F(VoiceServiceTest, DisposingWhileTheMediaIsPreparedStartsNoFacade) {
  // Holding getUserMedia keeps configure() inside its media preparation, so that dispose() can
  // fall in the middle of it.
  engine.control().pause(webrtc::FakeOperation::getUserMedia);
  Started<> configuring(service->configure(aliceCredentials()));
  EXPECT_FALSE(configuring.done());
  service->dispose();
  // The preparation completes after the disposal; configure() then has to notice this and end
  // without opening a socket.
  engine.control().resume(webrtc::FakeOperation::getUserMedia);
  ASSERT_TRUE(configuring.done()) << configuring.failure();
  EXPECT_TRUE(sockets.empty()) << "no facade was started";
  EXPECT_FALSE(engine.hasDeviceChangeListener());
}

TEST_F(VoiceServiceTest, MediaPreparationThatHangsIsGivenUpAfterEightSeconds) {
  engine.control().pause(webrtc::FakeOperation::getUserMedia);
  Started<> configuring(service->configure(aliceCredentials()));
  // 7999 ms plus 1 ms meet the eight second limit exactly.
  advance(7999ms);
  EXPECT_FALSE(configuring.done());
  advance(1ms);
  ASSERT_TRUE(configuring.done());
  EXPECT_EQ(logged("prepareMedia").size(), 1u);
  const auto shown = logged("voice");
  ASSERT_FALSE(shown.empty());
  // The user's message is logged under "voice", apart from the entry for the preparation itself.
  EXPECT_EQ(shown.front().message(),
            "Audio device setup has not completed. Check your devices and microphone "
            "permission.");
  // The time limit costs the user a warning, not the registration: the facade is still started.
  EXPECT_EQ(sockets.size(), 1u) << "configuration went on";
  // Lets the paused operation finish before TearDown takes the service apart.
  engine.control().resume(webrtc::FakeOperation::getUserMedia);
}

TEST_F(VoiceServiceTest, DisconnectUnregistersAndForgetsTheAccount) {
  registered();
  Started<> leaving(service->disconnect());
  // The answer to the de-registration ends the two second wait early, so the pause of 250 ms is
  // all that remains.
  acceptRegister(only("REGISTER"));
  advance(250ms);
  ASSERT_TRUE(leaving.done());
  EXPECT_EQ(state().registration, VoiceRegistrationPhase::idle);
  EXPECT_EQ(state().transport, VoiceTransportPhase::idle);
  EXPECT_EQ(state().connectionPhase(), VoiceConnectionPhase::notConfigured);
  EXPECT_EQ(refusal("201"), "The softphone is not registered.");
}

}  // namespace
}  // namespace quillmarsh::test

namespace quillmarsh::test {
namespace {

TEST_F(VoiceServiceTest, ByDefaultTheFacadeIsPlainAndItsStackWritesToTheLog) {
  // No helperFactory is passed, so the service builds its own facade, without the fixture's fake
  // sockets and without counting in helpersMade.
  SipUaVoiceService plain(engine, {.clock = &appClock,
                                   .log = &log,
                                   .audioDiagnostics = &audioDiagnostics,
                                   .audioOutput = &audioOutput});
  // Stopping a helper that was not started makes the stack write a message, which is an easy way
  // to see whether its output reaches the log.
  plain.helper().stop();
  bool heard = false;
  for (const AppLogEntry& entry : log.entries()) {
    // The source must be sip as well, so an entry of the application's own with the same words
    // would not pass.
    heard = heard || (entry.source() == LogSource::sip &&
                      entry.message().contains("stop called but not started"));
  }
  EXPECT_TRUE(heard);
  VoiceCredentials broken = aliceCredentials();
  broken.webSocketUrl = "https://pbx.example.com";
  Started<> configuring(plain.configure(broken));
  // done() is set after a failure too, so failed() has to be asked separately.
  ASSERT_TRUE(configuring.done());
  EXPECT_TRUE(configuring.failed()) << "the WebSocket transport refuses the URL";
  // TearDown disposes the fixture's service, not this local one, so it is disposed here while the
  // engine and log it uses are still alive.
  plain.dispose();
}

}  // namespace
}  // namespace quillmarsh::test
