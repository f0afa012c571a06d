#include <corvane/logger.h>
#include <corvane/sanity_check.h>
#include <corvane/sip_message.h>
#include <corvane/transactions/transactions.h>
#include <corvane/ua.h>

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

// The minimal answer of a failed check: status line, the Via lines, To (with a new tag when it
// has none), From, Call-ID and CSeq, and the empty line. It carries no Content-Length.
void reply(const Run& run, int status_code) {
  const IncomingMessage& m = run.message;
  std::string out = "SIP/2.0 " + std::to_string(status_code) + " " +
                    std::string(REASON_PHRASE(status_code)) + "\r\n";
  for (const std::string& via : m.getHeaders("Via")) out += "Via: " + via + "\r\n";
  std::string to = m.getHeader("To").value_or("");
  if (!m.to_tag) to += ";tag=" + utils::newTag();
  out += "To: " + to + "\r\n";
  out += "From: " + m.getHeader("From").value_or("") + "\r\n";
  out += "Call-ID: " + m.call_id + "\r\n";
  // The request's own method; an extension method as its CSeq line writes it.
  std::string method;
  if (m.method) {
    method = SipMethodHelper::getName(*m.method);
  } else if (const auto cseq = m.getHeader("CSeq")) {
    const std::size_t space = cseq->find_first_of(" \t");
    if (space != std::string::npos) method = utils::trim(std::string_view(*cseq).substr(space));
  }
  out += "CSeq: " + std::to_string(m.cseq) + " " + method + "\r\n";
  out += "\r\n";
  if (!run.transport) {
    logger().debug("sanity_check.reply() | no transport for the " + std::to_string(status_code) +
                   " response, nothing sent");
    return;
  }
  try {
    run.transport->send(std::string_view(out));
  } catch (const std::exception& e) {
    logger().error("sanity_check.reply() | the transport failed: " + std::string(e.what()));
  }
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

bool minimumHeaders(const Run& run) {
  static constexpr std::pair<std::string_view, std::string_view> kMandatory[] = {
      {"From", "from"}, {"To", "to"}, {"Call-ID", "call_id"}, {"CSeq", "cseq"}, {"Via", "via"}};
  for (const auto& [header, name] : kMandatory) {
    if (!run.message.hasHeader(header) || run.message.getHeaders(header).empty()) {
      logger().debug("missing mandatory header field : " + std::string(name) +
                     ", dropping the response");
      return false;
    }
  }
  return true;
}

// The To URI's scheme must be sip.
bool rfc3261_8_2_2_1(const Run& run) {
  const auto& to = run.message.to;
  if (to && to->uri && to->uri->scheme() == "sip") return true;
  reply(run, 416);
  return false;
}

// A request outside a dialog with our own Call-ID prefix is one of ours come back: a loop.
bool rfc3261_16_3_4(const Run& run) {
  const IncomingMessage& m = run.message;
  if (m.to_tag) return true;
  const std::optional<std::string>& prefix = run.ua.configuration.call_id_prefix;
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
  if (bag.getTransaction<Kind>(m.via_branch.value_or(""))) return false;
  for (const auto& t : bag.template getAll<Kind>()) {
    const IncomingRequest& served = *t->request;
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

}  // namespace

bool sanityCheck(const std::shared_ptr<IncomingMessage>& message, UA& ua,
                 const std::shared_ptr<SocketTransport>& transport) {
  const Run run{*message, ua, transport, dynamic_cast<IncomingRequest*>(message.get())};
  if (!minimumHeaders(run)) return false;
  if (run.request) {
    return rfc3261_8_2_2_1(run) && rfc3261_16_3_4(run) && rfc3261_18_3_request(run) &&
           rfc3261_8_2_2_2(run);
  }
  return rfc3261_8_1_3_3(run) && rfc3261_18_3_response(run);
}

}  // namespace corvane::sanity_check
