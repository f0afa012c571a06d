// The URI rules of the SIP grammar: SIP and SIPS URIs with their user information, parameters
// and headers, the generic URI forms and the Request-URI, and the method, ttl and
// auth-param-name rules the URI parameters use. Written by hand from the rule tables, in the
// shape described at the top of grammar_parser.h.
#include "grammar_classes.h"

#include <corvane/errors.h>
#include <corvane/grammar_parser.h>
#include <corvane/utils.h>

#include <cstdint>
#include <cstring>

namespace corvane {

using namespace grammar;

namespace {

constexpr const char* kExpUriScheme[] = {"uri_scheme"};
constexpr const char* kExpSips[] = {"sips"};
constexpr const char* kExpSip[] = {"sip"};
constexpr const char* kExpUser[] = {"'%'", "alphanum", "mark", "user_unreserved"};
constexpr const char* kExpUserUnreserved[] = {"user_unreserved"};
constexpr const char* kExpUriParameter[] = {"'%'", "alphanum", "lr", "maddr=", "mark",
                                            "method=", "param_unreserved", "transport=", "ttl=",
                                            "user="};
constexpr const char* kExpTransport[] = {"transport="};
constexpr const char* kExpTransportValue[] = {"!", "%", "'", "*", "+", "-", ".", "_", "`",
                                              "alphanum", "sctp", "tcp", "tls", "udp", "~"};
constexpr const char* kExpUserParam[] = {"user="};
constexpr const char* kExpUserValue[] = {"!", "%", "'", "*", "+", "-", ".", "_", "`",
                                         "alphanum", "ip", "phone", "~"};
constexpr const char* kExpMethodParam[] = {"method="};
constexpr const char* kExpTtlParam[] = {"ttl="};
constexpr const char* kExpMaddrParam[] = {"maddr="};
constexpr const char* kExpLr[] = {"lr"};
constexpr const char* kExpParamchar[] = {"'%'", "alphanum", "mark", "param_unreserved"};
constexpr const char* kExpParamUnreserved[] = {"param_unreserved"};
constexpr const char* kExpHeaders[] = {"?"};
constexpr const char* kExpHeader[] = {"'%'", "alphanum", "hnv_unreserved", "mark"};
constexpr const char* kExpHnvUnreserved[] = {"hnv_unreserved"};
constexpr const char* kExpRequestURI[] = {"ALPHA", "uri_scheme"};
constexpr const char* kExpAfterSchemeColon[] = {"$", "&", "'%'", "+", ",", "/", "//", ":", ";",
                                                "=", "?", "@", "alphanum", "mark"};
constexpr const char* kExpHierPart[] = {"/", "//"};
constexpr const char* kExpNetPath[] = {"//"};
constexpr const char* kExpAbsPath[] = {"/"};
constexpr const char* kExpOpaque[] = {"$", "&", "'%'", "+", ",", ":", ";", "=", "?", "@",
                                      "alphanum", "mark"};
constexpr const char* kExpUric[] = {"'%'", "alphanum", "mark", "reserved"};
constexpr const char* kExpPchar[] = {"$", "&", "'%'", "+", ",", ":", "=", "@", "alphanum", "mark"};
constexpr const char* kExpRegName[] = {"$", "&", "'%'", "+", ",", ":", ";", "=", "@", "alphanum",
                                       "mark"};
constexpr const char* kExpMethod[] = {"!", "%", "'", "'ACK'", "'BYE'", "'CANCEL'", "'INVITE'",
                                      "'NOTIFY'", "'OPTIONS'", "'REFER'", "'REGISTER'",
                                      "'SUBSCRIBE'", "*", "+", "-", ".", "_", "`", "alphanum",
                                      "~"};
constexpr const char* kExpINVITE[] = {"'INVITE'"};
constexpr const char* kExpACK[] = {"'ACK'"};
constexpr const char* kExpOPTIONS[] = {"'OPTIONS'"};
constexpr const char* kExpBYE[] = {"'BYE'"};
constexpr const char* kExpCANCEL[] = {"'CANCEL'"};
constexpr const char* kExpREGISTER[] = {"'REGISTER'"};
constexpr const char* kExpSUBSCRIBE[] = {"'SUBSCRIBE'"};
constexpr const char* kExpNOTIFY[] = {"'NOTIFY'"};
constexpr const char* kExpREFER[] = {"'REFER'"};

constexpr std::uint32_t kUserPiece = kUnreserved | kUserUnreserved;
constexpr std::uint32_t kPasswordPiece = kUnreserved | kPasswordExtra;
constexpr std::uint32_t kParamPiece = kUnreserved | kParamUnreserved;
constexpr std::uint32_t kHeaderPiece = kUnreserved | kHnvUnreserved;
constexpr std::uint32_t kUricPiece = kReserved | kUnreserved;
constexpr std::uint32_t kUricNoSlashPiece = kUnreserved | kUricNoSlashExtra;
constexpr std::uint32_t kPcharPiece = kUnreserved | kPcharExtra;
constexpr std::uint32_t kRegNamePiece = kUnreserved | kRegNameExtra;

bool starts(int c, std::uint32_t classes) { return c == '%' || is(c, classes); }

// A header name whose canonical form would have an empty part ("-", "a--b", "x_"): such a URI
// header cannot be given its header form, so the URI is not built.
bool hasEmptyHeaderPart(std::string_view name) {
  bool partEmpty = true;
  for (char c : name) {
    if (c == '-' || c == '_') {
      if (partEmpty) return true;
      partEmpty = true;
    } else {
      partEmpty = false;
    }
  }
  return partEmpty;
}

// Whether `at` holds `letters` in either case followed by "=": the keyword parameters' names
// (lower-case letters only), the first eight bytes compared at once. Folding with 0x20 maps a
// byte to a given lower-case letter only from that letter in either case. The caller makes
// sure that the input holds the whole length.
bool namedParamAt(const char* at, std::string_view letters) {
  std::size_t i = 0;
  if (letters.size() >= 8) {
    std::uint64_t word;
    std::uint64_t want;
    std::memcpy(&word, at, sizeof word);
    std::memcpy(&want, letters.data(), sizeof want);
    if ((word | 0x2020202020202020u) != want) return false;
    i = 8;
  }
  for (; i < letters.size(); ++i) {
    if ((at[i] | 0x20) != letters[i]) return false;
  }
  return at[letters.size()] == '=';
}

}  // namespace

// ---- engine helpers for the URI rules ----------------------------------------------------------

UriParamValues& GrammarParser::uriParams() {
  if (!data_->uri_params) data_->uri_params.emplace();
  return *data_->uri_params;
}

int GrammarParser::pieces(std::uint32_t classes, GrammarList* out) {
  const int saved = testing_;
  int count = 0;
  for (;;) {
    if (!out) {
      // A run of plain bytes records nothing and keeps no values: stepped over at once.
      const unsigned char* bytes = terminatedInput();
      int end = cursor_;
      while (is(bytes[end], classes)) ++end;
      count += end - cursor_;
      seek(end);
    }
    testing_ = cursor_;
    if (is(ch_, classes)) {
      if (out) out->push_back(charValue(ch_));
      advance(1);
    } else if (ch_ == '%') {
      GrammarValue escape = parse_escaped();
      if (!success_) break;
      if (out) out->push_back(std::move(escape));
    } else {
      break;
    }
    ++count;
  }
  testing_ = saved;
  success_ = true;
  return count;
}

// The list of the pieces; with `atLeastOne`, no piece fails (at once, when the current byte can
// begin none).
GrammarValue GrammarParser::piecesRule(std::uint32_t classes, bool atLeastOne) {
  if (atLeastOne && !starts(ch_, classes)) return noMatch();
  auto items = values_ ? std::make_shared<GrammarList>() : nullptr;
  const int count = pieces(classes, items.get());
  if (atLeastOne && count == 0) return noMatch();
  return items ? GrammarValue(std::move(items)) : GrammarValue();
}

GrammarValue GrammarParser::piece(std::uint32_t classes) {
  if (ch_ == '%') return parse_escaped();
  return is(ch_, classes) ? takeByte() : noMatch();
}

std::shared_ptr<URI> GrammarParser::takeUri(bool withParamsAndHeaders) {
  // Without a host no URI is built and the slots stay (URI would refuse it).
  if (!data_->host) return nullptr;
  std::shared_ptr<URI> uri;
  if (withParamsAndHeaders) {
    UriParamValues* params =
        data_->uri_params && !data_->uri_params->empty() ? &*data_->uri_params : nullptr;
    uri = std::make_shared<URI>(URI::FromGrammar(), data_->scheme, data_->user, data_->host,
                                data_->port, params, data_->uri_headers);
    data_->uri_params.reset();
    data_->uri_headers.clear();
  } else {
    uri = std::make_shared<URI>(URI::FromGrammar(), data_->scheme, data_->user, data_->host,
                                data_->port, nullptr, UriHeaders());
  }
  data_->scheme.reset();
  data_->user.reset();
  data_->host.reset();
  data_->host_type.reset();
  data_->port.reset();
  return uri;
}

std::string_view GrammarParser::tokenRun() {
  const int start = cursor_;
  const unsigned char* bytes = terminatedInput();
  int end = start;
  while (is(bytes[end], kTokenChar)) ++end;
  seek(end);
  return matched(start);
}

// ---- SIP URIs ------------------------------------------------------------------------------------

// uri_scheme ":" userinfo? hostport uri_parameters headers?
GrammarValue GrammarParser::parse_SIP_URI() {
  return rule<kMemoSIP_URI, kNoToken>(kExpUriScheme, [&] {
    const int start = cursor_;
    parse_uri_scheme();
    if (!success_) return fail(start);
    if (!eat(':')) return fail(start);
    GrammarValue userinfo = opt([&] { return parse_userinfo(); });
    GrammarValue hostport = parse_hostport();
    if (!success_) return fail(start);
    GrammarValue parameters = parse_uri_parameters();
    GrammarValue headers = opt([&] { return parse_headers(); });
    success_ = true;

    for (const auto& header : data_->uri_headers) {
      if (hasEmptyHeaderPart(header.first)) return GrammarValue(-1);
    }
    std::shared_ptr<URI> uri = takeUri(true);
    if (!uri) return GrammarValue(-1);
    if (startRule_ == "SIP_URI") {
      data_->uri = uri;
      return GrammarValue(std::move(uri));
    }
    data_->uri = std::move(uri);
    return seq(GrammarValue(), ":", std::move(userinfo), std::move(hostport),
                              std::move(parameters), std::move(headers));
  });
}

// uri_scheme ":" userinfo? hostport, built without parameters and headers.
GrammarValue GrammarParser::parse_SIP_URI_noparams() {
  return rule<kNoMemo, kNoToken>(kExpUriScheme, [&] {
    const int start = cursor_;
    parse_uri_scheme();
    if (!success_) return fail(start);
    if (!eat(':')) return fail(start);
    GrammarValue userinfo = opt([&] { return parse_userinfo(); });
    GrammarValue hostport = parse_hostport();
    if (!success_) return fail(start);
    std::shared_ptr<URI> uri = takeUri(false);
    if (!uri) return GrammarValue(-1);
    data_->uri = std::move(uri);
    return seq(GrammarValue(), ":", std::move(userinfo), std::move(hostport));
  });
}

GrammarValue GrammarParser::parse_addr_spec() {
  return rule<kMemoAddrSpec, kNoToken>(kExpUriScheme, [&] { return parse_SIP_URI_noparams(); });
}

GrammarValue GrammarParser::parse_uri_scheme() {
  return rule<kMemoUriScheme, kTokUriScheme>(kExpUriScheme, [&] {
    if (ch_ != 's' && ch_ != 'S') return noMatch();
    if (!recording_) {
      // Without failure records the two alternatives come down to their bytes: i"sip", and an
      // "s" in either case after it makes it "sips".
      if ((peek(1) | 0x20) != 'i' || (peek(2) | 0x20) != 'p') return noMatch();
      const bool secure = (peek(3) | 0x20) == 's';
      advance(secure ? 4 : 3);
      data_->scheme.emplace(secure ? std::string_view("sips") : std::string_view("sip"));
      success_ = true;
      return GrammarValue();
    }
    parse_uri_scheme_sips();
    if (success_) return GrammarValue();
    parse_uri_scheme_sip();
    return GrammarValue();
  });
}

// i"sips" / i"sip", tried for an "s" in either case; the scheme is recorded in lower case.
GrammarValue GrammarParser::sipScheme(std::string_view scheme, Expected expected) {
  return rule<kNoMemo, kNoToken>(expected, [&] {
    if ((ch_ != 's' && ch_ != 'S') || !eatString(scheme, true)) return noMatch();
    data_->scheme = std::string(scheme);
    return GrammarValue();
  });
}

GrammarValue GrammarParser::parse_uri_scheme_sips() { return sipScheme("sips", kExpSips); }
GrammarValue GrammarParser::parse_uri_scheme_sip() { return sipScheme("sip", kExpSip); }

// "+"? user ( ":" password )? "@"; records the percent-decoded user.
GrammarValue GrammarParser::parse_userinfo() {
  return rule<kMemoUserinfo, kNoToken>(kExpUser, [&] {
    if (!starts(ch_, kUserPiece)) return noMatch();
    const int start = cursor_;
    const bool plusSign = ch_ == '+';
    if (plusSign) advance(1);
    const int userStart = cursor_;
    // The user's pieces, stepped over and counted: fewer pieces than bytes means escapes.
    const int pieceCount = starts(ch_, kUserPiece) ? pieces(kUserPiece, nullptr) : 0;
    if (pieceCount == 0) {
      success_ = false;
      record(kExpUser);
      return fail(start);
    }
    const int userEnd = cursor_;
    opt([&] {
      if (!eat(':')) return GrammarValue();
      return parse_password();
    });
    if (!eat('@')) return fail(start);
    success_ = true;
    const std::string_view written = std::string_view(input_).substr(
        static_cast<std::size_t>(userStart), static_cast<std::size_t>(userEnd - userStart));
    if (pieceCount == userEnd - userStart) {
      // Nothing to decode: the user is the text as written, with its "+" (user bytes are ASCII).
      data_->user.emplace(matched(start).substr(0, static_cast<std::size_t>(userEnd - start)));
    } else {
      std::optional<std::string> decoded = utils::tryDecodeURIComponent(written);
      if (!decoded) throw FormatException("The escapes of a URI user part are not UTF-8");
      data_->user = plusSign ? "+" + *decoded : std::move(*decoded);
    }
    // The rule's value is read only where values are built.
    return values_ ? GrammarValue(*data_->user) : GrammarValue();
  });
}

// ( unreserved / user_unreserved / escaped )+
GrammarValue GrammarParser::parse_user() {
  return rule<kNoMemo, kNoToken>(kExpUser, [&] { return piecesRule(kUserPiece, true); });
}

GrammarValue GrammarParser::parse_user_unreserved() {
  return oneByte<kNoMemo, kTokUserUnreserved>(kExpUserUnreserved, is(ch_, kUserUnreserved));
}

// ( unreserved / "$" / escaped / "&" / "+" / "," / "=" )*: never fails, kept as written.
GrammarValue GrammarParser::parse_password() {
  return rule<kNoMemo, kNoToken>({}, [&] {
    const int start = cursor_;
    pieces(kPasswordPiece, nullptr);
    std::string password = text(start);
    data_->password = password;
    return GrammarValue(std::move(password));
  });
}

// ---- URI parameters ------------------------------------------------------------------------------

// ( ";" uri_parameter )*
GrammarValue GrammarParser::parse_uri_parameters() {
  return rule<kNoMemo, kNoToken>({}, [&] {
    return star([&] {
      const int start = cursor_;
      if (!eat(';')) return GrammarValue();
      GrammarValue parameter = parse_uri_parameter();
      if (!success_) return fail(start);
      return seq(";", std::move(parameter));
    });
  });
}

// The keyword rules are tried only for their lower-case first letter.
GrammarValue GrammarParser::parse_uri_parameter() {
  return rule<kNoMemo, kNoToken>(kExpUriParameter, [&] {
    GrammarValue v;
    switch (ch_) {
      case 'l':
        v = parse_lr_param();
        break;
      case 'm':
        v = parse_method_param();
        if (!success_) v = parse_maddr_param();
        break;
      case 't':
        v = parse_transport_param();
        if (!success_) v = parse_ttl_param();
        break;
      case 'u':
        v = parse_user_param();
        break;
      default:
        if (!starts(ch_, kParamPiece)) return noMatch();
        return parse_other_param();
    }
    if (success_) return v;
    return parse_other_param();
  });
}

// i"<prefix>" then a keyword, tried only for its own lower-case first letter, or else the whole
// token the fallback rule reads; the value is recorded lower-cased under the parameter's name.
GrammarValue GrammarParser::keywordParam(std::string_view prefix, std::string_view param,
                                         std::initializer_list<std::string_view> keywords,
                                         RuleFn fallback, Expected valueExpected) {
  const int start = cursor_;
  const auto length = static_cast<int>(prefix.size());
  if (len_ - cursor_ < length ||
      !namedParamAt(input_.data() + cursor_, prefix.substr(0, prefix.size() - 1))) {
    return fail(start);
  }
  advance(length);
  const int c = ch_;
  // The value is made in its map entry, not moved there through a local.
  const auto store = [&](std::string value) {
    uriParams().set(std::string(param), GrammarValue(std::move(value)));
    success_ = true;
    return GrammarValue();
  };
  for (std::string_view keyword : keywords) {
    if (c == keyword[0] && eatString(keyword, true)) return store(std::string(keyword));
  }
  if (!is(c, kTokenChar)) {
    record(valueExpected);
    return fail(start);
  }
  if (recording_) return store(utils::toLowerAscii((this->*fallback)().text()));
  // Without failure records either fallback is the run of token bytes at the cursor.
  std::string value(tokenRun());
  utils::makeLowerAscii(value);
  return store(std::move(value));
}

GrammarValue GrammarParser::parse_transport_param() {
  return rule<kNoMemo, kNoToken>(kExpTransport, [&] {
    return keywordParam("transport=", "transport", {"sctp", "tcp", "tls", "udp"},
                        &GrammarParser::parse_other_transport, kExpTransportValue);
  });
}

GrammarValue GrammarParser::parse_other_transport() {
  return rule<kMemoOtherTransport, kNoToken>(kExpectToken, [&] { return parse_token(); });
}

GrammarValue GrammarParser::parse_user_param() {
  return rule<kNoMemo, kNoToken>(kExpUserParam, [&] {
    return keywordParam("user=", "user", {"ip", "phone"}, &GrammarParser::parse_auth_param_name,
                        kExpUserValue);
  });
}

GrammarValue GrammarParser::parse_method_param() {
  return rule<kNoMemo, kNoToken>(kExpMethodParam, [&] {
    const int start = cursor_;
    if ((ch_ != 'm' && ch_ != 'M') || !eatString("method=", true)) return fail(start);
    // The parameter's method is not the message's method.
    std::optional<std::string> messageMethod = data_->method_text;
    GrammarValue method = parse_Method();
    if (!success_) return fail(start);
    data_->method_text = std::move(messageMethod);
    uriParams().set("method", std::move(method));
    return GrammarValue();
  });
}

GrammarValue GrammarParser::parse_ttl_param() {
  return rule<kNoMemo, kNoToken>(kExpTtlParam, [&] {
    const int start = cursor_;
    if ((ch_ != 't' && ch_ != 'T') || !eatString("ttl=", true)) return fail(start);
    GrammarValue ttl = parse_ttl();
    if (!success_) return fail(start);
    uriParams().set("ttl", std::move(ttl));
    return GrammarValue();
  });
}

GrammarValue GrammarParser::parse_maddr_param() {
  return rule<kNoMemo, kNoToken>(kExpMaddrParam, [&] {
    const int start = cursor_;
    if ((ch_ != 'm' && ch_ != 'M') || !eatString("maddr=", true)) return fail(start);
    // The URI's own host stays what hostport recorded.
    std::optional<std::string> host = data_->host;
    std::optional<std::string> hostType = data_->host_type;
    parse_host();
    if (!success_) return fail(start);
    GrammarValue maddr = data_->host ? GrammarValue(*data_->host) : GrammarValue();
    data_->host = std::move(host);
    data_->host_type = std::move(hostType);
    uriParams().set("maddr", std::move(maddr));
    return GrammarValue();
  });
}

// i"lr" ( "=" token )?: the value is read and dropped.
GrammarValue GrammarParser::parse_lr_param() {
  return rule<kNoMemo, kNoToken>(kExpLr, [&] {
    const int start = cursor_;
    if ((ch_ != 'l' && ch_ != 'L') || !eatString("lr", true)) return fail(start);
    GrammarValue value = opt([&] {
      const int group = cursor_;
      if (!eat('=')) return GrammarValue();
      if (!recording_ && !values_) {
        // Nobody reads the value and no failure is recorded: the token is stepped over.
        if (tokenRun().empty()) return fail(group);
        return GrammarValue();
      }
      GrammarValue token = parse_token();
      if (!success_) return fail(group);
      return seq("=", std::move(token));
    });
    uriParams().set("lr", GrammarValue());
    return seq("lr", std::move(value));
  });
}

// pname ( "=" pvalue )?; a transport value is lower-cased whatever case its name has.
GrammarValue GrammarParser::parse_other_param() {
  return rule<kNoMemo, kNoToken>(kExpParamchar, [&] {
    const int start = cursor_;
    std::string key;
    GrammarValue value;  // absent without "=" pvalue
    if (recording_) {
      GrammarValue name = parse_pname();
      if (!success_) return fail(start);
      opt([&] {
        const int group = cursor_;
        if (!eat('=')) return GrammarValue();
        GrammarValue v = parse_pvalue();
        if (!success_) return fail(group);
        value = std::move(v);
        return GrammarValue();
      });
      key = name.takeText();
    } else {
      // Without failure records pname and pvalue come down to their pieces, whose bytes
      // (escapes included) are ASCII.
      if (!paramcharRun()) return fail(start);
      key.assign(matched(start));
      utils::makeLowerAscii(key);
      if (ch_ != '=') {
        success_ = true;
        uriParams().set(std::move(key), GrammarValue());
        return GrammarValue();
      }
      advance(1);
      const int valueStart = cursor_;
      if (!paramcharRun()) {
        seek(valueStart - 1);
        success_ = true;
        uriParams().set(std::move(key), GrammarValue());
        return GrammarValue();
      }
      success_ = true;
      std::string text(matched(valueStart));
      if (key == "transport") utils::makeLowerAscii(text);
      // The value is made in its map entry, not moved there through a local.
      uriParams().set(std::move(key), GrammarValue(std::move(text)));
      return GrammarValue();
    }
    utils::makeLowerAscii(key);
    if (value.isText() && key == "transport") {
      std::string transport = value.takeText();
      utils::makeLowerAscii(transport);
      value = GrammarValue(std::move(transport));
    }
    uriParams().set(std::move(key), std::move(value));
    return GrammarValue();
  });
}

bool GrammarParser::paramcharRun() {
  return starts(ch_, kParamPiece) && pieces(kParamPiece, nullptr) > 0;
}

GrammarValue GrammarParser::parse_pname() {
  return rule<kNoMemo, kNoToken>(kExpParamchar, [&] {
    const int start = cursor_;
    if (!paramcharRun()) return fail(start);
    return GrammarValue(text(start));
  });
}

GrammarValue GrammarParser::parse_pvalue() {
  return rule<kNoMemo, kNoToken>(kExpParamchar, [&] {
    const int start = cursor_;
    if (!paramcharRun()) return fail(start);
    return GrammarValue(text(start));
  });
}

GrammarValue GrammarParser::parse_paramchar() {
  return rule<kMemoParamchar, kNoToken>(kExpParamchar, [&] { return piece(kParamPiece); });
}

GrammarValue GrammarParser::parse_param_unreserved() {
  return oneByte<kNoMemo, kTokParamUnreserved>(kExpParamUnreserved, is(ch_, kParamUnreserved));
}

// ---- URI headers ---------------------------------------------------------------------------------

// "?" header ( "&" header )*
GrammarValue GrammarParser::parse_headers() {
  return rule<kNoMemo, kNoToken>(kExpHeaders, [&] {
    const int start = cursor_;
    if (!eat('?')) return GrammarValue();
    parse_header();
    if (!success_) return fail(start);
    GrammarValue more = star([&] {
      const int group = cursor_;
      if (!eat('&')) return GrammarValue();
      parse_header();
      if (!success_) return fail(group);
      return seq("&", GrammarValue());
    });
    return seq("?", GrammarValue(), std::move(more));
  });
}

// hname "=" hvalue: the value joins the list of the lower-cased name.
GrammarValue GrammarParser::parse_header() {
  return rule<kMemoHeader, kNoToken>(kExpHeader, [&] {
    const int start = cursor_;
    if (!starts(ch_, kHeaderPiece) || pieces(kHeaderPiece, nullptr) == 0) return fail(start);
    std::string name = utils::toLowerAscii(text(start));
    if (!eat('=')) return fail(start);
    const int valueStart = cursor_;
    pieces(kHeaderPiece, nullptr);
    data_->uri_headers.getOrInsert(name).push_back(text(valueStart));
    success_ = true;
    return GrammarValue();
  });
}

GrammarValue GrammarParser::parse_hname() {
  return rule<kNoMemo, kNoToken>(kExpHeader,
                                 [&] { return piecesRule(kHeaderPiece, true); });
}

GrammarValue GrammarParser::parse_hvalue() {
  return rule<kNoMemo, kNoToken>({}, [&] { return piecesRule(kHeaderPiece, false); });
}

GrammarValue GrammarParser::parse_hnv_unreserved() {
  return oneByte<kMemoHnvUnreserved, kTokHnvUnreserved>(kExpHnvUnreserved,
                                                        is(ch_, kHnvUnreserved));
}

// ---- generic URIs --------------------------------------------------------------------------------

// SIP_URI / absoluteURI; SIP_URI is tried for an "s" in either case.
GrammarValue GrammarParser::parse_Request_URI() {
  return rule<kNoMemo, kNoToken>(kExpRequestURI, [&] {
    if (!is(ch_, kAlpha)) return noMatch();
    if (ch_ == 's' || ch_ == 'S') {
      GrammarValue uri = parse_SIP_URI();
      if (success_) return uri;
    }
    return parse_absoluteURI();
  });
}

// An address of another scheme: a carrier gateway's tel: caller, a urn: or a mailto:. The SIP
// schemes never take this form (a text that begins with one is a SIP URI or nothing), so a SIP
// address means a parsed SIP URI to every reader. It is tried only after the SIP forms failed,
// which leaves every SIP address's parse as it was, and it records no expected item: the error of
// a text that is no address at all stays what the SIP forms make of it. The slots absoluteURI
// writes (scheme, user, host, host type, port) are emptied once the URI is built, as the SIP
// build empties its own, and given back as they were when it fails.
GrammarValue GrammarParser::otherSchemeAddress(bool bare) {
  if (!is(ch_, kAlpha)) return noMatch();
  const int start = cursor_;
  int colon = start + 1;
  while (is(byteAt(colon), kSchemeChar)) ++colon;
  if (byteAt(colon) != ':') return noMatch();
  const std::string_view scheme = std::string_view(input_).substr(
      static_cast<std::size_t>(start), static_cast<std::size_t>(colon - start));
  const auto sipScheme = [scheme](std::string_view name) {
    if (scheme.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if ((scheme[i] | 0x20) != name[i]) return false;
    }
    return true;
  };
  if (sipScheme("sip") || sipScheme("sips")) return noMatch();

  // Silent, and back to recording however the rules below end (a user part whose escapes are
  // not UTF-8 throws).
  struct Silence {
    bool& recording;
    const bool was;
    ~Silence() { recording = was; }
  } silence{recording_, recording_};
  recording_ = false;
  if (bare) {
    // RFC 3261 20: an address outside angle brackets holds no ";", "?" or ",", and the
    // parameters behind it are the header's.
    seek(colon + 1);
    int count = 0;
    for (;;) {
      if (ch_ == ';' || ch_ == '?' || ch_ == ',') break;
      piece(kUricPiece);
      if (!success_) break;
      ++count;
    }
    success_ = count > 0;
    if (!success_) seek(start);
  } else {
    std::optional<std::string> user = data_->user, host = data_->host,
                               hostType = data_->host_type;
    const std::optional<int> port = data_->port;
    std::optional<std::string> written = data_->scheme;
    parse_absoluteURI();
    if (!success_) {
      data_->scheme = std::move(written);
      data_->user = std::move(user);
      data_->host = std::move(host);
      data_->host_type = std::move(hostType);
      data_->port = port;
    }
  }
  if (!success_) return GrammarValue();
  data_->uri = std::make_shared<URI>(URI::Opaque{}, scheme, text(start));
  data_->scheme.reset();
  data_->user.reset();
  data_->host.reset();
  data_->host_type.reset();
  data_->port.reset();
  return GrammarValue(data_->uri);
}

// scheme ":" ( hier_part / opaque_part ); the value is the ParsedData.
GrammarValue GrammarParser::parse_absoluteURI() {
  return rule<kMemoAbsoluteURI, kNoToken>(kExpectALPHA, [&] {
    const int start = cursor_;
    parse_scheme();
    if (!success_) return fail(start);
    if (!eat(':')) return fail(start);
    if (ch_ == '/') {
      parse_hier_part();
    } else {
      parse_opaque_part();
    }
    if (!success_) {
      record(kExpAfterSchemeColon);
      return fail(start);
    }
    return GrammarValue(data_);
  });
}

// ( net_path / abs_path ) ( "?" query )?
GrammarValue GrammarParser::parse_hier_part() {
  return rule<kNoMemo, kNoToken>(kExpHierPart, [&] {
    if (ch_ != '/') return noMatch();
    GrammarValue path = parse_net_path();
    if (!success_) path = parse_abs_path();
    if (!success_) return GrammarValue();
    GrammarValue query = opt([&] {
      if (!eat('?')) return GrammarValue();
      return seq("?", parse_query());
    });
    return seq(std::move(path), std::move(query));
  });
}

// "//" authority abs_path?
GrammarValue GrammarParser::parse_net_path() {
  return rule<kNoMemo, kNoToken>(kExpNetPath, [&] {
    if (!eatString("//", false)) return GrammarValue();
    GrammarValue authority = parse_authority();
    GrammarValue path = opt([&] { return parse_abs_path(); });
    return seq("//", std::move(authority), std::move(path));
  });
}

GrammarValue GrammarParser::parse_abs_path() {
  return rule<kMemoAbsPath, kNoToken>(kExpAbsPath, [&] {
    if (!eat('/')) return GrammarValue();
    return seq("/", parse_path_segments());
  });
}

// uric_no_slash uric*
GrammarValue GrammarParser::parse_opaque_part() {
  return rule<kNoMemo, kNoToken>(kExpOpaque, [&] {
    GrammarValue first = parse_uric_no_slash();
    if (!success_) return GrammarValue();
    return seq(std::move(first), piecesRule(kUricPiece, false));
  });
}

GrammarValue GrammarParser::parse_uric() {
  return rule<kMemoUric, kNoToken>(kExpUric, [&] { return piece(kUricPiece); });
}

GrammarValue GrammarParser::parse_uric_no_slash() {
  return rule<kNoMemo, kNoToken>(kExpOpaque, [&] { return piece(kUricNoSlashPiece); });
}

// segment ( "/" segment )*
GrammarValue GrammarParser::parse_path_segments() {
  return rule<kNoMemo, kNoToken>({}, [&] {
    GrammarValue first = parse_segment();
    GrammarValue more = star([&] {
      if (!eat('/')) return GrammarValue();
      return seq("/", parse_segment());
    });
    return seq(std::move(first), std::move(more));
  });
}

// pchar* ( ";" param )*
GrammarValue GrammarParser::parse_segment() {
  return rule<kNoMemo, kNoToken>({}, [&] {
    GrammarValue chars = piecesRule(kPcharPiece, false);
    GrammarValue params = star([&] {
      if (!eat(';')) return GrammarValue();
      return seq(";", parse_param());
    });
    return seq(std::move(chars), std::move(params));
  });
}

GrammarValue GrammarParser::parse_param() {
  return rule<kNoMemo, kNoToken>({}, [&] { return piecesRule(kPcharPiece, false); });
}

GrammarValue GrammarParser::parse_pchar() {
  return rule<kMemoPchar, kNoToken>(kExpPchar, [&] { return piece(kPcharPiece); });
}

// ALPHA ( ALPHA / DIGIT / "+" / "-" / "." )*, recorded as written.
GrammarValue GrammarParser::parse_scheme() {
  return rule<kNoMemo, kNoToken>(kExpectALPHA, [&] {
    const int start = cursor_;
    GrammarValue first = parse_ALPHA();
    if (!success_) return GrammarValue();
    auto rest = values_ ? std::make_shared<GrammarList>() : nullptr;
    while (is(ch_, kSchemeChar)) {
      if (rest) rest->push_back(charValue(ch_));
      advance(1);
    }
    success_ = true;
    data_->scheme = text(start);
    return seq(std::move(first), GrammarValue(std::move(rest)));
  });
}

// srvr / reg_name; srvr never fails, so reg_name is reached only as a start rule.
GrammarValue GrammarParser::parse_authority() {
  return rule<kNoMemo, kNoToken>({}, [&] {
    GrammarValue server = parse_srvr();
    if (success_) return server;
    return parse_reg_name();
  });
}

// ( userinfo? hostport )?
GrammarValue GrammarParser::parse_srvr() {
  return rule<kNoMemo, kNoToken>({}, [&] {
    return opt([&] {
      const int start = cursor_;
      GrammarValue userinfo = opt([&] { return parse_userinfo(); });
      GrammarValue hostport = parse_hostport();
      if (!success_) return fail(start);
      return seq(std::move(userinfo), std::move(hostport));
    });
  });
}

GrammarValue GrammarParser::parse_reg_name() {
  return rule<kNoMemo, kNoToken>(kExpRegName,
                                 [&] { return piecesRule(kRegNamePiece, true); });
}

GrammarValue GrammarParser::parse_query() {
  return rule<kNoMemo, kNoToken>({}, [&] { return piecesRule(kUricPiece, false); });
}

// ---- methods, ttl, auth-param name ---------------------------------------------------------------

// The whole run of token characters: a run that merely begins with a method name is an
// extension method.
GrammarValue GrammarParser::parse_Method() {
  return rule<kMemoMethod, kNoToken>(kExpMethod, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    const int start = cursor_;
    tokenRun();
    success_ = true;
    std::string method(matched(start));  // token bytes are ASCII: no UTF-8 check
    data_->method_text = method;
    return GrammarValue(std::move(method));
  });
}

template <int TokenId>
GrammarValue GrammarParser::methodToken(std::string_view literal, Expected expected) {
  return rule<kNoMemo, TokenId>(expected, [&] {
    if (ch_ != literal[0] || !eatString(literal, false)) return noMatch();
    return GrammarValue(literal);
  });
}

GrammarValue GrammarParser::parse_INVITEm() { return methodToken<kTokINVITEm>("INVITE", kExpINVITE); }
GrammarValue GrammarParser::parse_ACKm() { return methodToken<kTokACKm>("ACK", kExpACK); }
GrammarValue GrammarParser::parse_OPTIONSm() {
  return methodToken<kTokOPTIONSm>("OPTIONS", kExpOPTIONS);
}
GrammarValue GrammarParser::parse_BYEm() { return methodToken<kTokBYEm>("BYE", kExpBYE); }
GrammarValue GrammarParser::parse_CANCELm() { return methodToken<kTokCANCELm>("CANCEL", kExpCANCEL); }
GrammarValue GrammarParser::parse_REGISTERm() {
  return methodToken<kTokREGISTERm>("REGISTER", kExpREGISTER);
}
GrammarValue GrammarParser::parse_SUBSCRIBEm() {
  return methodToken<kTokSUBSCRIBEm>("SUBSCRIBE", kExpSUBSCRIBE);
}
GrammarValue GrammarParser::parse_NOTIFYm() { return methodToken<kTokNOTIFYm>("NOTIFY", kExpNOTIFY); }
GrammarValue GrammarParser::parse_REFERm() { return methodToken<kTokREFERm>("REFER", kExpREFER); }

// DIGIT DIGIT? DIGIT?: the number, 0 to 999.
GrammarValue GrammarParser::parse_ttl() {
  return rule<kMemoTtl, kNoToken>(kExpectDIGIT, [&] {
    if (!is(ch_, kDigit)) return noMatch();
    const int start = cursor_;
    parse_DIGIT();
    opt([&] { return parse_DIGIT(); });
    opt([&] { return parse_DIGIT(); });
    return GrammarValue(parseInt(matched(start)));
  });
}

GrammarValue GrammarParser::parse_auth_param_name() {
  return rule<kNoMemo, kNoToken>(kExpectToken, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    return parse_token();
  });
}

}  // namespace corvane
