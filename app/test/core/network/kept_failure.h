#pragma once
// A request left running while the test acts on the double (holds its answer, changes the
// session, moves the clock), the failure it ends with kept for the checks.
//
//   std::optional<KazooApiException> failure;
//   auto running = keepFailure(failure, [&] { return api->validateSession(); });
//   ASSERT_TRUE(testing::spinUntil([&] { return failure.has_value(); }));

#include <optional>

#include <QCoro/QCoroTask>

namespace quillmarsh::testing {

// `start` is called inside the task, so that a failure it throws before its first wait is kept
// too.
template <typename Failure, typename Start>
QCoro::Task<> keepFailure(std::optional<Failure>& failure, Start start) {
  try {
    co_await start();
  } catch (const Failure& error) {
    failure = error;
  }
}

}  // namespace quillmarsh::testing
