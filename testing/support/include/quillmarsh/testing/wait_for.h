#pragma once
// Runs a task to its end in a nested event loop and gives its value or raises its exception.
// (QCoro::waitFor never returns when the task raises.)

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <QEventLoop>

#include <QCoro/QCoroTask>

#include "quillmarsh/core/completer.h"

namespace quillmarsh::testing {

namespace detail {
template <typename T>
QCoro::Task<> capture(QCoro::Task<T> task, std::optional<quillmarsh::detail::StoredValue<T>>& value,
                      std::exception_ptr& error, bool& done, QEventLoop& loop) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      value.emplace();
    } else {
      value.emplace(co_await std::move(task));
    }
  } catch (...) {
    error = std::current_exception();
  }
  done = true;
  loop.quit();
}
}  // namespace detail

template <typename T>
T waitFor(QCoro::Task<T> task) {
  QEventLoop loop;
  bool done = false;
  std::optional<quillmarsh::detail::StoredValue<T>> value;
  std::exception_ptr error;
  auto runner = detail::capture(std::move(task), value, error, done, loop);
  if (!done) loop.exec();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace quillmarsh::testing
