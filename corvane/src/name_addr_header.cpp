/*
 * Builds, queries and writes a SIP name-addr: an optional display name, a URI and parameters.
 * Names are lower-cased when stored and, where needed, when looked up, which makes access
 * case-insensitive for ASCII letters.
 */
#include <corvane/errors.h>
#include <corvane/name_addr_header.h>
#include <corvane/utils.h>

namespace corvane {

namespace {

// The parameter names are stored lower-cased; a name asked for in lower case already (the usual
// "tag", "expires") is looked up as it is, without a lower-cased copy.
bool hasUpperAscii(std::string_view name) {
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

}  // namespace

NameAddrHeader::NameAddrHeader(std::shared_ptr<URI> uri, std::optional<std::string> displayName,
                               UriParams params)
    : uri(std::move(uri)), display_name(std::move(displayName)) {
  // The member must be tested through this->, since the parameter of the same name has been moved
  // from and is null by now.
  if (!this->uri) throw AssertionError("missing or invalid \"uri\" = null parameter");
  if (!params.empty()) detail::setParams(this->params, std::move(params));
}

NameAddrHeader::NameAddrHeader(std::shared_ptr<URI> uri, std::optional<std::string> displayName,
                               const UriParamValues& params)
    : NameAddrHeader(std::move(uri), std::move(displayName)) {
  for (const auto& [name, value] : params) setParam(name, value);
}

void NameAddrHeader::setParam(std::string_view name, std::optional<std::string> value) {
  params.set(utils::toLowerAscii(name), std::move(value));
}

void NameAddrHeader::setParam(std::string_view name, const GrammarValue& value) {
  // An absent value stores the parameter as a bare name instead of turning the absence into text.
  setParam(name, value.isAbsent() ? std::nullopt : std::optional<std::string>(value.toText()));
}

std::optional<std::string> NameAddrHeader::getParam(std::string_view name) const {
  const auto* value =
      hasUpperAscii(name) ? params.find(utils::toLowerAscii(name)) : params.find(name);
  // A missing parameter and one without a value both give nullopt; hasParam() tells them apart.
  return value ? *value : std::nullopt;
}

bool NameAddrHeader::hasParam(std::string_view name) const {
  return hasUpperAscii(name) ? params.contains(utils::toLowerAscii(name)) : params.contains(name);
}

std::string NameAddrHeader::toString() const {
  std::string out;
  if (display_name && !display_name->empty()) {
    out.push_back('"');
    for (char c : *display_name) {
      // Line breaks are dropped, so a display name cannot end the header line early.
      if (c == '\r' || c == '\n') continue;
      // Backslash and quote are escaped to keep the quoted string closed where it should be: A"b
      // is written as "A\"b".
      if (c == '\\' || c == '"') out.push_back('\\');
      out.push_back(c);
    }
    out += "\" ";
  }
  out.push_back('<');
  out += uri->toString();
  out.push_back('>');
  detail::appendParams(out, params);
  return out;
}

}  // namespace corvane
