#pragma once
// What the user agent needs of a call session. The call-session layer derives its sessions
// from `RTCSession` and installs a factory on the user agent (`UA::sessionFactory`); the user
// agent makes sessions through it for `call` and for every new incoming INVITE, routes CANCELs,
// INVITEs with Replaces and in-dialog requests to them, and terminates them when it stops.
#include <corvane/event_manager/event_manager.h>
#include <corvane/grammar_value.h>

#include <compare>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvane {

class IncomingRequest;
class UA;

enum class RtcSessionState {
  none,
  inviteSent,
  provisionalResponse,
  inviteReceived,
  waitingForAnswer,
  answered,
  waitingForAck,
  canceled,
  terminated,
  confirmed
};
// Returns the state's text form, such as "RtcSessionState.confirmed".
std::string toString(RtcSessionState state);

// The key of a session in UA::sessions: the Call-ID and a tag (the From tag of an incoming
// call, the local tag of an outgoing one). The two stay apart, so two different pairs never
// make the same key, whatever characters they hold.
struct SessionKey {
  std::string call_id;
  std::string tag;
  friend auto operator<=>(const SessionKey&, const SessionKey&) = default;
};

class RTCSession : public EventManager, public std::enable_shared_from_this<RTCSession> {
 public:
  ~RTCSession() override = default;

  // The session's key, set by initIncoming (Call-ID and From tag) or by connect.
  const SessionKey& id() const { return id_; }
  RtcSessionState status() const { return status_; }

  // Takes a request routed to the session (a CANCEL of its INVITE, an INVITE with Replaces, the
  // requests of its dialogs), which the session answers itself.
  virtual void receiveRequest(std::shared_ptr<IncomingRequest> request) = 0;
  // Starts an outgoing call.
  virtual void connect(const std::string& target, const GrammarMap& options) = 0;
  // Takes a new incoming INVITE; the session enters UA::sessions through UA::newRTCSession.
  virtual void initIncoming(std::shared_ptr<IncomingRequest> request) = 0;
  // Ends the session by CANCEL, rejection or BYE as its state asks; the session leaves
  // UA::sessions through UA::destroyRTCSession when it closes.
  virtual void terminate(const std::optional<GrammarMap>& options = std::nullopt) = 0;

 protected:
  // The implementation keeps both up to date.
  SessionKey id_;
  RtcSessionState status_ = RtcSessionState::none;
};

// Makes a session bound to the user agent.
using RTCSessionFactory = std::function<std::shared_ptr<RTCSession>(UA& ua)>;

}  // namespace corvane
