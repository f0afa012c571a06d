/*
 * Builds, parses and exchanges SIP messages over a loopback TCP connection and answers digest
 * challenges. Received bytes collect in a stream reader, which hands out one message at a time
 * once its head and body are complete; the client polls its socket until that happens or a
 * deadline passes. sendWithDigest takes a channel through at most two rounds: a request without
 * credentials and, if the reply is a 401 or 407 with a challenge it can parse, the same request
 * again with an authorization header. The parsing, formatting and digest functions keep no state
 * between calls.
 */
#include "quillmarsh/peers/sip_wire.h"

#include "quillmarsh/peers/peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quillmarsh::peers {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for negative values, which a plain char
           // holds for bytes above 127 where char is signed.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Drops blanks at both ends, and a trailing carriage return too. The result is a view into the
// caller's text, so it must not outlive that text.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// RFC 3261 7.3.3 compact forms of the headers these tools read.
std::string_view compactForm(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> forms[] = {
      {"Via", "v"},          {"From", "f"},           {"To", "t"},
      {"Call-ID", "i"},      {"Contact", "m"},        {"Content-Length", "l"},
      {"Content-Type", "c"}, {"Supported", "k"},      {"Subject", "s"},
      {"Event", "o"},        {"Allow-Events", "u"},   {"Refer-To", "r"}};
  for (const auto& [full, compact] : forms) {
    if (equalsIgnoringCase(full, name)) return compact;
  }
  // Empty means that the name has no compact form in the table.
  return {};
}

// `wanted` has to be the full name: "Via" finds both "Via" and "v", but asking for "v" finds only
// "v". The emptiness check keeps a name without a compact form from matching a header line whose
// name is empty, such as ": x".
bool nameMatches(std::string_view wanted, std::string_view actual) {
  if (equalsIgnoringCase(wanted, actual)) return true;
  auto compact = compactForm(wanted);
  return !compact.empty() && equalsIgnoringCase(compact, actual);
}

// "name=value" and "name="quoted value"" items of a digest challenge, split at commas outside
// quotes.
std::vector<std::pair<std::string, std::string>> authParams(std::string_view text) {
  // Each round of the loop reads one item. For `realm="a, b", stale=true` it yields realm with the
  // value `a, b` and stale with `true`. An item without "=" gets an empty value, and one without a
  // name is dropped.
  std::vector<std::pair<std::string, std::string>> params;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == ',' || text[i] == '\t')) ++i;
    size_t nameStart = i;
    while (i < text.size() && text[i] != '=' && text[i] != ',') ++i;
    std::string name(trim(text.substr(nameStart, i - nameStart)));
    std::string value;
    if (i < text.size() && text[i] == '=') {
      ++i;
      while (i < text.size() && text[i] == ' ') ++i;
      if (i < text.size() && text[i] == '"') {
        ++i;
        while (i < text.size() && text[i] != '"') {
          // A backslash is skipped and the character after it taken literally, so an escaped quote
          // does not end the value. This undoes what quotedString does.
          if (text[i] == '\\' && i + 1 < text.size()) ++i;
          value += text[i++];
        }
        // With no closing quote this moves one past the end, which the `i < text.size()` tests
        // here and in the outer loop tolerate.
        ++i;  // closing quote
      } else {
        size_t valueStart = i;
        while (i < text.size() && text[i] != ',') ++i;
        value = std::string(trim(text.substr(valueStart, i - valueStart)));
      }
    }
    if (!name.empty()) params.emplace_back(std::move(name), std::move(value));
  }
  return params;
}

std::string quotedString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Quotes and backslashes would otherwise end or alter the quoted value: a"b becomes "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
  return std::chrono::steady_clock::now() + timeout;
}

int millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Clamped at zero because poll() takes a negative timeout as "wait forever"; a deadline already
  // past must give a poll that returns at once.
  return static_cast<int>(std::max<long long>(0, left.count()));
}

}  // namespace

bool SipMessage::isResponse() const { return startLine.rfind("SIP/2.0 ", 0) == 0; }

int SipMessage::statusCode() const {
  // The prefix "SIP/2.0 " takes 8 characters and the code the next 3, hence the minimum of 11:
  // "SIP/2.0 401 Unauthorized" gives 401. Requests and shorter lines give 0.
  if (!isResponse() || startLine.size() < 11) return 0;
  return std::atoi(startLine.substr(8, 3).c_str());
}

// A request names its method first on the start line. A response does not, so it comes from CSeq:
// "2 INVITE" gives "INVITE". Without a CSeq, or without a space in it, the result is empty.
std::string SipMessage::method() const {
  if (!isResponse()) return startLine.substr(0, startLine.find(' '));
  auto cseq = header("CSeq").value_or("");
  auto space = cseq.find(' ');
  return space == std::string::npos ? std::string() : std::string(trim(cseq.substr(space + 1)));
}

// The first match in message order wins; headerValues returns the repeated ones as well.
std::optional<std::string> SipMessage::header(std::string_view name) const {
  for (const auto& [headerName, value] : headers) {
    if (nameMatches(name, headerName)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> SipMessage::headerValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [headerName, value] : headers) {
    if (nameMatches(name, headerName)) values.push_back(value);
  }
  return values;
}

std::optional<SipMessage> parseSipMessage(std::string_view text) {
  auto end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  SipMessage message;
  // The body is everything after the blank line, whatever Content-Length says.
  // SipStreamReader::next passes in the head alone and sets the body itself.
  message.body = std::string(text.substr(end + 4));
  // Keeps the CRLF of the last header line, so every line in the head ends in one and each find
  // below succeeds. As `end` is the first blank line, no header line is empty and line.front() is
  // valid.
  std::string_view head = text.substr(0, end + 2);
  auto lineEnd = head.find("\r\n");
  message.startLine = std::string(head.substr(0, lineEnd));
  head.remove_prefix(lineEnd + 2);
  while (!head.empty()) {
    lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    head.remove_prefix(lineEnd + 2);
    // A continuation needs a header to join. An indented line directly after the start line is
    // treated as an ordinary header line instead.
    if ((line.front() == ' ' || line.front() == '\t') && !message.headers.empty()) {
      // A folded line. Appended in two steps: g++ 12 at -O3 reports a false -Wrestrict overlap
      // for " " + std::string.
      message.headers.back().second += ' ';
      message.headers.back().second += trim(line);
      continue;
    }
    auto colon = line.find(':');
    // One line without a colon rejects the whole message.
    if (colon == std::string_view::npos) return std::nullopt;
    message.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
  }
  if (message.startLine.empty()) return std::nullopt;
  return message;
}

std::string sipRequest(std::string_view method, std::string_view uri,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       std::string_view body) {
  std::string text;
  text.append(method).append(" ").append(uri).append(" SIP/2.0\r\n");
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  // Content-Length is computed here from the byte count of the body, and is written even for an
  // empty one, so callers leave it out of `headers`. A stream receiver needs it to find where the
  // message ends.
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  text.append(body);
  return text;
}

std::optional<SipMessage> SipStreamReader::next() {
  size_t start = 0;
  // Skips empty lines in front of a message, which SIP peers may send to keep a connection alive.
  // Left in place, they would be read as an empty start line or an early end of the head.
  while (start + 1 < buffer_.size() && buffer_[start] == '\r' && buffer_[start + 1] == '\n') {
    start += 2;
  }
  buffer_.erase(0, start);
  auto end = buffer_.find("\r\n\r\n");
  // Nothing of an incomplete message is consumed, so the caller can append more bytes and call
  // again.
  if (end == std::string::npos) return std::nullopt;
  auto head = parseSipMessage(std::string_view(buffer_).substr(0, end + 4));
  if (!head) throw std::runtime_error("malformed SIP message on the stream");
  // Without a Content-Length the body counts as empty, and the bytes after the head are taken as
  // the start of the next message.
  size_t bodyLength = 0;
  if (auto length = head->header("Content-Length")) bodyLength = std::stoul(*length);
  // Example: with `end` at 100 and a body of 20 bytes, the message is complete at 124 bytes; the 4
  // are the CRLFCRLF. Bytes beyond that stay buffered for the next call.
  if (buffer_.size() < end + 4 + bodyLength) return std::nullopt;
  head->body = buffer_.substr(end + 4, bodyLength);
  buffer_.erase(0, end + 4 + bodyLength);
  return head;
}

std::optional<DigestChallenge> parseDigestChallenge(std::string_view value) {
  value = trim(value);
  // "Digest " with its space is 7 characters. Other schemes, such as Basic, give nullopt rather
  // than an error.
  if (value.size() < 7 || !equalsIgnoringCase(value.substr(0, 7), "Digest ")) return std::nullopt;
  DigestChallenge challenge;
  for (auto& [name, parameter] : authParams(value.substr(7))) {
    if (equalsIgnoringCase(name, "realm")) challenge.realm = parameter;
    else if (equalsIgnoringCase(name, "nonce")) challenge.nonce = parameter;
    else if (equalsIgnoringCase(name, "opaque")) challenge.opaque = parameter;
    else if (equalsIgnoringCase(name, "algorithm")) challenge.algorithm = parameter;
    else if (equalsIgnoringCase(name, "stale")) challenge.stale = equalsIgnoringCase(parameter, "true");
    else if (equalsIgnoringCase(name, "qop")) {
      std::string_view list = parameter;
      // Splits a list such as "auth, auth-int" into its trimmed items and skips empty ones.
      while (!list.empty()) {
        auto comma = list.find(',');
        auto item = trim(list.substr(0, comma));
        if (!item.empty()) challenge.qop.emplace_back(item);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
  }
  // A response cannot be computed without the server's nonce. The other parameters may be missing
  // and then keep their defaults.
  if (challenge.nonce.empty()) return std::nullopt;
  return challenge;
}

std::string md5Hex(std::string_view text) {
  return QCryptographicHash::hash(QByteArray(text.data(), static_cast<qsizetype>(text.size())),
                                  QCryptographicHash::Md5)
      .toHex()
      .toStdString();
}

std::string digestResponse(std::string_view username, std::string_view realm,
                           std::string_view password, std::string_view method,
                           std::string_view uri, std::string_view nonce, std::string_view qop,
                           std::string_view nc, std::string_view cnonce) {
  // Joins the parts with colons. Empty parts still get their separators, since the hash input
  // depends on every position.
  auto join = [](std::initializer_list<std::string_view> parts) {
    std::string text;
    bool first = true;
    for (auto part : parts) {
      if (!first) text += ':';
      first = false;
      text.append(part);
    }
    return text;
  };
  // The account half of the digest; only this hash contains the password.
  const std::string ha1 = md5Hex(join({username, realm, password}));
  const std::string ha2 = md5Hex(join({method, uri}));
  // Without qop the older, shorter form applies, in which nc and cnonce play no part.
  // digestAuthorization then leaves both out of the header too.
  if (qop.empty()) return md5Hex(join({ha1, nonce, ha2}));
  return md5Hex(join({ha1, nonce, nc, cnonce, qop, ha2}));
}

std::string digestAuthorization(const DigestChallenge& challenge, std::string_view username,
                                std::string_view password, std::string_view method,
                                std::string_view uri, std::string_view cnonce,
                                unsigned nonceCount) {
  // A missing algorithm means MD5. Anything else, MD5-sess included, throws, because
  // digestResponse computes plain MD5 only.
  if (!challenge.algorithm.empty() && !equalsIgnoringCase(challenge.algorithm, "MD5")) {
    throw std::runtime_error("digest algorithm " + challenge.algorithm + " is not supported here");
  }
  // Only "auth" is used out of the offered list. If the server offers nothing but other values,
  // the response is computed as if there were no qop.
  const bool auth = std::any_of(challenge.qop.begin(), challenge.qop.end(),
                                [](const std::string& q) { return equalsIgnoringCase(q, "auth"); });
  // Eight hex digits and the terminating zero: a count of 1 becomes "00000001". The text that is
  // hashed must be the same as the text sent as nc.
  char nc[9];
  std::snprintf(nc, sizeof nc, "%08x", nonceCount);
  std::string value = "Digest username=" + quotedString(username) + ", realm=" + quotedString(challenge.realm) +
                      ", nonce=" + quotedString(challenge.nonce) + ", uri=" + quotedString(uri) +
                      ", response=" +
                      quotedString(digestResponse(username, challenge.realm, password, method, uri,
                                            challenge.nonce, auth ? "auth" : "", nc, cnonce));
  // The algorithm and opaque are returned only if the challenge had them; opaque goes back
  // unchanged.
  if (!challenge.algorithm.empty()) value += ", algorithm=" + challenge.algorithm;
  if (auth) value += ", qop=auth, nc=" + std::string(nc) + ", cnonce=" + quotedString(cnonce);
  if (!challenge.opaque.empty()) value += ", opaque=" + quotedString(challenge.opaque);
  return value;
}

SipTcpClient::SipTcpClient(std::uint16_t port, std::chrono::milliseconds timeout) {
  // Non-blocking, so that connect can be bounded by the timeout and send and receive wait in
  // poll() instead of in the call itself.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const std::string where = "127.0.0.1:" + std::to_string(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      // Saved first, because close() may overwrite errno.
      int error = errno;
      ::close(fd_);
      throw std::runtime_error("cannot connect to " + where + ": " + std::strerror(error));
    }
    pollfd waiting{fd_, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    // A socket that turns writable has finished connecting but may have failed; SO_ERROR tells
    // which. If poll times out, `error` is still 0 and the message says "timed out".
    if (::poll(&waiting, 1, static_cast<int>(timeout.count())) != 1 ||
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot connect to " + where + ": " +
                               (error != 0 ? std::strerror(error) : "timed out"));
    }
  }
  // Turns off Nagle's algorithm, so a small message is not held back until earlier data is
  // acknowledged.
  int yes = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

SipTcpClient::~SipTcpClient() {
  if (fd_ >= 0) ::close(fd_);
}

// The constructor does not bind, so the kernel picks the port; this asks the socket which one it
// got.
std::uint16_t SipTcpClient::localPort() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

void SipTcpClient::send(std::string_view message) {
  while (!message.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return, reported by the
    // throw below, instead of a SIGPIPE that would end the process.
    ssize_t sent = ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EAGAIN) {
      pollfd waiting{fd_, POLLOUT, 0};
      ::poll(&waiting, 1, 1000);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
    // send() may take only part of the data; the loop goes on with the rest.
    message.remove_prefix(static_cast<size_t>(sent));
  }
}

// nullopt covers a timeout, a closed connection and a socket error alike. A malformed message
// makes the reader throw instead.
std::optional<SipMessage> SipTcpClient::receive(std::chrono::milliseconds timeout) {
  const auto deadline = deadlineAfter(timeout);
  while (true) {
    // Asked before polling: one recv can bring several messages, and a complete one already
    // buffered would not make the socket readable again.
    if (auto message = reader_.next()) return message;
    pollfd waiting{fd_, POLLIN, 0};
    int ready = ::poll(&waiting, 1, millisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[8192];
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) return std::nullopt;
    reader_.append(std::string_view(buffer, static_cast<size_t>(got)));
  }
}

std::string SipTcpClient::viaSentBy() const { return "127.0.0.1:" + std::to_string(localPort()); }

std::optional<SipMessage> SipChannel::receiveFinal(std::chrono::milliseconds timeout) {
  // One deadline covers the whole wait, so a series of provisional responses cannot prolong it.
  const auto deadline = deadlineAfter(timeout);
  while (true) {
    auto message = receive(std::chrono::milliseconds(millisecondsLeft(deadline)));
    // Only responses below 200 are skipped, such as 100 or 180. A request from the peer is
    // returned too, so callers may have to check isResponse().
    if (!message || !message->isResponse() || message->statusCode() >= 200) return message;
  }
}

DigestExchange sendWithDigest(SipChannel& channel, const OutOfDialogRequest& request,
                              const SipUser& account, std::chrono::milliseconds timeout) {
  // Both rounds share the Call-ID and the From tag, while build gives each its own CSeq and a
  // fresh Via branch. The retry is thus a new transaction of the same call attempt.
  const std::string callId = randomHex(12);
  const std::string fromTag = randomHex(4);
  auto build = [&](int cseq, const std::string& authorizationName,
                   const std::string& authorization) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Via", "SIP/2.0/" + channel.viaTransport() + " " + channel.viaSentBy() +
                    ";branch=z9hG4bK" + randomHex(8)},
        {"Max-Forwards", "70"},
        {"From", "<" + request.from + ">;tag=" + fromTag},
        {"To", "<" + request.to + ">"},
        {"Call-ID", callId},
        {"CSeq", std::to_string(cseq) + " " + request.method}};
    headers.insert(headers.end(), request.headers.begin(), request.headers.end());
    if (!authorization.empty()) headers.emplace_back(authorizationName, authorization);
    return sipRequest(request.method, request.requestUri, headers, request.body);
  };
  DigestExchange exchange;
  channel.send(build(1, "", ""));
  exchange.final = channel.receiveFinal(timeout);
  if (!exchange.final ||
      (exchange.final->statusCode() != 401 && exchange.final->statusCode() != 407)) {
    return exchange;
  }
  const bool proxy = exchange.final->statusCode() == 407;
  auto challenge = parseDigestChallenge(
      exchange.final->header(proxy ? "Proxy-Authenticate" : "WWW-Authenticate").value_or(""));
  // With a challenge that cannot be parsed, the 401 or 407 itself stays the final response and
  // exchange.challenge remains unset.
  if (!challenge) return exchange;
  // From here on the first reply is kept as the challenge, and `final` is overwritten by the
  // second reply, or by nullopt if none comes. The timeout starts afresh for that round.
  exchange.challenge = std::move(exchange.final);
  channel.send(build(2, proxy ? "Proxy-Authorization" : "Authorization",
                     digestAuthorization(*challenge, account.username, account.password,
                                         request.method, request.requestUri, randomHex(8))));
  exchange.final = channel.receiveFinal(timeout);
  return exchange;
}

}  // namespace quillmarsh::peers
