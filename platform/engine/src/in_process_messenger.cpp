/*
 * Turns each send into a posted task that runs the other endpoint's handler, and an answer into a
 * second task that runs the sender's reply callback, if there is one. Both tasks carry a ticket
 * for the pair's lifetime, taken at the send, and do nothing once it has ended.
 */
#include "quillmarsh/engine/in_process_messenger.h"

#include <utility>

namespace quillmarsh {

class InProcessMessengerPair::Endpoint final : public BinaryMessenger {
 public:
  Endpoint(PostTask post, const core::Lifetime& pair) : post_(std::move(post)), pair_(pair) {}

  void connect(Endpoint* peer) { peer_ = peer; }

  void send(const std::string& channel, ByteBuffer message, BinaryReply reply) override {
    const auto wanted = pair_.ticket();
    Endpoint* peer = peer_;
    post_([this, wanted, peer, channel, message = std::move(message),
           reply = std::move(reply)]() mutable {
      // This must come before `peer` or post_ is touched: when the ticket says no, both endpoints
      // may be destroyed.
      if (!wanted) return;
      // The reply travels back through the loop as well, and only once. It posts through its
      // own copy of `post`: a handler may keep it past the pair and its endpoints.
      BinaryReply deliverReply;
      if (reply) {
        deliverReply = [post = post_, wanted, reply = std::move(reply)](ByteBuffer bytes) mutable {
          post([wanted, reply = std::move(reply), bytes = std::move(bytes)]() mutable {
            if (wanted) reply(std::move(bytes));
          });
        };
      } else {
        deliverReply = [](ByteBuffer) {};
      }
      // Looked up at delivery, so a handler set after the send but before this task runs still
      // gets the message.
      auto found = peer->handlers_.find(channel);
      if (found == peer->handlers_.end()) {
        deliverReply({});
        return;
      }
      auto handler = found->second;  // the handler may replace itself
      handler(message, std::move(deliverReply));
    });
  }

  void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override {
    if (handler) {
      handlers_[channel] = std::move(handler);
    } else {
      handlers_.erase(channel);
    }
  }

 private:
  PostTask post_;
  // Refers to the pair's lifetime_, which is declared before the endpoints and so outlives them.
  const core::Lifetime& pair_;
  Endpoint* peer_ = nullptr;
  std::map<std::string, BinaryMessageHandler> handlers_;
};

InProcessMessengerPair::InProcessMessengerPair(PostTask post)
    : host_(std::make_unique<Endpoint>(post, lifetime_)),
      application_(std::make_unique<Endpoint>(post, lifetime_)) {
  host_->connect(application_.get());
  application_->connect(host_.get());
}

// Ending the lifetime here stops its tickets before the endpoints are destroyed.
InProcessMessengerPair::~InProcessMessengerPair() { lifetime_.end(); }

BinaryMessenger& InProcessMessengerPair::host() { return *host_; }
BinaryMessenger& InProcessMessengerPair::application() { return *application_; }

}  // namespace quillmarsh
