/*
 * Walks the system's interface list once and turns the first entry that breaks the private-network
 * rule into a message; a list that cannot be read also yields a message, so an empty result means
 * every entry passed.
 */
#include "quillmarsh/testing/netns_guard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace quillmarsh::testing {
namespace {

constexpr std::array<std::string_view, 3> kPrivateInterfaces{"lo", "qmnet0", "qmnet1"};

bool isPrivateInterface(std::string_view name) {
  for (auto known : kPrivateInterfaces) {
    if (name == known) return true;
  }
  return false;
}

// Takes only AF_INET or AF_INET6 addresses: whatever is not AF_INET is read as a sockaddr_in6.
std::string addressText(const sockaddr* address) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  const void* raw = address->sa_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  return inet_ntop(address->sa_family, raw, text.data(), text.size()) ? text.data() : "?";
}

bool isLoopbackRange(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto host = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    return (host >> 24) == 127;
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6);
}

}  // namespace

std::optional<std::string> networkBeyondLoopback() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return std::string("cannot list network interfaces: ") + std::strerror(errno);
  }
  std::optional<std::string> problem;
  // An interface appears once per address, so its name can recur. One that is down passes the
  // first test but still fails on an address such as 10.0.0.1.
  for (const ifaddrs* entry = list; entry && !problem; entry = entry->ifa_next) {
    const std::string name = entry->ifa_name ? entry->ifa_name : "";
    // A fresh namespace may hold tunnel devices (sit0, tunl0) that stay down: harmless.
    if (!isPrivateInterface(name) && (entry->ifa_flags & IFF_UP)) {
      problem = "interface " + name + " is up";
    } else if (entry->ifa_addr && (entry->ifa_addr->sa_family == AF_INET ||
                                   entry->ifa_addr->sa_family == AF_INET6) &&
               !isLoopbackRange(entry->ifa_addr)) {
      problem = "interface " + name + " has the address " + addressText(entry->ifa_addr);
    }
  }
  // The entries live in this list, so it is freed only after the loop; the message holds its own
  // copies.
  freeifaddrs(list);
  if (problem) {
    *problem += "; this test must run in the private network of testing/netns/netns-run "
                "(quillmarsh_add_gtest(... LABELS netns))";
  }
  return problem;
}

}  // namespace quillmarsh::testing
