/*
 * Answers a Digest challenge with the value of an authorization header. authenticate() copies the
 * challenge into members, checks that it can be answered, picks the qop, advances the nonce count
 * and computes the response; toString() then writes those members out. The object is meant to be
 * kept between challenges, because the nonce count lives in it. Call toString() after
 * authenticate() has returned true: a refusal leaves new challenge fields beside an older
 * response.
 */
#include <corvane/digest_authentication.h>
#include <corvane/logger.h>
#include <corvane/uri.h>
#include <corvane/utils.h>

#include <algorithm>
#include <cstdio>

namespace corvane {

namespace {

// The nonce count starts again at 1 once it no longer fits eight hexadecimal digits.
constexpr std::int64_t kNonceCountWrap = 4294967296;
// Length passed to createRandomToken by the default cnonce source.
constexpr std::size_t kCnonceLength = 12;

// A key that is absent and a value that is not text both give nullopt, so callers need not tell
// them apart.
std::optional<std::string> textAt(const GrammarMap& map, std::string_view key) {
  const GrammarValue* value = map.find(key);
  if (!value || !value->isText()) return std::nullopt;
  return value->text();
}

std::string quotedValue(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  out.append(text);
  out.push_back('"');
  return out;
}

bool offers(const std::vector<std::string>& qop, std::string_view value) {
  return std::find(qop.begin(), qop.end(), value) != qop.end();
}

}  // namespace

Credentials Credentials::fromMap(const GrammarMap& map) {
  return Credentials{textAt(map, "username"), textAt(map, "password"), textAt(map, "realm"),
                     textAt(map, "ha1")};
}

// Values of an unexpected kind are skipped, not reported. A qop list without text items becomes an
// empty vector, which chooseQop treats like no qop at all.
Challenge Challenge::fromMap(const GrammarMap& map) {
  Challenge challenge;
  challenge.algorithm = textAt(map, "algorithm");
  challenge.realm = textAt(map, "realm");
  challenge.nonce = textAt(map, "nonce");
  challenge.opaque = textAt(map, "opaque");
  if (const GrammarValue* stale = map.find("stale"); stale && stale->isBool()) {
    challenge.stale = stale->boolean();
  }
  if (const GrammarValue* qop = map.find("qop"); qop && qop->isList()) {
    std::vector<std::string> values;
    for (const GrammarValue& item : qop->items()) {
      if (item.isText()) values.push_back(item.text());
    }
    challenge.qop = std::move(values);
  }
  return challenge;
}

DigestAuthentication::DigestAuthentication(Credentials credentials, CnonceSource cnonceSource)
    : credentials_(std::move(credentials)), cnonceSource_(std::move(cnonceSource)) {
  // A caller may pass its own source, for instance a fixed one to get a repeatable response; an
  // empty function selects random tokens.
  if (!cnonceSource_) cnonceSource_ = [] { return utils::createRandomToken(kCnonceLength); };
}

bool DigestAuthentication::authenticate(SipMethod method, const Challenge& challenge,
                                        const std::shared_ptr<URI>& uri,
                                        const std::optional<std::string>& body) {
  // The view passed below points into this string, which must therefore live until the call
  // returns. A null URI becomes empty text.
  const std::string text = uri ? uri->toString() : std::string();
  return authenticate(method, challenge, std::string_view(text), body);
}

bool DigestAuthentication::authenticate(SipMethod method, const Challenge& challenge,
                                        std::string_view uri,
                                        const std::optional<std::string>& body) {
  algorithm_ = challenge.algorithm;
  realm_ = challenge.realm;
  nonce_ = challenge.nonce;
  opaque_ = challenge.opaque;
  stale_ = challenge.stale;
  // The order matters: haveSecret dereferences realm_, which acceptChallenge has verified. A
  // refusal by any of the three returns before the nonce count moves.
  if (!acceptChallenge() || !haveSecret() || !chooseQop(challenge)) return false;

  method_ = method;
  uri_ = std::string(uri);
  cnonce_ = cnonceSource_();
  nc_ += 1;
  // 4294967295 still prints as ffffffff; the next count would need nine digits and becomes
  // 00000001 instead.
  if (nc_ >= kNonceCountWrap) nc_ = 1;
  // Eight digits and the terminating null; the wrap above keeps the count within that size.
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08llx", static_cast<unsigned long long>(nc_));
  ncHex_ = hex;

  // A plain password takes precedence over a stored HA1 and is hashed as username:realm:password.
  // Without one, haveSecret has made sure that ha1 is present.
  ha1_ = credentials_.password ? utils::calculateMD5(credentials_.username.value_or("") + ":" +
                                                     *realm_ + ":" + *credentials_.password)
                               : *credentials_.ha1;
  computeResponse(body);
  logger().debug("authenticate() | response generated");
  return true;
}

// A challenge without an algorithm counts as MD5, and storing the name here makes toString() print
// it. Nonce and realm are required because the hashes dereference both.
bool DigestAuthentication::acceptChallenge() {
  if (!algorithm_) {
    algorithm_ = "MD5";
  } else if (*algorithm_ != "MD5") {
    logger().error(
        "authenticate() | challenge with Digest algorithm different than \"MD5\", "
        "authentication aborted");
    return false;
  }
  if (!nonce_) {
    logger().error("authenticate() | challenge without Digest nonce, authentication aborted");
    return false;
  }
  if (!realm_) {
    logger().error("authenticate() | challenge without Digest realm, authentication aborted");
    return false;
  }
  return true;
}

bool DigestAuthentication::haveSecret() const {
  // The password fits whatever realm the challenge names, since HA1 is computed afresh from it;
  // the realm comparison below concerns a stored HA1.
  if (credentials_.password) return true;
  if (!credentials_.ha1) {
    logger().error(
        "authenticate() | no plain SIP password nor ha1 provided, authentication aborted");
    return false;
  }
  // A stored HA1 answers only the realm it was computed for.
  if (credentials_.realm != realm_) {
    logger().error(
        "authenticate() | no plain SIP password, and stored \"realm\" does not match the "
        "given \"realm\", cannot authenticate [stored:" +
        quotedValue(credentials_.realm.value_or("")) + ", given:" + quotedValue(*realm_) + "]");
    return false;
  }
  return true;
}

// Prefers auth-int, which also covers the body, whatever the order of the list: {auth, auth-int}
// yields auth-int. No list or an empty one selects the older form without qop, while a list with
// neither known value is refused.
bool DigestAuthentication::chooseQop(const Challenge& challenge) {
  if (!challenge.qop || challenge.qop->empty()) {
    qop_.reset();
  } else if (offers(*challenge.qop, "auth-int")) {
    qop_ = "auth-int";
  } else if (offers(*challenge.qop, "auth")) {
    qop_ = "auth";
  } else {
    logger().error(
        "authenticate() | challenge without Digest qop different than \"auth\" or "
        "\"auth-int\", authentication aborted");
    return false;
  }
  return true;
}

// The qop printed by toString() must match the branch taken here, because the server repeats the
// same calculation. With auth, an INVITE to sip:example.com gives the a2 text
// INVITE:sip:example.com; auth-int appends the MD5 of the body, with a missing body hashed as
// empty text.
void DigestAuthentication::computeResponse(const std::optional<std::string>& body) {
  const std::string methodName(SipMethodHelper::getName(method_));
  if (qop_ == "auth") {
    const std::string a2 = methodName + ":" + uri_;
    logger().debug("authenticate() | using qop=auth [a2:" + a2 + "]");
    response_ = utils::calculateMD5(ha1_ + ":" + *nonce_ + ":" + ncHex_ + ":" + cnonce_ +
                                    ":auth:" + utils::calculateMD5(a2));
  } else if (qop_ == "auth-int") {
    const std::string a2 =
        methodName + ":" + uri_ + ":" + utils::calculateMD5(body.value_or(std::string()));
    logger().debug("authenticate() | using qop=auth-int [a2:" + a2 + "]");
    response_ = utils::calculateMD5(ha1_ + ":" + *nonce_ + ":" + ncHex_ + ":" + cnonce_ +
                                    ":auth-int:" + utils::calculateMD5(a2));
  } else {
    const std::string a2 = methodName + ":" + uri_;
    logger().debug("authenticate() | using qop=null [a2:" + a2 + "]");
    // Without qop neither the nonce count nor the cnonce enters the hash, which is why toString()
    // leaves both out.
    response_ = utils::calculateMD5(ha1_ + ":" + *nonce_ + ":" + utils::calculateMD5(a2));
  }
}

std::string DigestAuthentication::toString() const {
  std::vector<std::string> parts;
  parts.push_back("algorithm=" + algorithm_.value_or("MD5"));
  parts.push_back("username=" + quotedValue(credentials_.username.value_or("")));
  parts.push_back("realm=" + quotedValue(realm_.value_or("")));
  parts.push_back("nonce=" + quotedValue(nonce_.value_or("")));
  parts.push_back("uri=" + quotedValue(uri_));
  parts.push_back("response=" + quotedValue(response_));
  if (opaque_) parts.push_back("opaque=" + quotedValue(*opaque_));
  // The server needs cnonce and nc to repeat the calculation, so they must be the very values that
  // were hashed.
  if (qop_) {
    parts.push_back("qop=" + *qop_);
    parts.push_back("cnonce=" + quotedValue(cnonce_));
    parts.push_back("nc=" + ncHex_);
  }
  if (stale_) parts.push_back(std::string("stale=") + (*stale_ ? "true" : "false"));
  std::string out = "Digest ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ", ";
    out += parts[i];
  }
  return out;
}

}  // namespace corvane
