// The three-way controller over the local platform's conference double (real HTTPS, the telephony
// double's tokens), the scripted voice service and the fake clock. Time moves only in steps of a
// quarter second, and only while the controller waits on nothing but its clock, so every poll
// and time-out lands where it would in real time.
#include <chrono>
#include <map>
#include <memory>
#include <set>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "features/three_way/application/three_way_controller.h"
#include "network_test_support.h"
#include "scripted_voice_service.h"
#include "three_way_test_support.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using testing::awaitTask;
using testing::PlatformAnswer;
using testing::PlatformRequest;
using testing::ScriptedVoiceService;

constexpr char kOperations[] = "/v1/three-way/operations";
const QString kAccount = QStringLiteral("acc-demo");
const QString kUser = QStringLiteral("user-ada");
const QString kDevice = QStringLiteral("dev-ada");

// Builds the path under which the platform records a request: "op-1" with "end" gives
// /v1/three-way/operations/op-1/end, and without a suffix the operation itself. The id is not
// percent-encoded, so it suits only plain ids like those used here.
QByteArray operationPath(const QString& id, const char* suffix = nullptr) {
  QByteArray path = QByteArray(kOperations) + "/" + id.toLatin1();
  if (suffix) path += QByteArray("/") + suffix;
  return path;
}

// The recovery record in memory; a stored text that is not a record fails the read as the
// database store does.
class MemoryRecoveryStore final : public ThreeWayRecoveryStore {
 public:
  QCoro::Task<std::optional<ThreeWayRecovery>> read(QString sessionKey) override {
    ++reads;
    // The corrupt mark is looked at before the records, so it wins over a record stored under the
    // same key. The exception reaches the controller when it awaits the read.
    if (corrupt.contains(sessionKey)) throw ThreeWayFormatError("not a recovery record");
    const auto found = records.find(sessionKey);
    if (found == records.end()) co_return std::nullopt;
    co_return std::optional<ThreeWayRecovery>(found->second);
  }
  QCoro::Task<> write(QString sessionKey, ThreeWayRecovery recovery) override {
    // Writing or clearing replaces whatever was stored, so both also lift the corrupt mark;
    // otherwise a key once marked would fail every later read.
    corrupt.erase(sessionKey);
    records[sessionKey] = std::move(recovery);
    co_return;
  }
  QCoro::Task<> clear(QString sessionKey) override {
    corrupt.erase(sessionKey);
    records.erase(sessionKey);
    ++clears;
    co_return;
  }

  std::map<QString, ThreeWayRecovery> records;
  std::set<QString> corrupt;
  int reads = 0;
  int clears = 0;
};

VoiceCall call(const QString& id, const QString& number, VoiceCallPhase phase) {
  VoiceCall leg;
  leg.id = id;
  leg.number = number;
  leg.name = number;
  leg.phase = phase;
  return leg;
}

// The fixture puts the real controller and API client between two doubles: the platform answers
// HTTPS requests and the scripted voice service plays the calls. Tests push voice changes with
// `publish`, queue service states with `queueStates` and move the fake clock with `run`. The
// helpers build on each other: `configureReady`, `consult`, `mergeUntilTheAddedCallersRefer` and
// `mergeToTheEnd` must be called in that order, and `connectConference` does all four.
class ThreeWayControllerTest : public ::testing::Test {
 protected:
  ThreeWayControllerTest() {
    kazoo = testing::signedInKazoo(env);
    api = testing::conferenceApiOf(kazoo, env, env.platform.conferenceUrl());
    // The line is registered and connected before the controller exists, so a test that finds the
    // feature blocked has to look for another cause.
    voice.publish({.registration = VoiceRegistrationPhase::registered,
                   .transport = VoiceTransportPhase::connected});
    // The clock and the random source are replaced to make times and request ids predictable. The
    // draws count up from 1, so the first id of a test ends in ":1".
    controller = std::make_unique<ThreeWayController>(
        api, store, voice,
        ThreeWayControllerOptions{.clock = &env.clock,
                                  .log = &env.log,
                                  .diagnostics = env.journal.get(),
                                  .random = [this] { return ++draws; }});
  }

  ~ThreeWayControllerTest() override {
    // Let held voice operations finish so that no coroutine is left waiting on a gate.
    for (const char* operation :
         {"prepareConference", "startConsultTransfer", "joinConferenceBridge", "referConferenceLeg",
          "restoreConferenceOriginal"}) {
      voice.release(QString::fromLatin1(operation));
    }
    // The controller goes before the clock moves on, so that the steps below wake its waiting
    // coroutines without starting new polls. 400 steps of 250 ms are 100 seconds, longer than the
    // full minute for which provisioning is polled.
    controller.reset();
    // Whatever still waits on the clock or on an answer wakes up, finds the controller gone and
    // ends.
    for (int step = 0; step < 400; ++step) {
      env.clock.advance(250ms);
      settleLoop();
    }
  }

  static void settleLoop() {
    // One pass of the loop may only queue the next event, for example when a resumed coroutine
    // emits a signal, so several passes are made.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  // Turns the loop until the controller waits on nothing but its clock (or a held voice call).
  void settle() {
    // Events delivered after the work count reached zero can start another request, so the wait is
    // repeated. It must not be used while the platform holds an answer back, because the count
    // would not reach zero; such tests spin on their own condition.
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(testing::spinUntil([this] { return controller->pendingWork() == 0; }, 10000))
          << "the controller's requests did not end";
      settleLoop();
    }
  }

  // Moves the clock by `total` in quarter seconds, settling after each.
  void run(std::chrono::microseconds total) {
    // Settling first lets the controller arm its timers before any time passes. The total is
    // covered in whole quarters, so 750 ms are three steps; an amount in between would be rounded
    // up to the next quarter.
    settle();
    for (std::chrono::microseconds moved{0}; moved < total; moved += 250ms) {
      env.clock.advance(250ms);
      settle();
    }
  }

  // Starts an operation of the controller without awaiting it; the flag tells when it ended.
  std::shared_ptr<bool> start(QCoro::Task<> task) {
    // The flag is shared because the detached coroutine may still be running when the caller's
    // pointer is gone.
    auto done = std::make_shared<bool>(false);
    detach(finish(std::move(task), done));
    return done;
  }
  // Both arguments are taken by value so that they live in the coroutine's frame; a reference
  // would dangle once `start` returns. If the task throws, the flag stays false.
  static QCoro::Task<> finish(QCoro::Task<> task, std::shared_ptr<bool> done) {
    co_await std::move(task);
    *done = true;
  }

  QString sessionKey() const {
    // The key comes from the database store's own function, so records planted by a test lie where
    // the controller looks. Mind the order: account, user, device here, but account, device, user
    // in `configure`. All are QStrings, so the compiler does not notice a swap.
    return DatabaseThreeWayRecoveryStore::sessionKey(kAccount, kUser, kDevice);
  }

  void configureReady() {
    controller->configure(kAccount, kDevice, kUser);
    settle();
    ASSERT_EQ(controller->readiness(), ThreeWayReadiness::ready);
  }

  // The tests leave the method out only where they expect that nothing at all was sent to the
  // path.
  std::size_t count(const QByteArray& path, const QByteArray& method = {}) const {
    return env.platform.seen(path, method).size();
  }

  // Returns one field of each journal entry with the given event, oldest first, so a test can
  // compare a whole course such as "started", "succeeded". An entry without the field still yields
  // a value, which keeps the list as long as the number of events.
  std::vector<QString> journal(const char* event, const char* field) const {
    std::vector<QString> values;
    for (const Json& entry : env.journal->events()) {
      if (jsonTextForm(entry.value("event", Json())) == QLatin1String(event)) {
        values.push_back(jsonTextForm(entry.value(field, Json())));
      }
    }
    return values;
  }

  // A call with the original caller, then the flow up to a consultation with the added caller.
  void consult() {
    // The same call is both the current and the primary one: this is the caller who will be put on
    // hold. Every id is fixed, "c-1" for the original and "c-2" for the added caller, and later
    // checks rely on them.
    voice.publish({.currentCall = call("c-1", "100", VoiceCallPhase::active),
                   .primaryCall = call("c-1", "100", VoiceCallPhase::active)});
    ASSERT_TRUE(controller->canBegin());
    awaitTask(controller->begin());
    ASSERT_EQ(controller->phase(), ThreeWayPhase::selecting);
    awaitTask(controller->dial(" 201 ", QStringLiteral("Dana")));
    // The number was typed with blanks around it and must reach the voice service trimmed, " 201 "
    // as "201".
    EXPECT_EQ(voice.last("startConsultTransfer")->arguments, (QStringList{"201", "Dana"}));
    EXPECT_EQ(controller->phase(), ThreeWayPhase::dialing);
    // The original caller is held and the added one is talking. The controller follows this change
    // within `publish` itself, so the phase is checked without settling the loop.
    voice.publish({.currentCall = call("c-2", "201", VoiceCallPhase::active),
                   .primaryCall = call("c-1", "100", VoiceCallPhase::held),
                   .consultCall = call("c-2", "201", VoiceCallPhase::active),
                   .transferPhase = VoiceTransferPhase::consultConnected});
    ASSERT_EQ(controller->phase(), ThreeWayPhase::consulting);
    ASSERT_TRUE(controller->canMerge());
  }

  // From a consultation: the merge up to the added caller's REFER, which stays held.
  std::shared_ptr<bool> mergeUntilTheAddedCallersRefer() {
    // The join answers with the Call-ID of the bridge dialog, and the bridge call has to be
    // present too, since the controller treats its absence as the end of the conference.
    voice.joinResult = QStringLiteral("bridge-call-1;tag-7");
    voice.bridgeCall = call("c-3", "conf-1", VoiceCallPhase::active);
    // The hold must be in place before the merge starts. Without it the REFER would be answered at
    // once and the test could not look at the state in between.
    voice.hold("referConferenceLeg");
    auto done = start(controller->merge());
    settle();
    EXPECT_EQ(voice.count("referConferenceLeg"), 1);
    EXPECT_EQ(controller->phase(), ThreeWayPhase::merging);
    return done;
  }

  // The service sees the added caller, then both callers, in the bridge.
  void mergeToTheEnd(const std::shared_ptr<bool>& done) {
    const QString id = controller->operation()->operationId;
    // Both REFERs stay held throughout this helper, so it is the states read from the service that
    // carry the merge on. "consulting" means the added caller has arrived: the consultation leg is
    // released and the original caller is sent after it. "merged" then completes the conference.
    env.platform.queueStates(id, {{{"state", "consulting"}}});
    run(750ms);
    EXPECT_EQ(voice.count("releaseTransferredConsultation"), 1);
    ASSERT_EQ(voice.count("referConferenceLeg"), 2);
    EXPECT_EQ(voice.last("referConferenceLeg")->arguments[0], "original");
    env.platform.queueStates(id, {{{"state", "merged"}}});
    run(750ms);
    EXPECT_TRUE(*done);
    EXPECT_EQ(controller->phase(), ThreeWayPhase::connected);
  }

  // Ready, then a consultation merged to the end: a connected conference.
  void connectConference() {
    configureReady();
    consult();
    auto done = mergeUntilTheAddedCallersRefer();
    mergeToTheEnd(done);
  }

  // The order matters on destruction: the controller is declared last and so goes first, while the
  // voice service it refers to, the store and the platform still exist.
  testing::NetworkFixture env;
  std::shared_ptr<KazooApi> kazoo;
  std::shared_ptr<ThreeWayApi> api;
  std::shared_ptr<MemoryRecoveryStore> store = std::make_shared<MemoryRecoveryStore>();
  ScriptedVoiceService voice;
  quint32 draws = 0;
  std::unique_ptr<ThreeWayController> controller;
};

// ---- readiness

TEST_F(ThreeWayControllerTest, AProvisionedServiceMakesTheFeatureReady) {
  int changes = 0;
  QObject::connect(controller.get(), &ThreeWayConference::changed, [&] { ++changes; });
  controller->configure(kAccount, kDevice, kUser);
  // The preparing state is set inside `configure`, before the first answer, so a view can show it
  // at once.
  EXPECT_EQ(controller->readiness(), ThreeWayReadiness::preparing);
  EXPECT_EQ(controller->readinessMessage(), QStringLiteral("Preparing three-way calling…"));
  EXPECT_GE(changes, 1);
  settle();
  EXPECT_EQ(controller->readiness(), ThreeWayReadiness::ready);
  EXPECT_EQ(controller->readinessMessage(), std::nullopt);
  // The first configuration asks for the capabilities and then ensures provisioning once. The
  // double reports ready straight away, so no polling follows.
  EXPECT_EQ(count("/v1/three-way/provisioning/ensure", "POST"), 1u);
  EXPECT_EQ(journal("conferenceProvisioning", "result"),
            (std::vector<QString>{"started", "succeeded"}));

  // The same account, user and device again starts nothing.
  controller->configure(kAccount, kDevice, kUser);
  settle();
  EXPECT_EQ(count("/v1/three-way/capabilities", "GET"), 1u);
  EXPECT_EQ(controller->readiness(), ThreeWayReadiness::ready);
}

TEST_F(ThreeWayControllerTest, WithoutTheDirectModeTheFeatureIsUnavailable) {
  // The first offer has the right modes but is switched off. The second is enabled and even lists
  // the direct mode, but its default is another one. Either is enough to keep the feature
  // unavailable, and provisioning is not even requested.
  const std::vector<Json> offers = {
      {{"enabled", false},
       {"defaultMode", "direct_consult_v2"},
       {"supportedModes", {"direct_consult_v2"}}},
      {{"enabled", true},
       {"defaultMode", "conference_consult_v1"},
       {"supportedModes", {"conference_consult_v1", "direct_consult_v2"}}},
  };
  for (const Json& offer : offers) {
    SCOPED_TRACE(dumpJson(offer));
    env.platform.conference().capabilities = offer;
    controller->configure(kAccount, kDevice, kUser);
    settle();
    EXPECT_EQ(controller->readiness(), ThreeWayReadiness::unavailable);
    EXPECT_EQ(controller->readinessMessage(),
              QStringLiteral("Three-way calling is not enabled for this service."));
    EXPECT_EQ(journal("conferenceProvisioning", "result").back(), "stopped");
    // Without this stop the next round would configure the same account, user and device again,
    // which starts nothing, and the second offer would go unread.
    awaitTask(controller->stopSession());
  }
  EXPECT_EQ(count("/v1/three-way/provisioning/ensure"), 0u);
}

TEST_F(ThreeWayControllerTest, ARepairAfterAConflictRetriesAndPollsUntilReady) {
  env.platform.conference().ensureConflict = true;
  controller->configure(kAccount, kDevice, kUser);
  settle();
  EXPECT_EQ(controller->readiness(), ThreeWayReadiness::failed);
  EXPECT_EQ(
      controller->readinessMessage(),
      QStringLiteral("The conference service could not complete this action. Please try again."));
  EXPECT_EQ(journal("conferenceProvisioning", "httpStatus").back(), "409");
  // The failed run does not ask for a repair by itself. That request is sent only when
  // `retryProvisioning` is called.
  EXPECT_EQ(count("/v1/three-way/provisioning/retry"), 0u);

  auto done = start(controller->retryProvisioning());
  settle();
  EXPECT_EQ(count("/v1/three-way/provisioning/retry", "POST"), 1u);
  EXPECT_EQ(controller->readiness(), ThreeWayReadiness::preparing);
  // With a poll every three seconds, 6 s give two reads. The service turns ready afterwards, so
  // the third read, at 9 s, ends the operation.
  run(6s);
  EXPECT_EQ(count("/v1/three-way/provisioning", "GET"), 2u);
  EXPECT_FALSE(*done);
  env.platform.conference().provisioning = {{"ready", true}, {"state", "ready"}};
  run(3s);
  EXPECT_TRUE(*done);
  EXPECT_EQ(controller->readiness(), ThreeWayReadiness::ready);
  // The failed run's retry timer was replaced: nothing runs again by itself.
  run(30s);
  // Two reads of the capabilities: one by the first run and one by the repair. A retry timer left
  // over from the failed run would have made a third within these 30 seconds.
  EXPECT_EQ(count("/v1/three-way/capabilities", "GET"), 2u);
}

TEST_F(ThreeWayControllerTest, ProvisioningThatNeverFinishesFailsAndIsRetriedLater) {
  env.platform.conference().provisioning = {{"ready", false}, {"state", "provisioning"}};
  controller->configure(kAccount, kDevice, kUser);
  // 57 s hold 19 polls of three seconds, and the run is still preparing. The twentieth, at 60 s,
  // is the last one and turns it into a failure.
  run(57s);
  EXPECT_EQ(controller->readiness(), ThreeWayReadiness::preparing);
  run(3s);
  EXPECT_EQ(controller->readiness(), ThreeWayReadiness::failed);
  EXPECT_EQ(controller->readinessMessage(),
            QStringLiteral("Three-way calling is still being prepared. Please try again shortly."));
  EXPECT_EQ(count("/v1/three-way/provisioning", "GET"), 20u);
  EXPECT_EQ(journal("conferenceProvisioning", "result"),
            (std::vector<QString>{"started", "failed"}));

  // The next run is due 30 s after the failure: nothing at 29.75 s, and a new read of the
  // capabilities with the last quarter second.
  run(29750ms);
  EXPECT_EQ(count("/v1/three-way/capabilities", "GET"), 1u);
  run(250ms);
  EXPECT_EQ(count("/v1/three-way/capabilities", "GET"), 2u);
  EXPECT_EQ(controller->readiness(), ThreeWayReadiness::preparing);

  // A state the service calls broken fails at once.
  env.platform.conference().provisioning = {{"ready", false}, {"state", "failed"}};
  run(3s);
  EXPECT_EQ(controller->readiness(), ThreeWayReadiness::failed);
}

TEST_F(ThreeWayControllerTest, StoppingTheSessionMidPollDropsTheRunsLaterAnswers) {
  env.platform.conference().provisioning = {{"ready", false}, {"state", "provisioning"}};
  controller->configure(kAccount, kDevice, kUser);
  run(3s);
  awaitTask(controller->stopSession());
  EXPECT_EQ(controller->readiness(), ThreeWayReadiness::unavailable);
  // The count is taken after the stop and compared after 100 s, which is longer than a whole
  // minute of polling plus the 30 s retry. Neither the running poll nor a retry may outlive the
  // session, even though the service would now answer "ready".
  const std::size_t polls = count("/v1/three-way/provisioning", "GET");
  env.platform.conference().provisioning = {{"ready", true}, {"state", "ready"}};
  run(100s);
  EXPECT_EQ(count("/v1/three-way/provisioning", "GET"), polls);
  EXPECT_EQ(controller->readiness(), ThreeWayReadiness::unavailable);
  EXPECT_EQ(controller->readinessMessage(), std::nullopt);
}

TEST_F(ThreeWayControllerTest, AnUnconfirmedCreationIsAskedForAgainAndEnded) {
  // A record with a request id but no operation id means the creation was sent and its outcome
  // never learned. Asking again with the same id yields the operation that the service may have
  // made, and its id is needed to end it.
  store->records[sessionKey()] = {QStringLiteral("desktop:5:9"), std::nullopt};
  configureReady();
  const auto created = env.platform.seen(kOperations, "POST");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].json()["requestId"], "desktop:5:9");
  EXPECT_EQ(created[0].json()["deviceId"], "dev-ada");
  EXPECT_EQ(count(operationPath("op-1", "end"), "POST"), 1u);
  EXPECT_TRUE(store->records.empty());
  EXPECT_EQ(journal("conferenceCleanup", "result"), (std::vector<QString>{"started", "succeeded"}));
}

TEST_F(ThreeWayControllerTest, ARecoveredOperationTheServiceNoLongerKnowsIsForgotten) {
  // Here the operation id is known, so it is read instead of created again. A 404 means there is
  // nothing left to end: the record is dropped and the feature becomes ready.
  store->records[sessionKey()] = {QStringLiteral("r-1"), QStringLiteral("op-gone")};
  configureReady();
  EXPECT_EQ(count(operationPath("op-gone"), "GET"), 1u);
  EXPECT_TRUE(store->records.empty());
  EXPECT_EQ(count(operationPath("op-gone", "end")), 0u);
}

TEST_F(ThreeWayControllerTest, AnUnreadableRecordIsClearedInsteadOfFailingEveryRun) {
  store->corrupt.insert(sessionKey());
  configureReady();
  // The clearing is what breaks the circle: a record left in place would fail the next run in the
  // same way. The error is still logged, but it does not keep the feature from getting ready.
  EXPECT_EQ(store->clears, 1);
  bool logged = false;
  for (const AppLogEntry& entry : env.log.entries()) {
    logged = logged || (entry.level() == LogSeverity::error &&
                        entry.operation() == "three_way_controller._prepareSession");
  }
  EXPECT_TRUE(logged);
}

TEST_F(ThreeWayControllerTest, AConferenceOfAnotherDeviceBlocksTheFeature) {
  // The operation belongs to "dev-other" while this session runs on "dev-ada". Ending it would cut
  // off a conference on the other device, so no end is sent, and the record stays for a later run
  // to look at again.
  env.platform.conference().operations["op-9"] = {{{"operationId", "op-9"},
                                                   {"deviceId", "dev-other"},
                                                   {"bridgeUri", "sip:conf-9@127.0.0.1"},
                                                   {"state", "merged"},
                                                   {"operationMode", "direct_consult_v2"},
                                                   {"version", 4}},
                                                  {}};
  store->records[sessionKey()] = {QStringLiteral("r-9"), QStringLiteral("op-9")};
  controller->configure(kAccount, kDevice, kUser);
  settle();
  EXPECT_EQ(controller->readiness(), ThreeWayReadiness::failed);
  EXPECT_EQ(controller->readinessMessage(),
            QStringLiteral("Your conference is already active on another device."));
  EXPECT_EQ(count(operationPath("op-9", "end")), 0u);
  EXPECT_EQ(store->records.size(), 1u);
}

TEST_F(ThreeWayControllerTest, ARecoveredOperationThatDoesNotCloseBlocksUntilALaterRun) {
  Json open = {{"operationId", "op-7"},
               {"deviceId", "dev-ada"},
               {"bridgeUri", "sip:conf-7@1.2.3.4"},
               {"state", "merged"},
               {"operationMode", "direct_consult_v2"},
               {"version", 3}};
  env.platform.conference().operations["op-7"] = {open, {}};
  // The service accepts the end but never gets there.
  env.platform.script({.method = "POST",
                       .path = operationPath("op-7", "end"),
                       .answer = PlatformAnswer::of(200, {{"operation", open}})});
  store->records[sessionKey()] = {QStringLiteral("r-7"), QStringLiteral("op-7")};
  controller->configure(kAccount, kDevice, kUser);
  // The run keeps reading the operation and gives up around eight seconds: still preparing at 7.75
  // s, failed by 8.25 s after twelve reads. The record is kept meanwhile, because the later run
  // needs it to find the operation.
  run(7750ms);
  EXPECT_EQ(controller->readiness(), ThreeWayReadiness::preparing);
  run(500ms);
  EXPECT_EQ(controller->readiness(), ThreeWayReadiness::failed);
  EXPECT_EQ(controller->readinessMessage(),
            QStringLiteral("A previous conference is still closing. Please try again shortly."));
  EXPECT_EQ(count(operationPath("op-7"), "GET"), 12u);
  EXPECT_EQ(journal("conferenceCleanup", "result"),
            (std::vector<QString>{"started", "incomplete"}));

  // Thirty seconds later the next run ends it.
  run(30s);
  EXPECT_EQ(count(operationPath("op-7", "end"), "POST"), 2u);
  EXPECT_EQ(controller->readiness(), ThreeWayReadiness::ready);
  EXPECT_TRUE(store->records.empty());
}

// ---- the conference flow

TEST_F(ThreeWayControllerTest, AMergeFromHoldToConnected) {
  configureReady();
  consult();
  auto done = mergeUntilTheAddedCallersRefer();
  ASSERT_TRUE(controller->operation());
  const QString id = controller->operation()->operationId;
  EXPECT_TRUE(controller->busy());
  // Once the callers are being moved into the bridge the merge can no longer be cancelled.
  EXPECT_FALSE(controller->canCancel());

  // The request id: "desktop:", the clock's microseconds, the drawn number; recorded first.
  const auto created = env.platform.seen(kOperations, "POST");
  ASSERT_EQ(created.size(), 1u);
  // Settling the loop does not move the clock, so it still shows the moment of the creation and
  // the id can be rebuilt here. The closing 1 is the first draw.
  const auto micros = env.clock.now().time_since_epoch().count();
  EXPECT_EQ(created[0].json()["requestId"],
            QStringLiteral("desktop:%1:1").arg(micros).toStdString());
  // The record was written before the creation was sent and has by now been completed with the
  // operation id, so a later run could end this operation directly.
  EXPECT_EQ(store->records.at(sessionKey()).operationId, id);
  // The host is the bridge dialog's Call-ID, as the voice service answered it.
  EXPECT_EQ(voice.last("joinConferenceBridge")->arguments[0], "sip:conf-1@demo.quillmarsh.test");
  EXPECT_EQ(env.platform.seen(operationPath(id, "host"), "PUT")[0].json(),
            (Json{{"hostCallId", "bridge-call-1;tag-7"}}));
  EXPECT_EQ(voice.last("referConferenceLeg")->arguments,
            (QStringList{"consultation", "sip:conf-1@demo.quillmarsh.test"}));

  mergeToTheEnd(done);
  EXPECT_FALSE(controller->busy());
  EXPECT_EQ(controller->message(), std::nullopt);
  EXPECT_EQ(voice.count("finishConferenceMerge"), 1);
  EXPECT_EQ(voice.count("abandonConferenceBridge"), 0);
  // The two callers keep their original calls "c-1" and "c-2"; the bridge call "c-3" takes the
  // place of neither.
  EXPECT_EQ(controller->originalCall()->id, "c-1");
  EXPECT_EQ(controller->addedCall()->id, "c-2");
  EXPECT_EQ(journal("conferenceOperation", "state"),
            (std::vector<QString>{"conferenceArmed", "conferenceHostPresent",
                                  "conferenceConsulting", "conferenceMerged"}));

  // Connected: the operation is polled every three seconds.
  voice.release("referConferenceLeg");
  run(250ms);
  // The count is taken a quarter second into the connected phase. The following 2.75 s contain one
  // poll and the next 3 s another, which fixes the interval at three seconds.
  const std::size_t polls = count(operationPath(id), "GET");
  run(2750ms);
  EXPECT_EQ(count(operationPath(id), "GET"), polls + 1);
  run(3s);
  EXPECT_EQ(count(operationPath(id), "GET"), polls + 2);
}

TEST_F(ThreeWayControllerTest, ACompleteOperationEndsTheConferenceHere) {
  connectConference();
  const QString id = controller->operation()->operationId;
  // The service reports the end by itself, and the controller learns of it with the next
  // three-second poll. It still has to end the voice legs here.
  env.platform.queueStates(id, {{{"state", "complete"}}});
  run(3s);
  EXPECT_EQ(controller->phase(), ThreeWayPhase::idle);
  EXPECT_EQ(controller->operation(), std::nullopt);
  EXPECT_EQ(voice.count("endConference"), 1);
  // Already closed: nothing more to send, and the record is gone.
  EXPECT_EQ(count(operationPath(id, "end")), 0u);
  EXPECT_TRUE(store->records.empty());
  EXPECT_EQ(journal("conferenceOperation", "state").back(), "disconnected");
}

TEST_F(ThreeWayControllerTest, EndingTheConferenceEndsEveryLegAndTheOperation) {
  connectConference();
  const QString id = controller->operation()->operationId;
  awaitTask(controller->endConference());
  EXPECT_EQ(controller->phase(), ThreeWayPhase::idle);
  // Two things have to end: the legs on the voice service and the operation on the conference
  // service. Leaving out the second would keep the device's operation open there.
  EXPECT_EQ(voice.count("endConference"), 1);
  EXPECT_EQ(count(operationPath(id, "end"), "POST"), 1u);
  EXPECT_TRUE(store->records.empty());
}

TEST_F(ThreeWayControllerTest, OnlyTheCallersCanBeRemoved) {
  connectConference();
  const QString id = controller->operation()->operationId;
  // The host is the user's own leg. Removing it is refused before any request is sent; leaving
  // goes through `endConference`.
  ThreeWayParticipant host{QStringLiteral("host"), QStringLiteral("host"), {}, {}};
  awaitTask(controller->removeParticipant(host));
  EXPECT_EQ(count(operationPath(id, "hangup-participant")), 0u);

  // The service lists the added caller; removing it ends with the participant gone.
  env.platform.queueStates(
      id, {{{"participants",
             {{{"role", "host"}, {"participantId", "host"}},
              {{"role", "invited"}, {"participantId", 42}, {"callerIdNumber", "201"}}}}}});
  run(3s);
  ASSERT_EQ(controller->operation()->participants.size(), 2u);
  const ThreeWayParticipant invited = controller->operation()->participants[1];
  EXPECT_EQ(invited.participantId, "42");
  auto removed = start(controller->removeParticipant(invited));
  // The id is set as soon as the removal starts, before any answer, so a view can mark the
  // participant at once. It is cleared again when the removal ends.
  EXPECT_EQ(controller->removingParticipantId(), "42");
  settle();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(env.platform.seen(operationPath(id, "hangup-participant"), "POST")[0].json(),
            (Json{{"role", "invited"}, {"participantId", "42"}}));
  EXPECT_EQ(controller->removingParticipantId(), std::nullopt);
  EXPECT_EQ(controller->message(), std::nullopt);
}

TEST_F(ThreeWayControllerTest, ARemovalTheServiceNeverConfirmsSaysSo) {
  connectConference();
  const QString id = controller->operation()->operationId;
  env.platform.queueStates(
      id, {{{"participants", {{{"role", "transferred"}, {"participantId", "p-1"}}}}}});
  run(3s);
  // The answer is a copy of the operation with the participant still in it. As the script answers
  // instead of the double, the double does not remove anybody either, and the polls go on listing
  // "p-1".
  Json kept = env.platform.conference().operations.at(id).operation;
  env.platform.script({.method = "POST",
                       .path = operationPath(id, "hangup-participant"),
                       .answer = PlatformAnswer::of(200, {{"operation", kept}})});
  auto removed = start(controller->removeParticipant(controller->operation()->participants[0]));
  // The removal waits about 30 s for the participant to disappear. After that the message asks for
  // another try, and the cleared id makes one possible.
  run(29750ms);
  EXPECT_FALSE(*removed);
  run(1s);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(controller->message(),
            QStringLiteral("Participant removal has not been confirmed. Please try again."));
  EXPECT_EQ(controller->removingParticipantId(), std::nullopt);
}

TEST_F(ThreeWayControllerTest, AnOperationOfTheOldModeUndoesTheBridge) {
  configureReady();
  consult();
  // The creation asked for the direct mode but the answer names the older one. The controller has
  // to notice this before it joins the bridge: nothing is joined, the consultation goes on and the
  // unwanted operation is cancelled.
  env.platform.script(
      {.method = "POST", .path = kOperations, .respond = [](const PlatformRequest&) {
         return PlatformAnswer::of(200, {{"operation",
                                          {{"operationId", "op-old"},
                                           {"deviceId", "dev-ada"},
                                           {"bridgeUri", "sip:old@127.0.0.1"},
                                           {"state", "armed"},
                                           {"operationMode", "conference_consult_v1"},
                                           {"version", 1}}}});
       }});
  awaitTask(controller->merge());
  settle();
  EXPECT_EQ(controller->phase(), ThreeWayPhase::consulting);
  EXPECT_EQ(
      controller->message(),
      QStringLiteral("The conference service could not complete this action. Please try again."));
  EXPECT_EQ(voice.count("joinConferenceBridge"), 0);
  EXPECT_EQ(voice.count("abandonConferenceBridge"), 1);
  EXPECT_EQ(controller->operation(), std::nullopt);
  EXPECT_FALSE(controller->busy());
  // The operation it answered is closed rather than left open on the service.
  EXPECT_EQ(count(operationPath("op-old", "cancel"), "POST"), 1u);
  // A failed attempt must leave the flow where it was, so that the user can simply press merge
  // again.
  EXPECT_TRUE(controller->canMerge());
}

TEST_F(ThreeWayControllerTest, AServiceThatNeverArmsKeepsTheCalls) {
  configureReady();
  consult();
  // The merge waits for "armed" before it touches any call. The service stays at "starting", so
  // after 30 s the attempt is given up while both calls are still as they were.
  env.platform.conference().initialState = QStringLiteral("starting");
  auto done = start(controller->merge());
  run(29750ms);
  EXPECT_FALSE(*done);
  run(750ms);
  ASSERT_TRUE(*done);
  EXPECT_EQ(controller->phase(), ThreeWayPhase::consulting);
  EXPECT_EQ(controller->message(),
            QStringLiteral(
                "The conference service is temporarily unavailable. Your calls are preserved."));
  EXPECT_EQ(voice.count("joinConferenceBridge"), 0);
  EXPECT_EQ(voice.count("abandonConferenceBridge"), 1);
  EXPECT_EQ(count(operationPath("op-1", "cancel"), "POST"), 1u);
  EXPECT_TRUE(store->records.empty());

  // The next merge is a new attempt with a new request id.
  env.platform.conference().initialState = QStringLiteral("armed");
  voice.joinResult = QStringLiteral("bridge-call-2;tag-1");
  // The hold stops the second merge at its first REFER; the test needs only its creation request.
  voice.hold("referConferenceLeg");
  start(controller->merge());
  settle();
  const auto created = env.platform.seen(kOperations, "POST");
  ASSERT_EQ(created.size(), 2u);
  // The first operation was cancelled and its record removed, so the old id is spent. Sending it
  // again would bring back the cancelled operation.
  EXPECT_NE(created[0].json()["requestId"], created[1].json()["requestId"]);
}

TEST_F(ThreeWayControllerTest, ABridgeCallThatIsNeverConfirmedKeepsTheConsultation) {
  configureReady();
  consult();
  // No Call-ID means that the bridge dialog was not confirmed. Without it there is no host to
  // attach, and no caller may be referred to a bridge in which the host is missing.
  voice.joinResult = std::nullopt;
  awaitTask(controller->merge());
  settle();
  EXPECT_EQ(controller->phase(), ThreeWayPhase::consulting);
  EXPECT_EQ(
      controller->message(),
      QStringLiteral("Unable to join the conference. Your private consultation is preserved."));
  EXPECT_EQ(voice.count("abandonConferenceBridge"), 1);
  EXPECT_EQ(voice.count("referConferenceLeg"), 0);
  EXPECT_EQ(count(operationPath("op-1", "cancel"), "POST"), 1u);
  EXPECT_EQ(count(operationPath("op-1", "host")), 0u);
}

TEST_F(ThreeWayControllerTest, ACreationWithoutAnswerKeepsItsRequestIdForTheNextMerge) {
  configureReady();
  consult();
  // The client repeats a dropped creation once, so two drops are needed to make one merge fail.
  env.platform.script(
      {.method = "POST", .path = kOperations, .times = 2, .answer = {.drop = true}});
  awaitTask(controller->merge());
  settle();
  EXPECT_EQ(controller->phase(), ThreeWayPhase::consulting);
  EXPECT_EQ(
      controller->message(),
      QStringLiteral("The conference service could not complete this action. Please try again."));
  // The service may have made it: the record stays for the recovery.
  ASSERT_EQ(store->records.size(), 1u);
  EXPECT_EQ(store->records.begin()->second.operationId, std::nullopt);

  voice.joinResult = QStringLiteral("bridge-call-1;tag-7");
  voice.hold("referConferenceLeg");
  start(controller->merge());
  settle();
  const auto created = env.platform.seen(kOperations, "POST");
  ASSERT_EQ(created.size(), 3u);
  // The first two requests belong to the failed merge and the third to the new one. All share one
  // id, so a creation that did get through is found again instead of being made twice.
  EXPECT_EQ(created[2].json()["requestId"], created[0].json()["requestId"]);
  EXPECT_EQ(controller->operation()->operationId, "op-1");
}

TEST_F(ThreeWayControllerTest, AnAbandonedCreationIsClosedOnceTheFlowIsLeft) {
  configureReady();
  consult();
  env.platform.script(
      {.method = "POST", .path = kOperations, .times = 2, .answer = {.drop = true}});
  awaitTask(controller->merge());
  settle();
  ASSERT_EQ(store->records.size(), 1u);
  // The id is noted before leaving, because a successful cleanup removes the record.
  const QString requestId = store->records.begin()->second.requestId;
  awaitTask(controller->cancel());
  settle();
  // Leaving asked the service for the creation once more and ended what it answered.
  EXPECT_EQ(controller->phase(), ThreeWayPhase::idle);
  const auto created = env.platform.seen(kOperations, "POST");
  ASSERT_EQ(created.size(), 3u);
  EXPECT_EQ(created[2].json()["requestId"], requestId.toStdString());
  // The cleanup ends the operation it was given and only then forgets the record; after that the
  // feature is ready for another conference.
  EXPECT_EQ(count(operationPath("op-1", "end"), "POST"), 1u);
  EXPECT_TRUE(store->records.empty());
  EXPECT_EQ(controller->readiness(), ThreeWayReadiness::ready);
}

TEST_F(ThreeWayControllerTest, TheAddedCallerHangingUpReturnsToTheOriginalCaller) {
  configureReady();
  consult();
  // The added call is gone and the original one is still held. The reaction waits for the next
  // turn of the loop, so the voice service is not called back from inside its own announcement.
  voice.publish({.currentCall = call("c-1", "100", VoiceCallPhase::held),
                 .transferPhase = VoiceTransferPhase::idle,
                 .clearConsultCall = true});
  EXPECT_EQ(voice.count("restoreConferenceOriginal"), 0);  // on the next turn of the loop
  settle();
  EXPECT_EQ(voice.count("restoreConferenceOriginal"), 1);
  EXPECT_EQ(controller->phase(), ThreeWayPhase::idle);
  EXPECT_EQ(controller->message(),
            QStringLiteral("The added call ended. Returning to the original caller."));
}

TEST_F(ThreeWayControllerTest, TheOriginalCallerHangingUpKeepsTheAddedCaller) {
  configureReady();
  consult();
  voice.publish({.clearPrimaryCall = true});
  settle();
  // The added caller is now the only one left and must stay on the line: no leg is ended, and
  // there is no original caller to go back to.
  EXPECT_EQ(voice.count("preserveConferenceSurvivor"), 1);
  EXPECT_EQ(voice.count("endConference"), 0);
  EXPECT_EQ(voice.count("restoreConferenceOriginal"), 0);
  EXPECT_EQ(controller->phase(), ThreeWayPhase::idle);
}

TEST_F(ThreeWayControllerTest, AFailedOriginalTransferIsRetriedAloneByTheNextMerge) {
  configureReady();
  consult();
  auto done = mergeUntilTheAddedCallersRefer();
  const QString id = controller->operation()->operationId;
  env.platform.queueStates(id, {{{"state", "consulting"}}});
  run(750ms);
  ASSERT_EQ(voice.count("referConferenceLeg"), 2);
  // The original caller refuses; the service goes back to the consultation.
  voice.referResult = {
      .success = false, .unconfirmed = false, .statusCode = 486, .message = std::nullopt};
  env.platform.script({.method = "POST",
                       .path = operationPath(id, "merge-result"),
                       .respond = [this, id](const PlatformRequest&) {
                         // The answer is built from a copy, with the state set back and the
                         // version raised. The higher number matters because the controller
                         // ignores an answer older than the one it knows.
                         Json operation = env.platform.conference().operations.at(id).operation;
                         operation["version"] = operation["version"].get<qint64>() + 1;
                         operation["state"] = "consulting";
                         return PlatformAnswer::of(200, {{"operation", operation}});
                       }});
  voice.release("referConferenceLeg");
  run(750ms);
  ASSERT_TRUE(*done);
  EXPECT_EQ(env.platform.seen(operationPath(id, "merge-result"), "POST")[0].json(),
            (Json{{"success", false}, {"statusCode", 486}}));
  EXPECT_EQ(controller->phase(), ThreeWayPhase::consulting);
  EXPECT_EQ(controller->message(),
            QStringLiteral(
                "The original caller remains on hold. Retry Merge, return to the caller, or end "
                "all."));
  EXPECT_TRUE(controller->canMerge());

  voice.referResult = {
      .success = true, .unconfirmed = false, .statusCode = 200, .message = std::nullopt};
  env.platform.queueStates(id, {{{"state", "merged"}}});
  auto again = start(controller->merge());
  run(750ms);
  EXPECT_TRUE(*again);
  EXPECT_EQ(controller->phase(), ThreeWayPhase::connected);
  // The retry picks up the existing operation: still one creation and one release of the
  // consultation. The third REFER is for the original caller alone, as the added one is already in
  // the bridge.
  EXPECT_EQ(env.platform.seen(kOperations, "POST").size(), 1u);
  EXPECT_EQ(voice.count("referConferenceLeg"), 3);
  EXPECT_EQ(voice.last("referConferenceLeg")->arguments[0], "original");
  EXPECT_EQ(voice.count("releaseTransferredConsultation"), 1);
}

TEST_F(ThreeWayControllerTest, TheBridgeVanishingBeforeTheOriginalsTransferReturnsToTheCaller) {
  configureReady();
  consult();
  auto done = mergeUntilTheAddedCallersRefer();
  // Setting the field announces nothing. The `publish` that follows changes no call but makes the
  // controller look at the voice service again and find the bridge missing.
  voice.bridgeCall = std::nullopt;
  voice.publish({.holdPending = false});
  settle();
  EXPECT_EQ(controller->phase(), ThreeWayPhase::idle);
  EXPECT_EQ(voice.count("restoreConferenceOriginal"), 1);
  EXPECT_EQ(controller->message(),
            QStringLiteral("The added call ended. Returning to the original caller."));
  EXPECT_EQ(count(operationPath("op-1", "cancel"), "POST"), 1u);
  // The merge is still waiting when the flow is left. It has to notice on waking that it is no
  // longer current and end without touching the phase or the busy flag.
  run(1s);
  EXPECT_TRUE(*done);
  EXPECT_EQ(controller->phase(), ThreeWayPhase::idle);
  EXPECT_FALSE(controller->busy());
}

TEST_F(ThreeWayControllerTest, ACreationAnsweredAfterTheFlowWasLeftIsClosed) {
  configureReady();
  consult();
  env.platform.script({.method = "POST", .path = kOperations, .answer = {.hang = true}});
  auto done = start(controller->merge());
  // `settle` cannot be used here: it waits for the controller's requests to end, and this one is
  // held until the test answers it.
  ASSERT_TRUE(testing::spinUntil([this] { return env.platform.heldCount() == 1; }));
  // The added caller hangs up while the creation is on its way.
  voice.publish({.clearConsultCall = true});
  ASSERT_TRUE(testing::spinUntil([this] { return controller->phase() == ThreeWayPhase::idle; }));
  EXPECT_EQ(controller->readinessMessage(), QStringLiteral("Checking the previous conference…"));
  // While the creation is unanswered an operation may exist on the service, so no new conference
  // can begin until that is cleared up.
  EXPECT_FALSE(controller->canBegin());
  env.platform.answerHeld(PlatformAnswer::of(200, {{"operation",
                                                    {{"operationId", "op-late"},
                                                     {"deviceId", "dev-ada"},
                                                     {"bridgeUri", "sip:late@127.0.0.1"},
                                                     {"state", "armed"},
                                                     {"operationMode", "direct_consult_v2"},
                                                     {"version", 1}}}}));
  settle();
  EXPECT_TRUE(*done);
  // The late answer belongs to a flow that is gone. It must not join the bridge, but its operation
  // id is used to end what was created.
  EXPECT_EQ(count(operationPath("op-late", "end"), "POST"), 1u);
  EXPECT_EQ(voice.count("joinConferenceBridge"), 0);
  EXPECT_TRUE(store->records.empty());
  EXPECT_EQ(controller->readiness(), ThreeWayReadiness::ready);
  EXPECT_EQ(controller->phase(), ThreeWayPhase::idle);
}

TEST_F(ThreeWayControllerTest, ALateConsultationIsFinishedByThePoll) {
  configureReady();
  consult();
  auto done = mergeUntilTheAddedCallersRefer();
  // The REFER is confirmed at the next look; the service then says nothing for 30 seconds.
  voice.release("referConferenceLeg");
  run(30500ms);
  EXPECT_FALSE(*done);
  run(250ms);
  ASSERT_TRUE(*done);
  // The added caller may or may not be in the bridge, so the phase stays at merging and cancelling
  // stays blocked, although the operation has returned and nothing is busy.
  EXPECT_EQ(controller->phase(), ThreeWayPhase::merging);
  EXPECT_EQ(
      controller->message(),
      QStringLiteral("Confirming the added caller’s transfer. Please wait, or end all calls."));
  EXPECT_FALSE(controller->busy());
  EXPECT_FALSE(controller->canCancel());

  // The poll sees the added caller in the bridge and moves the original caller.
  const QString id = controller->operation()->operationId;
  // The two states go to two successive polls. The first releases the consultation and sends the
  // original caller, the second completes the conference and clears the message.
  env.platform.queueStates(id, {{{"state", "consulting"}}, {{"state", "merged"}}});
  run(1500ms);
  EXPECT_EQ(voice.count("releaseTransferredConsultation"), 1);
  EXPECT_EQ(voice.last("referConferenceLeg")->arguments[0], "original");
  EXPECT_EQ(controller->phase(), ThreeWayPhase::connected);
  EXPECT_EQ(controller->message(), std::nullopt);
}

TEST_F(ThreeWayControllerTest, AnUnansweredHostAttachIsLeftToTheStatePoll) {
  configureReady();
  consult();
  // The service takes the host, but its answer never arrives (Qt's network layer sends an
  // idempotent request once more on a dropped connection).
  env.platform.script({.method = "PUT",
                       .path = operationPath("op-1", "host"),
                       .times = 2,
                       .respond = [this](const PlatformRequest&) {
                         Json& operation =
                             env.platform.conference().operations.at("op-1").operation;
                         if (operation["state"] != "host_present") {
                           operation["state"] = "host_present";
                           operation["version"] = operation["version"].get<qint64>() + 1;
                         }
                         PlatformAnswer dropped;
                         dropped.drop = true;
                         return dropped;
                       }});
  auto done = mergeUntilTheAddedCallersRefer();
  EXPECT_FALSE(*done);
  // The state was read from the service after the attach had failed. That is enough to go on to
  // the REFER, so the bridge is kept and the failure is only logged.
  EXPECT_EQ(controller->operation()->state, "host_present");
  EXPECT_EQ(voice.count("abandonConferenceBridge"), 0);
  bool logged = false;
  for (const AppLogEntry& entry : env.log.entries()) {
    logged = logged || entry.operation() == "three_way_controller.merge";
  }
  EXPECT_TRUE(logged);
}

TEST_F(ThreeWayControllerTest, AnswersOfAnotherOperationOrAnOlderVersionAreIgnored) {
  connectConference();
  const ThreeWayOperation known = *controller->operation();
  // Both answers say "complete", which would end the conference if it were accepted. The first has
  // the right id but a version one lower, the second a higher version but a foreign id, so each
  // check is tested by itself.
  for (const auto& [id, version] : {std::pair{known.operationId, known.version - 1},
                                    std::pair{QStringLiteral("op-other"), known.version + 5}}) {
    SCOPED_TRACE(id.toStdString());
    env.platform.script({.method = "GET",
                         .path = operationPath(known.operationId),
                         .answer = PlatformAnswer::of(200, {{"operation",
                                                             {{"operationId", id},
                                                              {"deviceId", "dev-ada"},
                                                              {"bridgeUri", "sip:x@127.0.0.1"},
                                                              {"state", "complete"},
                                                              {"version", version}}}})});
    run(3s);
    EXPECT_EQ(controller->phase(), ThreeWayPhase::connected);
    // The whole operation is compared, because an ignored answer may not change even a single
    // field of it.
    EXPECT_EQ(controller->operation(), known);
  }
}

TEST_F(ThreeWayControllerTest, AControllerDestroyedMidWorkLeavesNothingRunning) {
  configureReady();
  consult();
  auto done = mergeUntilTheAddedCallersRefer();
  ASSERT_FALSE(*done);
  controller.reset();
  voice.release("referConferenceLeg");
  const std::size_t requests = env.platform.seen().size();
  for (int step = 0; step < 200; ++step) {
    // The clock is moved directly because `run` and `settle` ask the controller for its pending
    // work, and it no longer exists. 200 steps are 50 seconds, enough for many polls if one were
    // still running.
    env.clock.advance(250ms);
    settleLoop();
  }
  EXPECT_EQ(env.platform.seen().size(), requests);
  // The voice service's later changes reach nobody.
  voice.publish({.clearConsultCall = true});
  settleLoop();
  EXPECT_EQ(voice.count("restoreConferenceOriginal"), 0);
}

// The flow's smaller transitions, one row each.
struct FlowRow {
  const char* name;
  // Prepares the voice service's answers.
  std::function<void(ScriptedVoiceService&)> script;
  // How far the flow goes: 0 begin, 1 begin and dial, 2 begin, dial and cancel.
  int steps;
  ThreeWayPhase phase;
  std::optional<QString> message;
};

TEST_F(ThreeWayControllerTest, TheFlowsTransitions) {
  const std::vector<FlowRow> rows = {
      {"hold confirmed", [](ScriptedVoiceService&) {}, 0, ThreeWayPhase::selecting, std::nullopt},
      {"hold refused",
       [](ScriptedVoiceService& voice) { voice.results["prepareConference"] = false; }, 0,
       ThreeWayPhase::idle,
       QStringLiteral("The caller could not be placed on hold. Please try again.")},
      {"hold failed",
       [](ScriptedVoiceService& voice) { voice.failures["prepareConference"] = "gone"; }, 0,
       ThreeWayPhase::idle, QStringLiteral("Unable to prepare the call.")},
      {"dialled", [](ScriptedVoiceService&) {}, 1, ThreeWayPhase::dialing, std::nullopt},
      {"added call not started",
       [](ScriptedVoiceService& voice) { voice.results["startConsultTransfer"] = false; }, 1,
       ThreeWayPhase::idle, QStringLiteral("The added call could not be started.")},
      {"added call failing",
       [](ScriptedVoiceService& voice) { voice.failures["startConsultTransfer"] = "no"; }, 1,
       ThreeWayPhase::idle, QStringLiteral("The added call could not be started.")},
      {"cancelled", [](ScriptedVoiceService&) {}, 2, ThreeWayPhase::idle, std::nullopt},
      {"cancelled, caller not resumed",
       [](ScriptedVoiceService& voice) { voice.results["restoreConferenceOriginal"] = false; }, 2,
       ThreeWayPhase::idle,
       QStringLiteral("The original call is still held. Use Resume to reconnect.")},
  };
  configureReady();
  for (const FlowRow& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows share one controller and one voice service, so answers, failures and recorded calls
    // of the previous row are cleared first. Otherwise the counts below would add up over the
    // rows.
    voice.results.clear();
    voice.failures.clear();
    voice.invocations.clear();
    // A changed field stays until it is published again, so the state goes back to its start
    // before the row's call is set up.
    voice.publishState(VoiceState::initial());
    voice.publish({.registration = VoiceRegistrationPhase::registered,
                   .transport = VoiceTransportPhase::connected,
                   .currentCall = call("c-1", "100", VoiceCallPhase::active),
                   .primaryCall = call("c-1", "100", VoiceCallPhase::active)});
    row.script(voice);
    ASSERT_TRUE(controller->canBegin());
    awaitTask(controller->begin());
    if (row.steps >= 1) awaitTask(controller->dial("201"));
    if (row.steps >= 2) {
      EXPECT_TRUE(controller->canCancel());
      awaitTask(controller->cancel());
    }
    settle();
    EXPECT_EQ(controller->phase(), row.phase);
    EXPECT_EQ(controller->message(), row.message);
    EXPECT_FALSE(controller->busy());
    // These are the rows in which the hold was refused or failed. The flow ends, but the caller is
    // still on the line and must be kept.
    if (row.phase == ThreeWayPhase::idle && row.steps == 0) {
      EXPECT_EQ(voice.count("preserveConferenceSurvivor"), 1);
    }
    // Some rows stop while selecting or dialing. The forced cancel returns the controller to idle,
    // without which the next row's `canBegin` would fail.
    awaitTask(controller->cancel(true));
    settle();
  }
}

TEST_F(ThreeWayControllerTest, NothingStartsWithoutReadinessOrACall) {
  // A call alone is not enough before the feature is ready. Afterwards each obstacle is tried by
  // itself: first a pending hold, then a stale connection with the hold explicitly taken back.
  voice.publish({.currentCall = call("c-1", "100", VoiceCallPhase::active),
                 .primaryCall = call("c-1", "100", VoiceCallPhase::active)});
  EXPECT_FALSE(controller->canBegin());
  configureReady();
  EXPECT_TRUE(controller->canBegin());
  voice.publish({.holdPending = true});
  EXPECT_FALSE(controller->canBegin());
  voice.publish({.connectionStale = true, .holdPending = false});
  EXPECT_FALSE(controller->canBegin());
  // `begin` checks the condition again itself, so a caller that skips `canBegin` does not put
  // anyone on hold.
  awaitTask(controller->begin());
  EXPECT_EQ(voice.count("prepareConference"), 0);
  EXPECT_EQ(controller->phase(), ThreeWayPhase::idle);
}

TEST_F(ThreeWayControllerTest, StoppingTheSessionEndsARunningConference) {
  connectConference();
  const QString id = controller->operation()->operationId;
  awaitTask(controller->stopSession());
  EXPECT_EQ(controller->phase(), ThreeWayPhase::idle);
  EXPECT_EQ(controller->readiness(), ThreeWayReadiness::unavailable);
  EXPECT_EQ(voice.count("endConference"), 1);
  EXPECT_EQ(count(operationPath(id, "end"), "POST"), 1u);
  // The stop has already ended the operation, so the count is final. A connected conference polls
  // every three seconds and would have sent three more requests within these ten.
  const std::size_t requests = env.platform.seen().size();
  run(10s);
  EXPECT_EQ(env.platform.seen().size(), requests);
}

}  // namespace
}  // namespace quillmarsh
