// The body-describing rules of the SIP grammar: Content-Type with its media types, Content-Length,
// Content-Encoding, Content-Disposition and the message body. Written by hand from the rule
// tables, in the shape described at the top of grammar_parser.h. Named types, dispositions and
// handling values are whole tokens: they only appear among the expected items.
#include "grammar_classes.h"

#include <corvane/grammar_parser.h>

namespace corvane {

using namespace grammar;

namespace {

constexpr const char* kExpContentType[] = {"!", "%", "'", "*", "+", "-", ".", "_", "`",
                                           "alphanum", "application", "audio", "image",
                                           "message", "multipart", "text", "video", "x-", "~"};
constexpr const char* kExpDiscreteType[] = {"!", "%", "'", "*", "+", "-", ".", "_", "`",
                                            "alphanum", "application", "audio", "image",
                                            "message", "text", "video", "x-", "~"};
constexpr const char* kExpCompositeType[] = {"!", "%", "'", "*", "+", "-", ".", "_", "`",
                                             "alphanum", "message", "multipart", "x-", "~"};
constexpr const char* kExpExtensionToken[] = {"!", "%", "'", "*", "+", "-", ".", "_", "`",
                                              "alphanum", "x-", "~"};
constexpr const char* kExpXToken[] = {"x-"};
constexpr const char* kExpMValue[] = {"!", "%", "'", "*", "+", "-", ".", "DQUOTE", "_", "`",
                                      "alphanum", "~"};
constexpr const char* kExpContentDisposition[] = {"!", "%", "'", "*", "+", "-", ".", "_", "`",
                                                  "alert", "alphanum", "icon", "render",
                                                  "session", "~"};
constexpr const char* kExpDispParam[] = {"!", "%", "'", "*", "+", "-", ".", "_", "`",
                                         "alphanum", "handling", "~"};
constexpr const char* kExpHandling[] = {"handling"};
constexpr const char* kExpHandlingValue[] = {"!", "%", "'", "*", "+", "-", ".", "_", "`",
                                             "alphanum", "optional", "required", "~"};

}  // namespace

// ---- Content-Type ---------------------------------------------------------------------------------

// media_type: the text it spans, as written.
GrammarValue GrammarParser::parse_Content_Type() {
  return rule<kNoMemo, kNoToken>(kExpContentType, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    const int start = cursor_;
    parse_media_type();
    if (!success_) return fail(start);
    return GrammarValue(text(start));
  });
}

// m_type SLASH m_subtype ( SEMI m_parameter )*
GrammarValue GrammarParser::parse_media_type() {
  return rule<kNoMemo, kNoToken>(kExpContentType, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    const int start = cursor_;
    GrammarValue type = parse_m_type();
    if (!success_) return fail(start);
    GrammarValue slash = parse_SLASH();
    if (!success_) return fail(start);
    GrammarValue subtype = parse_m_subtype();
    if (!success_) return fail(start);
    GrammarValue params = pairs(&GrammarParser::parse_SEMI, &GrammarParser::parse_m_parameter);
    return seq(std::move(type), std::move(slash), std::move(subtype), std::move(params));
  });
}

GrammarValue GrammarParser::parse_m_type() {
  return rule<kNoMemo, kNoToken>(kExpContentType, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    GrammarValue type = parse_discrete_type();
    if (success_) return type;
    return parse_composite_type();
  });
}

GrammarValue GrammarParser::parse_discrete_type() {
  return rule<kNoMemo, kNoToken>(kExpDiscreteType, [&] { return parse_extension_token(); });
}

GrammarValue GrammarParser::parse_composite_type() {
  return rule<kNoMemo, kNoToken>(kExpCompositeType, [&] { return parse_extension_token(); });
}

// A token; the "x-" form is a token too, so it is reached only when no token starts here.
GrammarValue GrammarParser::parse_extension_token() {
  return rule<kMemoExtensionToken, kNoToken>(kExpExtensionToken, [&] {
    GrammarValue token = parse_auth_param_name();
    if (success_) return token;
    return parse_x_token();
  });
}

// i"x-" token: ["x-", token]
GrammarValue GrammarParser::parse_x_token() {
  return rule<kNoMemo, kNoToken>(kExpXToken, [&] {
    const int start = cursor_;
    if ((ch_ | 0x20) != 'x' || !eatString("x-", true)) return noMatch();
    GrammarValue token = parse_token();
    if (!success_) return fail(start);
    return seq("x-", std::move(token));
  });
}

GrammarValue GrammarParser::parse_m_subtype() {
  return rule<kNoMemo, kNoToken>(kExpExtensionToken, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    GrammarValue subtype = parse_extension_token();
    if (success_) return subtype;
    return parse_auth_param_name();
  });
}

// attribute EQUAL m_value: [attribute, "=", value]
GrammarValue GrammarParser::parse_m_parameter() {
  return rule<kNoMemo, kNoToken>(kExpectToken, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    const int start = cursor_;
    GrammarValue attribute = parse_auth_param_name();
    if (!success_) return fail(start);
    GrammarValue equal = parse_EQUAL();
    if (!success_) return fail(start);
    GrammarValue value = parse_m_value();
    if (!success_) return fail(start);
    return seq(std::move(attribute), std::move(equal), std::move(value));
  });
}

// token / quoted_string (quotes kept), by the first byte.
GrammarValue GrammarParser::parse_m_value() {
  return rule<kNoMemo, kNoToken>(kExpMValue, [&] {
    if (is(ch_, kTokenChar)) return parse_token();
    return parse_quoted_string();
  });
}

// ---- Content-Length, Content-Encoding -------------------------------------------------------------

// DIGIT+ as a number; one beyond 64 bits gives 0.
GrammarValue GrammarParser::parse_Content_Length() {
  return rule<kNoMemo, kNoToken>(kExpectDIGIT, [&] {
    if (ch_ == -1 || ch_ > '9') return noMatch();
    const int start = cursor_;
    if (!is(ch_, kDigit)) {
      parse_DIGIT();
      return GrammarValue();
    }
    while (is(ch_, kDigit)) advance(1);
    success_ = true;
    return GrammarValue(parseInt(matched(start)));
  });
}

// content_coding ( COMMA content_coding )*: [first, [[",", coding]...]]
GrammarValue GrammarParser::parse_Content_Encoding() {
  return rule<kNoMemo, kNoToken>(kExpectToken, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    return commaList(&GrammarParser::parse_content_coding);
  });
}

GrammarValue GrammarParser::parse_content_coding() {
  return rule<kMemoContentCoding, kNoToken>(kExpectToken, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    return parse_token();
  });
}

// ---- Content-Disposition --------------------------------------------------------------------------

// disp_type ( SEMI disp_param )*: [type, [[";", handling or absent]...]]
GrammarValue GrammarParser::parse_Content_Disposition() {
  return rule<kNoMemo, kNoToken>(kExpContentDisposition, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    GrammarValue type = parse_disp_type();
    if (!success_) return GrammarValue();
    GrammarValue params = pairs(&GrammarParser::parse_SEMI, &GrammarParser::parse_disp_param);
    return seq(std::move(type), std::move(params));
  });
}

GrammarValue GrammarParser::parse_disp_type() {
  return rule<kNoMemo, kNoToken>(kExpContentDisposition, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    return parse_auth_param_name();
  });
}

// handling_param / generic_param; handling is tried for an "h" in either case.
GrammarValue GrammarParser::parse_disp_param() {
  return rule<kNoMemo, kNoToken>(kExpDispParam, [&] {
    if ((ch_ | 0x20) == 'h') {
      GrammarValue handling = parse_handling_param();
      if (success_) return handling;
    }
    return parse_generic_param();
  });
}

// i"handling" EQUAL token: ["handling", "=", value]
GrammarValue GrammarParser::parse_handling_param() {
  return rule<kNoMemo, kNoToken>(kExpHandling, [&] {
    const int start = cursor_;
    if ((ch_ | 0x20) != 'h' || !eatString("handling", true)) return noMatch();
    GrammarValue equal = parse_EQUAL();
    if (!success_) return fail(start);
    GrammarValue value = is(ch_, kTokenChar) ? parse_auth_param_name() : noMatch();
    if (!success_) {
      record(kExpHandlingValue);
      return fail(start);
    }
    return seq("handling", std::move(equal), std::move(value));
  });
}

// ---- message body ---------------------------------------------------------------------------------

// OCTET*: one one-character text per byte, the character's code being the byte's value.
GrammarValue GrammarParser::parse_message_body() {
  return rule<kNoMemo, kNoToken>({}, [&] { return star([&] { return parse_OCTET(); }); });
}

}  // namespace corvane
