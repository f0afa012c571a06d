#pragma once
// Work posted by code under test (channel deliveries, replies) waits here until the test turns
// the loop, so a test sees exactly what happens synchronously and what happens a turn later.

#include <deque>
#include <functional>
#include <utility>

namespace quillmarsh::testing {

class ManualLoop {
 public:
  using Task = std::function<void()>;

  // A post function for InProcessMessengerPair and the like.
  std::function<void(Task)> post() {
    return [this](Task task) { queue_.push_back(std::move(task)); };
  }

  // Runs posted work, including work posted while draining, until none is left.
  void drain() {
    while (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      task();
    }
  }

  // Runs the oldest posted task, if any.
  void runOne() {
    if (queue_.empty()) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    task();
  }

  std::size_t pending() const { return queue_.size(); }

 private:
  std::deque<Task> queue_;
};

}  // namespace quillmarsh::testing
