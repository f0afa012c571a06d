#include <corvane/ua.h>

namespace corvane {

UA::UA(Settings given) : configuration(std::move(given)) {
  if (!configuration.call_id_prefix) configuration.call_id_prefix = utils::createRandomToken(5);
  if (!configuration.contact_uri) {
    const bool tcp = configuration.transport_type == TransportType::TCP;
    configuration.contact_uri = std::make_shared<URI>(
        "sip", utils::createRandomToken(8), configuration.via_host, std::nullopt,
        UriParams{{"transport", std::string(tcp ? "TCP" : "WS")}});
  }
  contact.uri = configuration.contact_uri;
}

}  // namespace corvane
