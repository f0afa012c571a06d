#pragma once
// A SIP dialog (RFC 3261 section 12) between this user agent and a peer, made after an INVITE or
// a SUBSCRIBE succeeded: its id, the sequence numbers in both directions, the local and remote
// URIs, the remote target and the route set. Its owner (a call session or a subscriber) makes
// it from the message that establishes it, sends every further request through it, and gets
// through it every request the user agent matched to it, once the dialog's sequence-number and
// offer-collision checks let the request pass:
//
//   auto dialog = corvane::Dialog::create(owner, response, corvane::Dialog::Type::UAC);
//   dialog->sendRequest(corvane::SipMethod::BYE, {.eventHandlers = handlers});
//   dialog->terminate();
//
// The user agent's dialog map holds the dialog from its construction until `terminate`,
// keyed by its (Call-ID, local tag, remote tag) triple.
#include <corvane/constants.h>
#include <corvane/event_manager/event_manager.h>
#include <corvane/sip_message.h>
#include <corvane/ua.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

class RequestSender;
class RTCSession;

// Whatever owns a dialog: it gives the dialog its user agent and takes the requests that pass
// the dialog's checks. A call session also answers for the dialog to the user agent (Replaces).
class DialogOwner {
 public:
  virtual ~DialogOwner() = default;
  virtual UA& userAgent() const = 0;
  virtual void receiveRequest(std::shared_ptr<IncomingRequest> request) = 0;
  // The call session that owns the dialog; none for any other owner.
  virtual std::shared_ptr<RTCSession> session() { return nullptr; }
};

// The options of Dialog::sendRequest.
struct DialogRequestOptions {
  std::vector<std::string> extraHeaders{};
  // Where the outcome is reported; a new empty bag when none is given.
  std::shared_ptr<EventManager> eventHandlers{};
  std::optional<std::string> body{};
};

class Dialog final : public DialogRole, public std::enable_shared_from_this<Dialog> {
 public:
  // With UAS the message is the request we received; with UAC it is a response to our request.
  enum class Type { UAS, UAC };
  using Id = DialogKey;
  static constexpr int kEarly = 1;
  static constexpr int kConfirmed = 2;

  // Makes the dialog and registers it with the user agent. Throws TypeError "unable to create a
  // Dialog without Contact header field" without a usable Contact, and TypeError when the
  // Call-ID or a tag is missing; nothing is registered then. A response decides the state by
  // its code (early below 200); otherwise the given state, confirmed by default.
  static std::shared_ptr<Dialog> create(const std::shared_ptr<DialogOwner>& owner,
                                        const std::shared_ptr<IncomingMessage>& message, Type type,
                                        std::optional<int> state = std::nullopt);
  ~Dialog() override;
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  const Id& id() const { return id_; }
  int state() const { return state_; }
  UA& userAgent() const { return *ua_; }

  // Confirms the dialog; for "UAC" the route set becomes the response's Record-Route, reversed.
  void update(const IncomingMessage& message, Type type);
  // Takes the dialog out of the user agent.
  void terminate();

  // Builds the in-dialog request, sends it and gives it back. The outcome arrives on the
  // options' handlers as EventOnSuccessResponse, EventOnErrorResponse, EventOnDialogError,
  // EventOnRequestTimeout, EventOnTransportError or EventOnAuthenticated.
  std::shared_ptr<OutgoingRequest> sendRequest(SipMethod method, DialogRequestOptions options = {});
  // Builds the in-dialog request without sending it. It takes the next CSeq number (ACK and
  // CANCEL keep the current one), the remote target as Request-URI, and the dialog's URIs, tags
  // and route set.
  std::shared_ptr<OutgoingRequest> createRequest(SipMethod method,
                                                 std::vector<std::string> extraHeaders = {},
                                                 std::optional<std::string> body = std::nullopt);

  // Checks a request the user agent matched to this dialog, then hands it to the owner.
  void receiveRequest(std::shared_ptr<IncomingRequest> request) override;
  std::shared_ptr<RTCSession> owner() const override;

  const std::shared_ptr<URI>& localUri() const { return localUri_; }
  const std::shared_ptr<URI>& remoteUri() const { return remoteUri_; }
  const std::shared_ptr<URI>& remoteTarget() const { return remoteTarget_; }
  const std::vector<std::string>& routeSet() const { return routeSet_; }
  std::optional<std::int64_t> localSeqnum() const { return localSeqnum_; }
  std::optional<std::int64_t> remoteSeqnum() const { return remoteSeqnum_; }
  bool uacPendingReply() const { return uacPendingReply_; }
  bool uasPendingReply() const { return uasPendingReply_; }

 private:
  friend class DialogRequestSender;
  Dialog(const std::shared_ptr<DialogOwner>& owner, UA& ua);
  void init(IncomingMessage& message, Type type, std::optional<int> state);
  // The sequence-number and offer-collision checks; true when the request goes on to the owner.
  bool checkInDialogRequest(const std::shared_ptr<IncomingRequest>& request);

  std::weak_ptr<DialogOwner> owner_;
  UA* ua_;
  bool uacPendingReply_ = false;
  bool uasPendingReply_ = false;
  int state_ = kConfirmed;
  std::optional<std::int64_t> remoteSeqnum_;
  std::shared_ptr<URI> localUri_;
  std::shared_ptr<URI> remoteUri_;
  std::shared_ptr<URI> remoteTarget_;
  std::vector<std::string> routeSet_;
  std::optional<std::int64_t> ackSeqnum_;
  Id id_;
  std::optional<std::int64_t> localSeqnum_;
  bool registered_ = false;
};

// The dialog id as log lines show it: "<call id><local tag><remote tag>".
std::string toString(const Dialog::Id& id);

// Sends one in-dialog request and turns its responses into the dialog-level events the owner
// listens to. It lives while its request's transactions can report.
class DialogRequestSender final : public std::enable_shared_from_this<DialogRequestSender> {
 public:
  static std::shared_ptr<DialogRequestSender> create(const std::shared_ptr<Dialog>& dialog,
                                                     std::shared_ptr<OutgoingRequest> request,
                                                     std::shared_ptr<EventManager> eventHandlers);
  void send();
  const std::shared_ptr<OutgoingRequest>& request() const { return request_; }

 private:
  DialogRequestSender(const std::shared_ptr<Dialog>& dialog,
                      std::shared_ptr<OutgoingRequest> request,
                      std::shared_ptr<EventManager> eventHandlers);
  void receiveResponse(const std::shared_ptr<IncomingResponse>& response);

  std::weak_ptr<Dialog> dialog_;
  UA* ua_;
  std::shared_ptr<OutgoingRequest> request_;
  std::shared_ptr<EventManager> eventHandlers_;
  // The request sender is kept alive by its transactions' handlers, which hold this sender in
  // turn.
  std::weak_ptr<RequestSender> requestSender_;
};

}  // namespace corvane
