#pragma once
// Starting work without awaiting it. A detached task's failure always reaches a handler; it is
// never dropped. With no handler given, the process-wide one (installed by the error hooks, the
// log) receives it.

#include <coroutine>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include <QCoro/QCoroTask>

namespace quillmarsh {

using ErrorHandler = std::function<void(std::exception_ptr)>;

// The handler for failures of detached work that gave no handler of its own. Returns the previous.
ErrorHandler setUnhandledErrorHandler(ErrorHandler handler);
void reportUnhandledError(std::exception_ptr error) noexcept;

// Text of an exception for logs: what() of a std::exception, or a fixed text otherwise.
std::string describeException(std::exception_ptr error);

namespace detail {

// A coroutine that starts at once and frees itself when it ends.
struct FireAndForget {
  struct promise_type {
    FireAndForget get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { reportUnhandledError(std::current_exception()); }
  };
};

template <typename T>
FireAndForget runDetached(QCoro::Task<T> task, ErrorHandler onError) {
  try {
    co_await std::move(task);
  } catch (...) {
    auto error = std::current_exception();
    try {
      if (onError) {
        onError(error);
      } else {
        reportUnhandledError(error);
      }
    } catch (...) {
      reportUnhandledError(std::current_exception());
    }
  }
}

}  // namespace detail

template <typename T>
void detach(QCoro::Task<T>&& task, ErrorHandler onError = {}) {
  detail::runDetached(std::move(task), std::move(onError));
}

}  // namespace quillmarsh

// A note that saves hours: a lambda coroutine keeps its captures in the lambda object, not in the
// coroutine frame. `[&]() -> QCoro::Task<> { ... }()` destroys the lambda at the end of the
// statement while the coroutine may still be suspended. Name the lambda so it outlives the
// coroutine, or pass what it needs as parameters (parameters are copied into the frame).
//
// And one compiler fault (g++ 12): a capturing lambda with a non-trivial destructor written inside
// a co_await operand, `co_await chain.run([text = someQString] { ... })`, is destroyed twice.
// Name the lambda before the co_await. Capturing only references is unaffected.
