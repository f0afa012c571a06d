#pragma once
// A wait that does not resume a coroutine whose owner no longer wants the result.
//
// The after-a-wait check of still_current.h, written once: where the only answer to "destroyed,
// disposed or superseded meanwhile" is to stop, the wait itself is guarded by the ticket, and no
// check follows it.
//
//   const auto wanted = lifetime_.ticket(generation_);
//   const Page page = co_await core::guarded(wanted, client_.fetch(cursor));
//   rows_ = page.rows;  // reached only while this object lives and no newer fetch began
//
// When the wait ends and the ticket says no, the coroutine is ended as a `co_return` at that
// point would end it: nothing after the wait runs, whoever awaits it is resumed, and its locals
// are destroyed. A coroutine that returns a value names the value it then returns:
//
//   QCoro::Task<bool> Loader::refresh() {
//     const auto wanted = lifetime_.ticket();
//     co_await core::guarded(wanted, store_.load()).orReturn(false);
//     ...
//
// A failure of the wait is thrown on whatever the ticket says, as an unguarded wait throws it:
// the coroutine's own catch decides. Where stopping is not all there is to do (a cleanup, a log
// line, a promise to settle), keep the explicit check after an unguarded wait and say why.
//
// Two differences from a hand-written `if (!wanted) co_return;`, both invisible where stopping is
// all there is to do:
// - the locals of an ended coroutine are destroyed after its awaiting caller has resumed (when
//   the frame is freed), not before: a local whose destructor has an effect (a scope guard that
//   clears a busy flag) keeps the explicit check;
// - a coroutine ended before anything awaits it (a wait that was over at once, in the
//   coroutine's first run) is ended on the next turn of the event loop, so that the caller's
//   co_await of its Task, which follows, sees it end.
// Only for QCoro::Task coroutines, on a thread with a Qt event loop. The Task of a coroutine
// that may be ended this way is awaited (or detached) when it is made, not kept to be awaited
// after another wait: an ended coroutine never reaches its final suspension point, so only the
// awaiters it has when it ends (or one turn later) see it end.

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <QCoro/QCoroTask>
#include <QTimer>

#include "quillmarsh/core/still_current.h"

namespace quillmarsh::core {

namespace detail {

// Ends a coroutine suspended inside a wait as its final suspension would: the awaiting
// coroutines resume (with the value already returned), and the frame is freed unless its Task
// still holds it (the Task then frees it).
template <typename Promise>
void finishSuspended(std::coroutine_handle<Promise> coroutine) noexcept {
  auto final = coroutine.promise().final_suspend();
  final.await_suspend(coroutine);
}

template <typename Value>
struct WaitResult {
  std::optional<Value> value;
  std::exception_ptr error;
  Value take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct WaitResult<void> {
  std::exception_ptr error;
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

struct NoFallback {};

// The awaiter a co_await in a QCoro::Task coroutine makes of `awaitable`.
template <typename Awaitable>
decltype(auto) awaiterOf(Awaitable&& awaitable) {
  if constexpr (requires { std::forward<Awaitable>(awaitable).operator co_await(); }) {
    return std::forward<Awaitable>(awaitable).operator co_await();
  } else {
    return std::forward<Awaitable>(awaitable);
  }
}

// What `co_await awaitable` gives in a QCoro::Task coroutine.
template <typename Awaitable>
using AwaitedValue = decltype(awaiterOf(std::declval<QCoro::detail::TaskPromiseBase&>()
                                            .await_transform(std::declval<Awaitable>()))
                                  .await_resume());

// An awaitable given as a temporary is kept in the wait; one given by reference is the caller's.
template <typename Awaitable>
using Held = std::conditional_t<std::is_lvalue_reference_v<Awaitable>, Awaitable,
                                std::remove_cvref_t<Awaitable>>;

}  // namespace detail

template <typename Awaitable, typename Fallback = detail::NoFallback>
class [[nodiscard]] GuardedWait {
 public:
  using Value = std::remove_cvref_t<detail::AwaitedValue<Awaitable>>;

  GuardedWait(Lifetime::Ticket ticket, Awaitable&& awaitable, Fallback fallback = {})
      : ticket_(std::move(ticket)),
        awaitable_(std::forward<Awaitable>(awaitable)),
        fallback_(std::move(fallback)) {}
  // Moved only before the wait begins (the coroutine keeps its own copy of the awaiter).
  GuardedWait(GuardedWait&&) = default;
  GuardedWait& operator=(GuardedWait&&) = delete;

  // What the enclosing coroutine returns when the ticket says no.
  template <typename Returned>
  GuardedWait<Awaitable, std::decay_t<Returned>> orReturn(Returned&& returned) && {
    static_assert(std::is_same_v<Fallback, detail::NoFallback>, "one fallback per wait");
    return {std::move(ticket_), std::forward<detail::Held<Awaitable>>(awaitable_),
            std::forward<Returned>(returned)};
  }

  bool await_ready() const noexcept { return false; }

  template <typename Promise>
  void await_suspend(std::coroutine_handle<Promise> waiting) {
    static_assert(std::is_base_of_v<QCoro::detail::TaskPromiseBase, Promise>,
                  "a guarded wait ends QCoro::Task coroutines only");
    // The helper runs the wait and decides; nothing here may touch this awaiter afterwards (it
    // lives in the waiting coroutine's frame, which may be gone by then).
    [[maybe_unused]] auto running = relay(this, waiting);
  }

  Value await_resume() { return result_.take(); }

 private:
  template <typename, typename>
  friend class GuardedWait;

  template <typename Promise>
  static QCoro::Task<> relay(GuardedWait* self, std::coroutine_handle<Promise> waiting) {
    try {
      if constexpr (std::is_void_v<Value>) {
        co_await std::forward<detail::Held<Awaitable>>(self->awaitable_);
      } else {
        self->result_.value.emplace(
            co_await std::forward<detail::Held<Awaitable>>(self->awaitable_));
      }
    } catch (...) {
      self->result_.error = std::current_exception();
    }
    if (self->result_.error || self->ticket_.current()) {
      waiting.resume();
      co_return;
    }
    if constexpr (std::is_same_v<Fallback, detail::NoFallback>) {
      waiting.promise().return_void();
    } else {
      waiting.promise().return_value(std::move(self->fallback_));
    }
    if (waiting.promise().hasAwaitingCoroutine()) {
      detail::finishSuspended(waiting);
    } else {
      QTimer::singleShot(0, [waiting] { detail::finishSuspended(waiting); });
    }
  }

  Lifetime::Ticket ticket_;
  detail::Held<Awaitable> awaitable_;
  Fallback fallback_;
  detail::WaitResult<Value> result_;
};

// `co_await guarded(ticket, awaitable)`: the awaitable's value, reached only while the ticket
// is current; see the top of this file.
template <typename Awaitable>
GuardedWait<Awaitable> guarded(Lifetime::Ticket ticket, Awaitable&& awaitable) {
  return {std::move(ticket), std::forward<Awaitable>(awaitable)};
}

}  // namespace quillmarsh::core
