#pragma once
// Digest authentication with MD5 (RFC 2617): the answer to one WWW-Authenticate or
// Proxy-Authenticate challenge, written as the value of the Authorization or
// Proxy-Authorization header.
//
//   DigestAuthentication auth(Credentials{.username = "alice", .password = "secret"});
//   if (auth.authenticate(SipMethod::REGISTER, challenge, request.ruri, request.body)) {
//     request.setHeader("authorization", auth.toString());
//   }
//
// One object answers the challenges of one request sender: its nonce count runs on from one
// answer to the next ("00000001", "00000002"), its client nonce is new every time. Neither the
// password nor the HA1 is ever logged.
#include <corvane/constants.h>
#include <corvane/grammar_value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class URI;

// Whom the user agent authenticates as. Either secret may be absent: with a password the HA1
// is computed from it; without one the stored HA1 is used, and only for the stored realm.
struct Credentials {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> realm;
  std::optional<std::string> ha1;

  // From a map with the keys "username", "password", "realm" and "ha1"; a missing key or a
  // value that is not a text is none.
  static Credentials fromMap(const GrammarMap& map);
};

// One digest challenge as the grammar read it: the algorithm upper-cased, the qop values
// lower-cased.
struct Challenge {
  std::optional<std::string> algorithm;
  std::optional<std::string> realm;
  std::optional<std::string> nonce;
  std::optional<std::string> opaque;
  // Present when the challenge carried the stale parameter.
  std::optional<bool> stale;
  // None when the challenge offered no qop.
  std::optional<std::vector<std::string>> qop;

  // From a map with the keys "algorithm", "realm", "nonce", "opaque" (texts), "stale" (a truth
  // value) and "qop" (a list of texts); a missing key or a value of another kind is none.
  static Challenge fromMap(const GrammarMap& map);
};

class DigestAuthentication {
 public:
  // Makes the client nonce of each computation; by default 12 characters from the stack's
  // secure random source.
  using CnonceSource = std::function<std::string()>;

  explicit DigestAuthentication(Credentials credentials, CnonceSource cnonceSource = {});

  // Computes the response digest for the challenge: true when it was computed, false (with the
  // reason logged at error level) when the challenge cannot be answered: an algorithm other
  // than MD5, no nonce, no realm, no password nor HA1, a stored HA1 of another realm, or no
  // acceptable qop. `uri` is the request URI (none: empty text), `body` the request's body.
  bool authenticate(SipMethod method, const Challenge& challenge, const std::shared_ptr<URI>& uri,
                    const std::optional<std::string>& body);
  // The same with the digest URI given as text.
  bool authenticate(SipMethod method, const Challenge& challenge, std::string_view uri,
                    const std::optional<std::string>& body);

  // The credentials header value: "Digest algorithm=MD5, username=\"...\", realm=\"...\", ..."
  // in a fixed order. Valid after a successful authenticate.
  std::string toString() const;

  // What the latest computation used.
  const std::optional<std::string>& realm() const { return realm_; }
  const std::string& ha1() const { return ha1_; }
  const std::string& cnonce() const { return cnonce_; }
  std::int64_t nc() const { return nc_; }
  const std::string& ncHex() const { return ncHex_; }
  const std::optional<std::string>& qop() const { return qop_; }
  const std::string& response() const { return response_; }

 private:
  friend struct DigestAuthenticationTestPeer;

  // The steps of authenticate. Each check returns false, with the reason logged at error
  // level, when the challenge cannot be answered.
  // An algorithm other than MD5 (none reads as MD5), no nonce or no realm.
  bool acceptChallenge();
  // Neither a password nor an HA1, or a stored HA1 of another realm.
  bool haveSecret() const;
  // Takes "auth-int" over "auth" and none when none is offered; false for neither offered.
  bool chooseQop(const Challenge& challenge);
  // The response digest from the HA1, the nonce, the counts and the request.
  void computeResponse(const std::optional<std::string>& body);

  std::string cnonce_;
  std::int64_t nc_ = 0;
  std::string ncHex_ = "00000000";
  std::optional<std::string> algorithm_;
  std::optional<std::string> realm_;
  std::optional<std::string> nonce_;
  std::optional<std::string> opaque_;
  std::optional<bool> stale_;
  std::optional<std::string> qop_;
  SipMethod method_ = SipMethod::INVITE;
  std::string uri_;
  std::string ha1_;
  std::string response_;
  Credentials credentials_;
  CnonceSource cnonceSource_;
};

}  // namespace corvane
