#pragma once

// A private media relay for one test: rtpengine in userspace (no kernel table), on 127.0.0.1
// only, with a control port ("ng" protocol) and a media port range of its own. Started by the
// constructor, stopped by the destructor (also when the test fails). Kamailio drives it through
// KamailioOptions::mediaRelayPort; a test can query it directly with command().
//
//   RtpengineFixture relay;
//   auto answer = relay.command({{"command", Bencode::of("list")}});
//   answer->list("calls")   // the Call-IDs it relays now

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmarsh/peers/peer_process.h"

namespace quillmarsh::peers {

// The relay's control protocol encodes its messages in bencode.
struct Bencode {
  using List = std::vector<Bencode>;
  using Dict = std::map<std::string, Bencode>;
  std::variant<std::string, long long, List, Dict> value;

  static Bencode of(std::string value) { return Bencode{std::move(value)}; }
  static Bencode listOf(std::vector<std::string> values);

  static std::string encode(const Bencode& item);
  // None for anything malformed or truncated.
  static std::optional<Bencode> decode(std::string_view text, std::size_t& at, int depth = 0);

  // The text under `key` of a dictionary (empty when absent or not text).
  std::string text(const std::string& key) const;
  // The texts of the list under `key` of a dictionary (empty when absent).
  std::vector<std::string> list(const std::string& key) const;
  // The entry under `key` of a dictionary, if any.
  const Bencode* find(const std::string& key) const;
};

struct RtpengineOptions {
  // The address it relays media on (and writes into descriptions), one of the loopback ones.
  std::string mediaAddress = "127.0.0.1";
  std::string program = "rtpengine";
};

class RtpengineFixture {
 public:
  // Starts the relay and returns once it answers a ping; throws PeerStartError when it does not.
  explicit RtpengineFixture(RtpengineOptions options = {});
  ~RtpengineFixture();
  RtpengineFixture(const RtpengineFixture&) = delete;
  RtpengineFixture& operator=(const RtpengineFixture&) = delete;

  std::uint16_t controlPort() const { return control_; }
  // Sends a command and returns the answer (none when the relay does not answer in time).
  std::optional<Bencode> command(Bencode::Dict message);
  // The Call-IDs of the calls the relay holds now (none when it does not answer).
  std::optional<std::vector<std::string>> calls();
  std::string log() const { return tailOfFile(log_); }
  bool running() { return process_ && process_->running(); }

 private:
  std::optional<Bencode> exchange(const Bencode::Dict& message, int attempts);

  RunDirectory folder_;
  std::filesystem::path log_;
  std::uint16_t control_ = 0;
  std::unique_ptr<ChildProcess> process_;
  int socket_ = -1;
};

}  // namespace quillmarsh::peers
