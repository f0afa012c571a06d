#pragma once
// The call session over the WebRTC media engine: one SIP INVITE session together with its peer
// connection. The user agent makes it through the factory below, for `UA::call` (an outgoing
// call, `connect`) and for every new incoming INVITE (`initIncoming`, then `answer` when the
// user accepts, and `answerEarly` before it where the ringing call sends early media). It emits
// the call records on itself; the facade's handlers hear them.
//
//   quillmarsh::webrtc::GstMediaEngine engine;
//   ua->setSessionFactory(corvane::WebRtcSession::factory(engine));
//   auto session = corvane::WebRtcSession::create(*ua, engine);
//   co_await session->connect("bob", options, {});  // options: facade/call_options.h
//   session->terminate();  // a CANCEL, a rejection or a BYE, as the state asks
//
// Everything runs on the one event loop. The session waits at the peer-connection creation, the
// capture, each track and each description; after every wait it checks whether it was
// terminated meanwhile (terminated(), throwIfTerminated(), openSession()) and then stops
// without sending.
#include <corvane/dialog.h>
#include <corvane/event_manager/call_events.h>
#include <corvane/event_manager/internal_events.h>
#include <corvane/facade/call_options.h>
#include <corvane/facade/enums.h>
#include <corvane/rtc_session.h>
#include <corvane/rtc_session/refer_notifier.h>
#include <corvane/rtc_session/refer_subscriber.h>
#include <corvane/sip_message.h>
#include <corvane/timers.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QCoro/QCoroTask>

#include "quillmarsh/core/completer.h"
#include "quillmarsh/core/json.h"
#include "quillmarsh/webrtc/media_engine.h"

namespace corvane {

class DtmfQueue;

namespace webrtc = quillmarsh::webrtc;
using quillmarsh::Json;

// The session's protocol timers.
struct SIPTimers {
  Timer ackTimer;           // waits for the ACK of a sent 2xx
  Timer expiresTimer;       // the Expires of an incoming INVITE
  Timer invite2xxTimer;     // 2xx retransmission
  Timer userNoAnswerTimer;  // no answer to an incoming call
};

// RFC 4028 session-timer state.
struct RFC4028Timers {
  bool enabled = true;
  SipMethod refreshMethod = SipMethod::UPDATE;
  std::int64_t defaultExpires = 90;
  std::int64_t currentExpires = 0;
  bool running = false;
  // Whether this side refreshes.
  bool refresher = false;
  Timer timer;
};

class WebRtcSession final : public RTCSession, public DialogOwner {
 public:
  // A session bound to the user agent, over the engine (which outlives every session).
  static std::shared_ptr<WebRtcSession> create(UA& ua, webrtc::MediaEngine& engine);
  // The factory the user agent makes its sessions with. Installs the SDP reader that messages'
  // parseSDP uses.
  static RTCSessionFactory factory(webrtc::MediaEngine& engine);
  ~WebRtcSession() override;
  WebRtcSession(const WebRtcSession&) = delete;
  WebRtcSession& operator=(const WebRtcSession&) = delete;

  // ---- what the user agent calls
  // Hands the request to the session's current request handler: the dispatcher, or the one
  // that waits for an ACK before a BYE.
  void receiveRequest(std::shared_ptr<IncomingRequest> request) override;
  // Starts `connect` without waiting; its failure is logged and emitted as EventConnectFailed.
  // Throws InvalidStateError on a session that is not new and TypeError for a target that does
  // not normalise.
  void connect(const std::string& target, const GrammarMap& options) override;
  void initIncoming(std::shared_ptr<IncomingRequest> request) override {
    initIncoming(std::move(request), {});
  }
  // Throws InvalidStateError on a terminated session, TypeError or InvalidStateError for a
  // status code the action cannot carry.
  void terminate(const std::optional<GrammarMap>& options = std::nullopt) override;

  // ---- DialogOwner
  UA& userAgent() const override { return *ua_; }
  std::shared_ptr<RTCSession> session() override { return shared_from_this(); }

  // ---- the call
  using InitCallback = std::function<void(WebRtcSession&)>;
  // An outgoing call; `initCallback` (may be empty) sees the session just before it is
  // announced. Fails with InvalidStateError on a session that is not new, with TypeError
  // "Invalid target: ..." for a target that does not normalise and with TypeError for an option
  // of the wrong kind; the session is then untouched and never announced.
  QCoro::Task<> connect(std::string target, GrammarMap options, InitCallback initCallback);
  // Takes a new incoming INVITE: checks it, rings with a 180 after announcing itself.
  void initIncoming(std::shared_ptr<IncomingRequest> request, InitCallback initCallback);
  // Answers a ringing incoming call with a 200 carrying our answer (or our offer, when the
  // INVITE had none). Fails with NotSupportedError on an outgoing session, InvalidStateError
  // unless it is waiting for an answer or once it has ended, and TypeError when the media
  // cannot be set up (the call has then been answered with an error and failed).
  // A call answered early (answerEarly below) sends the early answer's description in its 200,
  // with no second capture or negotiation; its own media options are not used, and it waits
  // for an early answer still being made (and fails as that fails).
  QCoro::Task<> answer(GrammarMap options = {});
  // Early media (RFC 3960, the gateway model): the media steps of answer() (capture, the
  // caller's offer, our answer) made while the call rings, our answer sent in an unreliable
  // 183 Session Progress with the early dialog's To tag and our Contact. The call keeps ringing:
  // the no-answer and Expires timers run on, a CANCEL or a rejection ends it as before and
  // releases the media. Options as answer(). Fails with NotSupportedError on an outgoing
  // session; with InvalidStateError unless it is waiting for an answer, for a second early
  // answer, and for an INVITE without an offer (there is nothing to answer early: the call
  // rings on untouched); and as answer() does when the media cannot be set up (480, 488 or 500
  // has then gone to the caller and the call failed) or the call ended meanwhile.
  QCoro::Task<> answerEarly(GrammarMap options = {});
  // An early answer was made or is being made.
  bool answeredEarly() const { return earlyAnswer_.has_value(); }
  // Sends the method in the confirmed dialog. Throws NotReadyError without one.
  std::shared_ptr<OutgoingRequest> sendRequest(SipMethod method, DialogRequestOptions options = {});

  // The failures the session's own requests report.
  void onDialogError();
  void onRequestTimeout();
  void onTransportError();

  // ---- what the voice service and tests read
  Direction direction() const { return direction_; }
  // The peer's address: the To of an outgoing call, the From of an incoming one.
  const std::shared_ptr<NameAddrHeader>& remoteIdentity() const { return remoteIdentity_; }
  const std::string& fromTag() const { return fromTag_; }
  const std::string& toTag() const { return toTag_; }
  // The application's data of the call: the "data" option of connect or answer (connect also
  // sets "video" to whether the call offers video).
  const GrammarMap& data() const { return data_; }
  // Puts the session in a state without the exchange that leads there, for tests of what
  // reads the state.
  void setStatusForTesting(RtcSessionState status) { status_ = status; }
  // The initial INVITE: ours (replaced by its re-authenticated copy) or the received one.
  std::shared_ptr<OutgoingRequest> outgoingRequest() const { return request_; }
  std::shared_ptr<IncomingRequest> incomingRequest() const { return incoming_; }

  const std::shared_ptr<Dialog>& dialog() const { return dialog_; }
  std::size_t earlyDialogCount() const { return earlyDialogs_.size(); }
  const webrtc::RTCPeerConnectionPtr& connection() const { return connection_; }
  const webrtc::MediaStreamPtr& localMediaStream() const { return localMediaStream_; }
  const std::vector<webrtc::RTCRtpSenderPtr>& rtpSenders() const { return rtpSenders_; }
  const RFC4028Timers& sessionTimers() const { return sessionTimers_; }
  const SIPTimers& timers() const { return timers_; }
  bool isCanceled() const { return isCanceled_; }
  bool isConfirmed() const { return isConfirmed_; }
  bool isReadyToReOffer() const { return rtcReady_; }
  bool audioOnly() const { return audioOnly_; }
  const std::string& contact() const { return contact_; }
  // The ICE supervision: a grace timer is pending / a restart is under way.
  bool iceGraceRunning() const { return static_cast<bool>(iceDisconnectTimer_); }
  bool iceRestarting() const { return iceRestarting_; }

  // Where the re-offer machinery plugs in: the re-offer an ICE restart sends, given its offer
  // constraints. None installed: the restart is refused and ICE supervision waits for the
  // connection to come back.
  std::function<void(const Json& offerConstraints)> iceRestartOffer;

  // ---- media (peer connection, local descriptions)
  QCoro::Task<> createRTCConnection(Json pcConfig, Json rtcConstraints);
  // Offer or answer, handed out once ICE gathering produced candidates: 500 ms after the first
  // one, or when gathering completes. A session that ends meanwhile fails the wait with
  // InvalidStateError "Invalid status: terminated".
  QCoro::Task<webrtc::RTCSessionDescription> createLocalDescription(
      SdpType type, std::optional<Json> constraints);
  // The remote offer without its "text" media sections; none stays none.
  static std::optional<std::string> sdpOfferToWebRTC(const std::optional<std::string>& sdp);

  // ---- DTMF and INFO (dtmf.cpp, info.cpp)
  // Queues the tones (0-9, A-D, R, #, *, and "," for a 2 s pause; letters in either case) to be
  // sent one after another in the user agent's DTMF mode; returns before any is sent. Options
  // "duration" (ms, 100; clamped to 70..6000), "interToneGap" (ms, 500; at least 50),
  // "sendInterval" (ms between two tones' starts; never less than the clamped duration and gap),
  // "extraHeaders" (INFO mode). Throws InvalidStateError unless waitingForAck or confirmed and
  // TypeError "Invalid tones: ..." for anything else, queueing nothing.
  void sendDTMF(const std::string& tones, GrammarMap options = {});
  // The engine's DTMF sender of the first audio RTP sender; none without one.
  webrtc::RTCDTMFSender* dtmfSender() const;
  // An INFO the dispatcher accepted.
  void receiveInfo(std::shared_ptr<IncomingRequest> request);

 private:
  Direction direction_ = Direction::outgoing;
  std::shared_ptr<NameAddrHeader> remoteIdentity_;
  std::string fromTag_;
  std::string toTag_;
  GrammarMap data_;
  WebRtcSession(UA& ua, webrtc::MediaEngine& engine);
  std::shared_ptr<WebRtcSession> self() {
    return std::static_pointer_cast<WebRtcSession>(shared_from_this());
  }
  bool terminated() const { return status_ == RtcSessionState::terminated; }
  // Throws InvalidStateError "Invalid status: terminated" once the session has ended: the test
  // an answer or a capture makes after each wait before it goes on.
  void throwIfTerminated() const;
  // The session behind `weak` while it lives and has not ended, else null: the one test each of
  // the session's timers and request callbacks makes before it acts.
  static std::shared_ptr<WebRtcSession> openSession(const std::weak_ptr<WebRtcSession>& weak);

  // outgoing call
  QCoro::Task<> sendInitialRequest(Json pcConfig, Json mediaConstraints,
                                   webrtc::MediaStreamPtr mediaStream);
  QCoro::Task<> receiveInviteResponse(std::shared_ptr<IncomingResponse> response);
  // A 2xx once the call has its dialog: a retransmission is acknowledged again, another fork's
  // answer is acknowledged and ended with a BYE in its own dialog.
  void receiveLaterSuccess(const std::shared_ptr<IncomingResponse>& response);
  // A response to an INVITE we cancelled before it was answered: a 1xx lets the CANCEL go out,
  // a 2xx is acknowledged and ended at once.
  void receiveAfterCancel(const std::shared_ptr<IncomingResponse>& response, std::int64_t code);
  // A 101 to 199: the early dialog, the progress event and the early answer as a preview.
  QCoro::Task<> receiveProvisional(std::shared_ptr<IncomingResponse> response, std::int64_t code);
  // The first 2xx: the dialog, the answer, the session timer, the ACK and the confirmation; an
  // answer the engine refuses ends the call with a BYE.
  QCoro::Task<> receiveSuccess(std::shared_ptr<IncomingResponse> response);
  // Makes and sets a new local offer before the answer of a 2xx is applied; false when that
  // failed (the call is then ended) or the session ended meanwhile.
  QCoro::Task<bool> renewLocalOffer(std::shared_ptr<IncomingResponse> response);
  // Captures (or takes) the local stream and adds its tracks; false when the session ended
  // meanwhile. `onCaptureFailed` runs before the capture error is thrown on.
  QCoro::Task<bool> attachLocalMedia(const Json& pcConfig, const Json& mediaConstraints,
                                     webrtc::MediaStreamPtr mediaStream,
                                     const std::function<void()>& onCaptureFailed);

  // What answer() reads from its options and hands from one step to the next.
  struct AnswerPlan {
    std::shared_ptr<IncomingRequest> request;
    std::vector<std::string> extraHeaders;
    Json mediaConstraints;
    webrtc::MediaStreamPtr mediaStream;
    Json pcConfig;
    Json rtcConstraints;
    std::int64_t sessionTimersExpires = 0;
  };
  // Reads the answer's options and keeps in the session what it needs later (the audio-only
  // policy, the offer and answer constraints, the data). Throws TypeError for an option of the
  // wrong kind.
  AnswerPlan readAnswerOptions(const GrammarMap& given);
  // Fits the capture constraints (or the caller's stream) to the media the peer offered.
  void fitCaptureToOffer(AnswerPlan& plan) const;
  // Captures (or takes) the local stream for the answer; false when the session ended
  // meanwhile. A refused capture answers 480, fails the session and throws InvalidStateError.
  QCoro::Task<bool> attachAnswerMedia(const AnswerPlan& plan);
  // Sets the peer's offer as the remote description. A refused offer answers 488, fails the
  // session and throws TypeError; a session that ended meanwhile throws InvalidStateError.
  QCoro::Task<> applyIncomingOffer(std::shared_ptr<IncomingRequest> request);
  // Our answer (or our offer, when the INVITE had none). A failure answers 500, fails the
  // session and throws TypeError; a session that ended meanwhile throws InvalidStateError.
  QCoro::Task<webrtc::RTCSessionDescription> createAnswerDescription(
      std::shared_ptr<IncomingRequest> request);
  // Sends the 200 with the description; its delivery starts the wait for the ACK.
  void sendAnswer(AnswerPlan& plan, const std::string& sdp);

  // Sets the remote description; the engine's error text, or none.
  QCoro::Task<std::optional<std::string>> applyRemoteDescription(std::string sdp,
                                                                 webrtc::RTCSdpType type);
  // Logs a remote description the engine refused and emits EventSetRemoteDescriptionFailed.
  void remoteDescriptionFailed(const std::string& error);
  void emitStream(Originator originator, webrtc::MediaStreamPtr stream);

  // life cycle
  bool createDialog(const std::shared_ptr<IncomingMessage>& message, Dialog::Type type,
                    bool early = false);
  void progress(Originator originator, std::shared_ptr<IncomingResponse> response,
                std::optional<std::int64_t> statusCode = std::nullopt);
  void accepted(std::shared_ptr<IncomingResponse> response = nullptr);
  void confirmed();
  void connecting();
  void newRTCSession();
  void failed(Originator originator, std::shared_ptr<IncomingMessage> message,
              std::optional<std::int64_t> statusCode, std::optional<std::string> cause,
              std::optional<std::string> reasonPhrase);
  void ended(Originator originator, std::shared_ptr<IncomingMessage> message, ErrorCause cause);
  void close();
  void acceptAndTerminate(const std::shared_ptr<IncomingResponse>& response,
                          std::optional<std::int64_t> statusCode = std::nullopt,
                          std::optional<std::string> reasonPhrase = std::nullopt);
  void handleSessionTimersInIncomingResponse(const IncomingResponse& response);
  void handleSessionTimersInIncomingRequest(const IncomingRequest& request,
                                            std::vector<std::string>& extraHeaders);
  void runSessionTimer();
  // The session refresh: an UPDATE without an offer, or a re-INVITE when the refresh method is
  // INVITE.
  void sendRefresh();
  void setInvite2xxTimer(std::shared_ptr<IncomingRequest> request,
                         std::vector<std::string> extraHeaders, std::string body);
  void scheduleInvite2xx(std::shared_ptr<IncomingRequest> request,
                         std::vector<std::string> extraHeaders, std::string body,
                         std::chrono::milliseconds interval);
  void setACKTimer();

  // What terminate() reads from its options.
  struct Termination {
    std::string cause;
    std::optional<std::int64_t> statusCode;
    std::optional<std::string> reasonPhrase;
    std::vector<std::string> extraHeaders;
    std::optional<std::string> body;
  };
  static Termination readTermination(const GrammarMap& options);
  // Ends an outgoing call that has no answer yet: a CANCEL now after a provisional response,
  // else once one comes. Throws TypeError for a status code outside 200 to 699.
  void cancelInvite(const Termination& termination);
  // Rejects a ringing incoming call (480 unless a code is given). Throws InvalidStateError for a
  // code outside 300 to 699.
  void rejectInvite(const Termination& termination);
  // Ends an answered call with a BYE. Throws InvalidStateError for a status code outside 200 to
  // 699.
  void endWithBye(Termination termination);
  // The BYE of an incoming call whose 200 is not acknowledged yet: it goes out once the ACK
  // comes or the INVITE transaction ends, whichever is first.
  void sendByeAfterAck(const Termination& termination, const std::optional<std::string>& reason);

  // dispatcher
  void dispatch(std::shared_ptr<IncomingRequest> request);
  QCoro::Task<> receiveAck(std::shared_ptr<IncomingRequest> request);
  // Logs the operation and ends the call with the code, the text as its reason and cause.
  void endAfterRequestFailure(std::string_view operation, std::int64_t statusCode,
                              std::string_view text);
  // Runs terminate where a failure of it can only be logged.
  void terminateQuietly(const GrammarMap& options, std::string_view operation);

  // ICE supervision
  void onIceConnectionState(webrtc::RTCIceConnectionState state);
  void onIceDisconnectTimer();
  void iceRestart();
  void cancelIceTimer();

  struct DescriptionRun {
    quillmarsh::Completer<webrtc::RTCSessionDescription> result;
    bool readyDone = false;
    bool timerStarted = false;
    Timer timer;
  };
  // The steps of createLocalDescription. The offer or answer with the media policy applied;
  // a failure is announced (EventCreateOfferFailed, EventCreateAnswerFialed) and thrown on.
  QCoro::Task<webrtc::RTCSessionDescription> createDescription(
      webrtc::RTCPeerConnectionPtr connection, SdpType type, Json constraints);
  // A new pending description, handed out once the connection's candidates are gathered.
  std::shared_ptr<DescriptionRun> watchCandidates(const webrtc::RTCPeerConnectionPtr& connection);
  // Sets the local description; a failure drops the pending one, is announced
  // (EventSetLocalDescriptionFailed) and thrown on.
  QCoro::Task<> setLocalDescription(webrtc::RTCPeerConnectionPtr connection,
                                    webrtc::RTCSessionDescription description,
                                    std::shared_ptr<DescriptionRun> run);
  void descriptionReady(const std::shared_ptr<DescriptionRun>& run);

  UA* ua_;
  webrtc::MediaEngine* engine_;
  std::shared_ptr<Dialog> dialog_;
  std::map<Dialog::Id, std::shared_ptr<Dialog>> earlyDialogs_;
  std::string contact_;
  webrtc::RTCPeerConnectionPtr connection_;
  std::vector<webrtc::RTCRtpSenderPtr> rtpSenders_;
  std::shared_ptr<OutgoingRequest> request_;
  std::shared_ptr<IncomingRequest> incoming_;
  std::shared_ptr<RequestSender> requestSender_;
  bool isCanceled_ = false;
  std::optional<std::string> cancelReason_;
  bool isConfirmed_ = false;
  bool lateSdp_ = false;
  std::optional<Json> rtcOfferConstraints_;
  std::optional<Json> rtcAnswerConstraints_;
  bool audioOnly_ = false;
  webrtc::MediaStreamPtr localMediaStream_;
  bool ownsLocalMediaStream_ = false;
  bool rtcReady_ = true;
  Timer iceDisconnectTimer_;
  bool iceRestarting_ = false;
  SIPTimers timers_;
  RFC4028Timers sessionTimers_;
  std::optional<webrtc::RTCIceGatheringState> iceGatheringState_;
  std::shared_ptr<DescriptionRun> pendingDescription_;
  // The early answer's description, once answerEarly() started: what the 200 carries.
  std::optional<quillmarsh::Completer<webrtc::RTCSessionDescription>> earlyAnswer_;
  // Replaced while a BYE waits for the ACK of our 2xx.
  std::function<void(std::shared_ptr<IncomingRequest>)> requestHandler_;
  // close() ran (the status alone does not say it: a BYE after an unusable 2xx sets terminated
  // before the failure closes the session).
  bool closed_ = false;

  // ==== Re-offers, hold and mute (rtc_session/reoffer.cpp) and the peer's offers inside the
  // call: re-INVITE and UPDATE (rtc_session/in_dialog_offer.cpp).
 public:
  // The options of a re-offer's request. Its outcome arrives on `eventHandlers`: EventSucceeded
  // with the 2xx, EventCallFailed for an error response or an unusable answer.
  struct ReOfferOptions {
    std::vector<std::string> extraHeaders{};
    std::shared_ptr<EventManager> eventHandlers{};  // a new empty bag when none
    std::optional<Json> rtcOfferConstraints{};      // else the session's own
    bool sdpOffer = false;                          // UPDATE only: carry an offer
    // A 491 (the peer's offer crossed ours) sends the re-INVITE once more after 2.1 to 4 s
    // (RFC 3261 section 14.1) instead of failing at once.
    bool retryAfterGlare = false;
  };
  struct RenegotiateOptions {
    std::vector<std::string> extraHeaders{};
    std::shared_ptr<EventManager> eventHandlers{};
    std::optional<Json> rtcOfferConstraints{};
    std::optional<Json> mediaConstraints{};
    std::optional<Json> pcConfig{};
    bool useUpdate = false;
  };
  using HoldDone = std::function<void(std::shared_ptr<IncomingResponse>)>;

  // Puts the call on hold (the offer's directions say so) or takes it off; true when the
  // re-offer went out. `done` sees the peer's 2xx. Options: "useUpdate" (present: UPDATE),
  // "extraHeaders".
  bool hold(const GrammarMap& options = {}, HoldDone done = {});
  bool unhold(const GrammarMap& options = {}, HoldDone done = {});
  // {"local": held by us, "remote": held by the peer}.
  GrammarMap isOnHold() const;
  bool localHold() const { return localHold_; }
  bool remoteHold() const { return remoteHold_; }
  // The microphone only: nothing reaches the peer.
  void mute();
  void unmute();
  bool audioMuted() const { return audioMuted_; }
  // A new offer by re-INVITE (or UPDATE); true when it went out.
  bool renegotiate(RenegotiateOptions options);
  bool renegotiate() { return renegotiate(RenegotiateOptions{}); }
  void sendReinvite(ReOfferOptions options);
  void sendUpdate(ReOfferOptions options);
  // Whether a re-offer may go out now: no description is being made, the dialog stands, no
  // offer is in progress either way (nor a glare retry waiting).
  bool canReOffer() const;
  // The offer with the hold state in its audio and video directions.
  std::string mangleOffer(const std::string& sdp) const;
  // The last re-INVITE carried no offer: ours went in the 200, the answer comes in the ACK.
  bool lateSdp() const { return lateSdp_; }
  // The reject callback of EventReInvite with its options: "status_code" (403), "reason_phrase",
  // "extraHeaders". False unless confirmed; throws TypeError for a code outside 300 to 699.
  bool rejectReinvite(const std::shared_ptr<IncomingRequest>& request, const GrammarMap& options);

 private:
  QCoro::Task<> runReOffer(SipMethod method, ReOfferOptions options);
  // One 2xx of a re-offer (retransmissions included); `answered` is set by the first.
  QCoro::Task<> reOfferAnswered(SipMethod method, ReOfferOptions options,
                                std::shared_ptr<IncomingResponse> response,
                                std::shared_ptr<bool> answered);
  void reOfferFailed(const ReOfferOptions& options);
  bool changeHold(bool hold, const GrammarMap& options, HoldDone done);
  void setLocalMediaStatus();
  void onhold(Originator originator);
  void onunhold();
  void toggleMuteAudio(bool mute);
  void toggleMuteVideo(bool mute);

  QCoro::Task<webrtc::RTCSessionDescription> processInDialogSdpOffer(
      std::shared_ptr<IncomingRequest> request);
  QCoro::Task<> receiveReinvite(std::shared_ptr<IncomingRequest> request);
  QCoro::Task<> receiveUpdate(std::shared_ptr<IncomingRequest> request);
  // A body of another type is answered 415; a failed offer is logged after `failureText`.
  QCoro::Task<std::optional<webrtc::RTCSessionDescription>> answerInDialogOffer(
      std::shared_ptr<IncomingRequest> request, std::string failureText);
  // The 200 to a re-INVITE with our answer, or with our offer after one without a body.
  void answerReinvite(const std::shared_ptr<IncomingRequest>& request, std::string sdp);
  // Keeps the peer's re-INVITE or UPDATE whose answer is still to come, so that a call that
  // ends first answers it 487 (endPeerOffers, from close) instead of leaving it to time out.
  void keepPeerOffer(const std::shared_ptr<IncomingRequest>& request);
  void endPeerOffers();

  bool localHold_ = false;
  bool remoteHold_ = false;
  bool audioMuted_ = false;
  bool glareRetryPending_ = false;
  Timer glareRetryTimer_;
  std::vector<std::shared_ptr<IncomingRequest>> peerOffers_;

  // ---- transfer by REFER (refer.cpp): outgoing REFERs with their subscribers, the peer's
  // NOTIFYs for them, the peer's REFER and an INVITE with Replaces in the dialog
 public:
  // Sends a REFER to the target (a number, a user or a SIP URI); none unless the call is
  // waitingForAck or confirmed. Throws TypeError "Invalid target: ..." for a target that does not
  // normalise.
  std::shared_ptr<ReferSubscriber> refer(const std::string& target, ReferOptions options = {});
  // The outgoing REFERs whose outcome is still open, by their id.
  const std::map<std::int64_t, std::shared_ptr<ReferSubscriber>>& referSubscribers() const {
    return referSubscribers_;
  }

 private:
  struct IncomingRefer;
  void receiveNotify(const std::shared_ptr<IncomingRequest>& request);
  void receiveRefer(const std::shared_ptr<IncomingRequest>& request);
  void receiveReplaces(const std::shared_ptr<IncomingRequest>& request);
  bool acceptRefer(const std::shared_ptr<IncomingRefer>& refer, EventCallRefer::Init init,
                   GrammarMap options);
  std::map<std::int64_t, std::shared_ptr<ReferSubscriber>> referSubscribers_;

  // DTMF (dtmf.cpp): the tones waiting to be sent, made on the first sendDTMF.
  std::shared_ptr<DtmfQueue> dtmfQueue_;
};

}  // namespace corvane
