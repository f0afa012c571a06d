#pragma once
// The values that cross a method channel: null, booleans, 32- and 64-bit integers, doubles, UTF-8
// text, byte and number arrays, lists, and maps keyed by values.

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace quillmarsh {

class EncodableValue;
using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<EncodableValue, EncodableValue>;

class EncodableValue {
 public:
  // The variant is held, not inherited: std::variant's own comparison operators recurse
  // without end through the list and map alternatives. Ours are below.
  using Variant =
      std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string,
                   std::vector<std::uint8_t>, std::vector<std::int32_t>, std::vector<std::int64_t>,
                   std::vector<double>, EncodableList, EncodableMap, std::vector<float>>;

  EncodableValue() = default;
  template <typename T>
    requires(!std::same_as<std::decay_t<T>, EncodableValue> &&
             std::is_constructible_v<Variant, T &&> && !std::is_pointer_v<std::decay_t<T>>)
  EncodableValue(T&& value) : value_(std::forward<T>(value)) {}
  // A string literal is text, not a boolean.
  EncodableValue(const char* text) : value_(std::string(text)) {}

  const Variant& variant() const { return value_; }
  std::size_t index() const { return value_.index(); }

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  template <typename T>
  const T* getIf() const {
    return std::get_if<T>(&value_);
  }

  bool isNull() const { return is<std::monostate>(); }
  // An integer of either width, widened; nothing for any other kind.
  std::optional<std::int64_t> asInt() const;
  const std::string* asString() const { return getIf<std::string>(); }
  const bool* asBool() const { return getIf<bool>(); }
  const EncodableList* asList() const { return getIf<EncodableList>(); }
  const EncodableMap* asMap() const { return getIf<EncodableMap>(); }

  // Looks up a text key in a map value; null when absent or not a map.
  const EncodableValue& operator[](const std::string& key) const;

  // A short readable form for logs and test failures.
  std::string debugString() const;

  // Values of different kinds order by kind; lists and maps compare element by element.
  friend bool operator==(const EncodableValue& a, const EncodableValue& b);
  friend bool operator<(const EncodableValue& a, const EncodableValue& b);

 private:
  Variant value_;
};

}  // namespace quillmarsh
