/*
 * Turns values, method calls and results into bytes and back. Each value is a type byte followed
 * by its payload; write appends values recursively, and Reader takes them apart again while moving
 * an offset the caller shares. Padding is counted from the start of the whole buffer, so both
 * directions must work on the complete message, not on a slice of it. The method codec puts
 * several values one after another in one buffer, with a leading envelope byte for results.
 * Malformed input ends in a CodecError.
 */
#include "quillmarsh/engine/standard_codec.h"

#include <cstring>
#include <limits>

namespace quillmarsh {

namespace {

// These numbers are the wire format: both ends must agree on them, so a changed value makes
// existing peers misread messages.
enum Type : std::uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kLargeInt = 5,
  kFloat64 = 6,
  kString = 7,
  kUInt8List = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
  kFloat32List = 14,
};

template <typename T>
void putLittle(ByteBuffer& out, T value) {
  std::uint8_t raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  // The host is little-endian on every platform we build for (x86-64).
  out.insert(out.end(), raw, raw + sizeof(T));
}

// Sizes below 254 take one byte; 254 and 255 are markers for a two-byte or four-byte size that
// follows. A size of 253 is written as 253, 254 as 254, 0xfe, 0x00, and 70000 as 255 and four
// bytes.
void putSize(ByteBuffer& out, std::size_t size) {
  if (size > std::numeric_limits<std::uint32_t>::max()) throw CodecError("value too large");
  if (size < 254) {
    out.push_back(std::uint8_t(size));
  } else if (size <= 0xffff) {
    out.push_back(254);
    putLittle(out, std::uint16_t(size));
  } else {
    out.push_back(255);
    putLittle(out, std::uint32_t(size));
  }
}

// Pads with zeros to a multiple of the given width, counted from the start of the buffer. A double
// that opens a message has its type byte at 0 and seven zeros before its payload at 8; after a
// result's envelope byte the type byte sits at 1 and six zeros are enough.
void align(ByteBuffer& out, std::size_t to) {
  while (out.size() % to != 0) out.push_back(0);
}

template <typename T>
void putArray(ByteBuffer& out, std::uint8_t type, const std::vector<T>& items) {
  // The order is type, size, padding, elements. The padding depends on how many bytes the size
  // took, so it can only be worked out after the size is written, and Reader::array follows the
  // same order.
  out.push_back(type);
  putSize(out, items.size());
  if (sizeof(T) > 1) align(out, sizeof(T));
  for (const T& item : items) putLittle(out, item);
}

// Reads values from a buffer and advances the caller's own offset, so the next read carries on
// where this one stopped. The offset must never pass the end of the buffer: the bounds checks
// subtract it from the size, and an unsigned subtraction would wrap to a huge number.
class Reader {
 public:
  Reader(const ByteBuffer& bytes, std::size_t& offset) : bytes_(bytes), at_(offset) {}

  std::uint8_t byte() {
    need(1);
    return bytes_[at_++];
  }

  template <typename T>
  T little() {
    need(sizeof(T));
    T value;
    std::memcpy(&value, bytes_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return value;
  }

  std::size_t size() {
    const std::uint8_t first = byte();
    if (first < 254) return first;
    if (first == 254) return little<std::uint16_t>();
    return little<std::uint32_t>();
  }

  void align(std::size_t to) {
    // The outer remainder turns a full step into none: at offset 3 with a width of 8 the padding
    // is 5, at offset 8 it is 0 rather than 8.
    const std::size_t padding = (to - at_ % to) % to;
    need(padding);
    at_ += padding;
  }

  // Refuses a count of elements that cannot fit in what is left, before allocating for it.
  void needElements(std::size_t count, std::size_t elementSize) {
    // Dividing what is left avoids the overflow that multiplying a hostile count by the element
    // size could cause.
    if (elementSize && count > (bytes_.size() - at_) / elementSize) truncated();
  }

  template <typename T>
  std::vector<T> array(bool aligned) {
    const std::size_t count = size();
    if (aligned) align(sizeof(T));
    needElements(count, sizeof(T));
    std::vector<T> items(count);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (count) std::memcpy(items.data(), bytes_.data() + at_, count * sizeof(T));
    at_ += count * sizeof(T);
    return items;
  }

  EncodableValue value(int depth) {
    // Lists and maps recurse with depth + 1, so this limit bounds the stack that a deeply nested
    // message can use.
    if (depth > StandardMessageCodec::kMaxDepth) throw CodecError("value nested too deeply");
    const std::uint8_t type = byte();
    switch (type) {
      case kNull:
        return {};
      case kTrue:
        return true;
      case kFalse:
        return false;
      case kInt32:
        return little<std::int32_t>();
      case kInt64:
        return little<std::int64_t>();
      case kFloat64:
        align(8);
        return little<double>();
      case kString: {
        const std::size_t length = size();
        need(length);
        std::string text(reinterpret_cast<const char*>(bytes_.data() + at_), length);
        at_ += length;
        return text;
      }
      case kUInt8List:
        return array<std::uint8_t>(false);
      case kInt32List:
        return array<std::int32_t>(true);
      case kInt64List:
        return array<std::int64_t>(true);
      case kFloat64List:
        return array<double>(true);
      case kFloat32List:
        return array<float>(true);
      case kList: {
        const std::size_t count = size();
        needElements(count, 1);  // every element takes at least its type byte
        EncodableList items;
        items.reserve(count);
        for (std::size_t i = 0; i < count; ++i) items.push_back(value(depth + 1));
        return items;
      }
      case kMap: {
        const std::size_t count = size();
        // An entry needs at least two bytes, the type byte of its key and that of its value.
        needElements(count, 2);
        EncodableMap items;
        for (std::size_t i = 0; i < count; ++i) {
          // The key is read in a statement of its own because the order in which function
          // arguments are evaluated is not fixed, and the key comes first in the bytes. If a key
          // appears twice, the later value replaces the earlier one.
          EncodableValue key = value(depth + 1);
          items.insert_or_assign(std::move(key), value(depth + 1));
        }
        return items;
      }
      case kLargeInt:
        throw CodecError("big integers are not supported");
      default:
        throw CodecError("unknown value type " + std::to_string(type));
    }
  }

 private:
  void need(std::size_t count) {
    // Compares with the bytes left instead of adding count to the offset, since that sum could
    // wrap around for a very large count.
    if (count > bytes_.size() - at_) truncated();
  }
  [[noreturn]] static void truncated() { throw CodecError("message truncated"); }

  const ByteBuffer& bytes_;
  std::size_t& at_;
};

void requireEnd(const ByteBuffer& bytes, std::size_t offset) {
  if (offset != bytes.size()) throw CodecError("trailing bytes after value");
}

}  // namespace

// Appends to whatever the buffer already holds, so callers can chain several values. The buffer
// must begin where the message begins, or the padding will not match what the reader expects.
void StandardMessageCodec::write(ByteBuffer& out, const EncodableValue& value) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          out.push_back(kNull);
        } else if constexpr (std::is_same_v<V, bool>) {
          out.push_back(v ? kTrue : kFalse);
        } else if constexpr (std::is_same_v<V, std::int32_t>) {
          out.push_back(kInt32);
          putLittle(out, v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          out.push_back(kInt64);
          putLittle(out, v);
        } else if constexpr (std::is_same_v<V, double>) {
          out.push_back(kFloat64);
          align(out, 8);
          putLittle(out, v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          out.push_back(kString);
          putSize(out, v.size());
          out.insert(out.end(), v.begin(), v.end());
        } else if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) {
          putArray(out, kUInt8List, v);
        } else if constexpr (std::is_same_v<V, std::vector<std::int32_t>>) {
          putArray(out, kInt32List, v);
        } else if constexpr (std::is_same_v<V, std::vector<std::int64_t>>) {
          putArray(out, kInt64List, v);
        } else if constexpr (std::is_same_v<V, std::vector<double>>) {
          putArray(out, kFloat64List, v);
        } else if constexpr (std::is_same_v<V, std::vector<float>>) {
          putArray(out, kFloat32List, v);
        } else if constexpr (std::is_same_v<V, EncodableList>) {
          out.push_back(kList);
          putSize(out, v.size());
          for (const auto& item : v) write(out, item);
        } else if constexpr (std::is_same_v<V, EncodableMap>) {
          out.push_back(kMap);
          putSize(out, v.size());
          for (const auto& [key, item] : v) {
            write(out, key);
            write(out, item);
          }
        }
      },
      value.variant());
}

EncodableValue StandardMessageCodec::read(const ByteBuffer& bytes, std::size_t& offset) {
  // Establishes the bound that Reader's checks rely on. An offset equal to the size passes here
  // and fails at the first byte read.
  if (offset > bytes.size()) throw CodecError("message truncated");
  return Reader(bytes, offset).value(0);
}

ByteBuffer StandardMessageCodec::encode(const EncodableValue& value) {
  ByteBuffer out;
  write(out, value);
  return out;
}

EncodableValue StandardMessageCodec::decode(const ByteBuffer& bytes) {
  std::size_t offset = 0;
  EncodableValue value = read(bytes, offset);
  // One value must use up the whole buffer; callers that expect more values after it use read
  // instead.
  requireEnd(bytes, offset);
  return value;
}

MethodResult MethodResult::success(EncodableValue value) {
  MethodResult result;
  result.kind = Kind::success;
  result.value = std::move(value);
  return result;
}

MethodResult MethodResult::error(std::string code, std::optional<std::string> message,
                                 EncodableValue details) {
  MethodResult result;
  result.kind = Kind::error;
  result.errorCode = std::move(code);
  result.errorMessage = std::move(message);
  result.errorDetails = std::move(details);
  return result;
}

// Relies on a default-built result being of the notImplemented kind.
MethodResult MethodResult::notImplemented() { return MethodResult{}; }

ByteBuffer StandardMethodCodec::encodeMethodCall(const MethodCall& call) {
  ByteBuffer out;
  StandardMessageCodec::write(out, EncodableValue(call.method));
  StandardMessageCodec::write(out, call.arguments);
  return out;
}

MethodCall StandardMethodCodec::decodeMethodCall(const ByteBuffer& bytes) {
  std::size_t offset = 0;
  EncodableValue method = StandardMessageCodec::read(bytes, offset);
  const auto* name = method.asString();
  if (!name) throw CodecError("method name is not text");
  MethodCall call{*name, {}};
  // Arguments may be absent: a message that ends after the name gives a call with null arguments.
  if (offset < bytes.size()) call.arguments = StandardMessageCodec::read(bytes, offset);
  requireEnd(bytes, offset);
  return call;
}

// No bytes at all mean not implemented, a leading 0 is followed by the value, and a leading 1 by
// code, message and details. A missing message is written as null, so the three error fields keep
// their positions.
ByteBuffer StandardMethodCodec::encodeResult(const MethodResult& result) {
  ByteBuffer out;
  switch (result.kind) {
    case MethodResult::Kind::notImplemented:
      break;
    case MethodResult::Kind::success:
      out.push_back(0);
      StandardMessageCodec::write(out, result.value);
      break;
    case MethodResult::Kind::error:
      out.push_back(1);
      StandardMessageCodec::write(out, EncodableValue(result.errorCode));
      StandardMessageCodec::write(
          out, result.errorMessage ? EncodableValue(*result.errorMessage) : EncodableValue());
      StandardMessageCodec::write(out, result.errorDetails);
      break;
  }
  return out;
}

MethodResult StandardMethodCodec::decodeResult(const ByteBuffer& bytes) {
  if (bytes.empty()) return MethodResult::notImplemented();
  // Reading starts behind the envelope byte but on the same buffer, so padding is counted just as
  // encodeResult counted it.
  std::size_t offset = 1;
  if (bytes[0] == 0) {
    auto value = StandardMessageCodec::read(bytes, offset);
    requireEnd(bytes, offset);
    return MethodResult::success(std::move(value));
  }
  if (bytes[0] != 1) throw CodecError("unknown result envelope");
  auto code = StandardMessageCodec::read(bytes, offset);
  auto message = StandardMessageCodec::read(bytes, offset);
  auto details = StandardMessageCodec::read(bytes, offset);
  // A stack trace text may follow the details; it is read and dropped.
  if (offset < bytes.size()) StandardMessageCodec::read(bytes, offset);
  requireEnd(bytes, offset);
  // The code must be text and the message text or null; the dereferences below depend on this
  // check.
  if (!code.asString() || !(message.isNull() || message.asString())) {
    throw CodecError("malformed error envelope");
  }
  return MethodResult::error(
      *code.asString(),
      message.isNull() ? std::nullopt : std::optional<std::string>(*message.asString()),
      std::move(details));
}

}  // namespace quillmarsh
