#pragma once
// What a voice service published, in order, and bounded waits on it: every `VoiceState` (with
// the presence map and the message-summary counter of the same moment) and every completed-call
// record, so that a test can check a sequence (hold pending before the held phase) as well as
// the latest value. A wait that runs out says what it waited for and what the service showed.
//
//   VoiceStateRecorder alice(service, "alice");
//   ASSERT_TRUE(alice.waitFor(isAvailable, "registered and Available"));
//   ASSERT_TRUE(alice.waitForCompleted(1));
//   EXPECT_EQ(alice.completed[0].disposition, VoiceCallDisposition::failed);
//
// Waits turn the event loop (real peers answer through it) and never sleep.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QMap>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include "features/voice/application/voice_service.h"
#include "features/voice/domain/voice_models.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/testing/test_application.h"

namespace quillmarsh::testing {

// How long one step between real peers may take: registration over WSS, ringing through the
// proxy, ICE and DTLS in the private network, a re-INVITE and its answer.
inline constexpr std::chrono::milliseconds kVoiceStepTimeout = std::chrono::seconds(15);

// One line for a failure message: phases, label, call, hold and error.
inline std::string describeVoiceState(const VoiceState& state) {
  QString out = QStringLiteral("registration=%1 transport=%2 phase=\"%3\"")
                    .arg(valueName(state.registration), valueName(state.transport),
                         availabilityLabel(state.connectionPhase()));
  if (state.currentCall) {
    const VoiceCall& call = *state.currentCall;
    out += QStringLiteral(" call=[%1 %2 %3 number=%4 muted=%5 held=%6 started=%7]")
               .arg(call.id, valueName(call.direction), valueName(call.phase), call.number)
               .arg(call.isMuted)
               .arg(call.isHeld)
               .arg(call.startedAt.has_value());
  } else {
    out += QStringLiteral(" call=none");
  }
  out += QStringLiteral(" holdPending=%1").arg(state.holdPending);
  out += QStringLiteral(" error=%1")
             .arg(state.error ? u'"' + *state.error + u'"' : QStringLiteral("none"));
  if (state.registrationError)
    out += QStringLiteral(" registrationError=") + *state.registrationError;
  return out.toStdString();
}

// Predicates on one published state.
inline bool isAvailable(const VoiceState& state) {
  return state.connectionPhase() == VoiceConnectionPhase::registered &&
         availabilityLabel(state.connectionPhase()) == QStringLiteral("Available");
}
inline std::function<bool(const VoiceState&)> callInPhase(VoiceCallPhase phase) {
  return [phase](const VoiceState& state) {
    return state.currentCall && state.currentCall->phase == phase;
  };
}
inline bool noCall(const VoiceState& state) {
  return !state.currentCall && !state.primaryCall && !state.consultCall;
}

class VoiceStateRecorder {
 public:
  struct Published {
    VoiceState state;
    QMap<QString, Presence> presence;
    int messageSummaryRevision = 0;
  };

  VoiceStateRecorder(VoiceService& service, std::string name)
      : service_(service), name_(std::move(name)) {
    QObject::connect(&service, &VoiceService::changed, &context_, [this] {
      published.push_back(
          {service_.state(), service_.contactPresence(), service_.messageSummaryRevision()});
    });
    QObject::connect(&service, &VoiceService::completedCall, &context_,
                     [this](const CompletedVoiceCall& call) { completed.push_back(call); });
  }
  VoiceStateRecorder(const VoiceStateRecorder&) = delete;
  VoiceStateRecorder& operator=(const VoiceStateRecorder&) = delete;

  const VoiceState& state() const { return service_.state(); }
  // Where a later check of the sequence starts: the number of states published so far.
  std::size_t mark() const { return published.size(); }
  // The states published since `from` (a mark).
  std::vector<VoiceState> statesSince(std::size_t from) const {
    std::vector<VoiceState> out;
    for (std::size_t i = from; i < published.size(); ++i) out.push_back(published[i].state);
    return out;
  }

  // Turns the loop until the current state satisfies `holds`.
  ::testing::AssertionResult waitFor(const std::function<bool(const VoiceState&)>& holds,
                                     const std::string& what,
                                     std::chrono::milliseconds limit = kVoiceStepTimeout) {
    if (spinUntil([&] { return holds(service_.state()); }, limit)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << name_ << ": waited " << limit.count() << " ms for " << what << "; the state is "
           << describeVoiceState(service_.state());
  }

  // Turns the loop until anything observable holds (the presence map, the counter, a peer).
  ::testing::AssertionResult waitUntil(const std::function<bool()>& holds, const std::string& what,
                                       std::chrono::milliseconds limit = kVoiceStepTimeout) {
    if (spinUntil(holds, limit)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << name_ << ": waited " << limit.count() << " ms for " << what << "; the state is "
           << describeVoiceState(service_.state());
  }

  ::testing::AssertionResult waitForCompleted(std::size_t count,
                                              std::chrono::milliseconds limit = kVoiceStepTimeout) {
    return waitUntil([&] { return completed.size() >= count; },
                     std::to_string(count) + " completed-call record(s), have " +
                         std::to_string(completed.size()),
                     limit);
  }

  std::vector<Published> published;
  std::vector<CompletedVoiceCall> completed;

 private:
  VoiceService& service_;
  std::string name_;
  QObject context_;
};

// A task started at once whose end a test waits for within a bounded time (the task itself
// keeps running if the wait runs out; its late end only writes into the shared outcome).
template <typename T>
struct TaskOutcome {
  bool done = false;
  std::optional<T> value{};
  std::string error{};
};

template <typename T>
std::shared_ptr<TaskOutcome<T>> startTask(QCoro::Task<T> task) {
  auto outcome = std::make_shared<TaskOutcome<T>>();
  auto run = [](QCoro::Task<T> work, std::shared_ptr<TaskOutcome<T>> into) -> QCoro::Task<> {
    try {
      into->value.emplace(co_await std::move(work));
    } catch (...) {
      into->error = describeException(std::current_exception());
    }
    into->done = true;
  };
  detach(run(std::move(task), outcome));
  return outcome;
}

inline std::shared_ptr<TaskOutcome<bool>> startTask(QCoro::Task<> task) {
  auto outcome = std::make_shared<TaskOutcome<bool>>();
  auto run = [](QCoro::Task<> work, std::shared_ptr<TaskOutcome<bool>> into) -> QCoro::Task<> {
    try {
      co_await std::move(work);
      into->value = true;
    } catch (...) {
      into->error = describeException(std::current_exception());
    }
    into->done = true;
  };
  detach(run(std::move(task), outcome));
  return outcome;
}

// Waits for a started task to end without an error.
template <typename T>
::testing::AssertionResult finishes(const std::shared_ptr<TaskOutcome<T>>& outcome,
                                    const std::string& what,
                                    std::chrono::milliseconds limit = kVoiceStepTimeout) {
  if (!spinUntil([&] { return outcome->done; }, limit)) {
    return ::testing::AssertionFailure()
           << what << " did not end within " << limit.count() << " ms";
  }
  if (!outcome->error.empty()) {
    return ::testing::AssertionFailure() << what << " failed: " << outcome->error;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace quillmarsh::testing
