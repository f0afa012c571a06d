/*
 * Tests how a caller's Settings become the stack's own record: values that are refused with exact
 * texts, defaults, derived values such as the contact URI, optional values that are copied or
 * skipped, and keys that may change at run time. A load test starts from givenSettings(), often
 * with something altered, passes it to config::loadConfig with an empty Settings to fill, and then
 * inspects that second record and the returned transport. The fixtures are aliases of SeededCore,
 * so log lines collect in `lines` and are read by level with at(), while random tokens come from a
 * seeded source.
 */
#include <corvane/config.h>
#include <corvane/transports/tcp_socket.h>
#include <corvane/transports/web_socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core_test_support.h"

namespace corvane {
namespace {

using test::SeededCore;

// A configuration the facade would give: one wss socket, a user's URI, transport WS.
Settings givenSettings() {
  Settings given;
  // A new socket object is made on every call, so cases that load a configuration in a loop do not
  // share one.
  given.sockets = SocketList{std::make_shared<SIPUAWebSocket>("wss://sip.example.com:5065/ws")};
  given.uri = URI::parse("sip:alice@example.com");
  given.transport_type = TransportType::WS;
  return given;
}

// True for text made of a-z and 0-9: "ab1" passes, "aB1" does not. Empty text passes too, so the
// tests check the length separately.
bool isToken(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

using ConfigurationErrorTest = SeededCore;

// Each case breaks one mandatory parameter of an otherwise valid record. An absent value gives the
// "Missing parameter" text, while a value that is present but unusable gives "Invalid value" with
// the value printed, a null socket showing as null in the list.
TEST_F(ConfigurationErrorTest, MandatoryParametersAreRefusedWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"no sockets", [](Settings& s) { s.sockets.reset(); }, "Missing parameter: sockets"},
      {"empty sockets", [](Settings& s) { s.sockets = SocketList{}; },
       "Invalid value [] for parameter \"sockets\""},
      {"a missing socket", [](Settings& s) { s.sockets->push_back(nullptr); },
       "Invalid value [\"wss://sip.example.com:5065/ws\",null] for parameter \"sockets\""},
      {"no uri", [](Settings& s) { s.uri.reset(); }, "Missing parameter: uri"},
      {"no transport type", [](Settings& s) { s.transport_type.reset(); },
       "Missing parameter: transport type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives for the whole loop. Without this, the second case would find the first
    // case's error line as well, and the exact comparison at the end would fail.
    lines.clear();
    Settings given = givenSettings();
    c.change(given);
    Settings own;
    try {
      config::loadConfig(given, own);
      // Reached when nothing was thrown. It records the failure without leaving the test, so the
      // remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const ConfigurationError& e) {
      // Both sides would be const char* without the std::string, and EXPECT_EQ would then compare
      // addresses instead of text.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // The log must hold exactly one error line, with the same text as the exception behind a fixed
    // prefix.
    EXPECT_EQ(at(LogLevel::error),
              std::vector<std::string>{std::string("Failed to load config: ") + c.message});
  }
}

// The order is seen in two ways: mandatory checks are read from the info lines they write while
// running, optional ones from the table of checks itself.
TEST_F(ConfigurationErrorTest, ChecksRunInTheirOrderAndLogEachKey) {
  Settings own;
  config::load(givenSettings(), own);
  // Comparing the whole info level also means that loading a valid record writes no other info
  // line.
  const auto mandatory = at(LogLevel::info);
  EXPECT_EQ(mandatory, (std::vector<std::string>{"Check mandatory parameter => sockets.",
                                                 "Check mandatory parameter => uri.",
                                                 "Check mandatory parameter => transport_type."}));
  std::vector<std::string> optional;
  // Just the key is compared, in the table's own iteration order, so moving an entry fails the
  // test as surely as adding or dropping one.
  for (const auto& [key, check] : config::checks().optional()) optional.push_back(key);
  EXPECT_EQ(optional, (std::vector<std::string>{"authorization_user",
                                                "user_agent",
                                                "connection_recovery_max_interval",
                                                "connection_recovery_min_interval",
                                                "contact_uri",
                                                "display_name",
                                                "instance_id",
                                                "no_answer_timeout",
                                                "session_timers",
                                                "session_timers_refresh_method",
                                                "password",
                                                "realm",
                                                "ha1",
                                                "register",
                                                "register_expires",
                                                "registrar_server",
                                                "register_extra_headers",
                                                "register_extra_contact_uri_params",
                                                "use_preloaded_route",
                                                "dtmf_mode",
                                                "ice_gathering_timeout",
                                                "log_call_statistics"}));
  // Optional checks log at debug level. The key looked for is one that givenSettings() does not
  // set, so the line has to appear without a value from the caller.
  const auto debug = at(LogLevel::debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Check optional parameter => registrar_server."),
            debug.end());
}

using SettingsTest = SeededCore;

TEST_F(SettingsTest, AFreshRecordHasTheDefaults) {
  const Settings s;
  EXPECT_EQ(s.user_agent, "corvane-stack v0.5.3");
  EXPECT_EQ(s.register_expires, 600);
  EXPECT_TRUE(s.register_);
  // Still in the caller's unit. Loading multiplies it by 1000, so a record that has not been
  // through loadConfig holds 60 and a loaded one 60000.
  EXPECT_EQ(s.no_answer_timeout, 60);
  EXPECT_EQ(s.session_timers_refresh_method, SipMethod::UPDATE);
  EXPECT_EQ(s.dtmf_mode, DtmfMode::INFO);
  EXPECT_EQ(s.connection_recovery_max_interval, 30);
  EXPECT_EQ(s.connection_recovery_min_interval, 2);
  EXPECT_EQ(s.ice_gathering_timeout, 500);
  ASSERT_TRUE(s.sockets);
  EXPECT_TRUE(s.sockets->empty());
  // 12 token characters and the 8 of ".invalid" make 20. The length check is fatal because
  // substr(12) throws on a text shorter than 12.
  ASSERT_EQ(s.via_host.size(), 20u);
  EXPECT_TRUE(isToken(s.via_host.substr(0, 12)));
  EXPECT_EQ(s.via_host.substr(12), ".invalid");
  // A second record draws another host, so the token belongs to the object and is not shared by
  // the process.
  EXPECT_NE(Settings().via_host, s.via_host);
  EXPECT_EQ(toString(TransportType::WS), "TransportType.WS");
  // The dynamic record starts with registration off, the opposite of the default in Settings.
  EXPECT_FALSE(DynamicSettings().register_);
}

TEST_F(SettingsTest, ResolutionFillsTheDerivedValues) {
  Settings given = givenSettings();
  // The sips scheme and the parameter are there to be worked on: the own URI must turn to sip,
  // target_domain keeps ";transport=ws", and the registrar URI has the host alone.
  given.uri = URI::parse("sips:alice@example.com;transport=ws");
  given.no_answer_timeout = 60;
  Settings own;
  auto transport = config::loadConfig(given, own);
  ASSERT_TRUE(transport);

  EXPECT_EQ(own.uri->scheme(), "sip");
  EXPECT_EQ(given.uri->scheme(), "sips") << "the given record is left as it was";
  EXPECT_EQ(own.no_answer_timeout, 60000);
  EXPECT_EQ(own.authorization_user, "alice");
  EXPECT_EQ(own.target_domain, "example.com;transport=ws");
  // Fatal because the next line dereferences the result. The same guard stands before the call id
  // prefix, the instance id and the contact are read.
  ASSERT_TRUE(registrarServerUri(own));
  EXPECT_EQ(registrarServerUri(own)->toString(), "sip:example.com");
  ASSERT_TRUE(own.call_id_prefix);
  EXPECT_EQ(own.call_id_prefix->size(), 5u);
  EXPECT_TRUE(isToken(*own.call_id_prefix));
  ASSERT_TRUE(own.instance_id);
  // The length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(own.instance_id->size(), 36u);
  EXPECT_FALSE(own.sockets) << "the transport holds the sockets now";
  EXPECT_EQ(transport->socket().url(), "wss://sip.example.com:5065/ws");
  // Unlike the no-answer time-out, the recovery intervals reach the transport unscaled: the
  // defaults 30 and 2 arrive as 30 and 2.
  EXPECT_EQ(transport->recoveryOptions().max_interval, 30);
  EXPECT_EQ(transport->recoveryOptions().min_interval, 2);

  // The contact: 8 random characters on the via host, with the socket's transport token.
  ASSERT_TRUE(own.contact_uri);
  EXPECT_EQ(own.contact_uri->scheme(), "sip");
  ASSERT_TRUE(own.contact_uri->user);
  EXPECT_EQ(own.contact_uri->user->size(), 8u);
  EXPECT_TRUE(isToken(*own.contact_uri->user));
  EXPECT_EQ(own.contact_uri->host(), own.via_host);
  // Port 5065 of the socket's URL must not find its way into the contact.
  EXPECT_FALSE(own.contact_uri->port);
  EXPECT_EQ(own.contact_uri->toString(),
            "sip:" + *own.contact_uri->user + "@" + own.via_host + ";transport=WSS");
}

TEST_F(SettingsTest, TheContactTransportFollowsTheTransportTypeAndSocket) {
  struct Case {
    std::shared_ptr<SIPUASocketInterface> socket;
    TransportType type;
    const char* token;
  };
  const Case cases[] = {
      {std::make_shared<SIPUAWebSocket>("wss://h:5065"), TransportType::WS, "WSS"},
      {std::make_shared<SIPUAWebSocket>("ws://h"), TransportType::WS, "WS"},
      {std::make_shared<SIPUATcpSocket>("127.0.0.1", 5060), TransportType::TCP, "TCP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    Settings given = givenSettings();
    given.sockets = SocketList{c.socket};
    given.transport_type = c.type;
    Settings own;
    auto transport = config::loadConfig(given, own);
    // The contact's parameter and the socket's own Via token are held to the same text, so the two
    // cannot drift apart.
    EXPECT_EQ(own.contact_uri->getParam("transport"), c.token);
    EXPECT_EQ(transport->socket().viaTransport(), c.token);
  }
}

// A value that cannot be used is skipped without an exception, and the default or derived value
// stands in its place: expiry 0 leaves 600, a malformed authorization user leaves "alice" from the
// URI. A contact URI from the caller is not adopted either, since the last case gives host "h" and
// expects another.
TEST_F(SettingsTest, OptionalValuesAreCopiedOrSkipped) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    std::function<void(const Settings& own)> expect;
  };
  const Case cases[] = {
      {"an instance id with its urn prefix",
       [](Settings& s) { s.instance_id = "UUID:F81D4FAE-7DEC-11D0-A765-00A0C91E6BF6"; },
       [](const Settings& own) {
         // The five characters "UUID:" are cut off, and the upper-case digits of the rest stay as
         // given.
         EXPECT_EQ(own.instance_id, "F81D4FAE-7DEC-11D0-A765-00A0C91E6BF6");
       }},
      {"an instance id that is no UUID", [](Settings& s) { s.instance_id = "not-a-uuid"; },
       [](const Settings& own) {
         // Guards the dereferences below. A failed ASSERT returns from this lambda alone, so the
         // loop goes on to the next case.
         ASSERT_TRUE(own.instance_id);
         EXPECT_NE(*own.instance_id, "not-a-uuid");
         EXPECT_EQ(own.instance_id->size(), 36u);
       }},
      {"a registrar given as a bare host",
       [](Settings& s) { s.registrar_server = std::string("registrar.example.com"); },
       [](const Settings& own) {
         // A host without a scheme is completed to a sip URI.
         EXPECT_EQ(registrarServerUri(own)->toString(), "sip:registrar.example.com");
       }},
      {"a registrar naming a user",
       [](Settings& s) { s.registrar_server = std::string("sip:bob@registrar.example.com"); },
       [](const Settings& own) {
         // A registrar URI may not name a user, so this one is skipped and the domain of the
         // user's own URI is used.
         EXPECT_EQ(registrarServerUri(own)->toString(), "sip:example.com");
       }},
      {"a registrar that does not parse",
       [](Settings& s) { s.registrar_server = std::string("sip:@@"); },
       [](const Settings& own) {
         // Text that does not parse falls back to the same domain.
         EXPECT_EQ(registrarServerUri(own)->toString(), "sip:example.com");
       }},
      {"an authorization user", [](Settings& s) { s.authorization_user = "alice.dev"; },
       [](const Settings& own) { EXPECT_EQ(own.authorization_user, "alice.dev"); }},
      {"an authorization user that is no quoted text",
       [](Settings& s) { s.authorization_user = "bad\x01user"; },
       [](const Settings& own) { EXPECT_EQ(own.authorization_user, "alice"); }},
      {"no-answer time-out 0", [](Settings& s) { s.no_answer_timeout = 0; },
       [](const Settings& own) { EXPECT_EQ(own.no_answer_timeout, 60000); }},
      {"no-answer time-out 30", [](Settings& s) { s.no_answer_timeout = 30; },
       [](const Settings& own) { EXPECT_EQ(own.no_answer_timeout, 30000); }},
      {"refresh by INVITE",
       [](Settings& s) { s.session_timers_refresh_method = SipMethod::INVITE; },
       [](const Settings& own) {
         EXPECT_EQ(own.session_timers_refresh_method, SipMethod::INVITE);
       }},
      {"refresh by BYE", [](Settings& s) { s.session_timers_refresh_method = SipMethod::BYE; },
       [](const Settings& own) {
         // A BYE ends a session and cannot refresh it, so the default method stays.
         EXPECT_EQ(own.session_timers_refresh_method, SipMethod::UPDATE);
       }},
      {"no expiry", [](Settings& s) { s.register_expires.reset(); },
       [](const Settings& own) { EXPECT_EQ(own.register_expires, 600); }},
      {"expiry 0", [](Settings& s) { s.register_expires = 0; },
       [](const Settings& own) { EXPECT_EQ(own.register_expires, 600); }},
      {"expiry 300", [](Settings& s) { s.register_expires = 300; },
       [](const Settings& own) { EXPECT_EQ(own.register_expires, 300); }},
      {"credentials and names",
       [](Settings& s) {
         s.password = "secret";
         s.realm = "example.com";
         s.ha1 = "0123";
         s.display_name = "Alice";
         // The field ends in an underscore because register is a C++ keyword; the key in the table
         // of checks is plain "register".
         s.register_ = false;
         s.user_agent = "Quillmarsh";
         s.dtmf_mode = DtmfMode::RFC2833;
         s.register_extra_headers = std::vector<std::string>{"X-A: 1"};
         s.register_extra_contact_uri_params = UriParams{{"pn-prid", "1"}};
       },
       [](const Settings& own) {
         // Password and HA1 given together both survive loading. It is config::set that drops the
         // password once an HA1 is set.
         EXPECT_EQ(own.password, "secret");
         EXPECT_EQ(own.realm, "example.com");
         EXPECT_EQ(own.ha1, "0123");
         EXPECT_EQ(own.display_name, "Alice");
         EXPECT_FALSE(own.register_);
         EXPECT_EQ(own.user_agent, "Quillmarsh");
         EXPECT_EQ(own.dtmf_mode, DtmfMode::RFC2833);
         EXPECT_EQ(own.register_extra_headers, std::vector<std::string>{"X-A: 1"});
         ASSERT_TRUE(own.register_extra_contact_uri_params);
         EXPECT_EQ(own.register_extra_contact_uri_params->find("pn-prid")->value_or(""), "1");
       }},
      {"a given contact URI", [](Settings& s) { s.contact_uri = URI::parse("sip:me@h"); },
       [](const Settings& own) { EXPECT_NE(own.contact_uri->host(), "h"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings given = givenSettings();
    c.change(given);
    // A new record for each case, so that the value seen after a skipped one is a default and not
    // something left by the case before.
    Settings own;
    config::loadConfig(given, own);
    c.expect(own);
  }
}

using UaSetTest = SeededCore;

// A refused key is reported by a false result and an error line, not by an exception, and the old
// value stays in place.
TEST_F(UaSetTest, ChangesTheRunningValuesAndRefusesOthers) {
  Settings own;
  config::loadConfig(givenSettings(), own);
  EXPECT_TRUE(config::set(own, "password", std::string("pw")));
  EXPECT_EQ(own.password, "pw");
  EXPECT_TRUE(config::set(own, "realm", std::string("example.com")));
  EXPECT_EQ(own.realm, "example.com");
  // The password was set and checked just above, so its absence after this call can only come from
  // setting the HA1.
  EXPECT_TRUE(config::set(own, "ha1", std::string("abcdef")));
  EXPECT_EQ(own.ha1, "abcdef");
  EXPECT_FALSE(own.password) << "once the HA1 is known the password is gone";
  EXPECT_TRUE(config::set(own, "display_name", std::string("Alice A.")));
  EXPECT_EQ(own.display_name, "Alice A.");
  EXPECT_TRUE(config::set(own, "uri", URI::parse("sip:alice2@example.com")));
  EXPECT_EQ(own.uri->toString(), "sip:alice2@example.com");

  // Drops the lines of loading and of the successful changes, so that the error level holds the
  // refusal alone.
  lines.clear();
  EXPECT_FALSE(config::set(own, "user_agent", std::string("x")));
  EXPECT_EQ(own.user_agent, "corvane-stack v0.5.3");
  EXPECT_EQ(at(LogLevel::error),
            std::vector<std::string>{"set() | cannot set \"user_agent\" parameter in runtime"});
}

}  // namespace
}  // namespace corvane
