#pragma once
// Running the engine's tasks from a test: the Qt application, and waiting for a task or a
// condition with a bounded time on the event loop.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include "quillmarsh/testing/test_application.h"
#include "quillmarsh/webrtc/media_types.h"

namespace quillmarsh::webrtc::testing {

inline QCoreApplication& application() {
  return ::quillmarsh::testing::testApplication();
}

// Turns the event loop until done() holds or `limit` passes; false on time-out.
inline bool spinUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return ::quillmarsh::testing::spinUntil(done, limit);
}

namespace detail {
template <typename T>
QCoro::Task<> capture(QCoro::Task<T> task, std::optional<T>& value, std::exception_ptr& error,
                      bool& done) {
  try {
    value.emplace(co_await std::move(task));
  } catch (...) {
    error = std::current_exception();
  }
  done = true;
}
inline QCoro::Task<> captureVoid(QCoro::Task<> task, std::exception_ptr& error, bool& done) {
  try {
    co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
  done = true;
}
}  // namespace detail

// Runs the task to its end on the event loop; rethrows its failure. A task that does not end
// within `limit` fails the test with `what`.
template <typename T>
T await(QCoro::Task<T> task, const std::string& what = "the operation",
        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;
  auto runner = detail::capture(std::move(task), value, error, done);
  if (!spinUntil([&] { return done; }, limit)) {
    throw std::runtime_error("timed out waiting for " + what);
  }
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

inline void await(QCoro::Task<> task, const std::string& what = "the operation",
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  bool done = false;
  std::exception_ptr error;
  auto runner = detail::captureVoid(std::move(task), error, done);
  if (!spinUntil([&] { return done; }, limit)) {
    throw std::runtime_error("timed out waiting for " + what);
  }
  if (error) std::rethrow_exception(error);
}

// The engine error name a task failed with, or "" when it succeeded.
template <typename Task>
std::string failureName(Task task) {
  try {
    await(std::move(task));
  } catch (const MediaEngineError& error) {
    return error.name();
  }
  return "";
}

}  // namespace quillmarsh::webrtc::testing
