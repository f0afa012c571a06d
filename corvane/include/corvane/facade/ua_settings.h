#pragma once
// What the voice service hands to the facade's `SIPUAHelper::start`: the account's identity,
// the SIP proxy's WebSocket, the transport, DTMF and session-timer choices, ICE servers and the
// REGISTER extras. Plain values with their defaults; the facade keeps the record it was started
// with and translates it into the stack's `Settings`.
//
//   corvane::UaSettings settings;
//   settings.uri = "sip:alice@example.com";
//   settings.webSocketUrl = "wss://sip.example.com:5065";
//   settings.transportType = corvane::TransportType::WS;
//   settings.dtmfMode = corvane::DtmfMode::RFC2833;
//   settings.webSocketSettings.pingInterval = std::chrono::seconds(10);
#include <corvane/constants.h>
#include <corvane/grammar_value.h>
#include <corvane/settings.h>
#include <corvane/transports/web_socket.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Extras of every REGISTER; the facade copies them into `Settings::
// register_extra_contact_uri_params` and `register_extra_headers`.
struct RegisterParams {
  // Parameters appended to the REGISTER's Contact URI, "name" or "name=value".
  std::vector<std::string> extraContactUriParams;
  // Header fields added to the REGISTER, name to value.
  GrammarMap extraHeaders;
};

// One ICE server of the peer-connection configuration: "urls", and "username" and
// "credential" for a TURN server.
using IceServer = std::map<std::string, std::string>;

struct UaSettings {
  // The built-in SIP proxy when `webSocketUrl` is none: this machine, so that a facade started
  // without an endpoint never reaches out to a host nobody chose.
  static constexpr std::string_view kDefaultWebSocketUrl = "wss://127.0.0.1:5065/";

  // The WebSocket transport's options (ping interval, extra handshake headers).
  WebSocketSettings webSocketSettings;
  // Register once the transport connects; none leaves the stack's default (register).
  std::optional<bool> register_;
  RegisterParams registerParams;
  // The User-Agent header; none leaves the stack's own ("corvane-stack v0.5.3").
  std::optional<std::string> userAgent;
  // The address of record, "sip:" user "@" realm.
  std::optional<std::string> uri;
  // The SIP proxy's WebSocket, ws or wss; none means kDefaultWebSocketUrl.
  std::optional<std::string> webSocketUrl;
  // The digest realm and SIP domain.
  std::optional<std::string> realm;
  std::optional<std::string> authorizationUser;
  // A secret: whoever fills it registers it with the log's redactor first.
  std::optional<std::string> password;
  std::optional<std::string> displayName;
  // The transport is required: the facade refuses to start without it.
  std::optional<TransportType> transportType;
  DtmfMode dtmfMode = DtmfMode::INFO;
  // RFC 4028 session timers.
  bool sessionTimers = true;
  // The ICE gathering time-out, in milliseconds.
  std::int64_t iceGatheringTimeout = 500;
  // The bounds of the transport's reconnection delay, in seconds.
  std::int64_t maxReconnectionInterval = 30;
  std::int64_t minReconnectionInterval = 2;
  // None by default: a facade started without servers named by its user asks no host for
  // addresses; ICE then offers the machine's own.
  std::vector<IceServer> iceServers{};
  std::int64_t iceCandidatePoolSize = 0;
  // The method of session refreshes, as text ("UPDATE", "INVITE").
  std::string sessionTimersRefreshMethod = "UPDATE";

  // Returns INVITE when `sessionTimersRefreshMethod` upper-cased is "INVITE", and UPDATE for
  // any other text (an empty one too).
  SipMethod sessionTimersRefreshMethodEnum() const;
};

}  // namespace corvane
