#include <corvane/grammar_parser.h>
#include <corvane/logger.h>
#include <corvane/message_bounds.h>
#include <corvane/parser.h>
#include <corvane/sanity_check.h>
#include <corvane/sip_message.h>
#include <corvane/transactions/transactions.h>
#include <corvane/ua.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

namespace corvane::sanity_check {

namespace {

// What one run looks at: the message, the user agent and the transport it arrived on.
struct Run {
  IncomingMessage& message;
  UA& ua;
  const std::shared_ptr<SocketTransport>& transport;
  IncomingRequest* request;  // null for a response
};

// The method a CSeq line names: its text after the number and the white space.
std::string cseqMethod(const IncomingMessage& m) {
  const std::optional<std::string> cseq = m.getHeader("CSeq");
  if (!cseq) return {};
  const std::size_t space = cseq->find_first_of(" \t\r\n");
  if (space == std::string::npos) return {};
  return std::string(utils::trim(std::string_view(*cseq).substr(space)));
}

// The method the start line of a request names, as written (empty when it did not parse).
std::string_view startLineMethod(const IncomingMessage& m) {
  const std::string_view data = m.data;
  const std::size_t end = data.find_first_of(" \r");
  return end == std::string_view::npos ? std::string_view() : data.substr(0, end);
}

// The SIP version of the start line as written: a request's last word, a response's first.
std::string_view startLineVersion(const IncomingMessage& m, bool request) {
  std::string_view line = m.data;
  line = utils::trim(line.substr(0, line.find("\r\n")));
  if (request) {
    const std::size_t space = line.rfind(' ');
    return space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  }
  return line.substr(0, line.find(' '));
}

bool isAck(const IncomingMessage& m) {
  return m.method == SipMethod::ACK || (!m.method && cseqMethod(m) == "ACK");
}

// The CSeq number as written; none when it is no digit run or exceeds 2^31 - 1 (RFC 3261 8.1.1.5:
// it is a 32-bit unsigned integer below 2^31).
std::optional<std::int64_t> cseqNumber(const IncomingMessage& m) {
  const std::optional<std::string> cseq = m.getHeader("CSeq");
  if (!cseq) return std::nullopt;
  const std::string_view text = utils::trim(*cseq);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data() || value > 2147483647u) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// The minimal answer of a failed check: status line, the Via lines, To (with a new tag when it
// has none), From, Call-ID and CSeq, the given extra lines and the empty line. It carries no
// Content-Length. An ACK is never answered (RFC 3261 17.2.1: no response to an ACK).
void reply(const IncomingMessage& m, const std::shared_ptr<SocketTransport>& transport,
           int status_code, std::string_view reason = {},
           const std::vector<std::string>& extraLines = {}) {
  if (isAck(m)) {
    logger().debug("sanity_check.reply() | an ACK gets no " + std::to_string(status_code));
    return;
  }
  std::string out = "SIP/2.0 " + std::to_string(status_code) + " " +
                    std::string(reason.empty() ? REASON_PHRASE(status_code) : reason) + "\r\n";
  for (const std::string& via : m.getHeaders("Via")) out += "Via: " + via + "\r\n";
  // A line the request lacks is left out of the answer (it is refused for that); one that did
  // not parse is repeated as it came.
  if (const auto written = m.getHeader("To")) {
    std::string to = *written;
    if (!m.to_tag) to += ";tag=" + utils::newTag();
    out += "To: " + to + "\r\n";
  }
  if (const auto from = m.getHeader("From")) out += "From: " + *from + "\r\n";
  if (const auto callId = m.getHeader("Call-ID")) {
    out += "Call-ID: " + (m.call_id.empty() ? *callId : m.call_id) + "\r\n";
  }
  if (cseqNumber(m)) {
    // The request's own method; an extension method as its CSeq line writes it.
    const std::string method =
        m.method ? std::string(SipMethodHelper::getName(*m.method)) : cseqMethod(m);
    out += "CSeq: " + std::to_string(m.cseq) + " " + method + "\r\n";
  } else if (const auto cseq = m.getHeader("CSeq")) {
    out += "CSeq: " + *cseq + "\r\n";
  }
  for (const std::string& line : extraLines) out += line + "\r\n";
  out += "\r\n";
  if (!transport) {
    logger().debug("sanity_check.reply() | no transport for the " + std::to_string(status_code) +
                   " response, nothing sent");
    return;
  }
  try {
    transport->send(std::string_view(out));
  } catch (const std::exception& e) {
    logger().error("sanity_check.reply() | the transport failed: " + std::string(e.what()));
  }
}

void reply(const Run& run, int status_code, std::string_view reason = {},
           const std::vector<std::string>& extraLines = {}) {
  reply(run.message, run.transport, status_code, reason, extraLines);
}

// The raw Content-Length value as an integer; 0 when absent or no integer.
std::int64_t announcedLength(const IncomingMessage& m) {
  const std::optional<std::string> raw = m.getHeader("Content-Length");
  if (!raw) return 0;
  const std::string_view text = utils::trim(*raw);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

bool bodyShorterThanAnnounced(const IncomingMessage& m) {
  const std::size_t actual = m.body ? utils::str_utf8_length(*m.body) : 0;
  const std::int64_t announced = announcedLength(m);
  return announced > 0 && static_cast<std::uint64_t>(announced) > actual;
}

bool hasLine(const IncomingMessage& m, std::string_view header) {
  return m.hasHeader(header) && !m.getHeaders(header).empty();
}

bool minimumHeaders(const Run& run) {
  static constexpr std::pair<std::string_view, std::string_view> kMandatory[] = {
      {"From", "from"}, {"To", "to"}, {"Call-ID", "call_id"}, {"CSeq", "cseq"}, {"Via", "via"}};
  for (const auto& [header, name] : kMandatory) {
    if (!hasLine(run.message, header)) {
      logger().debug("missing mandatory header field : " + std::string(name) +
                     ", dropping the response");
      // A request whose answer can still find its way back (its Via lines) and its transaction
      // (its CSeq) is told what it lacks (RFC 3261 8.2, 21.4.1).
      if (run.request && hasLine(run.message, "Via") && cseqNumber(run.message)) {
        reply(run, 400, "Missing " + std::string(header) + " header field");
      }
      return false;
    }
  }
  // A request without Max-Forwards comes from a peer of RFC 2543, which had none; it is taken
  // as it is (RFC 3261 8.2, 20.22: a UAS only reads the header, and has nothing to decrement).
  return true;
}

bool isVersion2(std::string_view version) {
  return version.size() == 7 && (version[0] | 0x20) == 's' && (version[1] | 0x20) == 'i' &&
         (version[2] | 0x20) == 'p' && version.substr(3) == "/2.0";
}

// Only SIP/2.0 is spoken: another version of a request is answered 505 (RFC 3261 8.2, 21.5.6),
// a response in another version is dropped.
bool sipVersion(const Run& run) {
  if (isVersion2(startLineVersion(run.message, run.request != nullptr))) return true;
  if (run.request) {
    reply(run, 505);
  } else {
    logger().debug("the response is not SIP/2.0, dropping the response");
  }
  return false;
}

// The CSeq of a request names its own method and a number below 2^31; a response with a CSeq
// number out of that range is dropped.
bool cseqValue(const Run& run) {
  if (!cseqNumber(run.message)) {
    if (run.request) {
      reply(run, 400, "CSeq number out of range");
    } else {
      logger().debug("the CSeq number is out of range, dropping the response");
    }
    return false;
  }
  if (run.request && cseqMethod(run.message) != startLineMethod(run.message)) {
    reply(run, 400, "CSeq method does not match the request method");
    return false;
  }
  return true;
}

// The Request-URI's scheme must be one the user agent serves: sip (RFC 3261 8.2.2.1). A To
// header of another scheme (a carrier's tel: callee) is the UAS's to accept.
bool rfc3261_8_2_2_1(const Run& run) {
  const auto& ruri = run.request->ruri;
  if (ruri && ruri->scheme() == "sip") return true;
  reply(run, 416);
  return false;
}

// Every Via value of a request, every line and every comma-separated via-parm of it, is read to
// its end: the Via rule stops at the first text it cannot take and calls the rest none of its
// business, which would let a request with a broken Via stack through as if it were whole.
bool viaLines(const Run& run) {
  for (const std::string& value : run.message.getHeaders("Via")) {
    GrammarParser parser;
    bool whole = false;
    try {
      parser.parse(value, "Via");
      whole = parser.success() &&
              static_cast<std::size_t>(parser.end()) == utils::trim(value).size();
    } catch (const std::exception&) {
    }
    if (!whole) {
      reply(run, 400, "Malformed Via header");
      return false;
    }
  }
  return true;
}

// A request outside a dialog with our own Call-ID prefix is one of ours come back: a loop.
bool rfc3261_16_3_4(const Run& run) {
  const IncomingMessage& m = run.message;
  if (m.to_tag) return true;
  const std::optional<std::string>& prefix = run.ua.configuration().call_id_prefix;
  if (!prefix || m.call_id.size() < 5 || m.call_id.compare(0, 5, *prefix) != 0) return true;
  reply(run, 482);
  return false;
}

bool rfc3261_18_3_request(const Run& run) {
  if (!bodyShorterThanAnnounced(run.message)) return true;
  reply(run, 400);
  return false;
}

// A retransmission is dropped silently; a merged request (a new branch with the From tag,
// Call-ID and CSeq of a request we already serve) gets one 482, however many transactions it
// matches.
template <class Kind>
bool notMergedWith(const Run& run) {
  const IncomingMessage& m = run.message;
  TransactionBag& bag = run.ua.transactions();
  if (bag.getTransaction<Kind>(serverTransactionId(*run.request))) return false;
  for (const auto& t : bag.template getAll<Kind>()) {
    const IncomingRequest& served = *t->request();
    if (served.from_tag == m.from_tag && served.call_id == m.call_id && served.cseq == m.cseq) {
      reply(run, 482);
      return false;
    }
  }
  return true;
}

bool rfc3261_8_2_2_2(const Run& run) {
  if (run.message.to_tag) return true;
  if (run.message.method == SipMethod::INVITE) return notMergedWith<InviteServerTransaction>(run);
  return notMergedWith<NonInviteServerTransaction>(run);
}

// The option tags that a Require of a received request may name: those the stack answers with in
// its own Supported lines.
bool supportedOption(std::string_view tag) {
  static constexpr std::string_view kSupported[] = {"timer", "gruu", "ice", "replaces",
                                                    "outbound"};
  return std::find(std::begin(kSupported), std::end(kSupported), tag) != std::end(kSupported);
}

// A Require naming an option the stack does not support gets 420 with an Unsupported line of
// those options (RFC 3261 8.2.2.3); an ACK or a CANCEL has its Require ignored. A Require value
// that is no list of option tags is answered 400.
bool rfc3261_8_2_2_3(const Run& run) {
  const IncomingMessage& m = run.message;
  if (m.method == SipMethod::ACK || m.method == SipMethod::CANCEL) return true;
  std::vector<std::string> unsupported;
  for (const std::string& value : m.getHeaders("Require")) {
    std::string_view rest = value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view tag = utils::trim(rest.substr(0, comma));
      const bool token = !tag.empty() && std::all_of(tag.begin(), tag.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-.!%*_+`'~").find(c) != std::string_view::npos;
      });
      if (!token) {
        reply(run, 400, "Malformed Require header");
        return false;
      }
      if (!supportedOption(tag) &&
          std::find(unsupported.begin(), unsupported.end(), tag) == unsupported.end()) {
        unsupported.emplace_back(tag);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (unsupported.empty()) return true;
  std::string line = "Unsupported: ";
  for (std::size_t i = 0; i < unsupported.size(); ++i) {
    if (i) line += ",";
    line += unsupported[i];
  }
  reply(run, 420, {}, {line});
  return false;
}

bool rfc3261_8_1_3_3(const Run& run) {
  if (run.message.getHeaders("Via").size() <= 1) return true;
  logger().debug("more than one Via header field present in the response, dropping the response");
  return false;
}

bool rfc3261_18_3_response(const Run& run) {
  if (!bodyShorterThanAnnounced(run.message)) return true;
  logger().debug(
      "message body length is lower than the value in Content-Length header field, dropping "
      "the response");
  return false;
}

// The text's header section, without the start line and the empty line that ends it.
std::string_view headerSection(std::string_view text) {
  const std::size_t startEnd = text.find("\r\n");
  if (startEnd == std::string_view::npos) return {};
  const std::size_t end = text.find("\r\n\r\n", startEnd);
  const std::size_t stop = end == std::string_view::npos ? text.size() : end;
  return stop > startEnd + 2 ? text.substr(startEnd + 2, stop - startEnd - 2) : std::string_view();
}

bool isResponseText(std::string_view text) {
  return text.size() >= 4 && (text[0] | 0x20) == 's' && (text[1] | 0x20) == 'i' &&
         (text[2] | 0x20) == 'p' && text[3] == '/';
}

// The headers an answer is addressed with, by their full and compact names (RFC 3261 7.3.3).
bool isAddressingHeader(std::string_view name) {
  static constexpr std::string_view kNames[] = {"via", "v",  "from",    "f", "to",
                                                "t",   "call-id", "i", "cseq"};
  return std::any_of(std::begin(kNames), std::end(kNames), [&](std::string_view known) {
    return name.size() == known.size() &&
           std::equal(name.begin(), name.end(), known.begin(),
                      [](char a, char b) { return (a | 0x20) == b; });
  });
}

}  // namespace

bool isOversizedRequest(std::string_view text) {
  if (isResponseText(text)) return false;
  if (text.size() > message_bounds::kMaxRequestBytes) return true;
  const std::string_view head = headerSection(text);
  std::size_t lines = head.empty() ? 0 : 1;
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2)) {
    if (++lines > message_bounds::kMaxRequestHeaderLines) return true;
  }
  return false;
}

bool answerOversized(std::string_view text, UA& ua,
                     const std::shared_ptr<SocketTransport>& transport) {
  logger().warning("a request of " + std::to_string(text.size()) +
                   " bytes is beyond the bounds of " +
                   std::to_string(message_bounds::kMaxRequestBytes) + " bytes and " +
                   std::to_string(message_bounds::kMaxRequestHeaderLines) +
                   " header lines, refusing it");
  // Only the lines the answer is addressed with are read (folded continuations included); the
  // rest of the request is never parsed.
  const std::size_t startEnd = text.find("\r\n");
  if (startEnd == std::string_view::npos) return false;
  std::string addressing(text.substr(0, startEnd + 2));
  const std::string_view head = headerSection(text);
  bool keeping = false;
  for (std::size_t at = 0; at < head.size();) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(at, end - at);
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (keeping) addressing.append(line).append("\r\n");
    } else {
      const std::size_t colon = line.find(':');
      keeping = colon != std::string_view::npos &&
                isAddressingHeader(utils::trim(line.substr(0, colon)));
      if (keeping) addressing.append(line).append("\r\n");
    }
    at = end + 2;
  }
  addressing.append("\r\n");
  const auto request = std::dynamic_pointer_cast<IncomingRequest>(
      parser::parseMessage(addressing, &ua));
  if (!request || request->getHeaders("Via").empty() || !request->hasHeader("From") ||
      !request->hasHeader("To") || !cseqNumber(*request)) {
    logger().debug("the oversized request cannot be answered, dropping it");
    return false;
  }
  if (isAck(*request)) return false;
  // A stream transport needs the length to find the answer's end.
  reply(*request, transport, 513, {}, {"Content-Length: 0"});
  return true;
}

bool sanityCheck(const std::shared_ptr<IncomingMessage>& message, UA& ua,
                 const std::shared_ptr<SocketTransport>& transport) {
  const Run run{*message, ua, transport, dynamic_cast<IncomingRequest*>(message.get())};
  if (!minimumHeaders(run) || !sipVersion(run) || !cseqValue(run)) return false;
  if (run.request) {
    return viaLines(run) && rfc3261_8_2_2_1(run) && rfc3261_16_3_4(run) &&
           rfc3261_18_3_request(run) && rfc3261_8_2_2_2(run) && rfc3261_8_2_2_3(run);
  }
  return rfc3261_8_1_3_3(run) && rfc3261_18_3_response(run);
}

bool answerRefused(const parser::RefusedRequest& refused,
                   const std::shared_ptr<SocketTransport>& transport) {
  const std::shared_ptr<IncomingRequest>& request = refused.request;
  if (!request) return false;
  // The answer repeats the Via, From and To lines as they came (their text is enough, parsed or
  // not), and the Call-ID and CSeq, which must have been read: without them nothing can be
  // addressed.
  static constexpr std::pair<std::string_view, bool> kAddressing[] = {
      {"Via", false}, {"From", false}, {"To", false}, {"Call-ID", false}, {"CSeq", false}};
  for (const auto& [name, mustParse] : kAddressing) {
    const bool unparsed = std::find(refused.unparsed.begin(), refused.unparsed.end(), name) !=
                          refused.unparsed.end();
    if ((mustParse && unparsed) || request->getHeaders(name).empty()) {
      logger().debug("the refused request cannot be answered: no readable " + std::string(name) +
                     ", dropping it");
      return false;
    }
  }
  if (isAck(*request)) return false;
  reply(*request, transport, 400, refused.reason);
  return true;
}

}  // namespace corvane::sanity_check
