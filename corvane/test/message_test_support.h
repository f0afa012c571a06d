#pragma once
// A user agent for message tests: alice at pbx.example.com with fixed via host and contact, and
// the doubles of a server transaction and of the transport that record what is sent.
#include <corvane/parser.h>
#include <corvane/timers.h>
#include <corvane/transactions/transaction_roles.h>
#include <corvane/transports/socket_transport.h>
#include <corvane/ua.h>

#include <memory>
#include <string>
#include <vector>

#include "core_test_support.h"

namespace corvane::test {

inline Settings aliceSettings() {
  Settings settings;
  settings.uri = URI::parse("sip:alice@pbx.example.com");
  settings.display_name = "Alice Liddell";
  settings.via_host = "df7jal23ls0d.invalid";
  settings.transport_type = TransportType::WS;
  settings.contact_uri = URI::parse("sip:k2w9x1qa@df7jal23ls0d.invalid;transport=ws");
  return settings;
}

struct RecordingTransport final : SocketTransport {
  bool send(std::string_view data) override {
    sent.emplace_back(data);
    return true;
  }
  std::vector<std::string> sent;
};

struct RecordingServerTransaction final : ServerTransaction {
  void receiveResponse(int status_code, std::shared_ptr<IncomingMessage> response,
                       std::function<void()> onSuccess, std::function<void()> onFailure) override {
    codes.push_back(status_code);
    texts.push_back(response->toString());
    if (onSuccess) onSuccess();
    (void)onFailure;
  }
  std::vector<int> codes;
  std::vector<std::string> texts;
};

// Stack-core tests with a seeded random source, a captured log and alice's user agent.
class MessageTest : public SeededCore {
 protected:
  UA ua{aliceSettings(), nullptr};

  std::shared_ptr<IncomingMessage> parse(std::string_view text) {
    return parser::parseMessage(text, &ua);
  }
  std::shared_ptr<IncomingRequest> parseRequest(std::string_view text) {
    return std::dynamic_pointer_cast<IncomingRequest>(parse(text));
  }
};

// Message tests on the manual clock whose answers go to a recording transport.
class RecordedAnswersTest : public MessageTest {
 protected:
  // The status line of the i-th text sent.
  std::string statusLine(std::size_t i) const {
    return transport->sent.at(i).substr(0, transport->sent.at(i).find("\r\n"));
  }

  ManualTimerService clock;
  ScopedTimerService useClock{clock};
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
};

// CR LF line ends for a text written with \n.
inline std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += "\r\n";
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace corvane::test
