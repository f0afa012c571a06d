#include "quillmarsh/core/clock.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <unordered_map>

#include "quillmarsh/core/completer.h"

namespace quillmarsh {

namespace {

class SystemClock final : public Clock {
 public:
  WallTime now() const override {
    return std::chrono::time_point_cast<Micros>(std::chrono::system_clock::now());
  }

  Micros elapsed() const override {
    return std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now().time_since_epoch());
  }

  TimerId schedule(Micros delay, std::function<void()> fire) override {
    const TimerId id = nextId_++;
    // The timer is a child of the application: one that fired as the loop stopped, its deferred
    // deletion never run, goes with the application.
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    // The delay is rounded up to whole milliseconds, so that a timer never fires before its
    // delay has passed.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, Micros(0)));
    timer->setInterval(ms);
    QObject::connect(timer, &QTimer::timeout, timer, [this, id, fire = std::move(fire)]() {
      auto found = timers_.find(id);
      if (found == timers_.end()) return;
      if (found->second) found->second->deleteLater();
      timers_.erase(found);
      fire();
    });
    timers_.emplace(id, timer);
    timer->start();
    return id;
  }

  void cancel(TimerId id) override {
    auto found = timers_.find(id);
    if (found == timers_.end()) return;
    // The timer is deleted now, not later: a timer is never cancelled from inside its own timeout
    // (that entry is gone before it fires), and a deferred deletion posted as the program ends
    // (its last owners going after the loop stopped) would never run.
    // The application may have taken its children already (an owner going after it): then the
    // guarded pointer is empty and there is nothing to delete.
    QPointer<QTimer> timer = found->second;
    timers_.erase(found);
    delete timer.data();
  }

 private:
  TimerId nextId_ = 1;
  std::unordered_map<TimerId, QPointer<QTimer>> timers_;
};

}  // namespace

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

Timer::Timer(Clock& clock) : clock_(clock) {}

Timer::~Timer() {
  lifetime_.end();
  stop();
}

void Timer::startSingleShot(Micros delay, std::function<void()> onTimeout) {
  stop();
  periodic_ = false;
  interval_ = delay;
  callback_ = std::move(onTimeout);
  arm();
}

void Timer::startPeriodic(Micros period, std::function<void()> onTick) {
  stop();
  periodic_ = true;
  interval_ = std::max(period, Micros(1));
  callback_ = std::move(onTick);
  arm();
}

void Timer::stop() {
  if (active_) clock_.cancel(id_);
  active_ = false;
}

void Timer::arm() {
  active_ = true;
  const auto wanted = lifetime_.ticket();
  id_ = clock_.schedule(interval_, [this, wanted]() {
    if (!wanted) return;
    if (periodic_) {
      arm();
    } else {
      active_ = false;
    }
    // The callback is copied before it runs: it may restart or destroy this timer.
    auto callback = callback_;
    if (callback) callback();
  });
}

QCoro::Task<> delay(Clock& clock, Micros duration) {
  auto done = std::make_shared<Completer<>>();
  clock.schedule(duration, [done]() { done->complete(); });
  co_await done->future();
}

FakeClock::FakeClock(WallTime start) : origin_(start), now_(start) {}

Clock::TimerId FakeClock::schedule(Micros delay, std::function<void()> fire) {
  const TimerId id = nextId_++;
  const WallTime due = now_ + std::max(delay, Micros(0));
  timers_.emplace(Key{due, id}, std::move(fire));
  dueById_.emplace(id, due);
  return id;
}

void FakeClock::cancel(TimerId id) {
  auto found = dueById_.find(id);
  if (found == dueById_.end()) return;
  timers_.erase(Key{found->second, id});
  dueById_.erase(found);
}

void FakeClock::suspendFor(Micros by) {
  by = std::max(by, Micros(0));
  now_ += by;
  origin_ += by;
  std::map<Key, std::function<void()>> shifted;
  for (auto& [key, fire] : timers_) {
    shifted.emplace(Key{key.due + by, key.id}, std::move(fire));
    dueById_[key.id] = key.due + by;
  }
  timers_ = std::move(shifted);
}

void FakeClock::advance(Micros by) {
  const WallTime target = now_ + std::max(by, Micros(0));
  while (!timers_.empty() && timers_.begin()->first.due <= target) {
    auto first = timers_.begin();
    now_ = std::max(now_, first->first.due);
    auto fire = std::move(first->second);
    dueById_.erase(first->first.id);
    timers_.erase(first);
    fire();
  }
  now_ = std::max(now_, target);
}

}  // namespace quillmarsh
