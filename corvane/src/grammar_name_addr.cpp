// The name-addr rules of the SIP grammar: generic header parameters and their values, display
// names, name-addr values and the builds that turn the address, display name and parameter slots
// of ParsedData into NameAddrHeader values. Written by hand from the rule tables, in the shape
// described at the top of grammar_parser.h.
#include "grammar_classes.h"

#include <corvane/grammar_parser.h>
#include <corvane/utils.h>

namespace corvane {

using namespace grammar;

namespace {

constexpr const char* kExpNameAddrLAquot[] = {"<"};
constexpr const char* kExpAddress[] = {"<", "uri_scheme"};
constexpr const char* kExpContact[] = {"*", "<", "uri_scheme"};
constexpr const char* kExpTagParam[] = {"tag"};
constexpr const char* kExpFromParam[] = {"!", "%", "'", "*",        "+",   "-",
                                         ".", "_", "`", "alphanum", "tag", "~"};
constexpr const char* kExpContactParams[] = {"!", "%", "'",        "*",       "+", "-", ".",
                                             "_", "`", "alphanum", "expires", "q", "~"};
constexpr const char* kExpQ[] = {"q"};
constexpr const char* kExpQvalue[] = {"0"};
constexpr const char* kExpExpires[] = {"expires"};
constexpr const char* kExpDisplayName[] = {"!", "%",      "'", "*", "+",        "-",
                                           ".", "DQUOTE", "_", "`", "alphanum", "~"};

// The text a header parameter value takes in a NameAddrHeader or in `branch`: a host record (a
// bracketed IPv6 value) as its host text, numbers in their decimal form, texts as they are.
std::optional<std::string> paramText(const GrammarValue& value) {
  if (value.isAbsent()) return std::nullopt;
  if (value.isMap()) {
    const GrammarValue* host = value.map().find("host");
    return host && host->isText() ? host->text() : std::string();
  }
  return value.toText();
}

}  // namespace

// ---- builds -------------------------------------------------------------------------------------

GrammarMap& GrammarParser::headerParams() {
  if (!data_->params) data_->params.emplace();
  // Room for the parameters of a usual value at once (a registered Contact has five or six),
  // not regrown and moved on the fifth.
  if (data_->params->empty()) data_->params->reserve(8);
  return *data_->params;
}

void GrammarParser::recordParam(std::string&& name, GrammarValue&& value) {
  GrammarMap& params = headerParams();
  utils::makeLowerAscii(name);
  if (name == "branch") data_->branch = paramText(value);
  // Stored as set would (in place of an earlier value, else last), the value moved once.
  params.getOrInsert(name) = std::move(value);
}

std::shared_ptr<NameAddrHeader> GrammarParser::buildNameAddr(bool take) {
  if (!data_->uri) return nullptr;
  // recordParam stores the names lower-cased (the q and expires rules set theirs so).
  UriParams params;
  if (data_->params && !data_->params->empty()) {
    using Text = std::optional<std::string>;
    if (take) {
      params = std::move(*data_->params).convertValues<Text>([](GrammarValue& value) -> Text {
        if (value.isText()) return value.takeText();
        return paramText(value);
      });
    } else {
      params = data_->params->convertValues<Text>(paramText);
    }
  }
  // The names are unique and lower case already, so the header takes the map as it is: what
  // setting them one by one would give.
  if (!take) {
    auto header = std::make_shared<NameAddrHeader>(data_->uri, data_->display_name);
    if (!params.empty()) header->params = std::move(params);
    return header;
  }
  auto header =
      std::make_shared<NameAddrHeader>(std::move(data_->uri), std::move(data_->display_name));
  if (!params.empty()) header->params = std::move(params);
  data_->uri.reset();
  data_->display_name.reset();
  data_->params.reset();
  return header;
}

GrammarValue GrammarParser::nameAddrValue(const std::optional<std::string>& tag) {
  std::shared_ptr<NameAddrHeader> header = buildNameAddr(false);
  if (!header) return GrammarValue(-1);
  // The name is lower case already: set as setParam would, without lower-casing it again.
  if (tag) header->params.getOrInsert("tag") = *tag;
  return GrammarValue(std::move(header));
}

void GrammarParser::addMultiHeaderEntry(int start) {
  std::shared_ptr<NameAddrHeader> header = buildNameAddr(true);
  data_->multi_header.push_back(MultiHeaderEntry{text(start), std::move(header)});
}

GrammarValue GrammarParser::multiHeaderValue() const {
  if (entriesInRecord_) return GrammarValue();
  return data_->multiHeaderList();
}

// ---- generic parameters -------------------------------------------------------------------------

// token ( EQUAL gen_value )?
GrammarValue GrammarParser::parse_generic_param() {
  return rule<kMemoGenericParam, kNoToken>(kExpectToken, [&] {
    if (ch_ != -1 && !is(ch_, kTokenChar)) return noMatch();
    const int start = cursor_;
    GrammarValue name = parse_token();
    if (!success_) return fail(start);
    GrammarValue value = opt([&] {
      const int group = cursor_;
      parse_EQUAL();
      if (!success_) return GrammarValue();
      GrammarValue v = parse_gen_value();
      if (!success_) return fail(group);
      return v;
    });
    recordParam(name.takeText(), std::move(value));
    return GrammarValue();
  });
}

// token / host / quoted_string, by the first byte: a token byte commits to the token, so a host
// name or an IPv4 address is read as a token; only "[" reaches the host rules.
GrammarValue GrammarParser::parse_gen_value() {
  return rule<kNoMemo, kNoToken>(kExpectAbsent, [&] {
    if (is(ch_, kTokenChar)) return parse_token();
    if (ch_ == '[' || ch_ == -1) {
      // The host record is the parameter's value, also where the start rule builds no values.
      const bool values = values_;
      values_ = true;
      GrammarValue host = parse_host();
      values_ = values;
      if (success_) return host;
    }
    return parse_quoted_string();
  });
}

GrammarValue GrammarParser::parse_contact_extension() {
  return rule<kNoMemo, kNoToken>(kExpectToken, [&] {
    if (ch_ != -1 && !is(ch_, kTokenChar)) return noMatch();
    return parse_generic_param();
  });
}

// ---- name-addr ----------------------------------------------------------------------------------

bool GrammarParser::displayNameCanStart() const {
  return ch_ == 0x20 || ch_ == 0x09 || ch_ == 0x0D || ch_ == '"' || is(ch_, kTokenChar);
}

// LWS* ( token ( LWS+ token )* / quoted_string_clean ) LWS*: the words joined by one space, or
// the quoted text with its backslash escapes as received.
GrammarValue GrammarParser::parse_display_name() {
  return rule<kMemoDisplayName, kNoToken>(kExpDisplayName, [&] {
    const int start = cursor_;
    skipStar([&] { return parse_LWS(); });
    std::string name;
    if (is(ch_, kTokenChar)) {
      name = parse_token().takeText();
      skipStar([&] {
        const int group = cursor_;
        parse_LWS();
        if (!success_) return GrammarValue();
        skipStar([&] { return parse_LWS(); });
        GrammarValue word = parse_token();
        if (!success_) return fail(group);
        name += ' ';
        name += word.text();
        return GrammarValue();
      });
    } else {
      GrammarValue quoted = parse_quoted_string_clean();
      if (!success_) return fail(start);
      name = quoted.takeText();
    }
    skipStar([&] { return parse_LWS(); });
    // The rule's value is read only by the sequences that hold it, which are not built while
    // values are off: then the record's slot is the one copy.
    if (!values_) {
      data_->display_name = std::move(name);
      return GrammarValue();
    }
    data_->display_name = name;
    return GrammarValue(std::move(name));
  });
}

// display_name? LAQUOT ( SIP_URI / absoluteURI ) RAQUOT; an address of another scheme is kept
// opaque (otherSchemeAddress).
GrammarValue GrammarParser::parse_name_addr() {
  return rule<kMemoNameAddr, kNoToken>(kExpNameAddrLAquot, [&] {
    const int start = cursor_;
    // Where no display name can begin (the usual "<"), the option fails at its own start, which
    // records nothing, so the rule is not entered.
    GrammarValue display =
        displayNameCanStart() ? opt([&] { return parse_display_name(); }) : GrammarValue();
    parse_LAQUOT();
    if (!success_) return fail(start);
    GrammarValue uri = parse_SIP_URI();
    if (!success_) {
      uri = otherSchemeAddress(false);
      if (!success_) return fail(start);
    }
    parse_RAQUOT();
    if (!success_) return fail(start);
    return seq(std::move(display), "<", std::move(uri), ">");
  });
}

// display_name* LAQUOT ( SIP_URI / absoluteURI ) RAQUOT ( SEMI generic_param )*: one
// NameAddrHeader, or -1.
GrammarValue GrammarParser::parse_Name_Addr_Header() {
  return rule<kNoMemo, kNoToken>(kExpNameAddrLAquot, [&] {
    const int start = cursor_;
    skipStar([&] { return parse_display_name(); });
    parse_LAQUOT();
    if (!success_) return fail(start);
    parse_SIP_URI();
    if (!success_) {
      otherSchemeAddress(false);
      if (!success_) return fail(start);
    }
    parse_RAQUOT();
    if (!success_) return fail(start);
    skipPairs(&GrammarParser::parse_SEMI, &GrammarParser::parse_generic_param);
    return nameAddrValue(std::nullopt);
  });
}

// ---- From and To --------------------------------------------------------------------------------

GrammarValue GrammarParser::addressOrNameAddr() {
  if (ch_ == 's' || ch_ == 'S' || ch_ == -1) {
    GrammarValue address = parse_addr_spec();
    if (success_) return address;
  }
  // One value for both alternatives, so that the name-addr's reaches the caller without a move.
  GrammarValue value = parse_name_addr();
  // A bare address of another scheme, last: the failure above stays the one reported.
  if (!success_) value = bareOtherSchemeAddress();
  return value;
}

// Out of line, so that the SIP forms' path carries none of it. The name-addr attempt read the
// scheme as a display name; a bare address has none.
GrammarValue GrammarParser::bareOtherSchemeAddress() {
  const int start = cursor_;
  GrammarValue value = otherSchemeAddress(true);
  if (success_) {
    data_->display_name.reset();
  } else {
    seek(start);
  }
  return value;
}

GrammarValue GrammarParser::fromTo(RuleFn param) {
  const int start = cursor_;
  addressOrNameAddr();
  if (!success_) return fail(start);
  skipPairs(&GrammarParser::parse_SEMI, param);
  return nameAddrValue(data_->tag);
}

GrammarValue GrammarParser::tagOrGenericParam() {
  const int c = ch_;
  if (c != -1 && !is(c, kTokenChar)) return noMatch();
  if (c == 't' || c == 'T' || c == -1) {
    parse_tag_param();
    if (success_) return GrammarValue();
  }
  return parse_generic_param();
}

// ( addr_spec / name_addr ) ( SEMI from_param )*: the header with its tag, or -1.
GrammarValue GrammarParser::parse_From() {
  return rule<kNoMemo, kNoToken>(kExpAddress,
                                 [&] { return fromTo(&GrammarParser::parse_from_param); });
}

GrammarValue GrammarParser::parse_from_param() {
  return rule<kNoMemo, kNoToken>(kExpFromParam, [&] { return tagOrGenericParam(); });
}

GrammarValue GrammarParser::parse_To() {
  return rule<kNoMemo, kNoToken>(kExpAddress,
                                 [&] { return fromTo(&GrammarParser::parse_to_param); });
}

GrammarValue GrammarParser::parse_to_param() {
  return rule<kNoMemo, kNoToken>(kExpFromParam, [&] { return tagOrGenericParam(); });
}

// i"tag" EQUAL token: a tag without a value or with a quoted one is a generic parameter.
GrammarValue GrammarParser::parse_tag_param() {
  return rule<kMemoTagParam, kNoToken>(kExpTagParam, [&] {
    if (ch_ != 't' && ch_ != 'T') return noMatch();
    const int start = cursor_;
    if (!paramHead("tag")) return fail(start);
    GrammarValue tag = parse_token();
    if (!success_) return fail(start);
    data_->tag = tag.takeText();
    return GrammarValue();
  });
}

// ---- Contact ------------------------------------------------------------------------------------

// STAR / contact_param ( COMMA contact_param )*: the entries; "*" gives none.
GrammarValue GrammarParser::parse_Contact() {
  return rule<kNoMemo, kNoToken>(kExpContact, [&] {
    parse_STAR();
    if (success_) return multiHeaderValue();
    const int start = cursor_;
    parse_contact_param();
    if (!success_) return fail(start);
    skipPairs(&GrammarParser::parse_COMMA, &GrammarParser::parse_contact_param);
    return multiHeaderValue();
  });
}

// ( addr_spec / name_addr ) ( SEMI contact_params )*, then the entry build.
GrammarValue GrammarParser::parse_contact_param() {
  return rule<kMemoContactParam, kNoToken>(kExpAddress, [&] {
    const int start = cursor_;
    GrammarValue address = addressOrNameAddr();
    if (!success_) return fail(start);
    GrammarValue params = pairs(&GrammarParser::parse_SEMI, &GrammarParser::parse_contact_params);
    addMultiHeaderEntry(start);
    return seq(std::move(address), std::move(params));
  });
}

// c_p_q / c_p_expires / contact_extension, by the first byte: only a lower-case "q" can be a
// q-value, an "e" in either case an expires.
GrammarValue GrammarParser::parse_contact_params() {
  return rule<kNoMemo, kNoToken>(kExpContactParams, [&] {
    const int c = ch_;
    if (c != -1 && !is(c, kTokenChar)) return noMatch();
    if (c == 'q' || c == -1) {
      parse_c_p_q();
      if (success_) return GrammarValue();
    }
    if (c == 'e' || c == 'E' || c == -1) {
      parse_c_p_expires();
      if (success_) return GrammarValue();
    }
    return parse_contact_extension();
  });
}

// "q" EQUAL qvalue: the real number under "q".
GrammarValue GrammarParser::parse_c_p_q() {
  return rule<kNoMemo, kNoToken>(kExpQ, [&] {
    if (ch_ != 'q') return noMatch();
    const int start = cursor_;
    advance(1);
    parse_EQUAL();
    if (!success_) return fail(start);
    GrammarValue q = parse_qvalue();
    if (!success_) return fail(start);
    headerParams().set("q", std::move(q));
    return GrammarValue();
  });
}

// "0" ( "." DIGIT? DIGIT? DIGIT? )?: the real number written.
GrammarValue GrammarParser::parse_qvalue() {
  return rule<kNoMemo, kNoToken>(kExpQvalue, [&] {
    if (ch_ != '0') return noMatch();
    advance(1);
    int thousandths = 0;
    opt([&] {
      if (!eat('.')) return GrammarValue();
      int scale = 100;
      for (int i = 0; i < 3; ++i) {
        opt([&] {
          if (!is(ch_, kDigit)) return parse_DIGIT();
          thousandths += (ch_ - '0') * scale;
          return parse_DIGIT();
        });
        scale /= 10;
      }
      return GrammarValue();
    });
    // Exact in thousandths, so the division gives the double nearest to the written decimal.
    return GrammarValue(static_cast<double>(thousandths) / 1000.0);
  });
}

// i"expires" EQUAL delta_seconds: the integer under "expires".
GrammarValue GrammarParser::parse_c_p_expires() {
  return rule<kNoMemo, kNoToken>(kExpExpires, [&] {
    if (ch_ != 'e' && ch_ != 'E') return noMatch();
    const int start = cursor_;
    if (!paramHead("expires")) return fail(start);
    GrammarValue seconds = parse_delta_seconds();
    if (!success_) return fail(start);
    headerParams().set("expires", std::move(seconds));
    return GrammarValue();
  });
}

// ---- Route and Record-Route ---------------------------------------------------------------------

GrammarValue GrammarParser::routeBody() {
  const int start = cursor_;
  GrammarValue address = parse_name_addr();
  if (!success_) return fail(start);
  return seq(std::move(address), pairs(&GrammarParser::parse_SEMI, &GrammarParser::parse_rr_param));
}

// rec_route ( COMMA rec_route )*: the entries.
GrammarValue GrammarParser::parse_Record_Route() {
  return rule<kNoMemo, kNoToken>(kExpNameAddrLAquot, [&] {
    const int start = cursor_;
    parse_rec_route();
    if (!success_) return fail(start);
    skipPairs(&GrammarParser::parse_COMMA, &GrammarParser::parse_rec_route);
    return multiHeaderValue();
  });
}

// name_addr ( SEMI rr_param )*, then the entry build.
GrammarValue GrammarParser::parse_rec_route() {
  return rule<kMemoRecRoute, kNoToken>(kExpNameAddrLAquot, [&] {
    const int start = cursor_;
    GrammarValue matched = routeBody();
    if (!success_) return GrammarValue();
    addMultiHeaderEntry(start);
    return matched;
  });
}

// route_param ( COMMA route_param )*: the matched sequence; nothing is built.
GrammarValue GrammarParser::parse_Route() {
  return rule<kNoMemo, kNoToken>(kExpNameAddrLAquot, [&] {
    GrammarValue first = parse_route_param();
    if (!success_) return GrammarValue();
    return seq(std::move(first),
               pairs(&GrammarParser::parse_COMMA, &GrammarParser::parse_route_param));
  });
}

GrammarValue GrammarParser::parse_route_param() {
  return rule<kMemoRouteParam, kNoToken>(kExpNameAddrLAquot, [&] { return routeBody(); });
}

GrammarValue GrammarParser::parse_rr_param() {
  return rule<kMemoRrParam, kNoToken>(kExpectToken, [&] {
    if (ch_ != -1 && !is(ch_, kTokenChar)) return noMatch();
    return parse_generic_param();
  });
}

}  // namespace corvane
