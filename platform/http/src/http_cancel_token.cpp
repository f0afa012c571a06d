#include "quillmarsh/http/http_cancel_token.h"

#include <utility>

namespace quillmarsh {

HttpCancelToken::HttpCancelToken() : state_(std::make_shared<State>()) {}

void HttpCancelToken::cancel() {
  if (state_->cancelled) return;
  state_->cancelled = true;
  // A listener may add or remove listeners (an aborted exchange ends), so the listeners run
  // from a detached copy.
  auto listeners = std::exchange(state_->listeners, {});
  for (auto& [id, listener] : listeners) listener();
}

bool HttpCancelToken::isCancelled() const { return state_->cancelled; }

HttpCancelToken::ListenerId HttpCancelToken::onCancel(Listener listener) const {
  if (state_->cancelled) {
    listener();
    return 0;
  }
  const ListenerId id = state_->nextId++;
  state_->listeners.emplace(id, std::move(listener));
  return id;
}

void HttpCancelToken::removeListener(ListenerId id) const { state_->listeners.erase(id); }

}  // namespace quillmarsh
