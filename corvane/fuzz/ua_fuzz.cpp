// libFuzzer target: arbitrary bytes as what a peer sends to a user agent. The input is cut at
// NUL bytes into up to eight received texts, each handed to UA::onTransportData in turn, so a
// sequence (an INVITE, its retransmission, a CANCEL, an ACK, an in-dialog BYE) reaches the
// sanity checks, the transaction layer and the whole routing table, with listeners for every
// record the user agent emits and a session layer that rings, answers, and honours CANCEL and
// BYE. The manual clock then runs every transaction timer out. Any crash, sanitizer report,
// leak, or exception leaving onTransportData is a finding.
#include <corvane/event_manager/call_events.h>
#include <corvane/event_manager/internal_events.h>
#include <corvane/event_manager/message_events.h>
#include <corvane/event_manager/options_events.h>
#include <corvane/logger.h>
#include <corvane/rtc_session.h>
#include <corvane/timers.h>
#include <corvane/transports/socket_transport.h>
#include <corvane/ua.h>

#include "fuzz_support.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace std::chrono_literals;

struct Transport final : corvane::SocketTransport {
  bool send(std::string_view data) override {
    bytes += data.size();
    return true;
  }
  std::size_t bytes = 0;
};

// Rings every new INVITE, answers its second request (a re-INVITE, an INFO, ...) with 200, and
// ends on CANCEL or BYE.
class Session final : public corvane::RTCSession {
 public:
  explicit Session(corvane::UA& ua) : ua_(&ua) {}
  void initIncoming(std::shared_ptr<corvane::IncomingRequest> request) override {
    invite_ = request;
    id_ = {request->call_id, request->from_tag.value_or("")};
    status_ = corvane::RtcSessionState::waitingForAnswer;
    request->to_tag = corvane::utils::newTag();
    request->reply(180);
    ua_->newRTCSession(shared_from_this());
    if (request->cseq % 2 == 0) {
      request->reply(200);
      status_ = corvane::RtcSessionState::confirmed;
    }
  }
  void receiveRequest(std::shared_ptr<corvane::IncomingRequest> request) override {
    if (request->method == corvane::SipMethod::ACK) return;
    if (request->method == corvane::SipMethod::CANCEL) {
      if (invite_) invite_->reply(487);
      end();
      return;
    }
    request->reply(200);
    if (request->method == corvane::SipMethod::BYE) end();
  }
  void connect(const std::string&, const corvane::GrammarMap&) override {}
  void terminate(const std::optional<corvane::GrammarMap>&) override { end(); }

 private:
  void end() {
    status_ = corvane::RtcSessionState::terminated;
    ua_->destroyRTCSession(*this);
  }
  corvane::UA* ua_;
  std::shared_ptr<corvane::IncomingRequest> invite_;
};

corvane::Settings aliceSettings() {
  corvane::Settings settings;
  settings.uri = corvane::URI::parse("sip:alice@pbx.example.com");
  settings.via_host = "df7jal23ls0d.invalid";
  settings.transport_type = corvane::TransportType::WS;
  settings.call_id_prefix = "qmfz1";
  settings.contact_uri = corvane::URI::parse("sip:k2w9x1qa@df7jal23ls0d.invalid;transport=ws");
  return settings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::silenceStackLogger();
  corvane::ManualTimerService clock;
  corvane::ScopedTimerService useClock(clock);
  {
    auto transport = std::make_shared<Transport>();
    corvane::UA ua(aliceSettings(), transport);
    ua.setSessionFactory([](corvane::UA& owner) { return std::make_shared<Session>(owner); });
    ua.on<corvane::EventNewRTCSession>([](const corvane::EventNewRTCSession&) {});
    ua.on<corvane::EventNewMessage>([](const corvane::EventNewMessage&) {});
    ua.on<corvane::EventNewOptions>([](const corvane::EventNewOptions&) {});
    ua.on<corvane::EventSipEvent>([](const corvane::EventSipEvent&) {});
    ua.on<corvane::EventOnNewSubscribe>(
        [](const corvane::EventOnNewSubscribe& e) { e.request->reply(200); });

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    for (int part = 0; part < 8 && start <= input.size(); ++part) {
      const std::size_t end = std::min(input.find('\0', start), input.size());
      ua.onTransportData(*transport, std::string(input.substr(start, end - start)));
      start = end + 1;
    }
    clock.advance(70000ms);
    // Whatever is left ends with the user agent.
    for (const auto& [key, session] : std::map(ua.sessions())) ua.destroyRTCSession(*session);
    for (const auto& [key, dialog] : std::map(ua.dialogs())) ua.destroyDialog(key);
  }
  clock.advance(70000ms);
  return 0;
}
