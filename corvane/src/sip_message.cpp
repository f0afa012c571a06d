/*
 * Builds and reads SIP messages. A received message keeps each header as raw text plus a parse
 * made on first demand; an outgoing one keeps plain header text and is printed when needed. For a
 * received request, reply() writes the response and hands it to the server transaction, while
 * replyStateless() sends straight over the transport; both use appendDialogLines for the headers
 * that tie a response to its request. An outgoing request is filled by its constructor, can be
 * changed through setHeader, and becomes wire text in toString. Header maps are keyed by the
 * canonical name that utils::headerize gives.
 */
#include <corvane/errors.h>
#include <corvane/grammar.h>
#include <corvane/header_catalogue.h>
#include <corvane/logger.h>
#include <corvane/random.h>
#include <corvane/sip_message.h>
#include <corvane/transactions/transaction_roles.h>
#include <corvane/transports/socket_transport.h>
#include <corvane/ua.h>
#include <corvane/utils.h>

namespace corvane {

namespace {

constexpr std::string_view kCrlf = "\r\n";

// The value is written as it stands, so it must not hold a line break of its own.
void appendLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append(kCrlf);
}

// Absent tags leave no gap or stray comma: "timer", nullopt, "ice" gives "timer,ice".
std::string joinTags(std::initializer_list<std::optional<std::string_view>> tags) {
  std::string out;
  for (const auto& tag : tags) {
    if (!tag) continue;
    if (!out.empty()) out.push_back(',');
    out.append(*tag);
  }
  return out;
}

bool hasGruu(const UA* ua) {
  return ua && (ua->contact().pub_gruu.has_value() || ua->contact().temp_gruu.has_value());
}

// The result is a view of the tag, so the text passed in must outlive it; the callers here pass
// literals.
std::optional<std::string_view> when(bool condition, std::string_view tag) {
  return condition ? std::optional<std::string_view>(tag) : std::nullopt;
}

// The value of a whole header line ("  Contact :<sip:...>") when it is one of the named header,
// names compared in their canonical form.
std::optional<std::string_view> extraLineValue(std::string_view line, std::string_view name) {
  // Only the first colon splits the line, so colons inside the value survive: "Contact: <sip:a@b>"
  // gives "<sip:a@b>".
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (utils::headerize(utils::trim(line.substr(0, colon))) != utils::headerize(name)) {
    return std::nullopt;
  }
  return utils::trim(line.substr(colon + 1));
}

// A missing body is parsed as empty text, which leaves the verdict on it to the installed reader.
// Throws NotReadyError when there is no reader.
std::shared_ptr<const SdpDescription> readSdp(const std::optional<std::string>& body) {
  SdpReader* reader = sdpReader();
  if (!reader) throw NotReadyError("No SDP reader is installed");
  return reader->parse(body ? std::string_view(*body) : std::string_view());
}

// Must be the last thing appended: both branches write the blank line that ends the header
// section, so anything added later would count as body.
void appendBody(std::string& out, const std::optional<std::string>& body) {
  if (!body || body->empty()) {
    out.append("Content-Length: 0\r\n\r\n");
    return;
  }
  out.append("Content-Length: ");
  out.append(std::to_string(utils::str_utf8_length(*body)));
  out.append("\r\n\r\n");
  out.append(*body);
}

}  // namespace

// ---- IncomingMessage

std::optional<std::string> IncomingMessage::getHeader(std::string_view name) const {
  const auto* list = headers.find(utils::headerize(name));
  // An entry list can be present but empty, because parseHeaderEntry erases values it cannot parse
  // and leaves the list in place.
  if (!list || list->empty()) return std::nullopt;
  return list->front().raw;
}

std::vector<std::string> IncomingMessage::getHeaders(std::string_view name) const {
  std::vector<std::string> out;
  if (const auto* list = headers.find(utils::headerize(name))) {
    out.reserve(list->size());
    for (const HeaderEntry& entry : *list) out.push_back(entry.raw);
  }
  return out;
}

bool IncomingMessage::hasHeader(std::string_view name) const {
  return headers.contains(utils::headerize(name));
}

void IncomingMessage::setHeader(std::string_view name, std::string value) {
  // The new entry starts without a parse, so a value parsed from the old text cannot outlive it.
  headers.set(utils::headerize(name), {HeaderEntry{std::move(value), std::nullopt}});
}

void IncomingMessage::addHeader(std::string_view name, std::string value) {
  headers.getOrInsert(utils::headerize(name))
      .push_back(HeaderEntry{std::move(value), std::nullopt});
}

std::optional<GrammarValue> IncomingMessage::parseHeader(std::string_view name, std::size_t idx) {
  const std::string canonical = utils::headerize(name);
  if (const HeaderRule* header = HeaderCatalogue::find(canonical)) {
    return parseCanonicalHeader(canonical, header->startRule, idx);
  }
  // Headers outside the catalogue use a rule named after the header, with hyphens turned into
  // underscores: Foo-Bar is read by rule Foo_Bar.
  std::string rule = canonical;
  std::replace(rule.begin(), rule.end(), '-', '_');
  return parseCanonicalHeader(canonical, rule, idx);
}

std::optional<GrammarValue> IncomingMessage::parseCanonicalHeader(std::string_view canonical,
                                                                  std::string_view rule,
                                                                  std::size_t idx) {
  auto* list = headers.find(canonical);
  if (!list) {
    logger().debug("header \"" + std::string(canonical) + "\" not present");
    return std::nullopt;
  }
  return parseHeaderEntry(*list, canonical, rule, idx);
}

// Parses one value at most once and caches the result in its entry. A value the grammar rejects is
// erased from the list, while one with no matching rule stays and can still be read raw.
std::optional<GrammarValue> IncomingMessage::parseHeaderEntry(HeaderEntries& list,
                                                              std::string_view canonical,
                                                              std::string_view rule,
                                                              std::size_t idx) {
  if (idx >= list.size()) {
    logger().debug("not so many \"" + std::string(canonical) + "\" headers present");
    return std::nullopt;
  }
  HeaderEntry& entry = list[idx];
  // The cache is not keyed by rule: once parsed, an entry gives the same value whatever rule is
  // passed.
  if (entry.parsed) return entry.parsed;

  std::optional<GrammarValue> value;
  try {
    value = Grammar::parse(entry.raw, rule);
  } catch (const ArgumentError&) {
    // No start rule reads this header: it is only ever read raw, and stays.
    logger().debug("no rule parses the \"" + std::string(canonical) + "\" header field");
    // Returns before the erase below, since a missing rule says nothing against the value itself.
    return std::nullopt;
  } catch (const std::exception&) {
    // The grammar rejected the value, or a rule refused its bytes (bad escapes, bad UTF-8):
    // the value counts as unparsable, whatever the sender put in it.
  }
  // -1 is the value a rule gives for a match it could build nothing from (compared by kind and
  // number, as == does, without building a value to compare with).
  if (!value || (value->isInteger() && value->integer() == -1)) {
    if (logger().enabled(LogLevel::debug)) {
      logger().debug("error parsing \"" + std::string(canonical) + "\" header field with value \"" +
                     entry.raw + "\"");
    }
    // The log line above has to come first, as entry refers into this list. Later values move down
    // one place, so after index 0 of two is erased, asking for index 0 again reads what was the
    // second value.
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(idx));
    return std::nullopt;
  }
  entry.parsed = *value;
  return value;
}

std::shared_ptr<const SdpDescription> IncomingMessage::parseSDP() {
  // The first non-null result is kept, so a body changed afterwards is not parsed again. If the
  // reader throws, nothing is cached and the next call tries again.
  if (!sdp) sdp = readSdp(body);
  return sdp;
}

// ---- replies

void IncomingRequest::appendDialogLines(std::string& out, int status_code) const {
  for (const std::string& via : getHeaders("Via")) appendLine(out, "Via", via);

  std::string to = getHeader("To").value_or("");
  // Without a to_tag, any status above 100 gets a fresh tag and a 100 goes out untagged. With a
  // to_tag, it is added unless the request's own To already carried one, as in a request inside a
  // dialog, where a second tag would spoil the header.
  if (!to_tag && status_code > 100) {
    to += ";tag=" + utils::newTag();
  } else if (to_tag) {
    const auto* list = headers.find("To");
    // Only the cached parse is looked at and none is started here, so a To entry that was never
    // parsed counts as untagged.
    const bool taggedOnWire = list && !list->empty() && list->front().parsed &&
                              list->front().parsed->isNameAddr() &&
                              list->front().parsed->nameAddr()->hasParam("tag");
    if (!taggedOnWire) to += ";tag=" + *to_tag;
  }
  appendLine(out, "To", to);
  appendLine(out, "From", getHeader("From").value_or(""));
  appendLine(out, "Call-ID", call_id);

  // The CSeq method is the request's own; an extension method is repeated as it was written.
  std::string methodName;
  if (method) {
    methodName = SipMethodHelper::getName(*method);
  } else if (const auto cseqLine = getHeader("CSeq")) {
    // Takes what follows the first blank: "314 FOO" gives "FOO".
    const std::string_view text = *cseqLine;
    const std::size_t space = text.find_first_of(" \t");
    if (space != std::string_view::npos) methodName = utils::trim(text.substr(space));
  }
  appendLine(out, "CSeq", std::to_string(cseq) + " " + methodName);
}

// Checks the status, writes the whole response, and only then looks for the transaction. A bad
// status therefore throws even when there is nobody to send through.
void IncomingRequest::reply(int status_code, std::optional<std::string> reason_phrase,
                            const std::vector<std::string>& extraHeaders,
                            std::optional<std::string> body, std::function<void()> onSuccess,
                            std::function<void()> onFailure) {
  if (status_code < 100 || status_code > 699) {
    throw TypeError("Invalid status_code: " + std::to_string(status_code));
  }
  const std::string reason =
      reason_phrase ? *reason_phrase : std::string(REASON_PHRASE(status_code));
  const bool hasBody = body && !body->empty();

  std::string out = "SIP/2.0 " + std::to_string(status_code) + " " + reason + "\r\n";
  // The caller learns the dialog's route from these lines, so they are copied in their received
  // order into INVITE responses from 101 to 200. A 180 carries them; a 100 or a 302 does not.
  if (method == SipMethod::INVITE && status_code > 100 && status_code <= 200) {
    for (const std::string& route : getHeaders("Record-Route"))
      appendLine(out, "Record-Route", route);
  }
  appendDialogLines(out, status_code);
  // Each entry must be one complete header line. An empty one would print a bare CRLF, which ends
  // the header section early.
  for (const std::string& line : extraHeaders) {
    out.append(utils::trim(line));
    out.append(kCrlf);
  }
  // OPTIONS is tested first because its answer describes what this side can do whatever the
  // status, so a 405 to OPTIONS carries Accept as well as Allow.
  if (method == SipMethod::OPTIONS) {
    appendLine(out, "Allow", kAllowedMethods);
    appendLine(out, "Accept", kAcceptedBodies);
  } else if (status_code == 405) {
    appendLine(out, "Allow", kAllowedMethods);
  } else if (status_code == 415 || status_code == 406) {
    // What bodies we take, and so what an answer of ours can be written in (RFC 3261 21.4.7).
    appendLine(out, "Accept", kAcceptedBodies);
  }
  std::string supported;
  if (method == SipMethod::INVITE) {
    supported = joinTags({"timer", when(hasGruu(ua), "gruu"), "ice", "replaces", "outbound"});
  } else if (method == SipMethod::UPDATE) {
    // An UPDATE response names ice only when it carries a body; without one the value is
    // "timer,replaces,outbound".
    supported = joinTags({"timer", when(hasBody, "ice"), "replaces", "outbound"});
  } else {
    supported = "outbound";
  }
  appendLine(out, "Supported", supported);
  if (hasBody) appendLine(out, "Content-Type", "application/sdp");
  // An empty string counts as no body: Content-Type is left out and the length is 0.
  appendBody(out, hasBody ? body : std::nullopt);

  // The request holds only a weak reference. Once the transaction is gone the response is dropped,
  // and neither onSuccess nor onFailure is called.
  const std::shared_ptr<ServerTransaction> transaction = server_transaction.lock();
  if (!transaction) {
    logger().debug("reply() | no server transaction for the " + std::to_string(status_code) +
                   " response, nothing sent");
    return;
  }
  // The message object only carries the finished text to the transaction; its header map is not
  // filled here.
  auto response = std::make_shared<IncomingMessage>();
  response->data = std::move(out);
  transaction->receiveResponse(status_code, std::move(response), std::move(onSuccess),
                               std::move(onFailure));
}

// Answers without a server transaction, so there are no callbacks and nothing here keeps the
// response for resending. It has no body, extra headers or Supported line, just the dialog lines
// and a zero length.
void IncomingRequest::replyStateless(int status_code) {
  if (status_code < 100 || status_code > 699) {
    throw TypeError("Invalid status_code: " + std::to_string(status_code));
  }
  std::string out = "SIP/2.0 " + std::to_string(status_code) + " " +
                    std::string(REASON_PHRASE(status_code)) + "\r\n";
  appendDialogLines(out, status_code);
  appendBody(out, std::nullopt);
  if (!transport) {
    logger().debug("reply_sl() | no transport for the " + std::to_string(status_code) +
                   " response, nothing sent");
    return;
  }
  transport->send(out);
}

// ---- OutgoingRequest

OutgoingRequest::OutgoingRequest(SipMethod method, std::shared_ptr<URI> ruri, UA* ua,
                                 const OutgoingRequestParams& params,
                                 std::vector<std::string> extraHeaders,
                                 std::optional<std::string> body)
    : ua(ua),
      method(method),
      ruri(std::move(ruri)),
      body(std::move(body)),
      extraHeaders(std::move(extraHeaders)) {
  // The ruri parameter was moved from in the initialiser list, so the member has to be read
  // through this-> here and below.
  if (!this->ruri || !ua) throw TypeError("OutgoingRequest: ctor parameters invalid!");
  const Settings& configuration = ua->configuration();

  // Each setHeader call also removes lines of the same name from extraHeaders, so the
  // constructor's values win: a caller's "Max-Forwards: 5" gives way to 69.
  if (params.route_set) setHeader("route", *params.route_set);
  // Filled by the client transaction that sends the request.
  setHeader("via", std::string());
  setHeader("max-forwards", std::string("69"));

  UriParams toParams;
  if (params.to_tag) toParams.set("tag", *params.to_tag);
  // With no separate To address, the request is addressed to its own request URI.
  to = std::make_shared<NameAddrHeader>(params.to_uri ? params.to_uri : this->ruri,
                                        params.to_display_name, toParams);
  setHeader("to", to->toString());

  UriParams fromParams;
  // A request inside a dialog passes its existing tag, Call-ID and CSeq through params; left out,
  // each is generated afresh.
  fromParams.set("tag", params.from_tag ? *params.from_tag : utils::newTag());
  from = std::make_shared<NameAddrHeader>(
      params.from_uri ? params.from_uri : configuration.uri,
      params.from_display_name ? params.from_display_name : configuration.display_name, fromParams);
  setHeader("from", from->toString());

  call_id = params.call_id
                ? *params.call_id
                : configuration.call_id_prefix.value_or("") + utils::createRandomToken(15);
  setHeader("call-id", call_id);

  // The cast drops the fraction: a draw of 0.5 starts the sequence at 5000.
  cseq = params.cseq ? *params.cseq : static_cast<std::int64_t>(Math::randomDouble() * 10000);
  setHeader("cseq", std::to_string(cseq) + " " + std::string(SipMethodHelper::getName(method)));
}

void OutgoingRequest::setHeader(std::string_view name, std::string value) {
  setHeader(name, std::vector<std::string>{std::move(value)});
}

// Keeps a header in one place only. Without the erase, toString would print both the mapped value
// and the old line from extraHeaders.
void OutgoingRequest::setHeader(std::string_view name, std::vector<std::string> values) {
  std::erase_if(extraHeaders,
                [name](const std::string& line) { return extraLineValue(line, name).has_value(); });
  headers.set(utils::headerize(name), std::move(values));
}

// The map takes precedence over extraHeaders. A name mapped to an empty list gives nullopt without
// a search of the extra lines, although hasHeader reports it as present.
std::optional<std::string> OutgoingRequest::getHeader(std::string_view name) const {
  if (const auto* values = headers.find(utils::headerize(name))) {
    if (values->empty()) return std::nullopt;
    return values->front();
  }
  for (const std::string& line : extraHeaders) {
    if (const auto value = extraLineValue(line, name)) return std::string(*value);
  }
  return std::nullopt;
}

std::vector<std::string> OutgoingRequest::getHeaders(std::string_view name) const {
  // The two sources are not merged: extra lines are gathered only when the map has no entry for
  // the name.
  if (const auto* values = headers.find(utils::headerize(name))) return *values;
  std::vector<std::string> out;
  for (const std::string& line : extraHeaders) {
    if (const auto value = extraLineValue(line, name)) out.emplace_back(*value);
  }
  return out;
}

bool OutgoingRequest::hasHeader(std::string_view name) const {
  if (headers.contains(utils::headerize(name))) return true;
  return std::any_of(extraHeaders.begin(), extraHeaders.end(), [name](const std::string& line) {
    return extraLineValue(line, name).has_value();
  });
}

std::shared_ptr<const SdpDescription> OutgoingRequest::parseSDP() {
  if (!sdp) sdp = readSdp(body);
  return sdp;
}

std::string OutgoingRequest::toString() const {
  std::string out;
  // 512 is room set aside for the start line and headers to save reallocations, not a limit.
  out.reserve(512 + (body ? body->size() : 0));
  out.append(SipMethodHelper::getName(method));
  out.push_back(' ');
  out.append(ruri->toString());
  out.append(" SIP/2.0\r\n");
  for (const auto& [name, values] : headers) {
    for (const std::string& value : values) appendLine(out, name, value);
  }
  for (const std::string& line : extraHeaders) {
    out.append(utils::trim(line));
    out.append(kCrlf);
  }
  // Allow, Supported and User-Agent are not stored in the map but added at each print, so the gruu
  // tag follows the contact as it is at that moment.
  appendLine(out, "Allow", kAllowedMethods);
  std::string supported;
  switch (method) {
    case SipMethod::REGISTER:
      supported = "path,gruu,outbound";
      break;
    case SipMethod::INVITE:
      supported = joinTags({"timer", when(hasGruu(ua), "gruu"), "ice", "replaces", "outbound"});
      break;
    case SipMethod::UPDATE:
      supported = "timer,ice,outbound";
      break;
    default:
      supported = "outbound";
      break;
  }
  appendLine(out, "Supported", supported);
  appendLine(out, "User-Agent", ua->configuration().user_agent);
  // Checking the level first avoids copying the body into a log string nobody reads. The corvane::
  // prefix is needed because the member toString hides the free function.
  if (body && logger().enabled(LogLevel::debug)) {
    logger().debug("Outgoing Message: " + corvane::toString(method) + " body: " + *body);
  }
  // Unlike reply(), nothing here writes a Content-Type, so whoever supplies a body has to supply
  // that header too.
  appendBody(out, body);
  return out;
}

// Overwrites what the copy's constructor generated, so tags, Call-ID and CSeq match the source.
// The to and from objects are shared between both requests, not duplicated, and the cached sdp is
// not carried over.
void OutgoingRequest::copyInto(OutgoingRequest& copy) const {
  for (const auto& [name, values] : headers) copy.headers.set(name, values);
  copy.body = body;
  copy.extraHeaders = extraHeaders;
  copy.to = to;
  copy.from = from;
  copy.call_id = call_id;
  copy.cseq = cseq;
}

std::shared_ptr<OutgoingRequest> OutgoingRequest::clone() const {
  auto copy = std::make_shared<OutgoingRequest>(method, ruri, ua);
  copyInto(*copy);
  return copy;
}

InitialOutgoingInviteRequest::InitialOutgoingInviteRequest(std::shared_ptr<URI> ruri, UA* ua,
                                                           const OutgoingRequestParams& params,
                                                           std::vector<std::string> extraHeaders)
    : OutgoingRequest(SipMethod::INVITE, std::move(ruri), ua, params, std::move(extraHeaders)) {}

// Does nothing once the transaction is gone, or when none was ever attached.
void InitialOutgoingInviteRequest::cancel(std::optional<std::string> reason) {
  if (const auto invite = transaction.lock()) invite->cancel(std::move(reason));
}

// Builds the derived type so the copy can still be cancelled, and shares the transaction, so
// cancelling either object reaches the same INVITE.
std::shared_ptr<OutgoingRequest> InitialOutgoingInviteRequest::clone() const {
  auto copy = std::make_shared<InitialOutgoingInviteRequest>(ruri, ua);
  copyInto(*copy);
  copy->transaction = transaction;
  return copy;
}

// ---- Contact

std::string Contact::toString() const {
  // An anonymous contact considers only the temporary GRUU and never falls back to the public one,
  // which would reveal the user.
  const std::optional<std::string>& gruu = anonymous ? temp_gruu : pub_gruu;
  std::string address;
  if (gruu) {
    address = *gruu;
  } else if (anonymous) {
    address = "sip:anonymous@anonymous.invalid;transport=ws";
  } else if (uri) {
    address = uri->toString();
  }
  std::string out = "<" + address;
  // The ob parameter goes inside the brackets, making it part of the URI, and is left out when a
  // GRUU is used: "sip:a@b" with outbound set gives "<sip:a@b;ob>".
  if (outbound && !gruu) out += ";ob";
  out += ">";
  return out;
}

}  // namespace corvane
