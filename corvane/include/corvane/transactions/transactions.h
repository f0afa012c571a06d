#pragma once
// The transaction layer: the five kinds of transaction, the bag in which the user agent keeps
// the live ones, and the check that absorbs retransmitted requests. The transport under it is
// reliable (WebSocket or TCP), so no request is ever retransmitted: the 32 s timers only bound
// how long a transaction waits, the 0 ms ones absorb late retransmissions for one loop turn,
// and an INVITE server transaction re-sends its last provisional response every 60 s.
//
// Client transactions report on the event handlers they are given (EventOnReceiveResponse,
// EventOnRequestTimeout, EventOnTransportError); server transactions are driven by the replies
// of their request. Every stateful transaction emits EventStateChanged on itself.
#include <corvane/event_manager/event_manager.h>
#include <corvane/event_manager/internal_events.h>
#include <corvane/sip_message.h>
#include <corvane/timers.h>
#include <corvane/transactions/transaction_roles.h>
#include <corvane/transports/socket_transport.h>

#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

namespace corvane {

class UA;

enum class TransactionState {
  TRYING,
  PROCEEDING,
  CALLING,
  ACCEPTED,
  COMPLETED,
  TERMINATED,
  CONFIRMED
};
// The state as log lines name it, e.g. "TransactionState.TRYING".
std::string toString(TransactionState state);

namespace transaction_timers {
inline constexpr std::chrono::milliseconds kTimerB{32000};
inline constexpr std::chrono::milliseconds kTimerF{32000};
inline constexpr std::chrono::milliseconds kTimerH{32000};
inline constexpr std::chrono::milliseconds kTimerL{32000};
inline constexpr std::chrono::milliseconds kTimerM{32000};
inline constexpr std::chrono::milliseconds kTimerD{0};
inline constexpr std::chrono::milliseconds kTimerI{0};
inline constexpr std::chrono::milliseconds kTimerJ{0};
inline constexpr std::chrono::milliseconds kTimerK{0};
inline constexpr std::chrono::milliseconds kProvisional{60000};
}  // namespace transaction_timers

class TransactionBase : public EventManager, public std::enable_shared_from_this<TransactionBase> {
 public:
  ~TransactionBase() override;
  TransactionBase(const TransactionBase&) = delete;
  TransactionBase& operator=(const TransactionBase&) = delete;

  // The branch, under which the user agent's bag keeps this transaction.
  const std::string& id() const { return id_; }
  // The connection this transaction sends on.
  const std::shared_ptr<SocketTransport>& transport() const { return transport_; }
  // The current state; the ACK sender has none.
  std::optional<TransactionState> state() const { return state_; }

  virtual void onTransportError() = 0;
  // Sets the state and emits EventStateChanged on this transaction.
  void stateChanged(TransactionState newState);

 protected:
  TransactionBase(UA* ua, std::shared_ptr<SocketTransport> transport, std::string id = {});
  UA& userAgent() const { return *ua_; }
  // Sets the state without emitting EventStateChanged.
  void setState(TransactionState state) { state_ = state; }
  // Hands a text to the transport; a refusal or a throwing socket is false.
  bool sendText(const std::string& text);
  // Starts a timer in `slot` (cancelling what ran there) whose callback runs the handler while
  // the transaction still exists, keeping it alive meanwhile.
  template <class T>
  void startTimer(Timer& slot, void (T::*handler)(), std::chrono::milliseconds delay,
                  bool periodic = false) {
    clear(slot);
    std::weak_ptr<TransactionBase> weak = weak_from_this();
    auto callback = [weak, handler] {
      if (auto self = weak.lock()) (static_cast<T*>(self.get())->*handler)();
    };
    slot = periodic ? timers::setInterval(std::move(callback), delay)
                    : timers::setTimeout(std::move(callback), delay);
  }
  static void clear(Timer& timer);
  // Takes this transaction out of the user agent's bag (UA::destroyTransaction).
  void destroy();
  // Makes a client transaction's id and writes its Via header on the request.
  void makeClientId(bool inviteKind, OutgoingRequest& request);

 private:
  std::string id_;
  UA* ua_;
  std::shared_ptr<SocketTransport> transport_;
  std::optional<TransactionState> state_;
};

// A client transaction: made from the user agent, the transport, the request and the handlers
// it reports on.
class ClientTransaction : public TransactionBase {
 public:
  const std::shared_ptr<OutgoingRequest>& request() const { return request_; }

  virtual void send() = 0;
  virtual void receiveResponse(int status_code, std::shared_ptr<IncomingResponse> response) = 0;

 protected:
  ClientTransaction(UA* ua, std::shared_ptr<SocketTransport> transport,
                    std::shared_ptr<OutgoingRequest> request,
                    std::shared_ptr<EventManager> eventHandlers);
  // The handlers this transaction reports on.
  EventManager& eventHandlers() const { return *eventHandlers_; }

 private:
  std::shared_ptr<OutgoingRequest> request_;
  std::shared_ptr<EventManager> eventHandlers_;
};

class InviteClientTransaction final : public ClientTransaction,
                                      public CancellableClientTransaction {
 public:
  // Makes the transaction and adds it to the user agent's bag; nothing is sent before send().
  static std::shared_ptr<InviteClientTransaction> create(UA* ua,
                                                         std::shared_ptr<SocketTransport> transport,
                                                         std::shared_ptr<OutgoingRequest> request,
                                                         std::shared_ptr<EventManager> handlers);
  void send() override;
  void receiveResponse(int status_code, std::shared_ptr<IncomingResponse> response) override;
  void onTransportError() override;
  void cancel(std::optional<std::string> reason) override;

 private:
  using ClientTransaction::ClientTransaction;
  // The ACK of a non-2xx final response, which this transaction sends itself.
  void sendACK(const IncomingResponse& response);
  // The ACK or CANCEL of this INVITE (same Via, Route, Call-ID, CSeq number, From).
  OutgoingRequest buildFollower(SipMethod method) const;
  void onTimerB();
  void onTimerD();
  void onTimerM();

  Timer timerB_, timerD_, timerM_;
};

class NonInviteClientTransaction final : public ClientTransaction {
 public:
  // Makes the transaction and adds it to the user agent's bag; nothing is sent before send().
  static std::shared_ptr<NonInviteClientTransaction> create(
      UA* ua, std::shared_ptr<SocketTransport> transport, std::shared_ptr<OutgoingRequest> request,
      std::shared_ptr<EventManager> handlers);
  void send() override;
  void receiveResponse(int status_code, std::shared_ptr<IncomingResponse> response) override;
  void onTransportError() override;

 private:
  using ClientTransaction::ClientTransaction;
  void onTimerF();
  void onTimerK();

  Timer timerF_, timerK_;
};

// The ACK sender sends the ACK of a 2xx. It keeps no state and no timers and never enters the
// bag.
class AckClientTransaction final : public ClientTransaction {
 public:
  static std::shared_ptr<AckClientTransaction> create(UA* ua,
                                                      std::shared_ptr<SocketTransport> transport,
                                                      std::shared_ptr<OutgoingRequest> request,
                                                      std::shared_ptr<EventManager> handlers);
  void send() override;
  void receiveResponse(int, std::shared_ptr<IncomingResponse>) override {}
  void onTransportError() override;

 private:
  using ClientTransaction::ClientTransaction;
};

class ServerTransactionBase : public TransactionBase, public ServerTransaction {
 public:
  const std::shared_ptr<IncomingRequest>& request() const { return request_; }
  // The last response handed to the transport; a message with empty text before the first.
  const std::shared_ptr<IncomingMessage>& lastResponse() const { return lastResponse_; }
  // Sends the last response again, for a retransmitted request. Nothing is reported when the
  // transport is missing, refuses or throws.
  void resendLastResponse();
  // The first call stops the timers, terminates the transaction and takes it out of the bag;
  // later calls do nothing.
  void onTransportError() final;

 protected:
  ServerTransactionBase(UA* ua, std::shared_ptr<SocketTransport> transport,
                        std::shared_ptr<IncomingRequest> request);
  // Makes this transaction the request's server transaction and adds it to the bag.
  void attach();
  void setLastResponse(std::shared_ptr<IncomingMessage> response) {
    lastResponse_ = std::move(response);
  }
  // Cancels every timer of the kind.
  virtual void clearTimers() = 0;

 private:
  std::shared_ptr<IncomingRequest> request_;
  std::shared_ptr<IncomingMessage> lastResponse_ = std::make_shared<IncomingMessage>();
  bool transportError_ = false;
};

class InviteServerTransaction final : public ServerTransactionBase {
 public:
  // Makes the transaction in state PROCEEDING, adds it to the bag and sends the 100 Trying.
  static std::shared_ptr<InviteServerTransaction> create(UA* ua,
                                                         std::shared_ptr<SocketTransport> transport,
                                                         std::shared_ptr<IncomingRequest> request);
  void receiveResponse(int status_code, std::shared_ptr<IncomingMessage> response,
                       std::function<void()> onSuccess, std::function<void()> onFailure) override;
  // Takes the ACK of a non-2xx final response: the state becomes CONFIRMED without an event,
  // and timer I starts.
  void confirm();

 private:
  using ServerTransactionBase::ServerTransactionBase;
  void clearTimers() override;
  void resendProvisional();
  void onTimerH();
  void onTimerL();
  void onTimerI();

  Timer resendProvisionalTimer_, timerL_, timerH_, timerI_;
};

class NonInviteServerTransaction final : public ServerTransactionBase {
 public:
  // Makes the transaction in state TRYING and adds it to the bag; nothing is sent.
  static std::shared_ptr<NonInviteServerTransaction> create(
      UA* ua, std::shared_ptr<SocketTransport> transport, std::shared_ptr<IncomingRequest> request);
  void receiveResponse(int status_code, std::shared_ptr<IncomingMessage> response,
                       std::function<void()> onSuccess, std::function<void()> onFailure) override;

 private:
  using ServerTransactionBase::ServerTransactionBase;
  void clearTimers() override;
  void onTimerJ();

  Timer timerJ_;
};

// The live transactions of a user agent, keyed by kind and branch, in insertion order.
class TransactionBag {
 public:
  void addTransaction(std::shared_ptr<TransactionBase> transaction);
  template <class T>
  std::shared_ptr<T> getTransaction(const std::string& id) const {
    return std::static_pointer_cast<T>(find(typeid(T), id));
  }
  template <class T>
  std::vector<std::shared_ptr<T>> getAll() const {
    std::vector<std::shared_ptr<T>> out;
    for (const auto& entry : entries_) {
      if (entry.kind == typeid(T)) out.push_back(std::static_pointer_cast<T>(entry.transaction));
    }
    return out;
  }
  void removeTransaction(const TransactionBase& transaction);
  std::vector<std::shared_ptr<TransactionBase>> removeAll();
  std::size_t countTransactions() const { return entries_.size(); }

 private:
  struct Entry {
    std::type_index kind;
    std::string id;
    std::shared_ptr<TransactionBase> transaction;
  };
  std::shared_ptr<TransactionBase> find(std::type_index kind, const std::string& id) const;
  std::vector<Entry> entries_;
};

// The name of the server transaction a received request belongs to: its top Via branch when
// the branch carries the RFC 3261 magic cookie. A peer of RFC 2543 writes a branch without it
// (or none at all); its request is named by what RFC 3261 17.2.3 compares instead: the
// Request-URI, the From tag, the Call-ID, the CSeq number and the top Via. That name is the same
// for an INVITE, its CANCEL and the ACK of its non-2xx answer, as the matching asks.
std::string serverTransactionId(const IncomingRequest& request);

// True when the incoming request was dealt with here (a retransmission, the ACK of a non-2xx
// answer, a CANCEL answered and not to be passed on); false when it is new to the user agent.
bool checkTransaction(TransactionBag& bag, const std::shared_ptr<IncomingRequest>& request);

}  // namespace corvane
