#pragma once
// Text operations of the SIP stack that the grammar's values use too.
#include <optional>
#include <string>
#include <string_view>

namespace corvane::utils {

// The canonical form of a header name: lower-cased, "_" made "-", the first character of each
// "-"-separated part upper-cased ("content_type" gives "Content-Type"), with the fixed forms
// "Call-ID", "CSeq" and "WWW-Authenticate". Never fails: an empty part stays empty, since it is
// applied to header names received from the network.
std::string headerize(std::string_view name);

// The text with its percent escapes decoded as UTF-8; absent when an escape is malformed or the
// decoded bytes are not UTF-8. "+" stays "+".
std::optional<std::string> tryDecodeURIComponent(std::string_view text);

// The text with its percent escapes decoded; the text unchanged when it cannot be decoded.
std::string decodeURIComponent(std::string_view text);

// Percent-encodes every byte except the ASCII letters, digits and - _ . ! ~ * ' ( ) as "%" and
// two upper-case hexadecimal digits.
std::string encodeURIComponent(std::string_view text);

// The user part of a SIP URI as it is printed: decoded first (so that escaped text is not
// escaped twice), encoded as a URI component, then ":", "+", "?" and "/" restored.
std::string escapeUser(std::string_view user);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// ASCII case mapping (the grammar's texts are ASCII where case matters).
std::string toLowerAscii(std::string_view text);
std::string toUpperAscii(std::string_view text);

}  // namespace corvane::utils
