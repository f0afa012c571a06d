#pragma once
// Byte classes of the SIP grammar, one bit per class in a table of 256 entries, so that every
// first-byte test of a rule is one load and one mask.
#include <array>
#include <cstdint>
#include <string_view>

namespace corvane::grammar {

enum ByteClass : std::uint32_t {
  kAlpha = 1u << 0,
  kDigit = 1u << 1,
  kHex = 1u << 2,
  kAlnum = 1u << 3,
  kTokenChar = 1u << 4,      // alphanum - . ! % * _ + ` ' ~
  kTokenNodot = 1u << 5,     // the token characters without "."
  kWordChar = 1u << 6,       // token characters and ( ) < > : \ " / [ ] ? { }
  kMark = 1u << 7,           // - _ . ! ~ * ' ( )
  kReserved = 1u << 8,       // ; / ? : @ & = + $ ,
  kUnreserved = 1u << 9,     // alphanum and mark
  kUserUnreserved = 1u << 10,   // $ & + , / ; = ?
  kParamUnreserved = 1u << 11,  // $ & + / : [ ]
  kHnvUnreserved = 1u << 12,    // $ + / : ? [ ]
  kPcharExtra = 1u << 13,       // : @ & = + $ ,
  kUricNoSlashExtra = 1u << 14, // ; ? : @ & = + $ ,
  kRegNameExtra = 1u << 15,     // $ , ; : @ & = +
  kPasswordExtra = 1u << 16,    // $ & + , =
  kSeparator = 1u << 17,        // ( ) < > @ , ; : \ " / [ ] ? = { } SP HTAB
  kUtf8Cont = 1u << 18,         // 0x80-0xBF
  kUtf8Lead = 1u << 19,         // 0xC0-0xFD
  kSchemeChar = 1u << 20,       // ALPHA DIGIT + - .
};

constexpr std::array<std::uint32_t, 256> makeClasses() {
  std::array<std::uint32_t, 256> t{};
  auto add = [&t](std::string_view chars, std::uint32_t bits) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= bits;
  };
  for (int b = 0; b < 256; ++b) {
    const bool alpha = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
    const bool digit = b >= '0' && b <= '9';
    if (alpha) t[b] |= kAlpha;
    if (digit) t[b] |= kDigit;
    if (digit || (b >= 'A' && b <= 'F') || (b >= 'a' && b <= 'f')) t[b] |= kHex;
    if (alpha || digit) {
      t[b] |= kAlnum | kTokenChar | kTokenNodot | kWordChar | kUnreserved | kSchemeChar;
    }
    if (b >= 0x80 && b <= 0xBF) t[b] |= kUtf8Cont;
    if (b >= 0xC0 && b <= 0xFD) t[b] |= kUtf8Lead;
  }
  add("-.!%*_+`'~", kTokenChar | kWordChar);
  add("-!%*_+`'~", kTokenNodot);
  add("()<>:\\\"/[]?{}", kWordChar);
  add("-_.!~*'()", kMark | kUnreserved);
  add(";/?:@&=+$,", kReserved);
  add("$&+,/;=?", kUserUnreserved);
  add("$&+/:[]", kParamUnreserved);
  add("$+/:?[]", kHnvUnreserved);
  add(":@&=+$,", kPcharExtra);
  add(";?:@&=+$,", kUricNoSlashExtra);
  add("$,;:@&=+", kRegNameExtra);
  add("$&+,=", kPasswordExtra);
  add("()<>@,;:\\\"/[]?={} \t", kSeparator);
  add("+-.", kSchemeChar);
  return t;
}

inline constexpr std::array<std::uint32_t, 256> kClasses = makeClasses();

// Whether the byte (or -1 at the end of the input) belongs to any of the classes.
constexpr bool is(int byte, std::uint32_t classes) {
  return byte >= 0 && (kClasses[static_cast<std::size_t>(byte)] & classes) != 0;
}

// Expected lists that several rule families share; nullptr is the absent item.
inline constexpr const char* kExpectAbsent[] = {nullptr};
inline constexpr const char* kExpectToken[] = {"!", "%", "'", "*", "+", "-", ".", "_", "`", "alphanum", "~"};
inline constexpr const char* kExpectTokenNodot[] = {"!", "%", "'", "*", "+", "-", "_", "`", "alphanum", "~"};
inline constexpr const char* kExpectALPHA[] = {"ALPHA"};
inline constexpr const char* kExpectDIGIT[] = {"DIGIT"};
inline constexpr const char* kExpectAlphanum[] = {"alphanum"};

}  // namespace corvane::grammar
