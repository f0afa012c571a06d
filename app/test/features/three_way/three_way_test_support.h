#pragma once
// What the conference client's tests and the three-way controller's share: the telephony client
// signed in to the local platform's double as ada, and the conference client whose tokens come
// from that sign-in.

#include <memory>
#include <utility>

#include <QString>

#include "core/network/kazoo_api.h"
#include "features/three_way/data/three_way_api.h"
#include "network_test_support.h"

namespace quillmarsh::testing {

inline std::shared_ptr<KazooApi> signedInKazoo(NetworkFixture& env) {
  auto kazoo = std::make_shared<KazooApi>(
      env.vault, KazooApiOptions{.baseUrl = env.platform.kazooUrl(),
                                 .extraCaCertificates = {env.platform.caCertificate()},
                                 .clock = &env.clock,
                                 .log = &env.log,
                                 .diagnostics = env.journal.get()});
  awaitTask(kazoo->authenticate({"ada", "lovelace-demo", "Quillmarsh Demo"}));
  return kazoo;
}

// The conference client at `baseUrl` on the double's certificate and the fixture's clock and log.
inline std::shared_ptr<ThreeWayApi> conferenceApiOf(const std::shared_ptr<KazooApi>& kazoo,
                                                    NetworkFixture& env, QString baseUrl) {
  return std::make_shared<ThreeWayApi>(
      [kazoo = kazoo] { return kazoo->authenticationGeneration(); },
      [kazoo = kazoo] { return kazoo->readQueueToken(); },
      [kazoo = kazoo](QString refused) { return kazoo->renewQueueToken(std::move(refused)); },
      ThreeWayApiOptions{.baseUrl = std::move(baseUrl),
                         .extraCaCertificates = {env.platform.caCertificate()},
                         .clock = &env.clock,
                         .log = &env.log});
}

}  // namespace quillmarsh::testing
