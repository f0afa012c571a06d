#pragma once
// The stack's configuration. The facade fills a `Settings` and hands it to the user agent, which
// copies it into its own record through the checks (`config::load`) and completes it
// (`config::loadConfig`: generated identifiers, derived defaults, the transport). Afterwards
// every layer reads only the user agent's record; `config::set` changes a few values while it
// runs.
//
//   corvane::Settings given;
//   given.sockets = {std::make_shared<corvane::SIPUAWebSocket>("wss://sip.example.com:5065")};
//   given.uri = corvane::URI::parse("sip:alice@example.com");
//   given.transport_type = corvane::TransportType::WS;
//   corvane::Settings own;
//   auto transport = corvane::config::loadConfig(given, own);  // throws ConfigurationError
#include <corvane/constants.h>
#include <corvane/errors.h>
#include <corvane/ordered_map.h>
#include <corvane/socket_transport.h>
#include <corvane/transports/socket_interface.h>
#include <corvane/uri.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane {

enum class TransportType { TCP, WS };
// "TransportType.WS"
std::string toString(TransportType type);

// How call sessions send DTMF.
enum class DtmfMode { INFO, RFC2833 };

using SocketList = std::vector<std::shared_ptr<SIPUASocketInterface>>;

// A registrar server: the text a configuration gives, or the URI a resolved one holds.
using RegistrarServer = std::variant<std::monostate, std::string, std::shared_ptr<URI>>;

// The settings of one user agent, with their defaults. `register` is a C++ keyword, hence the
// trailing underscore of `register_`.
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
  // Seconds in a given configuration, milliseconds in a resolved one.
  std::int64_t no_answer_timeout = 60;
  bool register_ = true;
  std::optional<std::int64_t> register_expires = 600;
  RegistrarServer registrar_server;
  std::optional<std::vector<std::string>> register_extra_headers;
  std::optional<UriParams> register_extra_contact_uri_params;
  DtmfMode dtmf_mode = DtmfMode::INFO;
  std::optional<TransportType> transport_type;
  // Absent after resolution: the transport holds the sockets then.
  std::optional<SocketList> sockets = SocketList{};
  int connection_recovery_max_interval = 30;
  int connection_recovery_min_interval = 2;
  // Drawn when the record is made: 12 random characters and ".invalid".
  std::string via_host = defaultViaHost();
  std::optional<std::string> call_id_prefix;
  std::optional<std::string> target_domain;
  int ice_gathering_timeout = 500;
  bool log_call_statistics = false;

  // The resolved registrar (null before resolution or when none was set).
  std::shared_ptr<URI> registrarServerUri() const;

  static std::string defaultViaHost();
};

// The settings that change while the user agent runs.
struct DynamicSettings {
  bool register_ = false;
};

// A rejected configuration: "Missing parameter: uri", or "Invalid value [] for parameter
// \"sockets\"" with the value written as JSON.
class ConfigurationError : public std::runtime_error {
 public:
  // The missing-parameter error.
  explicit ConfigurationError(std::string parameter);
  // The invalid-value error; `valueJson` is the value's JSON text.
  ConfigurationError(std::string parameter, std::string valueJson);

  const std::string& parameter() const { return parameter_; }
  const std::optional<std::string>& value() const { return value_; }

 private:
  std::string parameter_;
  std::optional<std::string> value_;
};

// The table of checks that copy a given configuration into a target one.
class Checks {
 public:
  Checks();
  using Check = std::function<void(const Settings& given, Settings& target)>;
  using Table = std::vector<std::pair<std::string, Check>>;

  // "sockets", "uri", "transport_type", in this order.
  const Table& mandatory() const { return mandatory_; }
  // The 22 optional keys, in the order they run.
  const Table& optional() const { return optional_; }

 private:
  Table mandatory_;
  Table optional_;
};

namespace config {

// The one table of the program, made on first use.
const Checks& checks();

// Runs every mandatory check, then every optional one, in table order. A failing check is
// logged ("Failed to load config: ...") and its exception passes on unchanged.
void load(const Settings& given, Settings& target);

// The user agent's resolution of its configuration: `load`, then the instance id, the Call-ID
// prefix, the target domain, the transport over the given sockets (returned; the caller sets
// its callbacks), the authorization user, the registrar, the no-answer time-out in
// milliseconds and the contact URI. `configuration` is the user agent's own fresh record.
// Throws ConfigurationError.
std::unique_ptr<SocketTransport> loadConfig(const Settings& given, Settings& configuration);

// A value for `set`: a text, or a URI for "uri".
using SetValue = std::variant<std::string, std::shared_ptr<URI>>;

// Changes one value of a running user agent's configuration: "password", "realm", "ha1" (which
// forgets the password), "display_name", "uri". Any other name is logged and refused (false).
bool set(Settings& configuration, std::string_view parameter, const SetValue& value);

}  // namespace config

}  // namespace corvane
