#pragma once
// What the tests of voice services against real peers share: the test's log in a folder of its
// own, the private Kamailio (with the trust of its CA and the media engine of the phones harness,
// without phones), each user's credentials on it, the gathering of a fake engine driven by hand,
// and the end of a run: every user agent gone after its disconnect, then the proxy, then the log.
//
//   class MyPeersTest : public VoicePeersFixture {
//     void SetUp() override { testApplication(); ... startProxy(kUsers); }
//     void TearDown() override { ...; expectUserAgentsGone(userAgents); stopProxyAndLog(); }
//   };

#include <gtest/gtest.h>

#include <QString>
#include <QTemporaryDir>

#include <corvane/logger.h>
#include <corvane/ua.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/audio/windows_audio_output.h"
#include "core/diagnostics/app_log.h"
#include "features/voice/domain/voice_models.h"
#include "quillmarsh/peers/kamailio_fixture.h"
#include "quillmarsh/webrtc/fake_media_engine.h"
#include "registered_phones.h"
#include "session_test_support.h"
#include "sipp_test_support.h"
#include "voice_state_recorder.h"

namespace quillmarsh::testing {

// What the application's provisioning would hand a voice service for `user` on the proxy.
inline VoiceCredentials credentialsOf(const peers::KamailioFixture& kamailio,
                                      const std::string& user) {
  VoiceCredentials credentials;
  credentials.deviceId = QString::fromStdString("device-" + user);
  credentials.username = QString::fromStdString(user);
  credentials.password = QString::fromStdString(kamailio.user(user).password);
  credentials.realm = QString::fromStdString(kamailio.domain());
  credentials.webSocketUrl = QString::fromStdString(kamailio.wssUrl());
  credentials.displayName = QStringLiteral("User %1").arg(credentials.username);
  return credentials;
}

// Completes the gathering of every peer connection made on `engine` since the last time;
// `gathered` counts those already done.
// A speaker output chosen on one party's own engine. The process-wide output has none, and a
// device change on the run's PulseAudio (another test's sink) would make selecting the speaker
// fail with "No audio output can be selected yet".
struct BoundAudioOutput : WindowsAudioOutput {
  explicit BoundAudioOutput(webrtc::MediaEngine& engine) { useEngine(engine); }
};

inline void gatherNewConnections(webrtc::FakeMediaEngine& engine, std::size_t& gathered) {
  while (gathered < engine.peerConnectionCount()) {
    auto& pc = engine.peerConnection(gathered++);
    pc.gatherCandidate(corvane::test::kCandidate);
    pc.completeGathering();
  }
}

class VoicePeersFixture : public ::testing::Test {
 protected:
  // The proxy, the trust of its CA and the media engine of the phones harness, without phones.
  void startProxy(const std::vector<std::string>& users) {
    harness_ = std::make_unique<corvane::test::RegisteredPhones>(
        corvane::test::RegisteredPhones::Options{.phones = {}, .otherUsers = users});
    kamailio_ = &harness_->kamailio();
  }

  // A stopped user agent with transactions left lives on for its close delay, then goes.
  static void expectUserAgentsGone(const std::vector<std::weak_ptr<corvane::UA>>& userAgents) {
    EXPECT_TRUE(spinUntil(
        [&] {
          return std::all_of(userAgents.begin(), userAgents.end(),
                             [](const auto& agent) { return agent.expired(); });
        },
        corvane::UA::kStopDelay + std::chrono::seconds(3)))
        << "a user agent outlived its disconnect";
  }

  void stopProxyAndLog() {
    kamailio_ = nullptr;
    harness_.reset();
    // The SIP stack's one logger writes to this log through the facades' sink; stopped user
    // agents that close their sockets later must not reach it once it is gone.
    corvane::logger().setSink(nullptr);
    if (log_) {
      // No save of the log may be in flight when it goes.
      EXPECT_TRUE(finishes(startTask(log_->flush()), "the log's last save"));
      log_.reset();
    }
  }

  QTemporaryDir folder_;
  std::unique_ptr<AppLog> log_;
  std::unique_ptr<corvane::test::RegisteredPhones> harness_;
  peers::KamailioFixture* kamailio_ = nullptr;
};

}  // namespace quillmarsh::testing
