#include <corvane/applicant.h>
#include <corvane/sip_message.h>
#include <corvane/ua.h>

namespace corvane {

void Applicant::replyAndClose(IncomingRequest& request) {
  if (!replied_) {
    replied_ = true;
    request.reply(200);
  }
  close();
}

void Message::initIncoming(const std::shared_ptr<IncomingRequest>& request) {
  // The user agent may drop its last reference to this applicant while the handlers run.
  auto self = std::static_pointer_cast<Message>(shared_from_this());
  direction_ = Direction::incoming;
  ua_->newMessage(self, Originator::remote, request);
  replyAndClose(*request);
}

void Message::close() {
  ua_->destroyMessage(*this);
}

void Options::initIncoming(const std::shared_ptr<IncomingRequest>& request) {
  auto self = std::static_pointer_cast<Options>(shared_from_this());
  ua_->newOptions(self, request);
  replyAndClose(*request);
}

void Options::close() {
  ua_->destroyMessage(*this);
}

}  // namespace corvane
