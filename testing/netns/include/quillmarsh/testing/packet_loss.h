#pragma once
// Random loss of RTP and RTCP packets inside the private loopback network (testing/netns/netns-run),
// for as long as an RtpLoss lives: an iptables and an ip6tables chain of its own, hooked into INPUT,
// drop the given share of UDP packets whose payload starts with RTP version 2 (RTP, RTCP, SRTP and
// SRTCP alike); STUN and DTLS pass, so a connection still comes up. Every packet between two peers
// of the namespace passes INPUT once, so the loss is the given share in each direction, and the
// sender never learns of it.
//
//   RtpLoss loss(15);                        // refuses outside the private network
//   ASSERT_TRUE(loss.active()) << loss.error();
//   ... call ...
//   EXPECT_GT(loss.dropped(), 0u);
//
// It refuses (active() false) when the process is not in the private network: it never touches
// the host's firewall.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::testing {

class RtpLoss {
 public:
  // `sourcePorts` (first, last): only packets sent from those UDP ports, such as one leg of a
  // relayed call; every RTP packet when none.
  explicit RtpLoss(int percent,
                   std::optional<std::pair<std::uint16_t, std::uint16_t>> sourcePorts = {});
  ~RtpLoss();
  RtpLoss(const RtpLoss&) = delete;
  RtpLoss& operator=(const RtpLoss&) = delete;

  bool active() const { return active_; }
  const std::string& error() const { return error_; }
  // Packets dropped so far (the chain's counter); 0 when it cannot be read.
  std::uint64_t dropped() const;

 private:
  std::vector<std::string> hook(const char* verb, const char* match) const;

  std::string chain_;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> sourcePorts_;
  bool active_ = false;
  std::string error_;
};

}  // namespace quillmarsh::testing
