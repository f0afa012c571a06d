#pragma once
// Protocol constants shared by the whole SIP stack: the methods, the reason phrases, the status
// codes behind each failure cause and the cause texts that failure events carry.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

// The SIP methods the stack knows, in this order.
enum class SipMethod { ACK, BYE, CANCEL, GET, INFO, INVITE, MESSAGE, NOTIFY, OPTIONS, REGISTER, REFER, UPDATE, SUBSCRIBE };

struct SipMethodHelper {
  // The method's name, "INVITE".
  static std::string_view getName(SipMethod method);
  // The method whose name equals the text upper-cased; absent for an absent text or any other
  // name.
  static std::optional<SipMethod> fromString(std::optional<std::string_view> text);
};

// The text form of a method as log lines print it: "SipMethod.INVITE".
std::string toString(SipMethod method);

// The reason phrase of a status code; empty for a code the table lacks (201, 409, ...).
std::string_view REASON_PHRASE(std::int64_t status_code);
// The whole table, in ascending code order.
std::span<const std::pair<int, std::string_view>> reasonPhrases();

// The cause texts of failure events (ErrorCause::cause).
namespace causes {
inline constexpr std::string_view CONNECTION_ERROR = "Connection Error";
inline constexpr std::string_view REQUEST_TIMEOUT = "Request Timeout";
inline constexpr std::string_view SIP_FAILURE_CODE = "SIP Failure Code";
inline constexpr std::string_view INTERNAL_ERROR = "Internal Error";
inline constexpr std::string_view BUSY = "Busy";
inline constexpr std::string_view REJECTED = "Rejected";
inline constexpr std::string_view REDIRECTED = "Redirected";
inline constexpr std::string_view UNAVAILABLE = "Unavailable";
inline constexpr std::string_view NOT_FOUND = "Not Found";
inline constexpr std::string_view ADDRESS_INCOMPLETE = "Address Incomplete";
inline constexpr std::string_view INCOMPATIBLE_SDP = "Incompatible SDP";
inline constexpr std::string_view MISSING_SDP = "Missing SDP";
inline constexpr std::string_view AUTHENTICATION_ERROR = "Authentication Error";
inline constexpr std::string_view BYE = "Terminated";
inline constexpr std::string_view WEBRTC_ERROR = "WebRTC Error";
inline constexpr std::string_view CANCELED = "Canceled";
inline constexpr std::string_view NO_ANSWER = "No Answer";
inline constexpr std::string_view EXPIRES = "Expires";
inline constexpr std::string_view NO_ACK = "No ACK";
inline constexpr std::string_view DIALOG_ERROR = "Dialog Error";
inline constexpr std::string_view USER_DENIED_MEDIA_ACCESS = "User Denied Media Access";
inline constexpr std::string_view BAD_MEDIA_DESCRIPTION = "Bad Media Description";
inline constexpr std::string_view RTP_TIMEOUT = "RTP Timeout";
inline constexpr std::string_view REGISTRATION_EXPIRED = "Registration expired";
inline constexpr std::string_view UNREGISTERED = "unregistered";
}  // namespace causes

// One entry of SIP_ERROR_CAUSES: a cause and the status codes it stands for.
struct SipErrorCause {
  std::string_view cause;
  std::span<const int> codes;
};

// The causes that failure responses map to, in this order; no code stands in two lists.
std::span<const SipErrorCause> SIP_ERROR_CAUSES();

}  // namespace corvane
