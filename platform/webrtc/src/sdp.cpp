/*
 * Parses session descriptions into ordered lines, edits them and writes them back.
 * SdpMessage::parse puts the lines before the first "m=" into the message and later ones into the
 * newest media section, and toString writes them out in that order. Attributes are not indexed:
 * lookups split the "a=" lines on each call, so a direct change to lines is seen at once. The free
 * functions build on this to pick default addresses, renumber or drop payload types and read or
 * extend format parameters. They recognise payload-specific lines through payloadLine.
 */
#include "quillmarsh/webrtc/sdp.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace quillmarsh::webrtc {
namespace {

constexpr std::string_view kDirections[] = {"sendrecv", "sendonly", "recvonly", "inactive"};

// The key and value of an "a=" line ("rtpmap:111 opus/48000" -> "rtpmap", "111 opus/48000").
std::pair<std::string_view, std::optional<std::string_view>> splitAttribute(
    std::string_view value) {
  // Splits at the first colon, so the value may hold colons of its own. "mid:" has an empty value
  // while "mid" has none, a difference attributeText needs to rebuild the same text. Both views
  // point into the argument and must not outlive it.
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return {value, std::nullopt};
  return {value.substr(0, colon), value.substr(colon + 1)};
}

std::string attributeText(std::string_view key, std::optional<std::string_view> value) {
  std::string text(key);
  if (value) {
    text += ':';
    text += *value;
  }
  return text;
}

bool isDirection(std::string_view key) {
  return std::find(std::begin(kDirections), std::end(kDirections), key) != std::end(kDirections);
}

// Runs of spaces produce no empty fields: "audio  9" gives "audio" and "9". The fields are views
// into text, which must stay alive and unchanged while they are used.
std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find(' ', start);
    const auto stop = end == std::string_view::npos ? text.size() : end;
    if (stop > start) fields.push_back(text.substr(start, stop - start));
    start = stop + 1;
  }
  return fields;
}

// Accepts text that is a number from end to end. "96x", " 96", "+96", empty text and values too
// large for Int all give nullopt, so callers need no separate overflow check.
template <typename Int>
std::optional<Int> parseInt(std::string_view text) {
  Int value{};
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// Folds just the ASCII letters, which keeps codec and parameter names independent of the process
// locale.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The caller may pass no error target; the reason is then dropped.
bool fail(std::string* error, std::string reason) {
  if (error) *error = std::move(reason);
  return false;
}

}  // namespace

// Returns the first match. A bare attribute such as "a=rtcp-mux" gives an empty string, so
// presence has to be tested against nullopt and not by emptiness.
std::optional<std::string> SdpLines::attribute(std::string_view key) const {
  for (const SdpLine& line : lines) {
    if (line.type != 'a') continue;
    auto [name, value] = splitAttribute(line.value);
    if (name == key) return std::string(value.value_or(""));
  }
  return std::nullopt;
}

std::vector<std::string> SdpLines::attributes(std::string_view key) const {
  std::vector<std::string> values;
  for (const SdpLine& line : lines) {
    if (line.type != 'a') continue;
    auto [name, value] = splitAttribute(line.value);
    if (name == key) values.emplace_back(value.value_or(""));
  }
  return values;
}

void SdpLines::addAttribute(std::string_view key, std::optional<std::string_view> value) {
  lines.push_back({'a', attributeText(key, value)});
}

// Rewrites the first match in place to keep its position among the lines; later lines with the
// same key stay as they are. Without a match the attribute goes to the end.
void SdpLines::setAttribute(std::string_view key, std::optional<std::string_view> value) {
  for (SdpLine& line : lines) {
    if (line.type == 'a' && splitAttribute(line.value).first == key) {
      line.value = attributeText(key, value);
      return;
    }
  }
  addAttribute(key, value);
}

std::size_t SdpLines::removeAttributes(std::string_view key) {
  const auto before = lines.size();
  std::erase_if(lines, [key](const SdpLine& line) {
    return line.type == 'a' && splitAttribute(line.value).first == key;
  });
  return before - lines.size();
}

// Compares the whole line text, because a direction is a bare attribute: "sendonly" matches,
// "sendonly:1" does not. Nullopt means none was written here; directionOf supplies the inherited
// value.
std::optional<std::string> SdpLines::direction() const {
  for (const SdpLine& line : lines) {
    if (line.type == 'a' && isDirection(line.value)) return line.value;
  }
  return std::nullopt;
}

// Replaces whichever direction is present, so "a=sendrecv" becomes "a=inactive". setAttribute
// would look for the new word as the key and leave both lines in the section. The text given is
// written unchecked.
void SdpLines::setDirection(std::string_view direction) {
  for (SdpLine& line : lines) {
    if (line.type == 'a' && isDirection(line.value)) {
      line.value = std::string(direction);
      return;
    }
  }
  addAttribute(direction);
}

std::string SdpMedia::mediaLine() const {
  std::string text = type_ + ' ' + std::to_string(port_);
  if (portCount_) text += '/' + std::to_string(*portCount_);
  text += ' ' + protocol_;
  for (const std::string& format : formats_) text += ' ' + format;
  return text;
}

// Needs a type, a port, a protocol and at least one format, hence four fields. For "video 49170/2
// RTP/AVP 31" the port is 49170, the port count 2 and the formats hold "31". Port 0 is valid,
// since SDP uses it for a section that is turned off.
std::optional<SdpMedia> SdpMedia::fromMediaLine(std::string_view value) {
  const auto fields = splitFields(value);
  if (fields.size() < 4) return std::nullopt;
  SdpMedia media;
  media.type_ = std::string(fields[0]);
  std::string_view port = fields[1];
  if (const auto slash = port.find('/'); slash != std::string_view::npos) {
    media.portCount_ = parseInt<int>(port.substr(slash + 1));
    if (!media.portCount_ || *media.portCount_ < 1) return std::nullopt;
    port = port.substr(0, slash);
  }
  const auto number = parseInt<int>(port);
  if (!number || *number < 0 || *number > 65535) return std::nullopt;
  media.port_ = *number;
  media.protocol_ = std::string(fields[2]);
  for (std::size_t i = 3; i < fields.size(); ++i) media.formats_.emplace_back(fields[i]);
  return media;
}

// Stops at the first problem and returns nullopt, with the reason in error if one was given. The
// size limit is tested before anything is copied, and the line and section limits before each
// addition.
std::optional<SdpMessage> SdpMessage::parse(std::string_view text, std::string* error) {
  if (text.size() > kMaxSdpBytes) {
    fail(error, "description larger than " + std::to_string(kMaxSdpBytes) + " bytes");
    return std::nullopt;
  }
  SdpMessage message;
  // Points at the list that receives the next line: the message at first, then the newest section.
  // Adding a section may move the existing ones in memory, so the pointer is taken again from
  // back() after each push.
  SdpLines* current = &message;
  std::size_t count = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Lines may end in CRLF or a bare LF. Blank lines are skipped before counting, so the number
    // in an error message counts non-blank lines.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (++count > kMaxSdpLines) {
      fail(error, "more than " + std::to_string(kMaxSdpLines) + " lines");
      return std::nullopt;
    }
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      fail(error, "line " + std::to_string(count) + " is not of the form x=value");
      return std::nullopt;
    }
    if (count == 1 && line != "v=0") {
      fail(error, "the description does not start with v=0");
      return std::nullopt;
    }
    const std::string_view value = line.substr(2);
    if (line[0] == 'm') {
      if (message.media.size() == kMaxSdpMediaSections) {
        fail(error, "more than " + std::to_string(kMaxSdpMediaSections) + " media sections");
        return std::nullopt;
      }
      auto media = SdpMedia::fromMediaLine(value);
      if (!media) {
        fail(error, "malformed media line m=" + std::string(value));
        return std::nullopt;
      }
      message.media.push_back(std::move(*media));
      current = &message.media.back();
      continue;
    }
    current->lines.push_back({line[0], std::string(value)});
  }
  if (count == 0) {
    fail(error, "empty description");
    return std::nullopt;
  }
  return message;
}

// Ends each line with CRLF, as SDP requires, whatever endings were parsed. The media line is
// rebuilt from its fields, so changes to port or formats show up here.
std::string SdpMessage::toString() const {
  std::string text;
  auto write = [&text](char type, std::string_view value) {
    text += type;
    text += '=';
    text += value;
    text += "\r\n";
  };
  for (const SdpLine& line : lines) write(line.type, line.value);
  for (const SdpMedia& section : media) {
    write('m', section.mediaLine());
    for (const SdpLine& line : section.lines) write(line.type, line.value);
  }
  return text;
}

// A section's own direction beats the session's, and with neither SDP's default of sendrecv
// applies.
std::string SdpMessage::directionOf(const SdpMedia& section) const {
  if (auto own = section.direction()) return *own;
  if (auto session = direction()) return *session;
  return "sendrecv";
}

namespace {

// For "111 opus/48000/2" the entry holds payload 111, codec "opus", rate 48000 and encoding 2. A
// line without a numeric payload is skipped, but an unreadable rate or channel count just leaves
// its key out, so readers must supply a default.
Json rtpEntries(const SdpMedia& section) {
  Json entries = Json::array();
  for (const std::string& value : section.attributes("rtpmap")) {
    // "111 opus/48000/2"
    const auto space = value.find(' ');
    if (space == std::string::npos) continue;
    const auto payload = parseInt<int>(std::string_view(value).substr(0, space));
    if (!payload) continue;
    const auto parts = std::string_view(value).substr(space + 1);
    Json entry = {{"payload", *payload}};
    const auto slash = parts.find('/');
    entry["codec"] = std::string(parts.substr(0, slash));
    if (slash != std::string_view::npos) {
      const auto rest = parts.substr(slash + 1);
      const auto second = rest.find('/');
      if (auto rate = parseInt<int>(rest.substr(0, second))) entry["rate"] = *rate;
      if (second != std::string_view::npos) {
        if (auto channels = parseInt<int>(rest.substr(second + 1))) entry["encoding"] = *channels;
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

Json fmtpEntries(const SdpMedia& section) {
  Json entries = Json::array();
  for (const std::string& value : section.attributes("fmtp")) {
    const auto space = value.find(' ');
    // With no space the whole value is taken as the number, so "96" gives payload 96 with an empty
    // config.
    const auto payload = parseInt<int>(std::string_view(value).substr(0, space));
    if (!payload) continue;
    entries.push_back({{"payload", *payload},
                       {"config", space == std::string::npos ? "" : value.substr(space + 1)}});
  }
  return entries;
}

Json candidateEntries(const SdpMedia& section) {
  Json entries = Json::array();
  for (const std::string& value : section.attributes("candidate")) {
    const auto fields = splitFields(value);
    // The fixed order is foundation, component, transport, priority, address, port, the word "typ"
    // and the type, so index 7 must exist.
    if (fields.size() < 8) continue;
    const auto component = parseInt<int>(fields[1]);
    // Priorities are unsigned 32-bit numbers, so the larger ones would not fit an int.
    const auto priority = parseInt<std::int64_t>(fields[3]);
    const auto port = parseInt<int>(fields[5]);
    if (!component || !priority || !port) continue;
    entries.push_back({{"foundation", std::string(fields[0])},
                       {"component", *component},
                       {"transport", std::string(fields[2])},
                       {"priority", *priority},
                       {"ip", std::string(fields[4])},
                       {"port", *port},
                       {"type", std::string(fields[7])}});
  }
  return entries;
}

}  // namespace

// Builds a summary, not a lossless copy: lines it does not know are left out, and optional items
// without a value have no key. "media" is present even when there are no sections.
Json SdpMessage::toMap() const {
  Json map = Json::object();
  for (const SdpLine& line : lines) {
    if (line.type == 'v') {
      if (auto version = parseInt<int>(line.value)) map["version"] = *version;
    } else if (line.type == 'o') {
      const auto fields = splitFields(line.value);
      // An origin line has exactly six fields; any other count leaves the key out. The session id
      // and version stay text, so long digit strings lose nothing.
      if (fields.size() == 6) {
        map["origin"] = {
            {"username", std::string(fields[0])},       {"sessionId", std::string(fields[1])},
            {"sessionVersion", std::string(fields[2])}, {"netType", std::string(fields[3])},
            {"ipVer", fields[4] == "IP6" ? 6 : 4},      {"address", std::string(fields[5])}};
      }
    } else if (line.type == 's') {
      map["name"] = line.value;
    }
  }
  if (auto session = direction()) map["direction"] = *session;
  Json groups = Json::array();
  for (const std::string& group : attributes("group")) {
    const auto space = group.find(' ');
    // "BUNDLE 0 1" becomes type "BUNDLE" with mids "0 1"; the mids stay one space-separated text,
    // like payloads below.
    groups.push_back({{"type", group.substr(0, space)},
                      {"mids", space == std::string::npos ? "" : group.substr(space + 1)}});
  }
  if (!groups.empty()) map["groups"] = std::move(groups);
  Json sections = Json::array();
  for (const SdpMedia& section : media) {
    std::string payloads;
    for (const std::string& format : section.formats()) {
      if (!payloads.empty()) payloads += ' ';
      payloads += format;
    }
    Json entry = {{"type", section.type()},
                  {"port", section.port()},
                  {"protocol", section.protocol()},
                  {"payloads", payloads}};
    if (auto own = section.direction()) entry["direction"] = *own;
    if (auto mid = section.mid()) entry["mid"] = *mid;
    entry["rtp"] = rtpEntries(section);
    entry["fmtp"] = fmtpEntries(section);
    entry["candidates"] = candidateEntries(section);
    sections.push_back(std::move(entry));
  }
  map["media"] = std::move(sections);
  return map;
}

// Returns the first rtpmap match, with the codec name compared regardless of case. A clockRate of
// 0 accepts any rate; otherwise an entry without a readable rate counts as 0 and fails. Static
// payload types listed without an rtpmap line are not found.
std::optional<int> payloadTypeOf(const SdpMedia& section, std::string_view codec, int clockRate) {
  for (const Json& entry : rtpEntries(section)) {
    if (!equalsIgnoringCase(entry["codec"].get<std::string>(), codec)) continue;
    if (clockRate && entry.value("rate", 0) != clockRate) continue;
    return entry["payload"].get<int>();
  }
  return std::nullopt;
}

// Prefers the events that run at preferredRate and otherwise takes the first with a positive rate.
// With 8000 listed before 48000, a preferred rate of 48000 returns the second, while 16000 returns
// the 8000 entry.
std::optional<TelephoneEvents> telephoneEventsOf(const SdpMedia& section, int preferredRate) {
  std::optional<TelephoneEvents> other;
  for (const Json& entry : rtpEntries(section)) {
    if (!equalsIgnoringCase(entry["codec"].get<std::string>(), "telephone-event")) continue;
    const TelephoneEvents events{entry["payload"].get<int>(), entry.value("rate", 0)};
    if (events.clockRate <= 0) continue;
    if (events.clockRate == preferredRate) return events;
    if (!other) other = events;
  }
  return other;
}

namespace {

struct CandidateAddress {
  std::uint32_t priority = 0;
  std::string address;
  int port = 0;
  bool ipv6 = false;
};

// The best UDP candidate of `component` in a section, by priority (the first of equals).
std::optional<CandidateAddress> bestCandidate(const SdpMedia& section, int component) {
  std::optional<CandidateAddress> best;
  for (const std::string& value : section.attributes("candidate")) {
    const auto fields = splitFields(value);
    if (fields.size() < 8 || fields[6] != "typ") continue;
    // An unreadable component compares unequal to any number, so malformed lines drop out here
    // too.
    if (parseInt<int>(fields[1]) != component || !equalsIgnoringCase(fields[2], "udp")) continue;
    const auto priority = parseInt<std::uint32_t>(fields[3]);
    const auto port = parseInt<int>(fields[5]);
    if (!priority || !port || *port <= 0 || *port > 65535) continue;
    const std::string_view address = fields[4];
    const bool ipv6 = address.find(':') != std::string_view::npos;
    if (address.empty() || address.find_first_not_of("0123456789abcdefABCDEF.:") !=
                               std::string_view::npos) {
      continue;  // a name (mDNS) or anything else that is not a literal address
    }
    // A /10 prefix leaves two bits of the third hex digit free, hence the four spellings from 8 to
    // b. Such link-local addresses mean nothing without an interface, so they cannot serve as a
    // default.
    if (ipv6 && address.size() >= 4 &&
        (equalsIgnoringCase(address.substr(0, 3), "fe8") ||
         equalsIgnoringCase(address.substr(0, 3), "fe9") ||
         equalsIgnoringCase(address.substr(0, 3), "fea") ||
         equalsIgnoringCase(address.substr(0, 3), "feb"))) {
      continue;  // fe80::/10
    }
    // The unspecified addresses name no host a peer could send to.
    if (address == "0.0.0.0" || address == "::") continue;
    if (best && best->priority >= *priority) continue;
    best = CandidateAddress{*priority, std::string(address), *port, ipv6};
  }
  return best;
}

}  // namespace

// Copies each section's best candidate into its "m=" port, "c=" line and "a=rtcp" line, for peers
// that read those instead of the candidates. Returns whether anything changed; a second run on the
// result changes nothing and returns false.
bool applyDefaultCandidates(SdpMessage& sdp) {
  bool changed = false;
  for (SdpMedia& section : sdp.media) {
    // Port 0 marks a section as turned off, and writing a port into it would turn it back on.
    if (section.port() == 0) continue;
    const auto rtp = bestCandidate(section, 1);
    // With no usable RTP candidate the section keeps its port, connection and rtcp lines together.
    if (!rtp) continue;
    if (section.port() != rtp->port) {
      section.setPort(rtp->port);
      changed = true;
    }
    const std::string connection = std::string("IN ") + (rtp->ipv6 ? "IP6 " : "IP4 ") + rtp->address;
    auto line = std::find_if(section.lines.begin(), section.lines.end(),
                             [](const SdpLine& l) { return l.type == 'c'; });
    if (line == section.lines.end()) {
      // "c=" follows "i=" when there is one and comes before everything else.
      auto at = std::find_if(section.lines.begin(), section.lines.end(),
                             [](const SdpLine& l) { return l.type != 'i'; });
      section.lines.insert(at, {'c', connection});
      changed = true;
    } else if (line->value != connection) {
      line->value = connection;
      changed = true;
    }
    std::optional<std::string> rtcp;
    // A separate RTCP candidate (component 2) wins. Otherwise RTCP shares the RTP address if the
    // section multiplexes or already has an rtcp line; with neither, no line is added.
    if (const auto control = bestCandidate(section, 2)) {
      rtcp = std::to_string(control->port) + " IN " + (control->ipv6 ? "IP6 " : "IP4 ") +
             control->address;
    } else if (section.hasAttribute("rtcp-mux") || section.hasAttribute("rtcp")) {
      rtcp = std::to_string(rtp->port) + " " + connection;
    }
    // A missing attribute compares unequal to the text, so this covers both adding and updating.
    if (rtcp && section.attribute("rtcp") != *rtcp) {
      section.setAttribute("rtcp", *rtcp);
      changed = true;
    }
  }
  return changed;
}

namespace {

// The payload type an "rtpmap", "fmtp" or "rtcp-fb" value starts with ("96 opus/48000/2"), and
// where its number ends; none for any other line, or for "rtcp-fb:*".
std::optional<std::pair<int, std::size_t>> payloadLine(const SdpLine& line) {
  if (line.type != 'a') return std::nullopt;
  auto [key, value] = splitAttribute(line.value);
  if (!value || (key != "rtpmap" && key != "fmtp" && key != "rtcp-fb")) return std::nullopt;
  // For "rtpmap:96 opus/48000/2" start is 7 and end is 9, leaving "96". When no space follows, min
  // turns npos into the line's length.
  const std::size_t start = key.size() + 1;
  const std::size_t end = std::min(line.value.find(' ', start), line.value.size());
  const auto number = parseInt<int>(std::string_view(line.value).substr(start, end - start));
  if (!number) return std::nullopt;
  return std::pair{*number, end};
}

}  // namespace

// Looks up each number once, by its old value, so a swap such as 96 to 97 and 97 to 96 works in
// one pass. Numbers missing from the map stay, and two numbers must not be sent to the same target
// or their lines become indistinguishable.
bool renumberPayloads(SdpMedia& section, const std::map<int, int>& numbers) {
  bool changed = false;
  for (std::string& format : section.formats()) {
    const auto number = parseInt<int>(format);
    if (!number) continue;
    // A number mapped to itself is not counted as a change.
    if (auto found = numbers.find(*number); found != numbers.end() && found->second != *number) {
      format = std::to_string(found->second);
      changed = true;
    }
  }
  for (SdpLine& line : section.lines) {
    const auto payload = payloadLine(line);
    if (!payload) continue;
    auto found = numbers.find(payload->first);
    if (found == numbers.end() || found->second == payload->first) continue;
    const std::size_t start = line.value.find(':') + 1;
    // Replaces the digits and keeps the text on both sides: with 111 mapped to 96, "fmtp:111
    // minptime=10" becomes "fmtp:96 minptime=10". The end offset belongs to the old text, which is
    // read in full before the assignment.
    line.value = line.value.substr(0, start) + std::to_string(found->second) +
                 line.value.substr(payload->second);
    changed = true;
  }
  return changed;
}

// Filters the formats and their rtpmap, fmtp and rtcp-fb lines together, so no line is left
// describing a dropped number. Wildcard "rtcp-fb:*" lines stay. If nothing is kept the media line
// has no formats, and fromMediaLine would refuse to read it back.
bool keepPayloads(SdpMedia& section, const std::vector<int>& keep) {
  auto kept = [&keep](int number) {
    return std::find(keep.begin(), keep.end(), number) != keep.end();
  };
  auto& formats = section.formats();
  const std::size_t before = formats.size() + section.lines.size();
  formats.erase(std::remove_if(formats.begin(), formats.end(),
                               [&](const std::string& format) {
                                 const auto number = parseInt<int>(format);
                                 // Formats that are not numbers go too, so this is meant for RTP
                                 // sections and not for data channels.
                                 return !number || !kept(*number);
                               }),
                formats.end());
  section.lines.erase(std::remove_if(section.lines.begin(), section.lines.end(),
                                     [&](const SdpLine& line) {
                                       const auto payload = payloadLine(line);
                                       return payload && !kept(payload->first);
                                     }),
                      section.lines.end());
  // Both steps can only remove, so an equal total proves that nothing changed.
  return formats.size() + section.lines.size() != before;
}

namespace {

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// The "a=fmtp" line of `payload` in a section, or none.
SdpLine* formatLine(std::vector<SdpLine>& lines, int payload) {
  for (SdpLine& line : lines) {
    const auto found = payloadLine(line);
    // rfind with position 0 tests just the start of the text; payloadLine also accepts rtpmap and
    // rtcp-fb, which must not match here.
    if (found && found->first == payload && line.value.rfind("fmtp:", 0) == 0) return &line;
  }
  return nullptr;
}

// The first entry with the name decides. If its value is not a positive number the result is
// nullopt, even when a later duplicate would be valid.
std::optional<int> positiveParameter(const std::vector<std::pair<std::string, std::string>>& list,
                                     std::string_view name) {
  for (const auto& [key, value] : list) {
    if (!equalsIgnoringCase(key, name)) continue;
    const auto number = parseInt<int>(value);
    return number && *number > 0 ? number : std::nullopt;
  }
  return std::nullopt;
}

std::optional<int> positiveAttribute(const SdpMedia& section, std::string_view key) {
  const auto value = section.attribute(key);
  if (!value) return std::nullopt;
  // "a=ptime:20" (some phones write "20.0" or a fraction: the whole milliseconds count).
  const std::string whole = trimmed(value->substr(0, value->find('.')));
  const auto number = parseInt<int>(whole);
  return number && *number > 0 ? number : std::nullopt;
}

}  // namespace

// Keeps the order and any duplicates. "minptime=10; useinbandfec=1" gives two pairs with the
// blanks trimmed, and an item without "=", such as "0-15" for telephone events, becomes a name
// with an empty value.
std::vector<std::pair<std::string, std::string>> formatParameters(const SdpMedia& section,
                                                                  int payload) {
  std::vector<std::pair<std::string, std::string>> parameters;
  for (const SdpLine& line : section.lines) {
    const auto found = payloadLine(line);
    if (!found || found->first != payload || line.value.rfind("fmtp:", 0) != 0) continue;
    std::string_view rest = std::string_view(line.value).substr(found->second);
    while (!rest.empty()) {
      const auto end = std::min(rest.find(';'), rest.size());
      const std::string_view item = rest.substr(0, end);
      // The last item has no semicolon after it, so the step is capped at what remains;
      // remove_prefix must not go past the end.
      rest.remove_prefix(std::min(end + 1, rest.size()));
      // Splits at the first "=", so values that contain one, such as base64 padding, stay whole.
      const auto equals = item.find('=');
      std::string name = trimmed(item.substr(0, equals));
      if (name.empty()) continue;
      parameters.emplace_back(
          std::move(name), equals == std::string_view::npos ? "" : trimmed(item.substr(equals + 1)));
    }
    // Reads the first fmtp line of the payload and stops, the same line formatLine hands to
    // addFormatParameters.
    break;
  }
  return parameters;
}

// Adds missing parameters and never changes a present one. Given "fmtp:111 minptime=10", adding
// minptime=20 and useinbandfec=1 yields "fmtp:111 minptime=10;useinbandfec=1". Returns false when
// all the names are already there.
bool addFormatParameters(SdpMedia& section, int payload,
                         const std::vector<std::pair<std::string, std::string>>& parameters) {
  const auto present = formatParameters(section, payload);
  std::string added;
  for (const auto& parameter : parameters) {
    const bool named = std::any_of(present.begin(), present.end(), [&](const auto& entry) {
      return equalsIgnoringCase(entry.first, parameter.first);
    });
    if (named) continue;
    added += (added.empty() ? "" : ";") + parameter.first + "=" + parameter.second;
  }
  if (added.empty()) return false;
  if (SdpLine* line = formatLine(section.lines, payload)) {
    const auto found = payloadLine(*line);
    // A line with nothing after its number is rebuilt from the number on, which avoids a leading
    // semicolon or doubled blanks.
    const bool empty = trimmed(std::string_view(line->value).substr(found->second)).empty();
    line->value = empty ? line->value.substr(0, found->second) + " " + added
                        : line->value + ";" + added;
    return true;
  }
  // A new line goes right after the payload's rtpmap, or to the end of the section if there is
  // none. The insertion waits until the loop is done because it invalidates the iterators.
  auto at = section.lines.end();
  for (auto line = section.lines.begin(); line != section.lines.end(); ++line) {
    const auto found = payloadLine(*line);
    if (found && found->first == payload && line->value.rfind("rtpmap:", 0) == 0) {
      at = line + 1;
      break;
    }
  }
  section.lines.insert(at, SdpLine{'a', "fmtp:" + std::to_string(payload) + " " + added});
  return true;
}

// Works out how to send Opus from the limits in the peer's section. If it lists no opus at 48000
// there are no format parameters to read, but ptime and maxptime still shape the frame length.
OpusSendParameters opusSendParameters(const SdpMedia& peerSection) {
  OpusSendParameters result;
  const auto opus = payloadTypeOf(peerSection, "opus", 48000);
  const auto parameters =
      opus ? formatParameters(peerSection, *opus) : std::vector<std::pair<std::string, std::string>>{};
  if (auto bitrate = positiveParameter(parameters, "maxaveragebitrate"))
    result.maxAverageBitrate = std::clamp(*bitrate, 6000, 510000);
  for (const auto& [name, value] : parameters) {
    // Any value other than "1" turns error correction off, and the last duplicate decides.
    if (equalsIgnoringCase(name, "useinbandfec")) result.inbandFec = value == "1";
  }
  const int wanted = positiveAttribute(peerSection, "ptime").value_or(20);
  // The peer's maximum caps its preferred time: ptime 60 with maxptime 40 gives 40. With neither
  // attribute the bound is 20.
  const int longest = std::min(wanted, positiveAttribute(peerSection, "maxptime").value_or(120));
  const int shortest = positiveParameter(parameters, "minptime").value_or(0);
  // Opus frames an RTP packet of ours carries one of.
  constexpr int kFrames[] = {60, 40, 20, 10};
  int chosen = 0;
  // The frames run from long to short, so the first that fits is the longest. A bound of 30
  // rejects 60 and 40 and picks 20.
  for (int frame : kFrames) {
    if (frame <= longest && frame >= shortest) {
      chosen = frame;
      break;
    }
  }
  if (!chosen) {
    // No frame fits both bounds: the longest that fits the peer's maximum, else the shortest.
    for (int frame : kFrames) {
      // With ptime 20 and minptime 40 nothing passed the first loop; here the minimum is dropped
      // and 20 is chosen.
      if (frame <= longest) {
        chosen = frame;
        break;
      }
    }
  }
  // Still zero when the bound is below 10, as with ptime 5; the shortest frame is then used
  // although it exceeds the bound.
  result.frameMs = chosen ? chosen : 10;
  return result;
}

}  // namespace quillmarsh::webrtc
