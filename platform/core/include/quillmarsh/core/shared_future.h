#pragma once
// One running operation, many awaiters: while an operation runs, a second caller receives the
// running operation instead of starting another. When it ends, the next call starts afresh.

#include <functional>
#include <memory>
#include <utility>

#include <QCoro/QCoroTask>

#include "quillmarsh/core/completer.h"
#include "quillmarsh/core/detach.h"

namespace quillmarsh {

template <typename T>
class SharedFuture {
 public:
  using Operation = std::function<QCoro::Task<T>()>;

  bool isRunning() const { return slot_->current != nullptr; }

  // Lets go of the running operation: it still runs to its end for those who wait on it, and the
  // next call starts a new one.
  void forget() { slot_ = std::make_shared<Slot>(); }

  // Joins the running operation, or starts `start` when none runs.
  QCoro::Task<T> run(Operation start) {
    auto slot = slot_;
    auto completer = slot->current;
    if (!completer) {
      completer = std::make_shared<Completer<T>>();
      slot->current = completer;
      detach(drive(slot, completer, std::move(start)));
    }
    auto awaiter = completer->future();
    co_return co_await awaiter;
  }

 private:
  struct Slot {
    std::shared_ptr<Completer<T>> current;
  };

  static QCoro::Task<> drive(std::shared_ptr<Slot> slot, std::shared_ptr<Completer<T>> completer,
                             Operation start) {
    std::exception_ptr error;
    std::optional<detail::StoredValue<T>> value;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await start();
        value.emplace();
      } else {
        value.emplace(co_await start());
      }
    } catch (...) {
      error = std::current_exception();
    }
    // Free the slot first, so that an awaiter who calls run() again starts a new operation.
    if (slot->current == completer) slot->current.reset();
    if (error) {
      completer->completeError(error);
    } else if constexpr (std::is_void_v<T>) {
      completer->complete();
    } else {
      completer->complete(std::move(*value));
    }
  }

  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

}  // namespace quillmarsh
