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
#include <corvane/settings.h>
#include <corvane/transports/socket_interface.h>
#include <corvane/transports/socket_transport.h>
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

// "TransportType.WS"
std::string toString(TransportType type);

// The resolved registrar (null before resolution or when none was set).
std::shared_ptr<URI> registrarServerUri(const Settings& settings);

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
