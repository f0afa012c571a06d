#pragma once

#include <optional>
#include <string>

namespace quillmarsh::testing {

// What would let this process send traffic beyond the loopback range: an interface other than
// those of testing/netns/netns-run (lo and the veth pair qmnet0/qmnet1), an IPv4 address outside
// 127.0.0.0/8, or an IPv6 address other than ::1 and link-local. Nothing when the process runs in
// the private network. A media test calls it before it gathers a single ICE candidate.
std::optional<std::string> networkBeyondLoopback();

}  // namespace quillmarsh::testing
