#include <corvane/timers.h>

#include <QElapsedTimer>
#include <QTimer>

#include <utility>

namespace corvane {

using std::chrono::milliseconds;

// ---- QtTimerService

QtTimerService::QtTimerService() = default;

QtTimerService::~QtTimerService() {
  cancelAll();
}

void QtTimerService::cancelAll() {
  // Destroying a callback destroys what it owns, which may cancel timers as it goes (a user
  // agent kept for its delayed close cancels that timer from its destructor) or start new ones.
  // So the pending timers are taken out first: those cancellations find nothing, no timer is
  // touched while it is being destroyed, and what was started meanwhile goes in the next round.
  while (!timers_.empty()) {
    auto pending = std::exchange(timers_, {});
    for (auto& [id, entry] : pending) {
      delete entry.timer;
      entry.callback = nullptr;
    }
  }
}

Timer QtTimerService::start(TimerCallback callback, milliseconds delay, bool periodic) {
  const std::uint64_t id = nextId_++;
  auto* timer = new QTimer();
  timer->setSingleShot(!periodic);
  timer->setTimerType(Qt::PreciseTimer);
  timer->setInterval(std::max(delay, periodic ? milliseconds(1) : milliseconds(0)));
  QObject::connect(timer, &QTimer::timeout, timer, [this, id, periodic] {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    if (!periodic) {
      // Forget the timer before its callback runs, so that the callback may start or cancel
      // timers freely; the object itself goes once the signal has returned, the callback (and
      // what it holds) as soon as it has run.
      const TimerCallback run = std::move(it->second.callback);
      it->second.timer->deleteLater();
      timers_.erase(it);
      run();
      return;
    }
    const TimerCallback run = it->second.callback;
    run();
  });
  timers_.emplace(id, Entry{timer, std::move(callback)});
  timer->start();
  return Timer{id};
}

Timer QtTimerService::setTimeout(TimerCallback callback, milliseconds delay) {
  return start(std::move(callback), delay, false);
}

Timer QtTimerService::setInterval(TimerCallback callback, milliseconds interval) {
  return start(std::move(callback), interval, true);
}

void QtTimerService::clearTimeout(Timer timer) {
  auto it = timers_.find(timer.id);
  if (it == timers_.end()) return;
  // Taken out before the callback goes: what it owns may cancel timers as it is destroyed.
  Entry entry = std::move(it->second);
  timers_.erase(it);
  entry.timer->stop();
  entry.timer->deleteLater();
}

milliseconds QtTimerService::now() const {
  static QElapsedTimer clock = [] {
    QElapsedTimer c;
    c.start();
    return c;
  }();
  return milliseconds(clock.elapsed());
}

// ---- ManualTimerService

Timer ManualTimerService::start(TimerCallback callback, milliseconds delay, milliseconds interval) {
  const std::uint64_t id = nextId_++;
  timers_.emplace(id,
                  Entry{now_ + std::max(delay, milliseconds(0)), interval, std::move(callback)});
  return Timer{id};
}

Timer ManualTimerService::setTimeout(TimerCallback callback, milliseconds delay) {
  return start(std::move(callback), delay, milliseconds(0));
}

Timer ManualTimerService::setInterval(TimerCallback callback, milliseconds interval) {
  const milliseconds every = std::max(interval, milliseconds(1));
  return start(std::move(callback), every, every);
}

void ManualTimerService::clearTimeout(Timer timer) {
  timers_.erase(timer.id);
}

void ManualTimerService::cancelAll() {
  while (!timers_.empty()) {
    // As QtTimerService::cancelAll: callbacks go after the map has let go of them.
    [[maybe_unused]] const auto pending = std::exchange(timers_, {});
  }
}

std::optional<milliseconds> ManualTimerService::nextDue() const {
  std::optional<milliseconds> next;
  for (const auto& [id, entry] : timers_) {
    if (!next || entry.due < *next) next = entry.due;
  }
  return next;
}

void ManualTimerService::advance(milliseconds by) {
  const milliseconds end = now_ + std::max(by, milliseconds(0));
  for (;;) {
    // The earliest due timer; ids grow with start order, so the first of equal due times wins.
    auto due = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.due <= end && (due == timers_.end() || it->second.due < due->second.due)) {
        due = it;
      }
    }
    if (due == timers_.end()) break;
    now_ = due->second.due;
    TimerCallback callback = due->second.callback;
    if (due->second.interval.count() > 0) {
      due->second.due += due->second.interval;
    } else {
      timers_.erase(due);
    }
    callback();
  }
  now_ = end;
}

// ---- the installed service

namespace {
TimerService* installedService = nullptr;
}

TimerService& timerService() {
  if (installedService) return *installedService;
  static QtTimerService defaultService;
  return defaultService;
}

void setTimerService(TimerService* service) {
  installedService = service;
}

namespace timers {

Timer setTimeout(TimerCallback callback, milliseconds delay) {
  return timerService().setTimeout(std::move(callback), delay);
}

Timer setInterval(TimerCallback callback, milliseconds interval) {
  return timerService().setInterval(std::move(callback), interval);
}

void clearTimeout(std::optional<Timer> timer) {
  if (timer && *timer) timerService().clearTimeout(*timer);
}

void cancelAll() {
  timerService().cancelAll();
}

}  // namespace timers
}  // namespace corvane
