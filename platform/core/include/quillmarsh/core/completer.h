#pragma once
// A one-shot promise that coroutines can await. Many awaiters may wait on one completer; each
// receives a copy of the value or the same exception. Waiters resume synchronously, in the order
// they began waiting, inside complete() or completeError().

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <QCoro/QCoroTask>

namespace quillmarsh {

namespace detail {

template <typename T>
using StoredValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
struct CompleterState {
  std::optional<StoredValue<T>> value;
  std::exception_ptr error;
  std::vector<std::coroutine_handle<>> waiters;

  bool done() const { return value.has_value() || error != nullptr; }

  void resumeWaiters() {
    auto waiting = std::move(waiters);
    waiters.clear();
    for (auto handle : waiting) handle.resume();
  }
};

}  // namespace detail

template <typename T = void>
class Completer {
 public:
  using State = detail::CompleterState<T>;

  class Awaiter {
   public:
    explicit Awaiter(std::shared_ptr<State> state) : state_(std::move(state)) {}
    bool await_ready() const noexcept { return state_->done(); }
    void await_suspend(std::coroutine_handle<> handle) { state_->waiters.push_back(handle); }
    T await_resume() const {
      if (state_->error) std::rethrow_exception(state_->error);
      if constexpr (!std::is_void_v<T>) return *state_->value;
    }

   private:
    std::shared_ptr<State> state_;
  };

  Completer() : state_(std::make_shared<State>()) {}

  bool isCompleted() const { return state_->done(); }

  template <typename U = T>
    requires(!std::is_void_v<U>)
  void complete(U value) {
    if (state_->done()) throw std::logic_error("Completer completed twice");
    state_->value.emplace(std::move(value));
    state_->resumeWaiters();
  }

  template <typename U = T>
    requires std::is_void_v<U>
  void complete() {
    if (state_->done()) throw std::logic_error("Completer completed twice");
    state_->value.emplace();
    state_->resumeWaiters();
  }

  void completeError(std::exception_ptr error) {
    if (state_->done()) throw std::logic_error("Completer completed twice");
    state_->error = error ? error : std::make_exception_ptr(std::logic_error("null error"));
    state_->resumeWaiters();
  }

  template <typename E>
  void completeError(E&& error) {
    completeError(std::make_exception_ptr(std::forward<E>(error)));
  }

  // The awaitable side. It keeps the shared state alive, so it may outlive the completer.
  Awaiter future() const { return Awaiter(state_); }
  Awaiter operator co_await() const { return future(); }

  // The same as a QCoro task, for APIs that take one.
  QCoro::Task<T> task() const {
    auto awaiter = future();
    co_return co_await awaiter;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillmarsh
