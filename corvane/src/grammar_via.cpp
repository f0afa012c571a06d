// The Via rules of the SIP grammar: via-parms with their sent-protocol, sent-by and parameters.
// Written by hand from the rule tables, in the shape described at the top of grammar_parser.h.
// The record keeps the protocol name, the sent-by host and port, and the branch; the version,
// the transport and the ttl, maddr, received and rport values are matched and dropped.
#include "grammar_classes.h"

#include <corvane/grammar_parser.h>

namespace corvane {

using namespace grammar;

namespace {

constexpr const char* kExpVia[] = {"!", "%", "'", "*", "+", "-", ".", "SIP", "_", "`",
                                   "alphanum", "~"};
constexpr const char* kExpViaParams[] = {"!",     "%",        "'",     "*",   "+", "-",
                                         ".",     "_",        "`",     "alphanum",
                                         "branch", "maddr",   "received", "rport",
                                         "ttl",   "~"};
constexpr const char* kExpTtl[] = {"ttl"};
constexpr const char* kExpMaddr[] = {"maddr"};
constexpr const char* kExpReceived[] = {"received"};
constexpr const char* kExpBranch[] = {"branch"};
constexpr const char* kExpRport[] = {"rport"};
constexpr const char* kExpViaTransport[] = {"!", "%", "'", "*", "+", "-", ".", "SCTP", "TCP",
                                         "TLS", "UDP", "_", "`", "alphanum", "~"};

int lower(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

}  // namespace

// via_param ( COMMA via_param )*: every via-parm writes the slots it has.
GrammarValue GrammarParser::parse_Via() {
  return rule<kNoMemo, kNoToken>(kExpVia, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    parse_via_param();
    if (!success_) return GrammarValue();
    pairsOf<&GrammarParser::parse_COMMA, &GrammarParser::parse_via_param>();
    return GrammarValue(data_);
  });
}

// sent_protocol LWS sent_by ( SEMI via_params )*
GrammarValue GrammarParser::parse_via_param() {
  return rule<kMemoViaParam, kNoToken>(kExpVia, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    const int start = cursor_;
    GrammarValue protocol = parse_sent_protocol();
    if (!success_) return fail(start);
    GrammarValue space = parse_LWS();
    if (!success_) return fail(start);
    GrammarValue sentBy = parse_sent_by();
    if (!success_) return fail(start);
    GrammarValue params = viaParamList();
    return seq(std::move(protocol), std::move(space), std::move(sentBy), std::move(params));
  });
}

// ( SEMI via_params )*, in a function of its own so that via_param's body stays small.
GrammarValue GrammarParser::viaParamList() {
  return pairsOf<&GrammarParser::parse_SEMI, &GrammarParser::parse_via_params>();
}

// via_ttl / via_maddr / via_received / via_branch / response_port / contact_extension: a named
// parameter is tried only for its own first letter, in either case.
GrammarValue GrammarParser::parse_via_params() {
  return rule<kNoMemo, kNoToken>(kExpViaParams, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    RuleFn named = nullptr;
    switch (lower(ch_)) {
      case 't': named = &GrammarParser::parse_via_ttl; break;
      case 'm': named = &GrammarParser::parse_via_maddr; break;
      case 'r': named = &GrammarParser::parse_via_received; break;
      case 'b': named = &GrammarParser::parse_via_branch; break;
      default: break;
    }
    if (named) {
      GrammarValue v = (this->*named)();
      if (success_) return v;
    }
    // A failed rule consumed nothing: an "r" that is no received may still be rport.
    if (lower(ch_) == 'r') {
      GrammarValue port = parse_response_port();
      if (success_) return port;
    }
    return parse_contact_extension();
  });
}

GrammarValue GrammarParser::parse_via_ttl() {
  return rule<kNoMemo, kNoToken>(kExpTtl, [&] {
    const int start = cursor_;
    if (!paramHead("ttl")) return noMatch();
    parse_ttl();
    if (!success_) return fail(start);
    return GrammarValue();
  });
}

// i"maddr" EQUAL host: the host rules record the address in `host` and `host_type`.
GrammarValue GrammarParser::parse_via_maddr() {
  return rule<kNoMemo, kNoToken>(kExpMaddr, [&] {
    const int start = cursor_;
    if (!paramHead("maddr")) return noMatch();
    parse_host();
    if (!success_) return fail(start);
    return GrammarValue();
  });
}

// i"received" EQUAL ( IPv4address / IPv6address ), the IPv6 address without brackets.
GrammarValue GrammarParser::parse_via_received() {
  return rule<kNoMemo, kNoToken>(kExpReceived, [&] {
    const int start = cursor_;
    if (!paramHead("received")) return noMatch();
    parse_IPv4address();
    if (!success_) parse_IPv6address();
    if (!success_) {
      record(kExpectAbsent);
      return fail(start);
    }
    return GrammarValue();
  });
}

GrammarValue GrammarParser::parse_via_branch() {
  return rule<kNoMemo, kNoToken>(kExpBranch, [&] {
    const int start = cursor_;
    if (!paramHead("branch")) return noMatch();
    GrammarValue branch = parse_token();
    if (!success_) return fail(start);
    data_->branch = slotText(branch);
    return branch;
  });
}

// i"rport" EQUAL DIGIT*5: the port is read and dropped. A bare "rport" is no response_port.
GrammarValue GrammarParser::parse_response_port() {
  return rule<kNoMemo, kNoToken>(kExpRport, [&] {
    if (!paramHead("rport")) return noMatch();
    for (int i = 0; i < 5 && is(ch_, kDigit); ++i) advance(1);
    success_ = true;
    return GrammarValue();
  });
}

// protocol_name SLASH version SLASH transport; the version is any token.
GrammarValue GrammarParser::parse_sent_protocol() {
  return rule<kNoMemo, kNoToken>(kExpVia, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    const int start = cursor_;
    GrammarValue name = parse_protocol_name();
    if (!success_) return fail(start);
    GrammarValue slash = parse_SLASH();
    if (!success_) return fail(start);
    GrammarValue version = parse_auth_param_name();
    if (!success_) return fail(start);
    GrammarValue slash2 = parse_SLASH();
    if (!success_) return fail(start);
    GrammarValue transport = parse_transport();
    if (!success_) return fail(start);
    return seq(std::move(name), std::move(slash), std::move(version), std::move(slash2),
               std::move(transport));
  });
}

// One token: "SIP" in any case is recorded as "SIP", any other name as written.
GrammarValue GrammarParser::parse_protocol_name() {
  return rule<kNoMemo, kNoToken>(kExpVia, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    GrammarValue name = parse_token();
    std::string protocol = name.takeText();
    if (protocol.size() == 3 && (protocol[0] | 0x20) == 's' && (protocol[1] | 0x20) == 'i' &&
        (protocol[2] | 0x20) == 'p') {
      protocol = "SIP";
    }
    data_->protocol = protocol;
    return GrammarValue(std::move(protocol));
  });
}

// One token; the named transports are tokens like any other, and none is kept.
GrammarValue GrammarParser::parse_transport() {
  return rule<kNoMemo, kNoToken>(kExpViaTransport, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    parse_other_transport();
    return GrammarValue();
  });
}

// via_host ( COLON via_port )?
GrammarValue GrammarParser::parse_sent_by() {
  return rule<kNoMemo, kNoToken>(kExpectAbsent, [&] {
    const int start = cursor_;
    GrammarValue host = parse_via_host();
    if (!success_) return fail(start);
    GrammarValue port = opt([&] {
      GrammarValue colon = parse_COLON();
      if (!success_) return GrammarValue();
      return seq(std::move(colon), parse_via_port());
    });
    return seq(std::move(host), std::move(port));
  });
}

// IPv4address / IPv6reference / hostname, recorded as written.
GrammarValue GrammarParser::parse_via_host() {
  return rule<kNoMemo, kNoToken>(kExpectAbsent, [&] {
    const int start = cursor_;
    if (ch_ == '[') {
      parse_IPv6reference();
    } else {
      success_ = false;
      if (is(ch_, kDigit)) parse_IPv4address();
      if (!success_) parse_hostname();
    }
    if (!success_) return GrammarValue();
    // The host-name rule lower-cases; the sent-by keeps its case. Every host rule matches ASCII
    // only, so the text needs no UTF-8 check, and it goes into the string the host rule filled.
    if (data_->host) {
      data_->host->assign(matched(start));
    } else {
      data_->host = std::string(matched(start));
    }
    return hostValue();
  });
}

// DIGIT*5: the number, 0 for no digit at all.
GrammarValue GrammarParser::parse_via_port() {
  return rule<kNoMemo, kNoToken>({}, [&] {
    const int start = cursor_;
    for (int i = 0; i < 5 && is(ch_, kDigit); ++i) advance(1);
    success_ = true;
    const int port = static_cast<int>(parseInt(matched(start)));
    data_->port = port;
    return GrammarValue(port);
  });
}

}  // namespace corvane
