#pragma once
// Connects a host side and an application side living in one process. Every delivery (a message
// to a handler, a reply to its sender) goes through `post`, so that nobody is re-entered from
// inside its own send: with Qt, post queues onto the event loop.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "quillmarsh/core/still_current.h"
#include "quillmarsh/engine/method_channel.h"

namespace quillmarsh {

using PostTask = std::function<void(std::function<void()>)>;

class InProcessMessengerPair {
 public:
  explicit InProcessMessengerPair(PostTask post);
  ~InProcessMessengerPair();

  BinaryMessenger& host();
  BinaryMessenger& application();

 private:
  class Endpoint;
  // Every delivery still queued when the pair goes is dropped unrun.
  core::Lifetime lifetime_;
  std::unique_ptr<Endpoint> host_;
  std::unique_ptr<Endpoint> application_;
};

}  // namespace quillmarsh
