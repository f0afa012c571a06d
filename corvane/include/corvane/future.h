#pragma once
// A one-shot result that the stack completes from its callbacks (a de-REGISTER's answer, its
// time-out, a transport error) and a caller reads, follows or awaits:
//
//   corvane::Future<bool> done = registrator->unregister();
//   done.then([](bool answered) { ... });   // at once when it is complete already
//   bool answered = co_await done;           // in a coroutine (QCoro::Task)
//
// Everything runs on the stack's one loop: continuations and awaiters resume synchronously,
// in the order they were added, inside `complete`. Copies share the one result.
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace corvane {

template <class T>
class Future {
  struct State {
    std::optional<T> value;
    std::vector<std::function<void(const T&)>> continuations;
  };

 public:
  Future() : state_(std::make_shared<State>()) {}

  bool isCompleted() const { return state_->value.has_value(); }
  // The result; none while it is open.
  const std::optional<T>& value() const { return state_->value; }

  // Completes it once; a later completion is ignored and gives false.
  bool complete(T value) const {
    if (state_->value) return false;
    state_->value.emplace(std::move(value));
    auto waiting = std::move(state_->continuations);
    state_->continuations.clear();
    for (auto& continuation : waiting) continuation(*state_->value);
    return true;
  }

  // Runs the continuation with the result, now when it is complete, else at completion.
  void then(std::function<void(const T&)> continuation) const {
    if (state_->value) {
      continuation(*state_->value);
      return;
    }
    state_->continuations.push_back(std::move(continuation));
  }

  struct Awaiter {
    std::shared_ptr<State> state;
    bool await_ready() const noexcept { return state->value.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) {
      state->continuations.push_back([handle](const T&) { handle.resume(); });
    }
    T await_resume() const { return *state->value; }
  };
  Awaiter operator co_await() const { return Awaiter{state_}; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane
