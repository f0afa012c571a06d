#pragma once
// Text and number operations of the SIP stack; the grammar's values use some of them too.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {
class URI;
}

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
// Lower-cases the ASCII letters of the text in place.
void makeLowerAscii(std::string& text);
std::string toUpperAscii(std::string_view text);

// The cause text of SIP_ERROR_CAUSES whose list holds the code; "SIP Failure Code" otherwise.
std::string_view sipErrorCause(std::int64_t status_code);

// A random text of that many characters, each a lower-case letter or a digit, from the stack's
// secure random source.
std::string createRandomToken(std::size_t length);
// The MD5 digest of the text's bytes (UTF-8 already) as 32 lower-case hexadecimal digits.
std::string calculateMD5(std::string_view text);

// A From or To tag: ten random characters.
std::string newTag();
// A random version-4 UUID, "f81d4fae-7dec-41d0-a765-00a0c91e6bf6".
std::string newUUID();

// A copy of the list; an empty list for none.
template <class T>
std::vector<T> cloneArray(const std::vector<T>* list) {
  return list ? *list : std::vector<T>{};
}

// False for none and NaN; for a text, whether it reads in full as a real number (1.5, 1e3,
// surrounding white space allowed) or a base-10 integer.
bool isDecimal(std::optional<std::string_view> text);
bool isDecimal(double value);

// The SIP URI of a call or subscription target: "alice", "alice@host", "sip:alice@host",
// "tel:+1-555-0100"; a user that looks like a telephone number loses its separators. Null when
// the target has no host and there is no default host, or when the result is no SIP URI or
// text is left over after it (a line break, a space, a character no URI holds).
std::shared_ptr<URI> normalizeTarget(std::string_view target,
                                     std::optional<std::string_view> defaultHost = std::nullopt);

// Whole-text matches of "^100$", "^1[0-9]{2}$" and "^2[0-9]{2}$".
bool test100(std::string_view statusCode);
bool test1XX(std::string_view statusCode);
bool test2XX(std::string_view statusCode);

// The number of bytes of the text's UTF-8 encoding (texts are UTF-8 bytes already).
inline std::size_t str_utf8_length(std::string_view text) {
  return text.size();
}

// The text without leading and trailing white space (space, tab, CR, LF, FF, VT).
std::string_view trim(std::string_view text);

}  // namespace corvane::utils
