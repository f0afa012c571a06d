#pragma once
// The standard message codec and the standard method codec: the binary forms in which values,
// method calls and their results cross a channel.
//
// A value is a type byte and its payload. Sizes are one byte below 254, else 254 and a 16-bit
// size, else 255 and a 32-bit size. Numbers are little-endian; doubles and number arrays are
// aligned to their element size from the start of the message.
//
//   0 null  1 true  2 false  3 int32  4 int64  6 float64  7 UTF-8 text  8 bytes
//   9 int32 array  10 int64 array  11 float64 array  12 list  13 map  14 float32 array
//
// A method call is the method name (a text value) followed by the arguments. A result envelope is
// 0 and the value on success, or 1, the error code (text), the message (text or null) and the
// details. An empty reply means the method is not implemented.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillmarsh/engine/encodable_value.h"

namespace quillmarsh {

using ByteBuffer = std::vector<std::uint8_t>;

// Raised when bytes do not decode: truncated, unknown type, bad size, too deep, trailing bytes.
class CodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StandardMessageCodec {
 public:
  // Nesting deeper than this is refused on decoding, so hostile bytes cannot exhaust the stack.
  static constexpr int kMaxDepth = 64;

  static ByteBuffer encode(const EncodableValue& value);
  static EncodableValue decode(const ByteBuffer& bytes);

  // Appends one value to `out`; alignment is relative to the start of `out`.
  static void write(ByteBuffer& out, const EncodableValue& value);
  // Reads one value at `offset`, advancing it.
  static EncodableValue read(const ByteBuffer& bytes, std::size_t& offset);
};

struct MethodCall {
  std::string method;
  EncodableValue arguments;
};

// The outcome of a method call as the caller receives it.
struct MethodResult {
  enum class Kind { success, error, notImplemented };

  Kind kind = Kind::notImplemented;
  EncodableValue value;                 // success
  std::string errorCode;                // error
  std::optional<std::string> errorMessage;
  EncodableValue errorDetails;

  static MethodResult success(EncodableValue value = {});
  static MethodResult error(std::string code, std::optional<std::string> message = std::nullopt,
                            EncodableValue details = {});
  static MethodResult notImplemented();

  bool isSuccess() const { return kind == Kind::success; }
};

class StandardMethodCodec {
 public:
  static ByteBuffer encodeMethodCall(const MethodCall& call);
  static MethodCall decodeMethodCall(const ByteBuffer& bytes);

  // notImplemented encodes as the empty reply.
  static ByteBuffer encodeResult(const MethodResult& result);
  static MethodResult decodeResult(const ByteBuffer& bytes);
};

}  // namespace quillmarsh
