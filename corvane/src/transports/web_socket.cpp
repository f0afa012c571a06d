/*
 * Adapts a WebSocket client to the SIP transport interface. The constructor validates the URL and
 * derives the SIP URI and the Via transport from it; connect() then creates a new
 * SIPUAWebSocketImpl per attempt and routes its callbacks to onConnect(), onData() and
 * onDisconnect(). No flag is kept here for an attempt under way: the client itself is asked.
 * closed_ is set by disconnect() and cleared when a connection opens, and while it is set send()
 * throws.
 */
#include <corvane/data.h>
#include <corvane/errors.h>
#include <corvane/grammar.h>
#include <corvane/logger.h>
#include <corvane/transports/web_socket.h>
#include <corvane/utils.h>

#include "transports/web_socket_impl.h"

namespace corvane {

namespace {

// Does not return, so the constructor can dereference the parsed result and its host after the
// checks.
[[noreturn]] void refuseUrl(const std::string& url, const std::string& logLine) {
  logger().error(logLine);
  throw AssertionError("Invalid argument: " + url);
}

// Gives text and binary messages one view without copying. The view points into data and must not
// outlive it.
std::string_view textOf(const SIPUASocketInterface::Data& data) {
  if (const auto* text = std::get_if<std::string>(&data)) return *text;
  const auto& bytes = std::get<std::vector<std::uint8_t>>(data);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

SIPUAWebSocket::SIPUAWebSocket(std::string url, WebSocketSettings settings)
    : url_(std::move(url)), webSocketSettings_(std::move(settings)) {
  logger().debug("new() [url:" + url_ + "]");
  std::shared_ptr<ParsedData> parsed;
  try {
    // A parse exception and a result of another kind both leave parsed null, so they end in the
    // same refusal below.
    GrammarValue value = Grammar::parse(url_, "absoluteURI");
    if (value.isParsedData()) parsed = value.parsedData();
  } catch (const std::exception&) {
  }
  if (!parsed) refuseUrl(url_, "invalid WebSocket URI: " + url_);
  const std::string scheme = parsed->scheme.value_or("");
  if (scheme != "wss" && scheme != "ws") refuseUrl(url_, "invalid WebSocket URI scheme: " + scheme);
  // "ws://" alone is an absolute URI too, but there is nothing to connect to.
  if (!parsed->host || parsed->host->empty()) refuseUrl(url_, "invalid WebSocket URI: " + url_);

  // Appended piece by piece: g++ 12 at -O3 takes `":" + text` for an overlapping copy.
  sipUri_ = "sip:";
  sipUri_ += *parsed->host;
  // The port appears only when the URL names one. Scheme wss with "host" and port 8443 gives
  // "sip:host:8443;transport=wss", and viaTransport_ becomes "WSS"; without a port it is
  // "sip:host;transport=wss".
  if (parsed->port) {
    sipUri_ += ':';
    sipUri_ += std::to_string(*parsed->port);
  }
  sipUri_ += ";transport=";
  sipUri_ += scheme;
  logger().debug("SIP URI: " + sipUri_);
  viaTransport_ = utils::toUpperAscii(scheme);
}

// The callbacks capture a raw this, so they are cleared before the close; destroying the transport
// therefore does not call onDisconnect() through them.
SIPUAWebSocket::~SIPUAWebSocket() {
  if (client_) {
    client_->onOpen = nullptr;
    client_->onMessage = nullptr;
    client_->onClose = nullptr;
    client_->close();
  }
}

bool SIPUAWebSocket::isConnecting() const {
  return client_ && client_->connecting();
}

void SIPUAWebSocket::connect() {
  logger().debug("connect()");
  if (connected_) {
    logger().debug("WebSocket " + url_ + " is already connected");
    return;
  }
  if (isConnecting()) {
    logger().debug("WebSocket " + url_ + " is connecting");
    return;
  }
  if (client_) disconnect();
  try {
    logger().debug("connecting to WebSocket " + url_);
    auto client = std::make_shared<SIPUAWebSocketImpl>(url_);
    client_ = client;
    // The callbacks are set before the client connects, so that no event can arrive without a
    // handler.
    client->onOpen = [this] {
      closed_ = false;
      connected_ = true;
      logger().debug("Web Socket is now connected");
      logger().debug("WebSocket " + url_ + " connected");
      invokeCallback(onConnect());
    };
    client->onMessage = [this](const Data& data) {
      logger().debug("Received WebSocket message");
      // Messages with nothing left after trimming stop here and never reach onData(). Trimming
      // serves only this test; other messages are passed on unchanged.
      if (utils::trim(textOf(data)).empty()) {
        logger().debug("Received and ignored empty packet");
        return;
      }
      invokeCallback(onData(), data);
    };
    client->onClose = [this](std::optional<int> code, std::optional<std::string> reason) {
      logger().debug("Closed [" + (code ? std::to_string(*code) : std::string("null")) + ", " +
                     reason.value_or("null") + "]!");
      connected_ = false;
      logger().debug("WebSocket " + url_ + " closed");
      invokeCallback(onDisconnect(), *this, false, code, std::move(reason));
    };
    // "sip" is the WebSocket subprotocol name for SIP.
    client->connect({"sip"}, webSocketSettings_);
  } catch (const std::exception& e) {
    logger().error(e.what(), e.what());
    connected_ = false;
    logger().error("WebSocket " + url_ + " error: " + e.what(), e.what());
    // An attempt that cannot even start must still end as a close, or the transport would
    // stay "connecting" and never try again.
    if (auto client = client_) {
      // onDisconnect() is called directly below with code 500, so the client's own close report is
      // removed to avoid a second one.
      client->onClose = nullptr;
      client->close();
    }
    invokeCallback(onDisconnect(), *this, false, 500, std::string(e.what()));
  }
}

// A repeated call returns at once, so the handler hears of a local close once, with code 0. The
// state is changed before the handler runs, and the client is closed after it.
void SIPUAWebSocket::disconnect() {
  logger().debug("disconnect()");
  if (closed_) return;
  closed_ = true;
  connected_ = false;
  logger().debug("WebSocket " + url_ + " closed");
  invokeCallback(onDisconnect(), *this, false, 0, std::string("Client send disconnect"));
  // The local copy keeps the client alive during close(), even if client_ is replaced meanwhile.
  // An exception from close() is logged and goes no further, since the disconnect has already been
  // reported.
  if (auto client = client_) {
    try {
      client->close();
    } catch (const std::exception& e) {
      logger().error(std::string("close() | error closing the WebSocket: ") + e.what(), e.what());
    }
  }
}

// Failure always shows as an exception, and the only value returned is true. A closed transport
// throws before the try block; a missing client or a failing send is logged first and then
// rethrown to the caller.
bool SIPUAWebSocket::send(const std::string& data) {
  logger().debug("send()");
  if (closed_) throw std::runtime_error("transport closed");
  try {
    if (!client_) throw std::runtime_error("the WebSocket has not been connected");
    client_->send(data);
  } catch (const std::exception& e) {
    logger().error(std::string("send() | error sending message: ") + e.what(), e.what());
    throw;
  }
  return true;
}

}  // namespace corvane
