#pragma once
// The record that the grammar's rule actions fill while a text is parsed: one per parser, so
// one per `Grammar::parse` call. Start-line and header rules return it (or parts of it).
#include <corvane/constants.h>
#include <corvane/grammar_value.h>
#include <corvane/name_addr_header.h>
#include <corvane/uri.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// One value of a Contact or Record-Route header: its text and its name-addr (null when it could
// not be built).
struct MultiHeaderEntry {
  std::string raw;
  std::shared_ptr<NameAddrHeader> parsed;
};

class ParsedData {
 public:
  // Provided (not defaulted), so that a record made as `ParsedData()` (every parse makes one)
  // is built by its members' constructors alone rather than zero-filled first.
  ParsedData() {}

  std::optional<std::string> host;
  std::optional<int> port;
  std::optional<std::string> host_type;
  std::optional<std::int64_t> cseq;
  // The request method as matched; `method()` maps it to a SipMethod.
  std::optional<std::string> method_text;
  std::optional<std::string> reason_phrase;
  std::shared_ptr<URI> uri;
  // URI headers collected by the URI `header` rule: lower-cased name to values.
  UriHeaders uri_headers;
  // URI parameters collected by the URI parameter rules; absent after each URI is built.
  std::optional<UriParamValues> uri_params = UriParamValues{};
  std::optional<std::string> scheme;
  std::optional<std::string> user;
  std::optional<std::int64_t> status_code;
  std::optional<bool> stale;
  std::optional<std::string> algorithm;
  // Header parameters; absent while a rule has cleared it.
  std::optional<GrammarMap> params = GrammarMap{};
  std::vector<MultiHeaderEntry> multi_header;
  std::optional<std::string> display_name;
  std::optional<std::string> nonce;
  std::optional<std::string> from_tag;
  std::optional<std::string> opaque;
  std::optional<std::string> password;
  std::vector<std::optional<std::string>> qop;
  std::optional<std::string> protocol;
  std::optional<std::string> realm;
  GrammarMap auth_params;
  std::optional<std::int64_t> expires;
  std::optional<std::string> refresher;
  std::optional<std::string> reason;
  std::optional<std::string> branch;
  std::optional<std::string> tag;
  std::optional<std::string> to_tag;
  std::optional<std::string> state;
  std::optional<std::string> event;
  std::optional<std::string> uuid;

  // The Call-ID of a Replaces header. Reading it before a rule set it throws std::logic_error.
  const std::string& call_id() const;
  void set_call_id(std::string value) { call_id_ = std::move(value); }
  bool has_call_id() const { return call_id_.has_value(); }

  // The SIP method of `method_text`, absent for an absent text or an extension method.
  std::optional<SipMethod> method() const {
    return SipMethodHelper::fromString(method_text ? std::optional<std::string_view>(*method_text)
                                                   : std::nullopt);
  }

  // A field by its name ("status_code", "params", "method", ...), as a rule value. Throws
  // ArgumentError for a name that is no field, and std::logic_error for `call_id` while unset.
  GrammarValue field(std::string_view name) const;
  // The "multi_header" field: one map {"raw", "parsed"} per entry.
  GrammarValue multiHeaderList() const { return multiHeaderList(multi_header); }
  static GrammarValue multiHeaderList(const std::vector<MultiHeaderEntry>& entries);

 private:
  friend class GrammarParser;  // empties a record no value holds, for its next parse
  void clear();

  std::optional<std::string> call_id_;
};

}  // namespace corvane
