/*
 * Runs an rtpengine media relay for tests and controls it over UDP with bencoded messages. The
 * fixture picks a control port, starts the daemon through ChildProcess and is ready only once a
 * ping is answered. Requests pass through exchange(), which encodes a dictionary behind a random
 * cookie, resends it until the matching reply arrives and decodes that reply.
 */
#include "quillmarsh/peers/rtpengine_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <random>

namespace quillmarsh::peers {

Bencode Bencode::listOf(std::vector<std::string> values) {
  List items;
  for (auto& value : values) items.push_back(of(std::move(value)));
  return Bencode{items};
}

// Recurses into lists and dictionaries; a dictionary with command set to ping becomes
// d7:command4:pinge. String lengths count bytes, not characters.
std::string Bencode::encode(const Bencode& item) {
  if (auto* text = std::get_if<std::string>(&item.value))
    return std::to_string(text->size()) + ":" + *text;
  if (auto* number = std::get_if<long long>(&item.value))
    return "i" + std::to_string(*number) + "e";
  if (auto* list = std::get_if<List>(&item.value)) {
    std::string out = "l";
    for (const auto& entry : *list) out += encode(entry);
    return out + "e";
  }
  std::string out = "d";
  for (const auto& [key, entry] : std::get<Dict>(item.value)) out += encode({key}) + encode(entry);
  return out + "e";
}

// Reads one value and moves the position just past it, which is how containers step through their
// elements. Bytes after the value are left to the caller. After a failure the position is not
// meaningful. The depth limit bounds the recursion.
std::optional<Bencode> Bencode::decode(std::string_view text, std::size_t& at, int depth) {
  if (at >= text.size() || depth > 16) return std::nullopt;
  const char kind = text[at];
  if (kind == 'i') {
    const auto end = text.find('e', at);
    if (end == std::string_view::npos) return std::nullopt;
    long long number = 0;
    const auto [rest, error] = std::from_chars(text.data() + at + 1, text.data() + end, number);
    // The number must fill all the space before the e: i42e gives 42, while ie and i4x2e fail.
    if (error != std::errc() || rest != text.data() + end) return std::nullopt;
    at = end + 1;
    return Bencode{number};
  }
  if (kind == 'l' || kind == 'd') {
    ++at;
    List list;
    Dict dict;
    while (at < text.size() && text[at] != 'e') {
      if (kind == 'd') {
        auto key = decode(text, at, depth + 1);
        // A key without a value fails, because the closing e is not a valid value. A repeated key
        // keeps its last value.
        auto entry = key ? decode(text, at, depth + 1) : std::nullopt;
        if (!entry || !std::holds_alternative<std::string>(key->value)) return std::nullopt;
        dict[std::get<std::string>(key->value)] = *entry;
      } else {
        auto entry = decode(text, at, depth + 1);
        if (!entry) return std::nullopt;
        list.push_back(*entry);
      }
    }
    if (at >= text.size()) return std::nullopt;
    ++at;
    return kind == 'd' ? Bencode{dict} : Bencode{list};
  }
  const auto colon = text.find(':', at);
  if (colon == std::string_view::npos) return std::nullopt;
  std::size_t length = 0;
  const auto [rest, error] = std::from_chars(text.data() + at, text.data() + colon, length);
  if (error != std::errc() || rest != text.data() + colon) return std::nullopt;
  // The first test keeps the sum from wrapping on a huge length. For 4:ping the colon is at 1, so
  // 1 + 1 + 4 = 6 just fits.
  if (length > text.size() || colon + 1 + length > text.size()) return std::nullopt;
  at = colon + 1 + length;
  return Bencode{std::string(text.substr(colon + 1, length))};
}

// The pointer refers into this object and must not outlive it.
const Bencode* Bencode::find(const std::string& key) const {
  const auto* dict = std::get_if<Dict>(&value);
  if (!dict) return nullptr;
  auto found = dict->find(key);
  return found == dict->end() ? nullptr : &found->second;
}

// A missing key, a value of another type and an empty string all look the same to the caller.
std::string Bencode::text(const std::string& key) const {
  const Bencode* entry = find(key);
  if (!entry || !std::holds_alternative<std::string>(entry->value)) return {};
  return std::get<std::string>(entry->value);
}

std::vector<std::string> Bencode::list(const std::string& key) const {
  std::vector<std::string> out;
  const Bencode* entry = find(key);
  if (!entry || !std::holds_alternative<List>(entry->value)) return out;
  for (const Bencode& item : std::get<List>(entry->value)) {
    if (auto* text = std::get_if<std::string>(&item.value)) out.push_back(*text);
  }
  return out;
}

RtpengineFixture::RtpengineFixture(RtpengineOptions options) : folder_("quillmarsh-rtpengine") {
  // The control port also selects one of twenty blocks of 1000 media ports: 41237 leaves 17, which
  // gives 47000 to 47999.
  const auto ports = freeLoopbackPorts(1);
  control_ = ports[0];
  // Media ports from a range of their own, away from the control port.
  const int first = 30000 + (control_ % 20) * 1000;
  log_ = folder_.path() / "rtpengine.log";
  // Running in the foreground keeps the daemon from detaching, so running() and stop() act on the
  // daemon itself. Its log goes to standard error, which ChildProcess sends to outputFile.
  process_ = std::make_unique<ChildProcess>(ChildProcess::Spec{
      .program = findProgram(options.program, "rtpengine-daemon"),
      .arguments = {"--foreground", "--log-stderr", "--table=-1", "--no-fallback",
                    "--interface=" + options.mediaAddress,
                    "--listen-ng=127.0.0.1:" + std::to_string(control_),
                    "--port-min=" + std::to_string(first),
                    "--port-max=" + std::to_string(first + 999), "--log-level=7",
                    "--delete-delay=0", "--pidfile=" + (folder_.path() / "rtpengine.pid").string()},
      .workingDirectory = folder_.path(),
      .outputFile = log_,
      .environment = {}});
  // The 200 ms receive timeout paces exchange(): 150 attempts for the ping take about 30 seconds,
  // 25 for a command about 5.
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval wait{0, 200000};
  setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // Up to half a minute for the relay to come up and answer.
  auto pong = exchange({{"command", Bencode::of("ping")}}, 150);
  if (!pong || pong->text("result") != "pong") {
    process_->stop();
    throw PeerStartError("rtpengine on 127.0.0.1:" + std::to_string(control_) +
                         " did not answer ping; end of " + log_.string() + ":\n" + log());
  }
}

RtpengineFixture::~RtpengineFixture() {
  if (socket_ >= 0) ::close(socket_);
  if (process_) process_->stop();
}

std::optional<Bencode> RtpengineFixture::command(Bencode::Dict message) {
  return exchange(message, 25);
}

// Every resend carries the same cookie, so an answer to an earlier copy is accepted too. A stale
// datagram uses up an attempt, and the loop ends early if the daemon has exited.
std::optional<Bencode> RtpengineFixture::exchange(const Bencode::Dict& message, int attempts) {
  const std::string cookie = std::to_string(std::random_device{}());
  const std::string wire = cookie + " " + Bencode::encode({message});
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(control_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0; attempt < attempts && process_->running(); ++attempt) {
    ::sendto(socket_, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::string buffer(65536, '\0');
    const auto got = ::recv(socket_, buffer.data(), buffer.size(), 0);
    if (got <= 0) continue;  // not listening yet, or the datagram was lost
    buffer.resize(static_cast<std::size_t>(got));
    // The space belongs to the match, so cookie 12 does not accept an answer to 123.
    if (buffer.rfind(cookie + " ", 0) != 0) continue;  // a late answer to an earlier command
    std::size_t at = cookie.size() + 1;
    return Bencode::decode(buffer, at);
  }
  return std::nullopt;
}

// An empty optional means no ok answer came; an empty list means the relay answered without naming
// a call.
std::optional<std::vector<std::string>> RtpengineFixture::calls() {
  auto answer = command({{"command", Bencode::of("list")}});
  if (!answer || answer->text("result") != "ok") return std::nullopt;
  return answer->list("calls");
}

}  // namespace quillmarsh::peers
