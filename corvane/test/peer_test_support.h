#pragma once
// What the corvane tests that talk to a real peer share.
#include <corvane/data.h>

#include "quillmarsh/peers/sip_wire.h"

namespace corvane::test {

// A challenge as the grammar parsed it, for the test peers' digest helper.
inline quillmarsh::peers::DigestChallenge digestChallengeOf(const ParsedData& d) {
  quillmarsh::peers::DigestChallenge answer;
  answer.realm = d.realm.value_or("");
  answer.nonce = d.nonce.value_or("");
  answer.opaque = d.opaque.value_or("");
  answer.algorithm = d.algorithm.value_or("");
  for (const auto& qop : d.qop) answer.qop.push_back(qop.value_or(""));
  return answer;
}

}  // namespace corvane::test
