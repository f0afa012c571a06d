#pragma once
// The user agent's configuration record, with its defaults. The configuration checks fill a
// given record into a fresh one and resolve it when the user agent is created; messages read
// the resolved values (uri, display_name, user_agent, call_id_prefix).
#include <corvane/constants.h>
#include <corvane/transports/socket_interface.h>
#include <corvane/uri.h>
#include <corvane/utils.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane {

enum class DtmfMode { INFO, RFC2833 };
enum class TransportType { TCP, WS };

using SocketList = std::vector<std::shared_ptr<SIPUASocketInterface>>;
// The text a given configuration names, or the URI a resolved one holds.
using RegistrarServer = std::variant<std::monostate, std::string, std::shared_ptr<URI>>;

struct Settings {
  std::optional<std::string> authorization_user;
  std::optional<std::string> password;
  std::optional<std::string> realm;
  std::optional<std::string> ha1;
  std::optional<std::string> display_name;
  std::shared_ptr<URI> uri;
  std::shared_ptr<URI> contact_uri;
  std::string user_agent = "corvane-stack v0.5.3";
  std::optional<std::string> instance_id;
  bool use_preloaded_route = false;
  bool session_timers = true;
  SipMethod session_timers_refresh_method = SipMethod::UPDATE;
  std::int64_t no_answer_timeout = 60;
  // `register` of the configuration (a reserved word in C++).
  bool register_ = true;
  std::optional<std::int64_t> register_expires = 600;
  RegistrarServer registrar_server;
  std::optional<std::vector<std::string>> register_extra_headers;
  std::optional<UriParams> register_extra_contact_uri_params;
  DtmfMode dtmf_mode = DtmfMode::INFO;
  std::optional<TransportType> transport_type;
  // Absent after resolution: the transport holds the sockets then.
  std::optional<SocketList> sockets = SocketList{};
  std::int64_t connection_recovery_max_interval = 30;
  std::int64_t connection_recovery_min_interval = 2;
  std::string via_host = utils::createRandomToken(12) + ".invalid";
  std::optional<std::string> call_id_prefix;
  std::optional<std::string> target_domain;
  std::int64_t ice_gathering_timeout = 500;
  bool log_call_statistics = false;
};

}  // namespace corvane
