#pragma once
// Runs the event loop until a task ends and hands back its value, or raises its error.
// QCoro::waitFor alone never returns when the task fails: its error stays inside the task.

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <QCoro/QCoroTask>

#include "quillmarsh/core/completer.h"

namespace quillmarsh::testing {

template <typename T>
T awaitTask(QCoro::Task<T> task) {
  std::exception_ptr error;
  std::optional<detail::StoredValue<T>> value;
  auto drive = [](QCoro::Task<T> task, std::exception_ptr& error,
                  std::optional<detail::StoredValue<T>>& value) -> QCoro::Task<> {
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
  };
  QCoro::waitFor(drive(std::move(task), error, value));
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// The text of the error a task fails with; empty when it succeeds.
template <typename T>
std::string failureOf(QCoro::Task<T> task) {
  try {
    awaitTask(std::move(task));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
  return {};
}

}  // namespace quillmarsh::testing
