#pragma once
// Runs asynchronous jobs one after another in the order they were added. A job's failure goes to
// its own caller and does not stop the jobs behind it. The chain may be destroyed while jobs are
// queued: they still run, in order.

#include <memory>
#include <type_traits>
#include <utility>

#include <QCoro/QCoroTask>

#include "quillmarsh/core/completer.h"

namespace quillmarsh {

class SerialChain {
 public:
  // `job` is a callable returning QCoro::Task<R>; run() returns a task of the same R.
  template <typename Job>
  auto run(Job job) -> std::invoke_result_t<Job> {
    auto previous = std::exchange(tail_, std::make_shared<Completer<>>());
    return runAfter(std::move(previous), tail_, std::move(job));
  }

  // True while a job added to this chain has not finished.
  bool isBusy() const { return tail_ && !tail_->isCompleted(); }

 private:
  // Marks a job's turn as over however the job ends.
  struct TurnOver {
    std::shared_ptr<Completer<>> turn;
    ~TurnOver() { turn->complete(); }
  };

  template <typename Job>
  static auto runAfter(std::shared_ptr<Completer<>> previous, std::shared_ptr<Completer<>> mine,
                       Job job) -> std::invoke_result_t<Job> {
    if (previous) co_await previous->future();
    TurnOver over{std::move(mine)};
    co_return co_await job();
  }

  std::shared_ptr<Completer<>> tail_;
};

}  // namespace quillmarsh
