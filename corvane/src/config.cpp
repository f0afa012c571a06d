/*
 * Turns the settings a caller gives into the working configuration of the stack. Two tables of
 * named checks, mandatory then optional, copy accepted values from the given settings into the
 * target. load runs them in table order; loadConfig calls it first, because its own steps read the
 * URI, sockets and transport type stored there, then derives the remaining values and returns the
 * socket transport it built. At run time, set changes a few of the same fields one by one, without
 * going through the tables.
 */
#include <corvane/config.h>
#include <corvane/grammar.h>
#include <corvane/logger.h>
#include <corvane/utils.h>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace corvane {

namespace {

// A text shorter than the prefix gives false. "SIP:alice" matches "sip:", but "sips:alice" does
// not, since its fourth character is "s" and not the colon.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         utils::toLowerAscii(text.substr(0, prefix.size())) == utils::toLowerAscii(prefix);
}

// Whether the grammar accepts the text by the start rule.
bool parses(std::string_view text, std::string_view rule) {
  // The parsed value is dropped; an exception from the grammar is taken as a rejection, so callers
  // can test a value without handling errors themselves.
  try {
    Grammar::parse(text, rule);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A socket list has no JSON form of its own: each socket is written as its URL.
std::string socketsJson(const SocketList& sockets) {
  // A null socket is written as null, so the text can describe the very list that was refused; an
  // empty list gives "[]".
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& socket : sockets) {
    if (socket) {
      list.push_back(socket->url());
    } else {
      list.push_back(nullptr);
    }
  }
  return list.dump();
}

// A check here throws ConfigurationError to stop the load: with the name alone when the value is
// absent, with the value's JSON too when it is present but unusable.
Checks::Table mandatoryChecks() {
  return {
      {"sockets",
       [](const Settings& given, Settings& target) {
         if (!given.sockets) throw ConfigurationError("sockets");
         const SocketList& sockets = *given.sockets;
         // The emptiness test is needed because all_of is true for an empty list. Past this check
         // the target holds at least one socket and no null one.
         const bool complete =
             !sockets.empty() && std::all_of(sockets.begin(), sockets.end(),
                                             [](const auto& s) { return s != nullptr; });
         if (!complete) throw ConfigurationError("sockets", socketsJson(sockets));
         target.sockets = sockets;
       }},
      {"uri",
       [](const Settings& given, Settings& target) {
         if (!given.uri) throw ConfigurationError("uri");
         // Works on a clone, so that a change of scheme does not reach the caller's URI. A "sips:"
         // URI fails the prefix test as well and is stored with the scheme "sip".
         auto uri = std::make_shared<URI>(given.uri->clone());
         if (!startsWithIgnoringCase(uri->toString(), "sip:")) uri->setScheme("sip");
         target.uri = std::move(uri);
       }},
      {"transport_type",
       [](const Settings& given, Settings& target) {
         if (!given.transport_type) throw ConfigurationError("transport type");
         target.transport_type = given.transport_type;
       }},
  };
}

// A check here that refuses a value does so silently: it returns without writing, and the target
// keeps what it held before, such as a default. The checks without a condition overwrite the
// target's field with whatever the given settings hold.
Checks::Table optionalChecks() {
  return {
      {"authorization_user",
       [](const Settings& given, Settings& target) {
         if (!given.authorization_user) return;
         // The quotes are added for the test alone, as the rule describes a quoted string; the
         // value is stored without them.
         if (parses("\"" + *given.authorization_user + "\"", "quoted_string")) {
           target.authorization_user = given.authorization_user;
         }
       }},
      {"user_agent",
       [](const Settings& given, Settings& target) { target.user_agent = given.user_agent; }},
      {"connection_recovery_max_interval",
       [](const Settings& given, Settings& target) {
         target.connection_recovery_max_interval = given.connection_recovery_max_interval;
       }},
      {"connection_recovery_min_interval",
       [](const Settings& given, Settings& target) {
         target.connection_recovery_min_interval = given.connection_recovery_min_interval;
       }},
      // The user agent always builds its own contact URI.
      {"contact_uri", [](const Settings&, Settings&) {}},
      {"display_name",
       [](const Settings& given, Settings& target) {
         if (given.display_name) target.display_name = given.display_name;
       }},
      {"instance_id",
       [](const Settings& given, Settings& target) {
         if (!given.instance_id) return;
         std::string_view id = *given.instance_id;
         // Drops the 5 characters of "uuid:" in any letter case, so the stored identifier is bare
         // whether or not it was given with the prefix.
         if (startsWithIgnoringCase(id, "uuid:")) id.remove_prefix(5);
         if (parses(id, "uuid")) target.instance_id = std::string(id);
       }},
      {"no_answer_timeout",
       [](const Settings& given, Settings& target) {
         // Zero and negative values are ignored. The value is stored in the caller's unit here;
         // loadConfig scales it afterwards.
         if (given.no_answer_timeout > 0) target.no_answer_timeout = given.no_answer_timeout;
       }},
      {"session_timers", [](const Settings& given,
                            Settings& target) { target.session_timers = given.session_timers; }},
      {"session_timers_refresh_method",
       [](const Settings& given, Settings& target) {
         const SipMethod method = given.session_timers_refresh_method;
         if (method == SipMethod::INVITE || method == SipMethod::UPDATE) {
           target.session_timers_refresh_method = method;
         }
       }},
      {"password",
       [](const Settings& given, Settings& target) {
         if (given.password) target.password = given.password;
       }},
      {"realm",
       [](const Settings& given, Settings& target) {
         if (given.realm) target.realm = given.realm;
       }},
      {"ha1",
       [](const Settings& given, Settings& target) {
         if (given.ha1) target.ha1 = given.ha1;
       }},
      {"register",
       [](const Settings& given, Settings& target) { target.register_ = given.register_; }},
      {"register_expires",
       [](const Settings& given, Settings& target) {
         if (given.register_expires && *given.register_expires > 0) {
           target.register_expires = given.register_expires;
         }
       }},
      {"registrar_server",
       [](const Settings& given, Settings& target) {
         std::string text;
         // The setting may hold a text or a URI. Both are brought to text so that one parse covers
         // them; a null URI or an unset value leaves the target alone.
         if (const auto* given_text = std::get_if<std::string>(&given.registrar_server)) {
           text = *given_text;
         } else if (const auto* given_uri =
                        std::get_if<std::shared_ptr<URI>>(&given.registrar_server);
                    given_uri && *given_uri) {
           text = (*given_uri)->toString();
         } else {
           return;
         }
         // Lets a bare host be given: "example.com" is parsed as "sip:example.com".
         if (!startsWithIgnoringCase(text, "sip:")) text = "sip:" + text;
         auto uri = URI::parse(text);
         // A registrar is addressed by host, so a URI with a user part is refused, as is a text
         // the grammar rejects. If the target then holds no registrar URI, loadConfig derives one
         // from the account's URI.
         if (uri && !uri->user) target.registrar_server = std::move(uri);
       }},
      {"register_extra_headers",
       [](const Settings& given, Settings& target) {
         if (given.register_extra_headers)
           target.register_extra_headers = given.register_extra_headers;
       }},
      {"register_extra_contact_uri_params",
       [](const Settings& given, Settings& target) {
         if (given.register_extra_contact_uri_params) {
           target.register_extra_contact_uri_params = given.register_extra_contact_uri_params;
         }
       }},
      {"use_preloaded_route",
       [](const Settings& given, Settings& target) {
         target.use_preloaded_route = given.use_preloaded_route;
       }},
      {"dtmf_mode",
       [](const Settings& given, Settings& target) { target.dtmf_mode = given.dtmf_mode; }},
      {"ice_gathering_timeout",
       [](const Settings& given, Settings& target) {
         target.ice_gathering_timeout = given.ice_gathering_timeout;
       }},
      {"log_call_statistics",
       [](const Settings& given, Settings& target) {
         target.log_call_statistics = given.log_call_statistics;
       }},
  };
}

// A null URI gives an empty text rather than a failure.
std::string textOf(const config::SetValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  const auto& uri = std::get<std::shared_ptr<URI>>(value);
  return uri ? uri->toString() : std::string();
}

}  // namespace

std::string toString(TransportType type) {
  return type == TransportType::TCP ? "TransportType.TCP" : "TransportType.WS";
}

// Null both when the setting holds something other than a URI and when the URI it holds is null,
// so one test tells loadConfig that a registrar must be derived.
std::shared_ptr<URI> registrarServerUri(const Settings& settings) {
  if (const auto* uri = std::get_if<std::shared_ptr<URI>>(&settings.registrar_server)) return *uri;
  return nullptr;
}

// The base class is initialised before the member, so the message is built from the name before
// the name is moved away. The constructor below depends on the same order for both of its texts.
ConfigurationError::ConfigurationError(std::string parameter)
    : std::runtime_error("Missing parameter: " + parameter), parameter_(std::move(parameter)) {}

ConfigurationError::ConfigurationError(std::string parameter, std::string valueJson)
    : std::runtime_error("Invalid value " + valueJson + " for parameter \"" + parameter + "\""),
      parameter_(std::move(parameter)),
      value_(std::move(valueJson)) {}

Checks::Checks() : mandatory_(mandatoryChecks()), optional_(optionalChecks()) {}

namespace config {

// The tables are built on the first call and shared by all later ones.
const Checks& checks() {
  static const Checks table;
  return table;
}

// Writes into the target as it goes: when a check throws, the fields set by earlier checks stay
// changed. The exception is logged and passed on, so the caller must not use the target after a
// failure.
void load(const Settings& given, Settings& target) {
  try {
    const Checks& table = checks();
    for (const auto& [key, check] : table.mandatory()) {
      logger().info("Check mandatory parameter => " + key + ".");
      check(given, target);
    }
    for (const auto& [key, check] : table.optional()) {
      logger().debug("Check optional parameter => " + key + ".");
      check(given, target);
    }
  } catch (const std::exception& e) {
    logger().error(std::string("Failed to load config: ") + e.what(), e.what());
    throw;
  }
}

std::unique_ptr<SocketTransport> loadConfig(const Settings& given, Settings& configuration) {
  load(given, configuration);

  // Covers an identifier the check refused as well as one not given, provided the target had none
  // of its own.
  if (!configuration.instance_id) configuration.instance_id = utils::newUUID();
  configuration.call_id_prefix = utils::createRandomToken(5);

  {
    // Works on a clone, so that dropping the user leaves the configured URI whole.
    URI domain = configuration.uri->clone();
    domain.user.reset();
    std::string text = domain.toString();
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
      if (startsWithIgnoringCase(std::string_view(text).substr(i), "sip:")) {
        i += 4;
      } else {
        out += text[i++];
      }
    }
    configuration.target_domain = std::move(out);
  }

  std::unique_ptr<SocketTransport> transport;
  try {
    transport = std::make_unique<SocketTransport>(
        *configuration.sockets,
        RecoveryOptions{.max_interval = configuration.connection_recovery_max_interval,
                        .min_interval = configuration.connection_recovery_min_interval});
  } catch (const std::exception& e) {
    logger().error(std::string("Failed to _loadConfig: ") + e.what(), e.what());
    // Whatever the transport threw, the caller sees a ConfigurationError naming the sockets.
    throw ConfigurationError("sockets", socketsJson(*configuration.sockets));
  }
  // Comes after the try block because the error path above still prints the list.
  configuration.sockets.reset();

  // Stays absent when the URI has no user either.
  if (!configuration.authorization_user) configuration.authorization_user = configuration.uri->user;

  if (!registrarServerUri(configuration)) {
    auto registrar = std::make_shared<URI>(configuration.uri->clone());
    registrar->user.reset();
    registrar->clearParams();
    registrar->clearHeaders();
    configuration.registrar_server = std::move(registrar);
  }

  // Scales the checked value or the target's own default alike, 60 becoming 60000. It must run
  // once per load, after the checks.
  configuration.no_answer_timeout *= 1000;

  std::string token = configuration.transport_type == TransportType::TCP ? "TCP" : "WS";
  // For TCP the token is fixed; otherwise the transport's current socket names it, which is why
  // the transport has to exist before the contact URI is built.
  if (token == "WS") token = transport->socket().viaTransport();

  // No check sets via_host, so the configuration must hold it before the call. The user part is a
  // fresh random text on each load.
  configuration.contact_uri =
      std::make_shared<URI>("sip", utils::createRandomToken(8), configuration.via_host,
                            std::nullopt, UriParams{{"transport", token}});
  return transport;
}

// Returns false, after logging, for an unknown parameter or an unusable URI, and leaves the
// configuration unchanged then. The values loadConfig derived from the URI, such as target_domain
// and contact_uri, are not recomputed here.
bool set(Settings& configuration, std::string_view parameter, const SetValue& value) {
  if (parameter == "password") {
    configuration.password = textOf(value);
  } else if (parameter == "realm") {
    configuration.realm = textOf(value);
  } else if (parameter == "ha1") {
    configuration.ha1 = textOf(value);
    // The password is dropped so that it does not remain beside a hash it may not match.
    configuration.password.reset();
  } else if (parameter == "display_name") {
    configuration.display_name = textOf(value);
  } else if (parameter == "uri") {
    std::shared_ptr<URI> uri;
    if (const auto* given = std::get_if<std::shared_ptr<URI>>(&value)) {
      // Stores the caller's pointer itself, unlike the load check, which clones: later changes
      // through that pointer show in the configuration.
      uri = *given;
    } else {
      uri = URI::parse(std::get<std::string>(value));
    }
    // Reached with null for a null pointer as well as for a text the grammar rejects.
    if (!uri) {
      logger().error("set() | invalid \"uri\" value");
      return false;
    }
    configuration.uri = std::move(uri);
  } else {
    logger().error("set() | cannot set \"" + std::string(parameter) + "\" parameter in runtime");
    return false;
  }
  return true;
}

}  // namespace config

}  // namespace corvane
