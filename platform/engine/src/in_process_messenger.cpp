#include "quillmarsh/engine/in_process_messenger.h"

#include <utility>

namespace quillmarsh {

class InProcessMessengerPair::Endpoint final : public BinaryMessenger {
 public:
  Endpoint(PostTask post, std::shared_ptr<bool> alive) : post_(std::move(post)), alive_(alive) {}

  void connect(Endpoint* peer) { peer_ = peer; }

  void send(const std::string& channel, ByteBuffer message, BinaryReply reply) override {
    std::weak_ptr<bool> alive = alive_;
    Endpoint* peer = peer_;
    post_([this, alive, peer, channel, message = std::move(message),
           reply = std::move(reply)]() mutable {
      if (alive.expired()) return;
      // The reply travels back through the loop as well, and only once.
      BinaryReply deliverReply;
      if (reply) {
        deliverReply = [this, alive, reply = std::move(reply)](ByteBuffer bytes) mutable {
          post_([alive, reply = std::move(reply), bytes = std::move(bytes)]() mutable {
            if (!alive.expired()) reply(std::move(bytes));
          });
        };
      } else {
        deliverReply = [](ByteBuffer) {};
      }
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
  std::shared_ptr<bool> alive_;
  Endpoint* peer_ = nullptr;
  std::map<std::string, BinaryMessageHandler> handlers_;
};

InProcessMessengerPair::InProcessMessengerPair(PostTask post)
    : alive_(std::make_shared<bool>(true)),
      host_(std::make_unique<Endpoint>(post, alive_)),
      application_(std::make_unique<Endpoint>(post, alive_)) {
  host_->connect(application_.get());
  application_->connect(host_.get());
}

InProcessMessengerPair::~InProcessMessengerPair() { alive_.reset(); }

BinaryMessenger& InProcessMessengerPair::host() { return *host_; }
BinaryMessenger& InProcessMessengerPair::application() { return *application_; }

}  // namespace quillmarsh
