#pragma once
// The short-lived handlers of an incoming MESSAGE or OPTIONS. The user agent makes one only
// when the application listens for EventNewMessage / EventNewOptions: it announces the request
// on the user agent, answers it 200 once the handlers ran, and removes itself again.
#include <corvane/event_manager/event_manager.h>
#include <corvane/event_manager/events.h>

#include <memory>
#include <optional>

namespace corvane {

class IncomingRequest;
class UA;

class Applicant : public EventManager, public std::enable_shared_from_this<Applicant> {
 public:
  ~Applicant() override = default;
  // Leaves the user agent's applicants.
  virtual void close() = 0;

 protected:
  // Called after the handlers ran: answers 200 unless the request was answered already, then
  // closes.
  void replyAndClose(IncomingRequest& request);

 private:
  bool replied_ = false;
};

class Message final : public Applicant {
 public:
  explicit Message(UA& ua) : ua_(&ua) {}
  void initIncoming(const std::shared_ptr<IncomingRequest>& request);
  void close() override;
  std::optional<Direction> direction() const { return direction_; }

 private:
  UA* ua_;
  std::optional<Direction> direction_;
};

class Options final : public Applicant {
 public:
  explicit Options(UA& ua) : ua_(&ua) {}
  void initIncoming(const std::shared_ptr<IncomingRequest>& request);
  void close() override;

 private:
  UA* ua_;
};

}  // namespace corvane
