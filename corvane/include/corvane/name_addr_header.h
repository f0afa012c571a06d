#pragma once
// A name-addr header value (From, To, Contact, Record-Route, Refer-To): a URI, an optional
// display name and header parameters.
#include <corvane/uri.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

class NameAddrHeader {
 public:
  // Throws AssertionError when the URI is null. Parameters pass through setParam.
  NameAddrHeader(std::shared_ptr<URI> uri, std::optional<std::string> displayName,
                 UriParams params = {});
  NameAddrHeader(std::shared_ptr<URI> uri, std::optional<std::string> displayName,
                 const UriParamValues& params);

  // The address; never null. The stack edits its parameters in place.
  std::shared_ptr<URI> uri;
  // Header parameters: names lower-cased, a parameter without value maps to absent.
  UriParams params;
  // Without its surrounding double quotes; backslash escapes stay as received.
  std::optional<std::string> display_name;

  void setParam(std::string_view name, std::optional<std::string> value);
  void setParam(std::string_view name, const GrammarValue& value);
  std::optional<std::string> getParam(std::string_view name) const;
  bool hasParam(std::string_view name) const;

  // ["\"" display name "\" "] "<" uri ">" *(";" name ["=" value]); backslashes in the display
  // name doubled and double quotes escaped; CR and LF left out.
  std::string toString() const;
};

}  // namespace corvane
