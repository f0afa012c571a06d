#pragma once
// SIPp's result, collected while this thread's event loop keeps turning: the user agent's last
// answers may still be on their way to the socket.
#include <future>

#include "quillmarsh/peers/sipp_fixture.h"
#include "transport_test_support.h"

namespace corvane::test {

inline const quillmarsh::peers::SippResult& finishSipp(quillmarsh::peers::SippFixture& sipp) {
  using namespace std::chrono_literals;
  auto done = std::async(std::launch::async,
                         [&sipp]() -> const quillmarsh::peers::SippResult& { return sipp.wait(); });
  waitFor([&] { return done.wait_for(0s) == std::future_status::ready; }, 30s);
  return done.get();
}

}  // namespace corvane::test
