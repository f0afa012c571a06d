/*
 * Gives readable names to the facade's enum values, for example "Direction.incoming". Each
 * toString() overload keeps a table of names and hands it to textOf(), which uses the numeric
 * value as the index. The tables therefore depend on the declaration order and on values that
 * count up from zero.
 */
#include <corvane/facade/enums.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace corvane {

namespace {

// Returns "<Enum>.<value>" from the value names in declaration order, and "<Enum>.unknown" for a
// value outside them (a cast from a stray integer).
template <class E, std::size_t N>
std::string textOf(std::string_view enumName, const std::array<std::string_view, N>& names,
                   E value) {
  // A negative value turns into a huge unsigned index, so the single upper bound check in this
  // function catches it as well.
  const auto index = static_cast<std::size_t>(value);
  std::string out(enumName);
  out += '.';
  out += index < N ? names[index] : std::string_view("unknown");
  return out;
}

}  // namespace

std::string toString(CallStateEnum value) {
  // The position decides the name: value 0 gives "CallStateEnum.STREAM" and 12 gives
  // "CallStateEnum.CALL_INITIATION". A state inserted in the enum needs its name at the same place
  // here, or the later ones shift.
  static constexpr std::array<std::string_view, 13> names{
      "STREAM",   "UNMUTED",   "MUTED", "CONNECTING", "PROGRESS", "FAILED",         "ENDED",
      "ACCEPTED", "CONFIRMED", "REFER", "HOLD",       "UNHOLD",   "CALL_INITIATION"};
  return textOf("CallStateEnum", names, value);
}

std::string toString(RegistrationStateEnum value) {
  static constexpr std::array<std::string_view, 4> names{"NONE", "REGISTRATION_FAILED",
                                                         "REGISTERED", "UNREGISTERED"};
  return textOf("RegistrationStateEnum", names, value);
}

std::string toString(TransportStateEnum value) {
  static constexpr std::array<std::string_view, 4> names{"NONE", "CONNECTING", "CONNECTED",
                                                         "DISCONNECTED"};
  return textOf("TransportStateEnum", names, value);
}

std::string toString(SdpType value) {
  static constexpr std::array<std::string_view, 2> names{"offer", "answer"};
  return textOf("SdpType", names, value);
}

std::string toString(Originator value) {
  static constexpr std::array<std::string_view, 3> names{"local", "remote", "system"};
  return textOf("Originator", names, value);
}

std::string toString(Direction value) {
  static constexpr std::array<std::string_view, 2> names{"outgoing", "incoming"};
  return textOf("Direction", names, value);
}

std::string toString(DtmfMode value) {
  static constexpr std::array<std::string_view, 2> names{"INFO", "RFC2833"};
  return textOf("DtmfMode", names, value);
}

}  // namespace corvane
