#pragma once
// Time is read and timers are made through a Clock, so that tests can drive time with FakeClock
// and never sleep. Production code uses Timer (below) wherever a time-out or a period is named.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include <QCoro/QCoroTask>

#include "quillmarsh/core/still_current.h"

namespace quillmarsh {

using Micros = std::chrono::microseconds;
using WallTime = std::chrono::sys_time<Micros>;

class Clock {
 public:
  using TimerId = std::uint64_t;

  virtual ~Clock() = default;

  // Wall-clock time in UTC, microseconds.
  virtual WallTime now() const = 0;
  // Monotonic time since an arbitrary origin; for measuring intervals.
  virtual Micros elapsed() const = 0;

  // Runs `fire` once, `delay` from now, on the event loop. Ids are never reused.
  virtual TimerId schedule(Micros delay, std::function<void()> fire) = 0;
  // Cancelling an unknown or fired id does nothing.
  virtual void cancel(TimerId id) = 0;

  // The real clock (system time, Qt timers on the calling thread's event loop).
  static Clock& system();
};

// A one-shot or periodic timer owned by the object whose lifetime bounds it. Destroying or
// stopping it guarantees the callback does not run afterwards. The callback may destroy the timer.
class Timer {
 public:
  explicit Timer(Clock& clock = Clock::system());
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void startSingleShot(Micros delay, std::function<void()> onTimeout);
  void startPeriodic(Micros period, std::function<void()> onTick);
  void stop();
  bool isActive() const { return active_; }

 private:
  void arm();

  Clock& clock_;
  Clock::TimerId id_ = 0;
  bool active_ = false;
  bool periodic_ = false;
  Micros interval_{0};
  std::function<void()> callback_;
  core::Lifetime lifetime_;
};

// A pause on a clock that a coroutine awaits: co_await delay(clock, 500ms).
QCoro::Task<> delay(Clock& clock, Micros duration);

// A clock for tests: time moves only when advanced; due timers fire in order of due time, then of
// scheduling, each seeing now() at its own due time.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::sys_days(std::chrono::year(2026) /
                                                                      std::chrono::January / 1)));

  WallTime now() const override { return now_; }
  Micros elapsed() const override { return now_ - origin_; }
  TimerId schedule(Micros delay, std::function<void()> fire) override;
  void cancel(TimerId id) override;

  // Moves time forward by `by`, firing every timer due up to the new time (including timers that
  // fired callbacks schedule within the window).
  void advance(Micros by);
  // Sets the wall time without firing timers (a jump of the system clock).
  void setNow(WallTime now) { now_ = now; }
  // A suspended machine waking `by` later: the wall time jumps forward, while elapsed() and the
  // timers' remaining delays stand still, as a monotonic clock does not count a suspend.
  void suspendFor(Micros by);
  std::size_t pendingTimers() const { return timers_.size(); }

 private:
  struct Key {
    WallTime due;
    TimerId id;
    bool operator<(const Key& other) const {
      return due != other.due ? due < other.due : id < other.id;
    }
  };

  WallTime origin_;
  WallTime now_;
  TimerId nextId_ = 1;
  std::map<Key, std::function<void()>> timers_;
  std::map<TimerId, WallTime> dueById_;
};

}  // namespace quillmarsh
