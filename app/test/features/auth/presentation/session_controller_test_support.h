#pragma once
// What the session controller tests share: one controller over the real account layer (the REST
// client against the local platform over verified HTTPS, a real encrypted database, a vault on
// an in-memory secure storage), the real directory and photo controllers against the platform's
// cloud doubles, and doubles of what cannot show here: the voice service, the three-way
// conference, the queue agent session and the power notices. Time is a fake clock.
//
//   SessionWorld world;
//   world.signIn();                                   // ada, signed in and refreshed once
//   auto dnd = world.start(world.controller->setDnd(true));
//   ASSERT_TRUE(world.until([&] { return dnd->done; }));

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "../data/repository_test_support.h"
#include "core/diagnostics/app_diagnostics.h"
#include "core/diagnostics/app_log.h"
#include "core/network/firebase_user_client.h"
#include "core/platform/desktop_network_changes.h"
#include "core/platform/desktop_power_events.h"
#include "fake_connectivity.h"
#include "features/auth/presentation/session_controller.h"
#include "features/avatars/application/avatar_controller.h"
#include "features/avatars/data/firebase_avatar_api.h"
#include "features/contacts/application/caller_identity_resolver.h"
#include "features/contacts/application/cloud_contacts_controller.h"
#include "features/contacts/data/firebase_contacts_api.h"
#include "features/queue/application/queue_agent_session.h"
#include "network_test_support.h"
#include "quillmarsh/core/detach.h"
#include "scripted_three_way_controller.h"
#include "scripted_voice_service.h"

namespace quillmarsh::testing {

// A queue agent session that records what it is asked and confirms every command at once.
class RecordingQueue final : public QueueAgentSession {
 public:
  const QueueState& state() const override { return state_; }
  void start(const QString& accountId, const QString& recipientId) override {
    calls.push_back("start " + accountId + " " + recipientId);
    if (failStart) throw std::runtime_error("the queue could not start");
  }
  void stop() override { calls.push_back("stop"); }
  void suspend() override { calls.push_back("suspend"); }
  void handleResume() override { calls.push_back("handleResume"); }
  QCoro::Task<> command(QueueCommand command) override {
    calls.push_back("command " + valueName(command));
    co_return;
  }
  void dispose() override { calls.push_back("dispose"); }

  int count(const QString& call) const { return int(std::count(calls.begin(), calls.end(), call)); }

  QStringList calls;
  bool failStart = false;

 private:
  QueueState state_{};
};

// Power notices the test sends.
class PlayedPowerEvents final : public DesktopPowerEventSource {
 public:
  void send(DesktopPowerEvent event) { add(event); }
  void dispose() override {
    ++disposals;
    close();
  }
  int disposals = 0;
};

// The application's session repository with one failure the real account layer cannot give: a
// refresh the platform refuses outright with its own message (the layer turns every other refusal
// into the report's errors).
class RefusingSessionRepository final : public AppDataSessionRepository {
 public:
  using AppDataSessionRepository::AppDataSessionRepository;
  QCoro::Task<DataSyncReport> synchronize(UserSession session) override {
    if (refreshRefusal) std::rethrow_exception(refreshRefusal);
    auto running = AppDataSessionRepository::synchronize(std::move(session));
    co_return co_await std::move(running);
  }
  // Raised by every refresh while set.
  std::exception_ptr refreshRefusal;
};

// A task started now and looked at later.
struct Started {
  bool done = false;
  std::exception_ptr error;

  std::string failure() const {
    if (!error) return {};
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& failure) {
      return failure.what();
    } catch (...) {
      return "unknown error";
    }
  }
};

inline std::shared_ptr<Started> start(QCoro::Task<> task) {
  auto outcome = std::make_shared<Started>();
  auto run = [](QCoro::Task<> task, std::shared_ptr<Started> outcome) -> QCoro::Task<> {
    try {
      co_await std::move(task);
    } catch (...) {
      outcome->error = std::current_exception();
    }
    outcome->done = true;
  };
  detach(run(std::move(task), outcome));
  return outcome;
}

struct SessionWorld {
  explicit SessionWorld(LocalPlatformOptions platformOptions = {.seedDirectory = true})
      : env(std::move(platformOptions)) {
    stack = std::make_unique<RepositoryStack>(env, env.storage, folder.path());
    repository = std::make_unique<RefusingSessionRepository>(stack->repository);
    auto api = stack->api;
    identity = std::make_shared<FirebaseUserClient>(
        localCloudConfig(env.platform), [api] { return api->readQueueToken(); },
        [api](QString rejected) { return api->renewQueueToken(std::move(rejected)); }, &env.clock,
        &env.log);
    cloud = std::make_unique<CloudContactsController>(
        std::make_shared<FirebaseContactsApi>(identity, &env.clock), &env.clock, &env.log);
    avatars = std::make_unique<AvatarController>(std::make_shared<FirebaseAvatarApi>(identity),
                                                 &env.clock, &env.log);
    build();
  }

  ~SessionWorld() {
    for (const char* held : {"configure", "disconnect", "selectAudioInput", "selectAudioOutput"}) {
      voice.release(held);
    }
    threeWay.release("stopSession");
    if (controller && !controller->disposed()) controller->dispose();
    // The disposal cancelled the platform requests: what the controller started ends before the
    // objects it uses (the log, the journal, the platform's doubles) go.
    if (controller) {
      EXPECT_TRUE(until([&] { return !controller->busy(); }))
          << "the controller's work outlived its disposal";
    }
    controller.reset();
  }

  // A controller over the same collaborators (the previous one, if any, is dropped undisposed).
  void build() {
    controller.reset();
    controller = std::make_unique<SessionController>(
        *repository, *avatars, *cloud, power, desktopNetworkChanges(network.factory(), &env.log),
        queue, threeWay, realVoice ? *realVoice : static_cast<VoiceService&>(voice),
        SessionControllerOptions{.sipProxyHost = sipProxyHost,
                                 .sipProxyPort = sipProxyPort,
                                 .clock = &env.clock,
                                 .log = &env.log,
                                 .diagnostics = env.journal.get()});
  }

  bool until(const std::function<bool()>& done, int limitMs = 10000) {
    return spinUntil(done, limitMs);
  }
  // Turns the loop for a moment, for work that should not happen.
  void settle() {
    spinUntil([] { return false; }, 100);
  }

  // The refreshes that ended so far.
  std::size_t refreshes() const { return env.journalResults("accountSync").size(); }
  bool refreshed(std::size_t count) {
    return until([&] { return refreshes() >= count && !controller->isSyncing(); });
  }

  // Initialize without a stored session, then ada signs in; returns once the first refresh and
  // the first voice configuration have ended.
  void signIn(bool rememberMe = false) {
    awaitTask(controller->initialize());
    const std::size_t before = refreshes();
    awaitTask(controller->signIn({"ada", "lovelace-demo", "Quillmarsh Demo"}, rememberMe));
    ASSERT_TRUE(refreshed(before + 1));
    ASSERT_TRUE(
        until([&] { return voice.count("configure") >= 1 && !controller->contacts().isEmpty(); }));
    settle();
  }

  // Statements against the database, for failures a full disk or a broken file would cause.
  void execute(const std::string& statement) {
    awaitTask(stack->database->connection().execute(statement));
  }
  void refuse(const std::string& table, const std::string& change) {
    execute("CREATE TRIGGER \"refuse_" + change + "_" + table + "\" BEFORE " + change + " ON \"" +
            table + "\" BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  }
  void allow(const std::string& table, const std::string& change) {
    execute("DROP TRIGGER \"refuse_" + change + "_" + table + "\"");
  }

  NetworkFixture env;
  QTemporaryDir folder;
  std::unique_ptr<RepositoryStack> stack;
  std::unique_ptr<RefusingSessionRepository> repository;
  std::shared_ptr<FirebaseUserClient> identity;
  std::unique_ptr<CloudContactsController> cloud;
  std::unique_ptr<AvatarController> avatars;
  ScriptedVoiceService voice;
  ScriptedThreeWayController threeWay;
  RecordingQueue queue;
  PlayedPowerEvents power;
  FakeConnectivity network;
  // The proxy of the voice credentials, and a real voice service to use instead of the scripted
  // one (it outlives the world); both read by build().
  QString sipProxyHost = QStringLiteral("127.0.0.1");
  std::uint16_t sipProxyPort = 7443;
  VoiceService* realVoice = nullptr;
  std::unique_ptr<SessionController> controller;
};

}  // namespace quillmarsh::testing
