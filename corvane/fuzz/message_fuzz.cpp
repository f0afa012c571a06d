// libFuzzer target: arbitrary bytes as a received SIP message through parser::parseMessage. An
// accepted message then has every header of the catalogue parsed on demand, every header looked
// up, passes the sanity checks, and is answered through reply (to a recording server
// transaction) and replyStateless (to a recording transport); a refused request is answered as the
// user agent answers it (sanity_check::answerRefused). Any crash, sanitizer report, leak, or exception leaving the parser or
// the replies is a finding: a peer's bytes must never bring the stack down.
#include <corvane/header_catalogue.h>
#include <corvane/logger.h>
#include <corvane/parser.h>
#include <corvane/sanity_check.h>
#include <corvane/transactions/transaction_roles.h>
#include <corvane/transports/socket_transport.h>
#include <corvane/ua.h>

#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

struct Transaction final : corvane::ServerTransaction {
  void receiveResponse(int, std::shared_ptr<corvane::IncomingMessage> response,
                       std::function<void()>, std::function<void()>) override {
    bytes += response->toString().size();
  }
  std::size_t bytes = 0;
};

struct Transport final : corvane::SocketTransport {
  bool send(std::string_view data) override {
    bytes += data.size();
    return true;
  }
  std::size_t bytes = 0;
};

corvane::UA& userAgent() {
  static corvane::UA ua = [] {
    corvane::Settings settings;
    settings.uri = corvane::URI::parse("sip:alice@pbx.example.com");
    return corvane::UA(settings, nullptr);
  }();
  return ua;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::silenceStackLogger();

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  corvane::parser::RefusedRequest refused;
  const auto message = corvane::parser::parseMessage(input, &userAgent(), &refused);
  if (!message) {
    if (refused.request) {
      if (refused.reason.empty()) __builtin_trap();
      (void)corvane::sanity_check::answerRefused(refused, std::make_shared<Transport>());
    }
    return 0;
  }
  if (refused.request) __builtin_trap();
  if (message->data != input) __builtin_trap();

  for (const corvane::HeaderRule& header : corvane::HeaderCatalogue::headers()) {
    (void)message->getHeaders(header.name);
    (void)message->parseHeader(header.name);
  }
  for (const auto& [name, entries] : message->headers) (void)message->getHeader(name);

  if (auto request = std::dynamic_pointer_cast<corvane::IncomingRequest>(message)) {
    auto transaction = std::make_shared<Transaction>();
    auto transport = std::make_shared<Transport>();
    request->server_transaction = transaction;
    request->transport = transport;
    (void)corvane::sanity_check::sanityCheck(message, userAgent(), transport);
    request->reply(180);
    request->reply(200, std::nullopt, {"Contact: <sip:a@b>"}, "v=0\r\n");
    request->replyStateless(404);
    if (transaction->bytes == 0 || transport->bytes == 0) __builtin_trap();
  }
  return 0;
}
