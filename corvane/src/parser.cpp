#include <corvane/grammar.h>
#include <corvane/grammar_parser.h>
#include <corvane/header_catalogue.h>
#include <corvane/logger.h>
#include <corvane/parser.h>
#include <corvane/utils.h>

#include <charconv>
#include <cstring>
#include <vector>

namespace corvane::parser {

namespace {

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

bool isRegexSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The position of the first CR LF at or after `from`, or npos: the CR found by memchr, then the
// byte after it looked at (a two-byte search would test every byte in turn).
std::size_t findCrlf(std::string_view text, std::size_t from) {
  while (from < text.size()) {
    const void* cr = std::memchr(text.data() + from, '\r', text.size() - from);
    if (!cr) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(cr) - text.data());
    if (at + 1 < text.size() && text[at + 1] == '\n') return at;
    from = at + 1;
  }
  return std::string_view::npos;
}

// The header's value by its start rule; none when the grammar or one of its rules refuses it.
std::optional<GrammarValue> parseValue(std::string_view value, std::string_view rule) {
  try {
    GrammarValue parsed = Grammar::parse(value, rule);
    if (parsed == GrammarValue(-1)) return std::nullopt;
    return parsed;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::shared_ptr<ParsedData> recordOf(const std::optional<GrammarValue>& value) {
  return value && value->isParsedData() ? value->parsedData() : nullptr;
}

std::shared_ptr<NameAddrHeader> nameAddrOf(const std::optional<GrammarValue>& value) {
  return value && value->isNameAddr() ? value->nameAddr() : nullptr;
}

// What the message takes from a header parsed on arrival, beyond its entry.
enum class Arrival {
  via,
  entries,  // Contact and Record-Route: one entry per value
  from,
  to,
  callId,
  cseq,
  sessionExpires,
  referTo,
  replaces,
  event,
  entryOnly,
};

// The arrival kind of a catalogue header, found once per header by its place in the catalogue
// rather than by comparing its name with each name above.
Arrival arrivalOf(const HeaderRule& rule) {
  static const std::vector<Arrival> kinds = [] {
    std::vector<Arrival> out;
    for (const HeaderRule& header : HeaderCatalogue::headers()) {
      const std::string_view name = header.name;
      out.push_back(name == "Via"                                   ? Arrival::via
                    : name == "Contact" || name == "Record-Route" ? Arrival::entries
                    : name == "From"                              ? Arrival::from
                    : name == "To"                                ? Arrival::to
                    : name == "Call-ID"                           ? Arrival::callId
                    : name == "CSeq"                              ? Arrival::cseq
                    : name == "Session-Expires"                   ? Arrival::sessionExpires
                    : name == "Refer-To"                          ? Arrival::referTo
                    : name == "Replaces"                          ? Arrival::replaces
                    : name == "Event"                             ? Arrival::event
                                                                  : Arrival::entryOnly);
    }
    return out;
  }();
  return kinds[static_cast<std::size_t>(&rule - HeaderCatalogue::headers().data())];
}

// The headers a request carries exactly once, whose second line makes it a bad request.
bool takesOneValue(std::string_view name) {
  return name == "From" || name == "To" || name == "Call-ID" || name == "CSeq" ||
         name == "Max-Forwards" || name == "Content-Length";
}

// Appends an entry whose raw text is the value, built in place.
void appendEntry(HeaderEntries& list, std::string_view value) {
  list.emplace_back().raw.assign(value);
}

// The decimal integer a Content-Length value reads as; 0 when it is none or does not fit.
std::int64_t announcedLength(std::string_view raw) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  if (ec != std::errc() || end != raw.data() + raw.size()) return 0;
  return value;
}

// The result of a header line that did not parse. Out of line and cold, so that the text it
// builds is not written out at every place that fails and the parse's own path stays compact.
[[gnu::cold, gnu::noinline]] HeaderResult failedHeader(std::string_view written) {
  return HeaderResult{HeaderResult::failed,
                      "error parsing header \"" + std::string(written) + "\""};
}

[[gnu::cold, gnu::noinline]] HeaderResult repeatedHeader(std::string_view name) {
  return {HeaderResult::repeated, "more than one \"" + std::string(name) + "\" header"};
}

}  // namespace

std::ptrdiff_t getHeader(std::string_view text, std::size_t start) {
  // CR LF at a position, by its two bytes (a two-byte compare of a substring is a library call).
  const auto crlfAt = [&](std::size_t at) {
    return at + 1 < text.size() && text[at] == '\r' && text[at + 1] == '\n';
  };
  if (crlfAt(start)) return -2;
  std::size_t from = start;
  for (;;) {
    const std::size_t end = findCrlf(text, from);
    if (end == std::string_view::npos) return -1;
    if (crlfAt(end + 2)) return static_cast<std::ptrdiff_t>(end);
    if (end + 2 >= text.size()) return static_cast<std::ptrdiff_t>(end);
    if (!isRegexSpace(text[end + 2])) return static_cast<std::ptrdiff_t>(end);
    from = end + 2;
  }
}

namespace {

// Stores a Via line. The first Via of the message is parsed, and names the transaction by its
// topmost branch; later lines are kept as written.
HeaderResult storeVia(IncomingMessage& message, const HeaderRule& rule, std::string_view written,
                      std::string_view value) {
  const std::string_view name = rule.name;
  auto& vias = message.headers.getOrInsert(name);
  appendEntry(vias, value);
  if (vias.size() > 1) return {};
  const auto via = recordOf(message.parseHeaderEntry(vias, name, rule.startRule));
  if (!via) return failedHeader(written);
  message.via_branch = via->branch;
  // The one Via entry just stored (read in place, not copied out by name).
  const std::string& raw = vias.front().raw;
  if (via->branch && raw.find(',') != std::string::npos) {
    // Several via-parms on the line: the record holds the last one's branch, but the
    // transaction is named by the topmost one (RFC 3261 17.1.3, 17.2.3).
    GrammarParser first;
    try {
      first.parse(raw, "via_param");
      if (first.success()) message.via_branch = first.data()->branch;
    } catch (const std::exception&) {
      // The whole value parsed above, so its first via-parm does too.
    }
  }
  return {};
}

// Stores a Contact or Record-Route line as one entry per value, straight from the grammar's
// record (not as the rule value's maps).
HeaderResult storeEntries(IncomingMessage& message, const HeaderRule& rule,
                          std::string_view written, std::string_view value) {
  std::vector<MultiHeaderEntry> parsed;
  try {
    parsed = Grammar::parseEntries(value, rule.startRule);
  } catch (const std::exception&) {
    return failedHeader(written);
  }
  auto& entries = message.headers.getOrInsert(rule.name);
  for (MultiHeaderEntry& item : parsed) {
    HeaderEntry& entry = entries.emplace_back(std::move(item.raw), std::nullopt);
    if (item.parsed) entry.parsed.emplace(std::move(item.parsed));
  }
  return {};
}

// Sets the message's fields from the parsed value of a header that takes one value. Returns
// false when the value is not of the shape the field needs.
bool takeSingleValue(IncomingMessage& message, Arrival arrival,
                     const std::optional<GrammarValue>& parsed, std::string_view value) {
  switch (arrival) {
    case Arrival::from:
    case Arrival::to: {
      const auto address = nameAddrOf(parsed);
      if (!address) return false;
      const bool from = arrival == Arrival::from;
      (from ? message.from : message.to) = address;
      // Parameter names are kept in lower case, so the tag is found as written (no lower-cased
      // copy of the name per lookup).
      const std::optional<std::string>* tag = address->params.find("tag");
      (from ? message.from_tag : message.to_tag) = tag ? *tag : std::nullopt;
      return true;
    }
    case Arrival::callId: message.call_id = std::string(value); return true;
    case Arrival::cseq: {
      const auto cseq = recordOf(parsed);
      if (!cseq || !cseq->cseq) return false;
      message.cseq = *cseq->cseq;
      if (message.status_code) message.method = cseq->method();
      return true;
    }
    case Arrival::sessionExpires: {
      const auto expires = recordOf(parsed);
      if (!expires) return false;
      message.session_expires = expires->expires;
      message.session_expires_refresher = expires->refresher;
      return true;
    }
    case Arrival::referTo:
      message.refer_to = nameAddrOf(parsed);
      return message.refer_to != nullptr;
    case Arrival::replaces:
    case Arrival::event: {
      auto& record = arrival == Arrival::replaces ? message.replaces : message.event;
      record = recordOf(parsed);
      return record != nullptr;
    }
    case Arrival::via:
    case Arrival::entries:
    case Arrival::entryOnly: return true;
  }
  return true;
}

// Stores a line of a header that has one entry, in place of any earlier line of it (a set of
// the map, without building the list apart and moving it in), and sets the fields it carries.
HeaderResult storeSingle(IncomingMessage& message, const HeaderRule& rule, Arrival arrival,
                         std::string_view written, std::string_view value) {
  const std::string_view name = rule.name;
  auto& stored = message.headers.getOrInsert(name);
  if (!stored.empty() && !message.status_code && takesOneValue(name)) {
    // A request may carry these once (RFC 3261 7.3.1, 20; RFC 4475 3.1.2.19): a second line is
    // refused, and the first value stays for the answer.
    return repeatedHeader(name);
  }
  stored.clear();
  appendEntry(stored, value);
  const std::optional<GrammarValue> parsed = message.parseHeaderEntry(stored, name, rule.startRule);
  if (!parsed || !takeSingleValue(message, arrival, parsed, value)) return failedHeader(written);
  return {};
}

}  // namespace

HeaderResult parseHeader(IncomingMessage& message, std::string_view text, std::size_t start,
                         std::size_t end) {
  const std::string_view line = text.substr(start, end - start);
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {HeaderResult::malformed, {}};
  const std::string_view written = utils::trim(line.substr(0, colon));
  const std::string_view value = utils::trim(line.substr(colon + 1));

  const HeaderRule* rule = HeaderCatalogue::find(written);
  if (!rule || rule->parsing != HeaderParsing::onArrival) {
    auto& entries = rule ? message.headers.getOrInsert(rule->name)
                         : message.headers.getOrInsert(HeaderCatalogue::canonicalName(written));
    appendEntry(entries, value);
    return {};
  }
  const Arrival arrival = arrivalOf(*rule);
  if (arrival == Arrival::via) return storeVia(message, *rule, written, value);
  if (arrival == Arrival::entries) return storeEntries(message, *rule, written, value);
  return storeSingle(message, *rule, arrival, written, value);
}

namespace {

// What made a request refused, gathered while it is read to its end: its request line, or the
// headers that did not parse (the first one named gives the reason).
struct Refusal {
  bool line = false;
  bool headers = false;
  bool repeated = false;
  std::string_view header;

  bool any() const { return line || headers; }
  std::string reason() const {
    return line       ? std::string("Malformed Request-Line")
           : repeated ? "Multiple " + std::string(header) + " headers"
                      : "Malformed " + std::string(header) + " header";
  }
};

// The message the start line begins: a response for a status line, otherwise a request (with
// no method or URI when its line did not parse).
std::shared_ptr<IncomingMessage> messageFor(const std::shared_ptr<ParsedData>& start, UA* ua) {
  if (!start || !start->status_code) {
    auto request = std::make_shared<IncomingRequest>(ua);
    if (start) {
      request->method = start->method();
      request->ruri = start->uri;
    }
    return request;
  }
  auto message = std::make_shared<IncomingResponse>();
  message->status_code = start->status_code;
  message->reason_phrase = start->reason_phrase;
  return message;
}

// Notes a header line of a refused request that did not parse. The rest is still read, for the
// fields its answer needs.
void noteRefusedHeader(IncomingMessage& message, std::string_view line, bool repeated,
                       RefusedRequest& refused, Refusal& refusal) {
  // The header's canonical name: the line's name found in the catalogue (it parses on arrival).
  const std::size_t colon = line.find(':');
  const HeaderRule* rule = HeaderCatalogue::find(utils::trim(line.substr(0, colon)));
  const std::string_view name = rule ? rule->name : std::string_view();
  if (!refusal.any()) {
    refusal.header = name;
    refusal.repeated = repeated;
  }
  refusal.headers = true;
  if (repeated) return;
  refused.unparsed.push_back(name);
  // The answer repeats the Via, From, To, Call-ID and CSeq lines as they came, whether they
  // parsed or not (RFC 3261 8.2.6.2), so the text the failed parse took out goes back.
  if (name == "Via" || name == "From" || name == "To" || name == "Call-ID" || name == "CSeq") {
    auto& entries = message.headers.getOrInsert(name);
    if (entries.empty()) appendEntry(entries, utils::trim(line.substr(colon + 1)));
  }
}

// Reads the header lines from `position` to the empty line that ends them. Returns where the
// body starts, or none when the message is malformed or a header fails where nothing refuses it.
std::optional<std::size_t> readHeaders(IncomingMessage& message, std::string_view text,
                                       std::size_t position, RefusedRequest* refused,
                                       Refusal& refusal) {
  for (;;) {
    const std::ptrdiff_t end = getHeader(text, position);
    if (end == -2) return position + 2;
    if (end == -1) {
      logger().error("parseMessage() | malformed message");
      return std::nullopt;
    }
    const HeaderResult result = parseHeader(message, text, position, static_cast<std::size_t>(end));
    if (result.status == HeaderResult::malformed) {
      logger().error("parseMessage() | malformed message");
      return std::nullopt;
    }
    if (result.status == HeaderResult::failed || result.status == HeaderResult::repeated) {
      logger().error("parseMessage() |" + result.error);
      if (!refused || message.status_code) return std::nullopt;
      noteRefusedHeader(message, text.substr(position, static_cast<std::size_t>(end) - position),
                        result.status == HeaderResult::repeated, *refused, refusal);
    }
    position = static_cast<std::size_t>(end) + 2;
  }
}

// Takes the body: all that follows the headers, unless a Content-Length of zero or one that
// cannot be read says there is none. A length that differs from the body's is only logged.
void takeBody(IncomingMessage& message, std::string_view rest) {
  const auto* contentLength = message.headers.find("Content-Length");
  if (!contentLength || contentLength->empty()) {
    message.body = std::string(rest);
    return;
  }
  const std::int64_t announced = announcedLength(contentLength->front().raw);
  if (announced <= 0) return;
  message.body = std::string(rest);
  const std::size_t actual = utils::str_utf8_length(rest);
  if (static_cast<std::uint64_t>(announced) != actual) {
    logger().warning((message.method ? toString(*message.method) : std::string("null")) +
                     " received with content-length: " + std::to_string(announced) +
                     " but actual length is: " + std::to_string(actual));
  }
}

}  // namespace

std::shared_ptr<IncomingMessage> parseMessage(std::string_view text, UA* ua,
                                              RefusedRequest* refused) {
  const std::size_t firstLineEnd = findCrlf(text, 0);
  if (firstLineEnd == std::string_view::npos) {
    logger().error("parseMessage() | no CRLF found, not a SIP message");
    return nullptr;
  }
  const std::string_view startLine = text.substr(0, firstLineEnd);
  const auto start = recordOf(parseValue(startLine, HeaderCatalogue::startLine().startRule));
  Refusal refusal;
  if (!start) {
    logger().error("parseMessage() | error parsing first line of SIP message: \"" +
                   std::string(startLine) + "\"");
    // A status line is never answered; any other line is read as a request's, to answer it.
    if (!refused || startLine.empty() || startsWithIgnoringCase(startLine, "SIP/")) {
      return nullptr;
    }
    refusal.line = true;
  }

  std::shared_ptr<IncomingMessage> message = messageFor(start, ua);
  message->data = std::string(text);
  // Room for the headers of a usual message at once, not one growth after another.
  message->headers.reserve(16);

  const std::optional<std::size_t> bodyStart =
      readHeaders(*message, text, firstLineEnd + 2, refused, refusal);
  if (!bodyStart) return nullptr;
  takeBody(*message, text.substr(std::min(*bodyStart, text.size())));
  if (refusal.any()) {
    refused->request = std::static_pointer_cast<IncomingRequest>(std::move(message));
    refused->reason = refusal.reason();
    return nullptr;
  }
  return message;
}

}  // namespace corvane::parser
