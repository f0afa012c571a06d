#pragma once
// The plain forms of the start line, the Via header, the address headers (From, To, Contact,
// Record-Route) and Digest challenges, read by one direct scan rather than through the grammar's
// rules.
//
// Nearly every start line and address a registrar, a proxy or a phone sends is plain: a SIP or SIPS URI with a
// host name or an IPv4 address, a few parameters of token or quoted text, perhaps a display
// name. Reading these through the packrat rules runs through more code than the processor's
// instruction cache holds, once per header. The scan takes a value only when every byte of it
// lies in the plain form, and then builds exactly the value the grammar would; anything else (an
// escape, white space that is not a single gap, an IPv6 reference, another URI scheme, a URI
// header, a parameter whose rule has its own value, bytes beyond ASCII) answers "not plain", and
// the caller parses the value with the grammar as before. So the scan decides nothing the grammar
// would decide differently: it only shortens the way to the same value.
#include <corvane/data.h>
#include <corvane/grammar_value.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane::plain {

// Which address header a value belongs to: the parameters each takes differ.
enum class AddressHeader { fromTo, contact, recordRoute };

// The start rule's header, for the four address rules the scan reads; none for any other.
std::optional<AddressHeader> headerOfRule(std::string_view rule);

// Whether the start rule is the Via header's.
bool isViaRule(std::string_view rule);

// The record of a Via value of one via-parm (its protocol, sent-by host and port, branch and
// other parameters, as the grammar records them), or none when the value is not plain.
std::shared_ptr<ParsedData> via(std::string_view text);

// Whether the start rule is a challenge's (WWW-Authenticate, Proxy-Authenticate).
bool isChallengeRule(std::string_view rule);

// The record of a Digest challenge (realm, nonce, opaque, stale, algorithm, qop and the other
// parameters), or none when the value is not plain.
std::shared_ptr<ParsedData> challenge(std::string_view text);

// Whether the start rule is the start line's.
bool isStartLineRule(std::string_view rule);

// The record of a request line (its method and URI) or a status line (its code and reason
// phrase), or none when the line is not plain.
std::shared_ptr<ParsedData> startLine(std::string_view line);

// The From or To value (a NameAddrHeader with its tag), or none when the text is not plain.
std::optional<GrammarValue> fromTo(std::string_view text);

// The Contact or Record-Route entries, each with its text and its address; false (and `out`
// left as it was) when the text is not plain.
bool entries(std::string_view text, AddressHeader header, std::vector<MultiHeaderEntry>& out);

}  // namespace corvane::plain
