// The connection supervisor over a scripted voice service, the connectivity the test plays and
// the fake clock: when it reconnects, when it waits, and when it leaves the connection alone.
#include "features/voice/application/voice_connection_supervisor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "core/diagnostics/app_log.h"
#include "fake_connectivity.h"
#include "quillmarsh/testing/test_application.h"
#include "scripted_voice_service.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnectivity;
using testing::ScriptedVoiceService;

// Sets the stale and recovering flags as well as the two phases, because the scripts publish it to
// end an outage, not just to begin healthy.
const VoiceState::Changes kHealthy{.registration = VoiceRegistrationPhase::registered,
                                   .transport = VoiceTransportPhase::connected,
                                   .connectionStale = false,
                                   .recovering = false};

VoiceCall aCall() {
  VoiceCall call;
  call.id = "call-1";
  call.phase = VoiceCallPhase::active;
  return call;
}

// One supervisor over its own service, network and clock, started on a healthy connection with
// the network's first value (available) delivered.
struct World {
  // The healthy state is published before the supervisor exists, so it starts with nothing to
  // repair. Pending events run before start() so that the network's first value cannot arrive in
  // the middle of a script.
  World() {
    testing::testApplication();
    AppLogOptions options;
    options.clock = &clock;
    options.supportFolder = folder.path();
    log = std::make_unique<AppLog>(options);
    voice.publish(kHealthy);
    supervisor = std::make_unique<VoiceConnectionSupervisor>(
        voice, desktopNetworkChanges(network.factory(), log.get()),
        VoiceConnectionSupervisorOptions{.clock = &clock, .log = log.get()});
    QCoreApplication::processEvents();
    supervisor->start();
  }
  // Disposes the supervisor first, so that a reconnect released afterwards ends with nothing left
  // to schedule. The release runs for scripts that held nothing, too.
  ~World() {
    supervisor->dispose();
    for (const QString& held : {QStringLiteral("reconnect")}) voice.release(held);
  }

  int reconnects() const { return voice.count("reconnect"); }
  // Moves time by `by` and answers how many reconnects ran meanwhile.
  int after(Micros by) {
    // Counts just what runs during the advance. A reconnect made before this call is not included,
    // so after(0s) giving 1 means a timer that was already due.
    const int before = reconnects();
    clock.advance(by);
    return reconnects() - before;
  }
  // The seconds after which each of the next `count` reconnects ran, advancing in whole seconds.
  std::vector<int> reconnectDelays(int count, int limit = 200) {
    // Delays are rounded up to whole seconds, and several reconnects within one second count as
    // one. If `limit` seconds pass first, the list comes back short and the caller's comparison
    // fails.
    std::vector<int> out;
    int waited = 0;
    for (int step = 0; step < limit && static_cast<int>(out.size()) < count; ++step) {
      ++waited;
      if (after(1s) > 0) {
        out.push_back(waited);
        waited = 0;
      }
    }
    return out;
  }
  void loseNetwork() { network.report({ConnectivityKind::none}); }
  void regainNetwork() { network.report({ConnectivityKind::ethernet}); }
  std::vector<QString> logged(const QString& operation) {
    std::vector<QString> out;
    for (const AppLogEntry& entry : log->entries()) {
      if (entry.operation() == operation) out.push_back(entry.message());
    }
    return out;
  }

  // The supervisor is declared last and so destroyed first, while the service, network, log and
  // clock it was given still exist.
  QTemporaryDir folder;
  FakeClock clock;
  std::unique_ptr<AppLog> log;
  FakeConnectivity network;
  ScriptedVoiceService voice;
  std::unique_ptr<VoiceConnectionSupervisor> supervisor;
};

TEST(VoiceConnectionSupervisorTest, ReconnectsWhenItShouldAndOnlyThen) {
  struct Case {
    std::string name;
    std::function<void(World&)> script;
  };
  const std::vector<Case> cases = {
      {"a dropped transport is rebuilt along the ladder while registration keeps failing",
       [](World& w) {
         w.voice.publish({.registration = VoiceRegistrationPhase::unregistered,
                          .transport = VoiceTransportPhase::disconnected});
         // The delays add up to attempts at 1, 3, 7, 15, 30, 60 and 90 s, well within the 200 s
         // limit. Past the fifth step the delay stays at 30 s.
         EXPECT_EQ(w.reconnectDelays(7), (std::vector<int>{1, 2, 4, 8, 15, 30, 30}));
         EXPECT_EQ(w.logged("recovery").back(), "Reconnect attempt 7");
         // Healthy again: the ladder starts over.
         w.voice.publish(kHealthy);
         EXPECT_EQ(w.supervisor->consecutiveAttempts(), 0);
         // A timer left over from the outage would fire within 30 s, so a quiet minute shows that
         // it was cancelled.
         EXPECT_EQ(w.after(60s), 0);
       }},
      {"a refused certificate is retried at the ladder's slowest step from the first attempt",
       [](World& w) {
         w.voice.publish({.registration = VoiceRegistrationPhase::unregistered,
                          .transport = VoiceTransportPhase::disconnected,
                          .untrustedHost = QStringLiteral("sip.example.test")});
         EXPECT_EQ(w.voice.state().connectionPhase(), VoiceConnectionPhase::untrusted);
         EXPECT_EQ(w.reconnectDelays(3), (std::vector<int>{30, 30, 30}));
         // Trusted again (the right CA file): connected and registered, the ladder starts over.
         w.voice.publish({.clearUntrustedHost = true});
         w.voice.publish(kHealthy);
         EXPECT_EQ(w.supervisor->consecutiveAttempts(), 0);
       }},
      {"a registration connecting for 12 s marks the connection stale and reconnects",
       [](World& w) {
         w.voice.publish({.registration = VoiceRegistrationPhase::connecting,
                          .transport = VoiceTransportPhase::connected});
         // Nothing happens at 11 s, the twelfth second marks the connection stale, and the
         // reconnect follows one ladder step later, at 13 s.
         EXPECT_EQ(w.after(11s), 0);
         EXPECT_FALSE(w.voice.state().connectionStale);
         w.clock.advance(1s);
         EXPECT_TRUE(w.voice.state().connectionStale);
         EXPECT_EQ(w.voice.state().connectionPhase(), VoiceConnectionPhase::reconnecting);
         EXPECT_EQ(w.after(1s), 1);
       }},
      {"a registration that comes through after the 12 s mark is not rebuilt a second time",
       [](World& w) {
         w.voice.publish({.registration = VoiceRegistrationPhase::connecting,
                          .transport = VoiceTransportPhase::connecting});
         w.clock.advance(12s);
         ASSERT_TRUE(w.voice.state().connectionStale);
         // The transport's own retry gets through and registers: the service shows it healthy.
         w.voice.publish(kHealthy);
         EXPECT_EQ(w.voice.state().connectionPhase(), VoiceConnectionPhase::registered);
         // The mark had left a reconnect due one second later. The healthy state must cancel it,
         // and 120 s outlasts even the slowest step.
         EXPECT_EQ(w.after(120s), 0) << "the healthy registration was torn down again";
         EXPECT_EQ(w.supervisor->consecutiveAttempts(), 0);
       }},
      {"a network change during a call waits for the call's end, then reconnects at once",
       [](World& w) {
         w.voice.publish({.currentCall = aCall()});
         w.loseNetwork();
         w.regainNetwork();
         EXPECT_EQ(w.after(120s), 0) << "nothing while the call lasts";
         // A field left out of the changes keeps its value, so ending the call takes the clear
         // flag.
         w.voice.publish({.clearCurrentCall = true});
         EXPECT_EQ(w.after(0s), 1);
       }},
      {"a registration rejected with 403 is not retried and its timers are cancelled",
       [](World& w) {
         w.voice.publish({.transport = VoiceTransportPhase::disconnected});
         // The liveness tick holds a timer of its own, so it takes more than one to show a
         // recovery waiting.
         EXPECT_EQ(w.clock.pendingTimers() > 1, true) << "a recovery is pending";
         w.voice.publish(
             {.registration = VoiceRegistrationPhase::failed, .registrationStatusCode = 403});
         EXPECT_EQ(w.after(600s), 0);
       }},
      {"sleep suspends without timers; wake reconnects after 1 s; a second wake is one",
       [](World& w) {
         w.supervisor->handleSleep();
         EXPECT_EQ(w.voice.state().connectionPhase(), VoiceConnectionPhase::suspended);
         EXPECT_EQ(w.after(30s), 0);
         w.supervisor->handleWake();
         EXPECT_EQ(w.voice.state().connectionPhase(), VoiceConnectionPhase::reconnecting);
         EXPECT_EQ(w.logged("recovery").back(),
                   "Wake detected; registration requires a fresh connection");
         // The repeated wake comes 1 ms before the reconnect is due. Had it restarted the delay,
         // the reconnect would run at 1999 ms and the check at 1000 ms would count none.
         w.clock.advance(999ms);
         w.supervisor->handleWake();  // the same wake again, not sleeping: ignored
         EXPECT_EQ(w.after(1ms), 1) << "the first wake's timer was not replaced";
         w.voice.publish(kHealthy);
         w.supervisor->handleSleep();
         w.clock.advance(500ms);
         w.supervisor->handleWake();  // sleeping again in between: a wake of its own
         EXPECT_EQ(w.after(1s), 1);
       }},
      {"no liveness tick for 45 s of wall time is a wake",
       [](World& w) {
         EXPECT_EQ(w.after(30s), 0) << "ticks without a gap change nothing";
         // Wall time jumps by 50 s without a tick. The next tick, 10 s later, sees 60 s since the
         // previous one, which is over the 45 s limit.
         w.clock.suspendFor(50s);
         w.clock.advance(10s);  // the next tick, 60 s of wall time after the last
         EXPECT_TRUE(w.voice.state().connectionStale);
         EXPECT_EQ(w.after(1s), 1);
       }},
      {"a network there at start is trusted; its loss shows offline; its return reconnects",
       [](World& w) {
         EXPECT_FALSE(w.voice.state().connectionStale);
         EXPECT_EQ(w.after(60s), 0);
         // The dropped transport schedules a recovery one second ahead. Losing the network before
         // then must cancel it, since there is nothing to reconnect over.
         w.voice.publish({.transport = VoiceTransportPhase::disconnected});
         w.loseNetwork();
         EXPECT_EQ(w.voice.state().connectionPhase(), VoiceConnectionPhase::offline);
         EXPECT_EQ(w.after(60s), 0) << "the pending recovery was cancelled";
         w.regainNetwork();
         EXPECT_TRUE(w.voice.state().connectionStale);
         // The return marks the connection stale at once but waits a full second to reconnect; 999
         // ms and then 1 ms pin that moment.
         EXPECT_EQ(w.after(999ms), 0);
         EXPECT_EQ(w.after(1ms), 1);
       }},
      {"stop while a reconnect is awaited schedules nothing when it ends",
       [](World& w) {
         // Holding keeps the reconnect unfinished, though it is already counted when it starts.
         // That lets stop() come while the supervisor still awaits it.
         w.voice.hold("reconnect");
         w.voice.publish({.transport = VoiceTransportPhase::disconnected});
         EXPECT_EQ(w.after(1s), 1);
         w.supervisor->stop();
         // A failed attempt is what would normally lead to the next step, so this is the ending
         // most likely to schedule one after stop().
         w.voice.failures["reconnect"] = "no route";
         w.voice.release("reconnect");
         EXPECT_EQ(w.after(600s), 0);
         // Not even the liveness tick remains after stop().
         EXPECT_EQ(w.clock.pendingTimers(), 0u);
       }},
  };
  // Each script gets a World of its own, so attempts, timers and log entries do not carry over,
  // and the trace names the failing case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    c.script(world);
  }
}

TEST(VoiceConnectionSupervisorTest, LogsEachNewConnectionPhaseOnce) {
  World w;
  w.voice.publish({.registration = VoiceRegistrationPhase::unregistered,
                   .transport = VoiceTransportPhase::disconnected,
                   .connectionStale = true});
  // Changes the error text but not the phase, so it must add no line. The two lines expected are
  // the healthy phase from the start and the change to reconnecting.
  w.voice.publish({.error = QStringLiteral("again, same phase")});
  const auto lines = w.logged("recovery");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Connection registered; registration=registered, transport=connected");
  EXPECT_EQ(lines[1], "Connection reconnecting; registration=unregistered, transport=disconnected");
}

TEST(VoiceConnectionSupervisorTest, AFailedReconnectIsLoggedAndRetriedAfterTheNextStep) {
  World w;
  w.voice.failures["reconnect"] = "the proxy is unreachable";
  w.voice.publish({.transport = VoiceTransportPhase::disconnected});
  // Attempts that throw climb the same ladder as those that end without restoring the connection.
  EXPECT_EQ(w.reconnectDelays(3), (std::vector<int>{1, 2, 4}));
  bool failureLogged = false;
  for (const AppLogEntry& entry : w.log->entries()) {
    // Attempts are logged under the same operation, so the error level is what tells a failure
    // from them.
    failureLogged |= entry.operation() == "recovery" && entry.level() == LogSeverity::error;
  }
  EXPECT_TRUE(failureLogged);
}

}  // namespace
}  // namespace quillmarsh
