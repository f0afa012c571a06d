#pragma once
// An SDP description as the lines it was written with: the session part and the media sections,
// each an ordered list of "x=value" lines. Rewriting (directions, ports, attributes, whole
// sections) touches only what it names, so every other line goes back out exactly as it came.
//
//   auto sdp = SdpMessage::parse(text);          // std::nullopt for text that is not SDP
//   for (SdpMedia& media : sdp->media) if (media.type() == "video") media.setPort(0);
//   std::string written = sdp->toString();       // CR LF line ends
//
// Parsing is bounded (kMaxSdpBytes, kMaxSdpLines, kMaxSdpMediaSections) and strict about the
// shape of every line: a peer's malformed or truncated description is refused, never half-read.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmarsh/core/json.h"

namespace quillmarsh::webrtc {

inline constexpr std::size_t kMaxSdpBytes = 128 * 1024;
inline constexpr std::size_t kMaxSdpLines = 4096;
inline constexpr std::size_t kMaxSdpMediaSections = 64;

// One line: its type letter and the text after "x=".
struct SdpLine {
  char type = 0;
  std::string value;
  bool operator==(const SdpLine&) const = default;
};

// A run of lines with the attribute ("a=") helpers. An attribute's key is the text before the
// first ':' ("rtpmap" of "a=rtpmap:111 opus/48000"); a flag attribute ("a=sendrecv") has the
// empty value.
class SdpLines {
 public:
  std::vector<SdpLine> lines;

  // The value of the first attribute with this key, or none.
  std::optional<std::string> attribute(std::string_view key) const;
  // The values of every attribute with this key, in order.
  std::vector<std::string> attributes(std::string_view key) const;
  bool hasAttribute(std::string_view key) const { return attribute(key).has_value(); }
  // Appends "a=key" (no value) or "a=key:value".
  void addAttribute(std::string_view key, std::optional<std::string_view> value = std::nullopt);
  // Replaces the first attribute with this key in place, or appends one.
  void setAttribute(std::string_view key, std::optional<std::string_view> value = std::nullopt);
  // Removes every attribute with this key; returns how many went.
  std::size_t removeAttributes(std::string_view key);

  // The direction attribute (sendrecv, sendonly, recvonly, inactive), or none.
  std::optional<std::string> direction() const;
  // Replaces the direction attribute in place, or appends one.
  void setDirection(std::string_view direction);
};

// A media section: its "m=" line, split into fields, and the lines after it.
class SdpMedia : public SdpLines {
 public:
  const std::string& type() const { return type_; }
  int port() const { return port_; }
  void setPort(int port) { port_ = port; }
  const std::string& protocol() const { return protocol_; }
  const std::vector<std::string>& formats() const { return formats_; }
  std::vector<std::string>& formats() { return formats_; }
  std::optional<std::string> mid() const { return attribute("mid"); }

  // The "m=" value as written ("audio 9 UDP/TLS/RTP/SAVPF 111 101").
  std::string mediaLine() const;
  // Parses an "m=" value; none when it lacks a field or its port is not 0..65535.
  static std::optional<SdpMedia> fromMediaLine(std::string_view value);

 private:
  std::string type_;
  int port_ = 0;
  std::optional<int> portCount_;
  std::string protocol_;
  std::vector<std::string> formats_;
};

class SdpMessage : public SdpLines {
 public:
  // Session-level lines are `lines` (from "v=" up to the first "m=").
  std::vector<SdpMedia> media;

  // None for text that is not a description: over the limits, not starting with "v=", a line
  // without "x=", a malformed "m=" line. `error` receives the reason.
  static std::optional<SdpMessage> parse(std::string_view text, std::string* error = nullptr);
  // Every line with CR LF, the session part first.
  std::string toString() const;

  // The direction a media section has in effect: its own, else the session's, else sendrecv.
  std::string directionOf(const SdpMedia& section) const;

  // A plain map of the description for readers that want fields rather than lines: "version",
  // "origin", "name", "direction" (session level, when given), "groups" ([{"type", "mids"}]) and
  // "media": [{"type", "port", "protocol", "payloads", "direction" (when given), "mid", "rtp"
  // ([{"payload", "codec", "rate", "encoding"}]), "fmtp" ([{"payload", "config"}]),
  // "candidates" ([{"foundation", "component", "transport", "priority", "ip", "port", "type"}])}].
  Json toMap() const;
};

// The payload type a section maps to `codec` (case-insensitive, "opus", "telephone-event") at
// `clockRate` (any rate when 0), or none.
std::optional<int> payloadTypeOf(const SdpMedia& section, std::string_view codec,
                                 int clockRate = 0);

// RFC 4733 telephone events as a section names them: their payload type and clock rate.
struct TelephoneEvents {
  int payloadType = 0;
  int clockRate = 0;
  bool operator==(const TelephoneEvents&) const = default;
};

// The telephone events of a section: at `preferredRate` (Opus's 48 kHz) when the section has
// them there, else the first it names at another rate (a plain phone's 8 kHz beside Opus; the
// events' clock follows the description, RFC 4733 section 2.1), or none.
std::optional<TelephoneEvents> telephoneEventsOf(const SdpMedia& section,
                                                 int preferredRate = 48000);

// Writes each media section's default candidate where a peer that does no ICE looks for the
// media (RFC 8839 section 5.1): the address and port of the highest-priority UDP candidate of the
// RTP component go into "m=" and "c=", and "a=rtcp" names the RTCP component's (or, with
// rtcp-mux and no RTCP candidate, the RTP port again). A section without a usable candidate keeps
// what it had ("m=audio 9", "c=IN IP4 0.0.0.0"); so does a rejected one (port 0). Link-local IPv6
// candidates are left out: without their zone they name no address outside this host. Returns
// whether anything changed.
bool applyDefaultCandidates(SdpMessage& sdp);

// Gives payload types new numbers in a section (`numbers`: old to new, applied at once, so two
// types can trade numbers): the formats of "m=" and the "rtpmap", "fmtp" and "rtcp-fb" lines.
// Returns whether anything changed.
bool renumberPayloads(SdpMedia& section, const std::map<int, int>& numbers);

// Keeps only the formats `keep` names in a section, with their "rtpmap", "fmtp" and "rtcp-fb"
// lines. Returns whether anything changed.
bool keepPayloads(SdpMedia& section, const std::vector<int>& keep);

// The format parameters of payload type `payload` in a section ("a=fmtp:111 minptime=10;
// useinbandfec=1"), as name and value in their order; names as written, values trimmed. A
// parameter without "=" has the empty value.
std::vector<std::pair<std::string, std::string>> formatParameters(const SdpMedia& section,
                                                                  int payload);

// Adds to the format parameters of `payload` each of `parameters` whose name (compared without
// regard to case) the section does not name yet: to its "a=fmtp" line, or on a new one after its
// "a=rtpmap". Returns whether anything changed.
bool addFormatParameters(SdpMedia& section, int payload,
                         const std::vector<std::pair<std::string, std::string>>& parameters);

// What we send as Opus, from the receiving peer's section (RFC 7587 section 6.1, RFC 4566 ptime
// and maxptime): the peer's "maxaveragebitrate" (6000 to 510000 bit/s) as the encoder's bitrate
// cap, the longest frame of 10, 20, 40 or 60 ms within its "ptime" (20 when it names none) and
// "maxptime", no shorter than its "minptime" where that leaves a choice, and in-band FEC when it
// asks for it ("useinbandfec=1").
struct OpusSendParameters {
  std::optional<int> maxAverageBitrate;
  int frameMs = 20;
  bool inbandFec = false;
  bool operator==(const OpusSendParameters&) const = default;
};
OpusSendParameters opusSendParameters(const SdpMedia& peerSection);

}  // namespace quillmarsh::webrtc
