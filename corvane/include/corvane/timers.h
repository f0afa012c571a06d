#pragma once
// The stack's timers. Every timer of the stack (transaction timers of 32 s, the registration's
// 600 s, a subscription's 900 s, reconnection delays) is made through the installed
// `TimerService`: on the event loop in production (`QtTimerService`, the default), on a manual
// clock in tests (`ManualTimerService`), so that a test runs those waits in microseconds:
//
//   corvane::ManualTimerService clock;
//   corvane::ScopedTimerService use(clock);
//   corvane::timers::setTimeout([&] { fired = true; }, 32000ms);
//   clock.advance(32000ms);  // fires it, now, on this thread
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

class QTimer;

namespace corvane {

// A started timer; a default-constructed one stands for none.
struct Timer {
  std::uint64_t id = 0;
  explicit operator bool() const { return id != 0; }
  friend bool operator==(Timer, Timer) = default;
};

using TimerCallback = std::function<void()>;

class TimerService {
 public:
  virtual ~TimerService() = default;
  // A one-shot timer.
  virtual Timer setTimeout(TimerCallback callback, std::chrono::milliseconds delay) = 0;
  // A periodic timer (an interval below 1 ms counts as 1 ms).
  virtual Timer setInterval(TimerCallback callback, std::chrono::milliseconds interval) = 0;
  // Cancels a one-shot or periodic timer; one that fired, was cancelled, or none is ignored.
  // A callback may cancel its own timer or any other.
  virtual void clearTimeout(Timer timer) = 0;
  // Monotonic time of this service.
  virtual std::chrono::milliseconds now() const = 0;
  // Destroys every pending timer with its callback, unrun: the program's end, while the event
  // loop's objects still exist, so that what the callbacks hold (a user agent kept for its
  // delayed close) goes then and not after them. Callbacks destroyed here may cancel or start
  // timers; those started are destroyed as well.
  virtual void cancelAll() = 0;
};

// Timers on the Qt event loop of the calling thread.
class QtTimerService final : public TimerService {
 public:
  QtTimerService();
  ~QtTimerService() override;
  Timer setTimeout(TimerCallback callback, std::chrono::milliseconds delay) override;
  Timer setInterval(TimerCallback callback, std::chrono::milliseconds interval) override;
  void clearTimeout(Timer timer) override;
  std::chrono::milliseconds now() const override;
  void cancelAll() override;

 private:
  Timer start(TimerCallback callback, std::chrono::milliseconds delay, bool periodic);

  // The callback lives here, not in the QTimer's connection: a one-shot's callback is taken out
  // when it fires and goes when it has run, on the loop, while the QTimer itself is only deleted
  // later.
  struct Entry {
    QTimer* timer;
    TimerCallback callback;
  };
  std::uint64_t nextId_ = 1;
  std::unordered_map<std::uint64_t, Entry> timers_;
};

// A clock that moves only when the test moves it.
class ManualTimerService final : public TimerService {
 public:
  Timer setTimeout(TimerCallback callback, std::chrono::milliseconds delay) override;
  Timer setInterval(TimerCallback callback, std::chrono::milliseconds interval) override;
  void clearTimeout(Timer timer) override;
  std::chrono::milliseconds now() const override { return now_; }
  void cancelAll() override;

  // Moves the clock forward, firing every timer that falls due on the way, in the order of
  // their due times (timers due at the same time in the order they were started). Timers that
  // a callback starts fire in the same call when they fall due before its end.
  void advance(std::chrono::milliseconds by);
  // The number of live timers.
  std::size_t pending() const { return timers_.size(); }
  // When the next timer falls due; none without a live timer.
  std::optional<std::chrono::milliseconds> nextDue() const;

 private:
  struct Entry {
    std::chrono::milliseconds due;
    std::chrono::milliseconds interval;  // 0 for a one-shot
    TimerCallback callback;
  };
  Timer start(TimerCallback callback, std::chrono::milliseconds delay,
              std::chrono::milliseconds interval);

  std::chrono::milliseconds now_{0};
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, Entry> timers_;
};

// The service every timer of the stack goes through: a QtTimerService unless a test installed
// another.
TimerService& timerService();
// Installs a service (not owned); null restores the default.
void setTimerService(TimerService* service);

class ScopedTimerService {
 public:
  explicit ScopedTimerService(TimerService& service) { setTimerService(&service); }
  ~ScopedTimerService() { setTimerService(nullptr); }
  ScopedTimerService(const ScopedTimerService&) = delete;
  ScopedTimerService& operator=(const ScopedTimerService&) = delete;
};

namespace timers {
Timer setTimeout(TimerCallback callback, std::chrono::milliseconds delay);
Timer setInterval(TimerCallback callback, std::chrono::milliseconds interval);
void clearTimeout(std::optional<Timer> timer);
// timerService().cancelAll()
void cancelAll();
}  // namespace timers

}  // namespace corvane
