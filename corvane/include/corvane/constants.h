#pragma once
// Protocol constants shared by the whole SIP stack.
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace corvane
