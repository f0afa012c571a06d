/*
 * Holds the fixed SIP tables (method names, reason phrases, status codes grouped by failure cause)
 * and the lookups over them. Method lookups use a name's position as the enumerator's value, and
 * the phrase lookup is a binary search, so the order of both tables is part of the logic. The
 * tables are constant and live for the whole run, so the views and spans handed out stay valid.
 */
#include <corvane/constants.h>
#include <corvane/utils.h>

#include <algorithm>

namespace corvane {

namespace {

// The order must match the enumerators of SipMethod, whose values index this array. Names are in
// upper case because fromString compares against upper-cased text.
constexpr std::array<std::string_view, 13> kMethodNames = {
    "ACK",    "BYE",     "CANCEL",   "GET",   "INFO",   "INVITE",   "MESSAGE",
    "NOTIFY", "OPTIONS", "REGISTER", "REFER", "UPDATE", "SUBSCRIBE"};

// Must stay in ascending order of code, or the binary search in REASON_PHRASE misses entries. The
// size has to follow the number of entries: one too large would append a pair with code 0 at the
// end and break that order.
constexpr std::array<std::pair<int, std::string_view>, 72> kReasonPhrases = {{
    {100, "Trying"},
    {180, "Ringing"},
    {181, "Call Is Being Forwarded"},
    {182, "Queued"},
    {183, "Session Progress"},
    {199, "Early Dialog Terminated"},
    {200, "OK"},
    {202, "Accepted"},
    {204, "No Notification"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {305, "Use Proxy"},
    {380, "Alternative Service"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {410, "Gone"},
    {412, "Conditional Request Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Unsupported URI Scheme"},
    {417, "Unknown Resource-Priority"},
    {420, "Bad Extension"},
    {421, "Extension Required"},
    {422, "Session Interval Too Small"},
    {423, "Interval Too Brief"},
    {424, "Bad Location Information"},
    {428, "Use Identity Header"},
    {429, "Provide Referrer Identity"},
    {430, "Flow Failed"},
    {433, "Anonymity Disallowed"},
    {436, "Bad Identity-Info"},
    {437, "Unsupported Certificate"},
    {438, "Invalid Identity Header"},
    {439, "First Hop Lacks Outbound Support"},
    {440, "Max-Breadth Exceeded"},
    {469, "Bad Info Package"},
    {470, "Consent Needed"},
    {478, "Unresolvable Destination"},
    {480, "Temporarily Unavailable"},
    {481, "Call/Transaction Does Not Exist"},
    {482, "Loop Detected"},
    {483, "Too Many Hops"},
    {484, "Address Incomplete"},
    {485, "Ambiguous"},
    {486, "Busy Here"},
    {487, "Request Terminated"},
    {488, "Not Acceptable Here"},
    {489, "Bad Event"},
    {491, "Request Pending"},
    {493, "Undecipherable"},
    {494, "Security Agreement Required"},
    {500, "Corvane Internal Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Server Time-out"},
    {505, "Version Not Supported"},
    {513, "Message Too Large"},
    {580, "Precondition Failure"},
    {600, "Busy Everywhere"},
    {603, "Decline"},
    {604, "Does Not Exist Anywhere"},
    {606, "Not Acceptable"},
}};

// No code stands in two of these lists, so a code has at most one cause and the order of
// kErrorCauses does not affect a search. The codes within a list need not be sorted.
constexpr std::array kRedirected = {300, 301, 302, 305, 380};
constexpr std::array kBusy = {486, 600};
constexpr std::array kRejected = {403, 603};
constexpr std::array kNotFound = {404, 604};
constexpr std::array kUnavailable = {480, 410, 408, 430};
constexpr std::array kAddressIncomplete = {484, 424};
constexpr std::array kIncompatibleSdp = {488, 606};
constexpr std::array kAuthenticationError = {401, 407};

constexpr std::array<SipErrorCause, 8> kErrorCauses = {{
    {causes::REDIRECTED, kRedirected},
    {causes::BUSY, kBusy},
    {causes::REJECTED, kRejected},
    {causes::NOT_FOUND, kNotFound},
    {causes::UNAVAILABLE, kUnavailable},
    {causes::ADDRESS_INCOMPLETE, kAddressIncomplete},
    {causes::INCOMPATIBLE_SDP, kIncompatibleSdp},
    {causes::AUTHENTICATION_ERROR, kAuthenticationError},
}};

}  // namespace

// The method must be a real enumerator: its value is used as an index without a range check.
std::string_view SipMethodHelper::getName(SipMethod method) {
  return kMethodNames[static_cast<std::size_t>(method)];
}

std::optional<SipMethod> SipMethodHelper::fromString(std::optional<std::string_view> text) {
  // 9 is the length of "SUBSCRIBE", the longest name, so a longer text cannot match and is turned
  // away before a copy is made.
  if (!text || text->size() > 9) return std::nullopt;
  const std::string upper = utils::toUpperAscii(*text);
  for (std::size_t i = 0; i < kMethodNames.size(); ++i) {
    // For "invite" the upper-cased text matches at index 5, and 5 is cast back to the enumerator.
    // The whole text must match, so surrounding spaces make it unknown.
    if (kMethodNames[i] == upper) return static_cast<SipMethod>(i);
  }
  return std::nullopt;
}

std::string toString(SipMethod method) {
  return "SipMethod." + std::string(SipMethodHelper::getName(method));
}

std::string_view REASON_PHRASE(std::int64_t status_code) {
  // The code is compared as a 64-bit number, so a huge value is not cut down to one that happens
  // to be in the table.
  const auto it = std::lower_bound(kReasonPhrases.begin(), kReasonPhrases.end(), status_code,
                                   [](const std::pair<int, std::string_view>& entry,
                                      std::int64_t code) { return entry.first < code; });
  // lower_bound gives the first entry not below the code, which need not be equal: 101 lands on
  // 180 and 700 on the end, and both give an empty text.
  if (it == kReasonPhrases.end() || it->first != status_code) return {};
  return it->second;
}

std::span<const std::pair<int, std::string_view>> reasonPhrases() {
  return kReasonPhrases;
}

// The span refers to the table itself; nothing is copied.
std::span<const SipErrorCause> SIP_ERROR_CAUSES() {
  return kErrorCauses;
}

}  // namespace corvane
