#pragma once
// The SIP URI value of the whole stack: scheme, user, host, port, parameters and headers kept
// apart and written back to text on demand. A URI of another scheme (tel:, urn:, mailto:, as a
// carrier gateway or a peer may put in From, To or Contact) is kept opaque: its scheme and its
// text as received, with no user, host, port, parameters or headers of its own.
#include <corvane/grammar_value.h>
#include <corvane/ordered_map.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Parameter name (lower-cased) to value; a parameter without value maps to absent.
using UriParams = OrderedMap<std::optional<std::string>>;
// Header name (canonical form) to the list of its values.
using UriHeaders = OrderedMap<std::vector<std::string>>;
// What the grammar collects for a URI under construction: names to rule values.
using UriParamValues = OrderedMap<GrammarValue>;

class GrammarParser;

class URI {
 public:
  // The key of the grammar's own build: only the grammar parser can make one.
  class FromGrammar {
    friend class GrammarParser;
    FromGrammar() = default;
  };
  // The tag of the opaque form.
  struct Opaque {};
  // Throws AssertionError without a host. The scheme defaults to "sip" and keeps the case it is
  // given; the host is lower-cased; parameters and headers pass through setParam and setHeader.
  URI(std::optional<std::string> scheme, std::optional<std::string> user,
      std::optional<std::string> host, std::optional<int> port = std::nullopt,
      UriParams params = {}, const UriHeaders& headers = {});
  // The grammar's form: parameter values are rule values (texts, integers, absent).
  URI(std::optional<std::string> scheme, std::optional<std::string> user,
      std::optional<std::string> host, std::optional<int> port, UriParamValues params,
      const UriHeaders& headers);
  // The grammar's build, as the constructor above, but taking the texts out of the parts it
  // recorded (no copy or move through arguments); `params` may be null for none, and holds
  // each name once and in lower case, as the grammar records them.
  URI(FromGrammar, std::optional<std::string>& scheme, std::optional<std::string>& user,
      std::optional<std::string>& host, std::optional<int> port, UriParamValues* params,
      const UriHeaders& headers);
  // An opaque URI: the scheme (stored lower-cased) and the whole text as written, scheme and
  // colon included. Throws AssertionError for an empty scheme or text.
  URI(Opaque, std::string_view scheme, std::string text);

  // The user part, unescaped; escaping is applied only when printing.
  std::optional<std::string> user;
  std::optional<int> port;

  const std::string& scheme() const { return scheme_; }
  // Stores the scheme lower-cased.
  void setScheme(std::string_view scheme);
  // Empty for an opaque URI.
  const std::string& host() const { return opaque_ ? emptyText() : host_; }

  // Whether this URI is of another scheme than sip and sips, kept as its text; every reader
  // that needs a user or a host has none from it.
  bool isOpaque() const { return opaque_; }
  // The opaque URI's text as received; empty for a SIP URI.
  const std::string& opaqueText() const { return opaque_ ? host_ : emptyText(); }

  void setParam(std::string_view name, std::optional<std::string> value);
  // Stores the value's text form (absent stays absent).
  void setParam(std::string_view name, const GrammarValue& value);
  std::optional<std::string> getParam(std::string_view name) const;
  bool hasParam(std::string_view name) const;
  const UriParams& params() const { return params_; }

  void setHeader(std::string_view name, std::string value);
  void setHeader(std::string_view name, std::vector<std::string> values);
  // The values stored under the header's canonical name, or null.
  const std::vector<std::string>* getHeader(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  const UriHeaders& headers() const { return headers_; }

  void clearParams() { params_.clear(); }
  void clearHeaders() { headers_.clear(); }

  // scheme ":" [escaped user "@"] host [":" port] *(";" name ["=" value]) ["?" headers].
  // CR and LF are left out of every part, so that a value set from outside data (a display
  // name, a user, a parameter) can never break a header line. An opaque URI prints its text
  // (parameters or headers set on it are not printed: its text holds its own).
  std::string toString() const;
  // scheme ":" [escaped user "@"] host, and ":" port only when showPort is set; an opaque URI's
  // text.
  std::string toAor(bool showPort = false) const;

  // An independent copy: changing the copy's parameters or headers leaves this one unchanged.
  URI clone() const { return *this; }

  // The URI of a SIP or SIPS URI text (trailing text ignored), or null when the grammar rejects
  // the text. Never throws.
  static std::shared_ptr<URI> parse(std::string_view text);
  // As `parse`, but null too when any text is left over after the URI (a line break, a space,
  // a character no URI holds), so that a truncated address is never taken for the whole.
  static std::shared_ptr<URI> parseWhole(std::string_view text);

  friend bool operator==(const URI& a, const URI& b) = default;

 private:
  // The constructors' check and store of the scheme (default "sip") and the lower-cased host.
  // Takes the texts out of the given optionals.
  void setSchemeAndHost(std::optional<std::string>& scheme, std::optional<std::string>& host);
  // The text taken out of the host; throws AssertionError without one.
  static std::string checkedHost(std::optional<std::string>& host);
  static const std::string& emptyText();
  // The text form setParam stores for a rule value; a text is moved rather than copied.
  static std::optional<std::string> paramText(GrammarValue& value);
  // The grammar constructors' store of the parameters' text forms and of the headers.
  void setParamValues(UriParamValues&& params);
  void setHeaders(const UriHeaders& headers);

  std::string scheme_;
  UriParams params_;
  UriHeaders headers_;
  // The host; for an opaque URI its whole text (so that the SIP form carries no field more).
  std::string host_;
  bool opaque_ = false;
};

namespace detail {
// Appends the text without CR and LF.
void appendPrintable(std::string& out, std::string_view text);
// Appends ";" name ["=" value] for each parameter.
void appendParams(std::string& out, const UriParams& params);
// Sets each parameter into `target` under its lower-cased name, in order, as setParam does one
// by one; when `target` is empty and every name is lower case already, the map is taken whole.
void setParams(UriParams& target, UriParams params);
}  // namespace detail

}  // namespace corvane
