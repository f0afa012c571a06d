#pragma once
// What the tests against the local platform started as a program share: the child program,
// stopped however its test ends, and the audio both ways of a call to its answering peer.

#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <corvane/facade/call.h>
#include <corvane/facade/sip_ua_helper.h>
#include <corvane/rtc_session/web_rtc_session.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "features/voice/data/corvane_voice_service.h"
#include "quillmarsh/testing/await_task.h"
#include "voice_state_recorder.h"

namespace quillmarsh::testing {

// A program started here; asked to end when this goes, and killed if it does not.
class ChildProgram {
 public:
  ChildProgram(const QString& program, const QStringList& arguments) {
    process_.setProgram(program);
    process_.setArguments(arguments);
    process_.start();
  }
  ~ChildProgram() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(10000)) process_.kill();
    process_.waitForFinished(2000);
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  QProcess& process() { return process_; }

 private:
  QProcess process_;
};

// What the live call has received so far: packets and the loudest level.
inline std::pair<double, double> receivedAudio(const corvane::Call& call) {
  double packets = 0, level = 0;
  const auto connection = call.peerConnection();
  if (!connection) return {0, 0};
  for (const auto& report : awaitTask(connection->getStats())) {
    if (report.type != "inbound-rtp") continue;
    packets += report.values.value("packetsReceived", 0.0);
    level = std::max(level, report.values.value("audioLevel", 0.0));
  }
  return {packets, level};
}

// The service's established call (none when there is none).
inline std::shared_ptr<corvane::Call> confirmedCall(const SipUaVoiceService& voice) {
  for (const auto& [id, call] : voice.helper().calls()) {
    if (call->session && call->session->status() == corvane::RtcSessionState::confirmed) return call;
  }
  return nullptr;
}

// Waits until the live call has received the peer's tone: packets beyond those it had, at a level
// above silence.
inline ::testing::AssertionResult receivesThePeersAudio(VoiceStateRecorder& recorder,
                                                        const corvane::Call& call) {
  const auto before = receivedAudio(call);
  std::pair<double, double> now;
  auto received = recorder.waitUntil(
      [&] {
        now = receivedAudio(call);
        return now.first >= before.first + 25 && now.second > 0;
      },
      "the peer's audio");
  if (!received) {
    received << "packets " << before.first << " -> " << now.first << ", level " << now.second;
  }
  return received;
}

// The answering peer says on its standard error that it heard the caller.
inline bool peerHeardTheCaller(const QString& errors) {
  static const QRegularExpression hears(QStringLiteral(
      "answering peer: hears the caller; received (\\d+) packets, level ([0-9.e-]+)"));
  return hears.match(errors).hasMatch();
}

}  // namespace quillmarsh::testing
