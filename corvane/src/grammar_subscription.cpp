// The Subscription-State rules of the SIP grammar: the substate and its reason, expires and
// retry-after parameters. Written by hand from the rule tables, in the shape described at the
// top of grammar_parser.h. Named substates and reasons are whole tokens: they only appear among
// the expected items, and a value is kept as written.
#include "grammar_classes.h"

#include <corvane/grammar_parser.h>

namespace corvane {

using namespace grammar;

namespace {

constexpr const char* kExpSubscriptionState[] = {"!", "%", "'", "*", "+", "-", ".", "_", "`",
                                                 "active", "alphanum", "pending",
                                                 "terminated", "~"};
constexpr const char* kExpSubexpParams[] = {"!", "%", "'", "*", "+", "-", ".", "_", "`",
                                            "alphanum", "expires", "reason", "retry_after",
                                            "~"};
constexpr const char* kExpEventReason[] = {"!",         "%",         "'",          "*",
                                           "+",         "-",         ".",          "_",
                                           "`",         "alphanum",  "deactivated", "giveup",
                                           "invariant", "noresource", "probation", "rejected",
                                           "timeout",   "~"};

}  // namespace

// substate_value ( SEMI subexp_params )*: the record.
GrammarValue GrammarParser::parse_Subscription_State() {
  return rule<kNoMemo, kNoToken>(kExpSubscriptionState, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    parse_substate_value();
    if (!success_) return GrammarValue();
    skipPairs(&GrammarParser::parse_SEMI, &GrammarParser::parse_subexp_params);
    return GrammarValue(data_);
  });
}

// One token, kept in `state` as written.
GrammarValue GrammarParser::parse_substate_value() {
  return rule<kNoMemo, kNoToken>(kExpSubscriptionState, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    GrammarValue state = parse_auth_param_name();
    data_->state = state.text();
    return state;
  });
}

// i"reason" EQUAL event_reason_value / i"expires" EQUAL delta_seconds /
// i"retry_after" EQUAL delta_seconds / generic_param, in this order; an alternative whose name,
// "=" or value does not match gives way to the next.
GrammarValue GrammarParser::parse_subexp_params() {
  return rule<kNoMemo, kNoToken>(kExpSubexpParams, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    const int start = cursor_;
    if (paramHead("reason")) {
      GrammarValue reason = parse_event_reason_value();
      if (success_) {
        data_->reason = reason.text();
        return GrammarValue(data_);
      }
      seek(start);
    }
    if (paramHead("expires")) {
      GrammarValue expires = parse_delta_seconds();
      if (success_) {
        data_->expires = expires.integer();
        return GrammarValue(data_);
      }
      seek(start);
    }
    if (paramHead("retry_after")) {
      parse_delta_seconds();
      if (success_) return GrammarValue(data_);
      seek(start);
    }
    parse_generic_param();
    if (!success_) return GrammarValue();
    return GrammarValue(data_);
  });
}

GrammarValue GrammarParser::parse_event_reason_value() {
  return rule<kNoMemo, kNoToken>(kExpEventReason, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    return parse_auth_param_name();
  });
}

}  // namespace corvane
