#pragma once
// What the voice service's adapters over a call session share: an outcome that only its first
// answer settles, the session listeners an operation adds and takes away again on every way out,
// and its one-shot time-out on the SIP stack's timers. Everything runs on the event loop; a
// waiter resumes inside the callback that settles the outcome.

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <corvane/event_manager/event_manager.h>
#include <corvane/timers.h>

#include "quillmarsh/core/completer.h"

namespace quillmarsh::detail {

// A one-shot answer: copies share it, the first settle wins and later ones change nothing.
template <class T>
class FirstOutcome {
 public:
  // Settles the answer; returns whether this call settled it.
  bool settle(T value) const {
    if (completer_->isCompleted()) return false;
    completer_->complete(std::move(value));
    return true;
  }
  bool settled() const { return completer_->isCompleted(); }
  auto operator co_await() const { return completer_->future(); }

 private:
  std::shared_ptr<Completer<T>> completer_ = std::make_shared<Completer<T>>();
};

// Handlers added to one event manager (a call session), all removed when this goes or at
// `removeAll`.
class ScopedListeners {
 public:
  explicit ScopedListeners(std::shared_ptr<corvane::EventManager> target)
      : target_(std::move(target)) {}
  ~ScopedListeners() { removeAll(); }
  ScopedListeners(const ScopedListeners&) = delete;
  ScopedListeners& operator=(const ScopedListeners&) = delete;

  template <class E, class F>
  void on(F&& handler) {
    handlers_.push_back(target_->on<E>(std::forward<F>(handler)));
  }
  void removeAll() {
    for (const corvane::EventHandler& handler : handlers_) target_->remove(handler);
    handlers_.clear();
  }

 private:
  std::shared_ptr<corvane::EventManager> target_;
  std::vector<corvane::EventHandler> handlers_;
};

// A one-shot timer of the SIP stack, cancelled when this goes or at `cancel`.
class ScopedTimeout {
 public:
  ScopedTimeout() = default;
  ~ScopedTimeout() { cancel(); }
  ScopedTimeout(const ScopedTimeout&) = delete;
  ScopedTimeout& operator=(const ScopedTimeout&) = delete;

  void start(std::chrono::milliseconds delay, std::function<void()> fire) {
    cancel();
    timer_ = corvane::timers::setTimeout(std::move(fire), delay);
  }
  void cancel() {
    if (timer_) corvane::timers::clearTimeout(timer_);
    timer_ = {};
  }
  bool running() const { return static_cast<bool>(timer_); }

 private:
  corvane::Timer timer_;
};

}  // namespace quillmarsh::detail
