/*
 * Tracks which phase an exchange is in and runs two timers for it. Each report of progress either
 * moves to a later phase through enter() or restarts the idle timer through arm(), while head_
 * runs once, from the start of receiving, and is not restarted by progress. An expiry stops the
 * other timer but leaves phase_ as it is, so the owner must call finish() to keep later reports
 * from arming again.
 */
#include "transfer_deadlines.h"

namespace quillmarsh::detail {

namespace {
// Zero or a negative time means no time-out, not one that fires at once.
std::optional<Micros> effective(std::optional<Micros> limit) {
  if (limit && *limit <= Micros(0)) return std::nullopt;
  return limit;
}
}  // namespace

TransferDeadlines::TransferDeadlines(Clock& clock, Limits limits, bool hasBody,
                                     std::function<void(HttpFailureKind)> onExpired)
    : limits_{effective(limits.connect), effective(limits.send), effective(limits.receive)},
      hasBody_(hasBody),
      onExpired_(std::move(onExpired)),
      timer_(clock),
      head_(clock) {}

void TransferDeadlines::start() {
  if (phase_ == Phase::idle) enter(Phase::connecting);
}

void TransferDeadlines::connected() {
  if (phase_ == Phase::connecting) enter(hasBody_ ? Phase::sending : Phase::receiving);
}

void TransferDeadlines::sendProgress() {
  if (phase_ == Phase::connecting) {
    enter(Phase::sending);
  } else if (phase_ == Phase::sending) {
    arm();
  }
}

void TransferDeadlines::requestSent() {
  // Ignored once an early answer has moved the phase to receiving.
  if (phase_ == Phase::connecting || phase_ == Phase::sending) enter(Phase::receiving);
}

void TransferDeadlines::receiveProgress() {
  if (phase_ == Phase::done || phase_ == Phase::idle) return;
  if (phase_ == Phase::receiving) {
    arm();
  } else {
    // An answer may begin before the body is fully sent; from then on sendProgress() changes
    // nothing.
    enter(Phase::receiving);
  }
}

void TransferDeadlines::headArrived() {
  headStarted_ = true;  // a head that came early (during the send) needs no deadline either
  head_.stop();
}

void TransferDeadlines::finish() {
  head_.stop();
  enter(Phase::done);
}

HttpFailureKind TransferDeadlines::timeoutKind() const {
  switch (phase_) {
    case Phase::idle:
    case Phase::connecting:
      return HttpFailureKind::connectionTimeout;
    case Phase::sending:
      return HttpFailureKind::sendTimeout;
    case Phase::receiving:
    case Phase::done:
      break;
  }
  return HttpFailureKind::receiveTimeout;
}

void TransferDeadlines::enter(Phase phase) {
  phase_ = phase;
  if (phase == Phase::receiving && !headStarted_) {
    headStarted_ = true;
    if (limits_.receive) {
      head_.startSingleShot(*limits_.receive, [this]() {
        // Both timers can run out together; stopping the other keeps it to one report.
        timer_.stop();
        onExpired_(HttpFailureKind::receiveTimeout);
      });
    }
  }
  arm();
}

// Stops first, so a phase without a limit does not inherit the previous one's timer.
void TransferDeadlines::arm() {
  timer_.stop();
  std::optional<Micros> limit;
  switch (phase_) {
    case Phase::connecting:
      limit = limits_.connect;
      break;
    case Phase::sending:
      limit = limits_.send;
      break;
    case Phase::receiving:
      limit = limits_.receive;
      break;
    case Phase::idle:
    case Phase::done:
      break;
  }
  if (!limit) return;
  const HttpFailureKind kind = timeoutKind();
  timer_.startSingleShot(*limit, [this, kind]() {
    head_.stop();
    onExpired_(kind);
  });
}

}  // namespace quillmarsh::detail
