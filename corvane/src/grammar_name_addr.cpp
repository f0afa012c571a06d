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

constexpr const char* kExpLAquot[] = {"<"};
constexpr const char* kExpDisplayName[] = {"!", "%", "'",      "*", "+", "-", ".",
                                           "DQUOTE", "_", "`", "alphanum", "~"};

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

// ---- builds --------------------------------------------------------------------------------------

void GrammarParser::recordParam(std::string_view name, GrammarValue value) {
  if (!data_->params) data_->params.emplace();
  std::string key = utils::toLowerAscii(name);
  if (key == "branch") data_->branch = paramText(value);
  data_->params->set(std::move(key), std::move(value));
}

std::shared_ptr<NameAddrHeader> GrammarParser::buildNameAddr() const {
  if (!data_->uri) return nullptr;
  UriParams params;
  if (data_->params) {
    for (const auto& [name, value] : *data_->params) params.set(name, paramText(value));
  }
  return std::make_shared<NameAddrHeader>(data_->uri, data_->display_name, params);
}

GrammarValue GrammarParser::nameAddrValue(const std::optional<std::string>& tag) {
  std::shared_ptr<NameAddrHeader> header = buildNameAddr();
  if (!header) return GrammarValue(-1);
  if (tag) header->setParam("tag", std::optional<std::string>(*tag));
  return GrammarValue(std::move(header));
}

void GrammarParser::addMultiHeaderEntry(int start) {
  std::shared_ptr<NameAddrHeader> header = buildNameAddr();
  if (header) {
    data_->uri.reset();
    data_->display_name.reset();
    data_->params.reset();
  }
  data_->multi_header.push_back(MultiHeaderEntry{text(start), std::move(header)});
}

GrammarValue GrammarParser::multiHeaderValue() const { return data_->field("multi_header"); }

// ---- generic parameters --------------------------------------------------------------------------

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
    recordParam(name.text(), std::move(value));
    return GrammarValue();
  });
}

// token / host / quoted_string, by the first byte: a token byte commits to the token, so a host
// name or an IPv4 address is read as a token; only "[" reaches the host rules.
GrammarValue GrammarParser::parse_gen_value() {
  return rule<kNoMemo, kNoToken>(kExpectAbsent, [&] {
    if (is(ch_, kTokenChar)) return parse_token();
    if (ch_ == '[' || ch_ == -1) {
      GrammarValue host = parse_host();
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

// ---- name-addr -----------------------------------------------------------------------------------

// LWS* ( token ( LWS+ token )* / quoted_string_clean ) LWS*: the words joined by one space, or
// the quoted text with its backslash escapes as received.
GrammarValue GrammarParser::parse_display_name() {
  return rule<kMemoDisplayName, kNoToken>(kExpDisplayName, [&] {
    const int start = cursor_;
    skipStar([&] { return parse_LWS(); });
    std::string name;
    if (is(ch_, kTokenChar)) {
      name = parse_token().text();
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
      name = quoted.text();
    }
    skipStar([&] { return parse_LWS(); });
    data_->display_name = name;
    return GrammarValue(std::move(name));
  });
}

// display_name? LAQUOT SIP_URI RAQUOT
GrammarValue GrammarParser::parse_name_addr() {
  return rule<kMemoNameAddr, kNoToken>(kExpLAquot, [&] {
    const int start = cursor_;
    GrammarValue display = opt([&] { return parse_display_name(); });
    parse_LAQUOT();
    if (!success_) return fail(start);
    GrammarValue uri = parse_SIP_URI();
    if (!success_) return fail(start);
    parse_RAQUOT();
    if (!success_) return fail(start);
    return seq(std::move(display), "<", std::move(uri), ">");
  });
}

// display_name* LAQUOT SIP_URI RAQUOT ( SEMI generic_param )*: one NameAddrHeader, or -1.
GrammarValue GrammarParser::parse_Name_Addr_Header() {
  return rule<kNoMemo, kNoToken>(kExpLAquot, [&] {
    const int start = cursor_;
    skipStar([&] { return parse_display_name(); });
    parse_LAQUOT();
    if (!success_) return fail(start);
    parse_SIP_URI();
    if (!success_) return fail(start);
    parse_RAQUOT();
    if (!success_) return fail(start);
    skipStar([&] {
      const int group = cursor_;
      parse_SEMI();
      if (!success_) return GrammarValue();
      parse_generic_param();
      if (!success_) return fail(group);
      return GrammarValue();
    });
    return nameAddrValue(std::nullopt);
  });
}

}  // namespace corvane
