#pragma once
// Cancellation by scope: every request made with a token is aborted when the token is cancelled,
// and a request started with a cancelled token fails at once. Copies share one state, so a scope
// (a signed-in session, a call-queue request) keeps one token and hands copies to its requests.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace quillmarsh {

class HttpCancelToken {
 public:
  using Listener = std::function<void()>;
  using ListenerId = std::uint64_t;

  // A fresh token, not cancelled.
  HttpCancelToken();

  // Aborts every request made with the token; later requests fail at once. Idempotent.
  void cancel();
  bool isCancelled() const;

  // Runs `listener` once on cancel (at once when already cancelled, returning 0). The layer uses
  // this to abort its exchanges.
  ListenerId onCancel(Listener listener) const;
  void removeListener(ListenerId id) const;

  bool operator==(const HttpCancelToken& other) const { return state_ == other.state_; }

 private:
  struct State {
    bool cancelled = false;
    ListenerId nextId = 1;
    std::map<ListenerId, Listener> listeners;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quillmarsh
