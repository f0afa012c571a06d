#pragma once
// The one entry to the SIP stack the application uses. The voice service owns one, adds itself
// as its listener, starts it with a `UaSettings`, places calls through `call`, answers and ends
// them through the `Call` handles it receives, and subscribes to colleagues' presence. The
// facade builds the stack's settings and its user agent (`UA`) with call sessions over the
// given media engine, turns the user agent's transport, registration, session, MESSAGE and
// NOTIFY events into listener notifications, wraps every session in a `Call`, and supplies the
// default call options.
//
//   corvane::SIPUAHelper helper(engine);
//   helper.addSipUaHelperListener(&voiceService);
//   helper.start(settings);                         // the transport connects and registers
//   helper.call("201", true);                       // voice only; false while not connected
//   ...
//   helper.stop();
//
// Listeners are called synchronously on the event loop, in the order they were added; one that
// throws is logged and the others are still called. STREAM alone is notified 100 ms late.
#include <corvane/event_manager/event_manager.h>
#include <corvane/facade/call.h>
#include <corvane/facade/enums.h>
#include <corvane/facade/sip_ua_helper_listener.h>
#include <corvane/facade/ua_settings.h>
#include <corvane/future.h>
#include <corvane/logger.h>
#include <corvane/rtc_session.h>
#include <corvane/settings.h>
#include <corvane/timers.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillmarsh/webrtc/media_engine.h"

namespace corvane {

class Subscriber;
class UA;

class SIPUAHelper : public EventManager {
 public:
  // The sockets the transport uses for the settings.
  using SocketFactory = std::function<SocketList(const UaSettings& settings)>;

  // A STREAM notification waits this long after the session's stream event.
  static constexpr std::chrono::milliseconds kStreamDelay{100};

  // `engine` makes the calls' peer connections and outlives the facade. A given sink becomes
  // where the SIP stack's one logger writes.
  explicit SIPUAHelper(quillmarsh::webrtc::MediaEngine& engine, LogSink logSink = {});
  ~SIPUAHelper() override;
  SIPUAHelper(const SIPUAHelper&) = delete;
  SIPUAHelper& operator=(const SIPUAHelper&) = delete;

  // Stops the previous user agent (without waiting), builds a new one from the settings and
  // starts it. Throws what the transport's sockets refuse (a WebSocket URL that is no ws or wss
  // URL, a TCP address without host) and TypeError without a transport type, before any user
  // agent is built; a failure while building or starting the user agent is logged instead.
  void start(const UaSettings& settings);
  // Stops the user agent (its calls end, it un-registers, its transport closes). The result
  // completes once that close is done (UA::closed): at once, or up to UA::kStopDelay later while
  // the answers to the last requests are awaited; at once with true without a user agent.
  Future<bool> stop();
  // Un-registers and stops registering; false without a user agent.
  Future<bool> unregister();
  bool connected() const;
  bool connecting() const;
  bool registered() const;

  // Starts a call to the target (a number, a user or a SIP URI); false, and nothing placed,
  // unless the transport is connected. The call announces itself as CALL_INITIATION.
  // `voiceOnly`: the audio-only media policy, no video in the constraints and offers;
  // `mediaStream`: a stream the caller captured (the session then does not own it); `headers`:
  // lines added to the INVITE; `customOptions`: laid over the defaults with MapHelper::merge.
  bool call(const std::string& target, bool voiceOnly = false,
            quillmarsh::webrtc::MediaStreamPtr mediaStream = nullptr,
            const std::vector<std::string>& headers = {},
            const std::optional<GrammarMap>& customOptions = std::nullopt);
  // The default call options.
  GrammarMap buildCallOptions(bool voiceOnly = false) const;
  // A "dialog" subscription to the target, started; its NOTIFYs reach `onNewNotify`. Throws
  // NotReadyError before `start`, and what the subscription throws (an unusable target).
  std::shared_ptr<Subscriber> subscribe(const std::string& target);

  void addSipUaHelperListener(SipUaHelperListener* listener);
  void removeSipUaHelperListener(SipUaHelperListener* listener);

  // The sockets of each start: a SIPUATcpSocket to the host and port of `webSocketUrl` (5060
  // when it names none) for TCP, a SIPUAWebSocket on `webSocketUrl` for WS. Tests put their own.
  void setSocketFactory(SocketFactory factory) { socketFactory_ = std::move(factory); }
  const SocketFactory& socketFactory() const { return socketFactory_; }

  // What tests and the voice service read.
  const std::shared_ptr<UA>& ua() const { return ua_; }
  const Settings& settings() const { return settings_; }
  const std::optional<UaSettings>& uaSettings() const { return uaSettings_; }
  // The live calls by session id.
  const std::map<SessionKey, std::shared_ptr<Call>>& calls() const { return calls_; }
  std::shared_ptr<Call> findCall(const SessionKey& id) const;

 private:
  Settings stackSettings(const UaSettings& given) const;
  void subscribeTo(UA& ua);
  void onNewSession(const std::shared_ptr<RTCSession>& session);
  // Sets the call's state and notifies it; false when the call is gone.
  bool notifyCallState(const CallEvent& event, const CallState& state);
  void endCall(const CallEvent& event, const CallState& state);
  void onStream(const EventStream& event);
  void onRefer(const EventCallRefer& event);
  // Calls `notify` on every listener still added, in order; a listener that throws is logged.
  void forEachListener(const char* operation,
                       const std::function<void(SipUaHelperListener&)>& notify);
  // The handlers of every call's events; they do nothing once the facade is gone.
  std::shared_ptr<EventManager> callEventHandlers() const;
  // The peer-connection configuration of a call, with the settings' ICE servers.
  GrammarMap peerConnectionConfig() const;

  // The one check of every callback that may come after the facade is destroyed (from a user
  // agent, a session, a subscription or a timer): the callback calls `body` with this facade
  // and its own arguments while the facade lives, and does nothing afterwards.
  //
  //   ua.on<EventNewRTCSession>(whileAlive(
  //       [](SIPUAHelper& h, const EventNewRTCSession& e) { h.onNewSession(e.session); }));
  template <class Body>
  auto whileAlive(Body body) const {
    return [alive = std::weak_ptr<SIPUAHelper*>(alive_), body](const auto&... args) {
      if (const auto facade = alive.lock()) body(**facade, args...);
    };
  }

  SocketFactory socketFactory_;
  quillmarsh::webrtc::MediaEngine* engine_;
  std::shared_ptr<UA> ua_;
  Settings settings_;
  std::optional<UaSettings> uaSettings_;
  std::map<SessionKey, std::shared_ptr<Call>> calls_;
  std::vector<SipUaHelperListener*> listeners_;
  // User agents stopped by a later start, kept until their transport is down.
  std::vector<std::shared_ptr<UA>> retired_;
  std::set<std::uint64_t> streamTimers_;
  // Lives as long as the facade; whileAlive's callbacks hold it weakly.
  std::shared_ptr<SIPUAHelper*> alive_;
};

}  // namespace corvane
