#pragma once
// Runs a task to its end and hands back its value, or raises its error (see wait_for.h).

#include <exception>
#include <string>
#include <utility>

#include <QCoro/QCoroTask>

#include "quillmarsh/testing/wait_for.h"

namespace quillmarsh::testing {

template <typename T>
T awaitTask(QCoro::Task<T> task) {
  return ::quillmarsh::testing::waitFor(std::move(task));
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
