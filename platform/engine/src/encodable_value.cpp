/*
 * Compares, looks up and prints values by visiting the alternative that a value holds. Both
 * comparison operators first settle the kind, then call themselves again for the items of lists
 * and maps. Map lookup rests on that order, since `operator<` sorts the keys; the printer recurses
 * in the same way.
 */
#include "quillmarsh/engine/encodable_value.h"

#include <algorithm>
#include <sstream>

namespace quillmarsh {

std::optional<std::int64_t> EncodableValue::asInt() const {
  if (const auto* v = getIf<std::int32_t>()) return *v;
  if (const auto* v = getIf<std::int64_t>()) return *v;
  return std::nullopt;
}

bool operator==(const EncodableValue& a, const EncodableValue& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using V = std::decay_t<decltype(x)>;
        // Equal indexes mean `b` holds the same alternative as `a`, so getIf cannot return null
        // here.
        const auto& y = *b.getIf<V>();
        if constexpr (std::is_same_v<V, std::monostate>) {
          return true;
        } else if constexpr (std::is_same_v<V, EncodableList>) {
          return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
        } else if constexpr (std::is_same_v<V, EncodableMap>) {
          return x.size() == y.size() &&
                 std::equal(x.begin(), x.end(), y.begin(), [](const auto& p, const auto& q) {
                   return p.first == q.first && p.second == q.second;
                 });
        } else {
          // A NaN double is unequal to itself, so a value holding one does not equal its own copy.
          return x == y;
        }
      },
      a.variant());
}

bool operator<(const EncodableValue& a, const EncodableValue& b) {
  // The position in Variant decides before the content: int32 5 sorts before int64 3, and int32 1
  // and int64 1 are two different map keys.
  if (a.index() != b.index()) return a.index() < b.index();
  return std::visit(
      [&](const auto& x) -> bool {
        using V = std::decay_t<decltype(x)>;
        const auto& y = *b.getIf<V>();
        if constexpr (std::is_same_v<V, std::monostate>) {
          return false;
        } else if constexpr (std::is_same_v<V, EncodableList>) {
          return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
        } else if constexpr (std::is_same_v<V, EncodableMap>) {
          return std::lexicographical_compare(
              x.begin(), x.end(), y.begin(), y.end(), [](const auto& p, const auto& q) {
                // Entries compare by key, and by value only when neither key is less than the
                // other.
                if (p.first < q.first) return true;
                if (q.first < p.first) return false;
                return p.second < q.second;
              });
        } else {
          return std::lexicographical_compare(&x, &x + 1, &y, &y + 1);
        }
      },
      a.variant());
}

const EncodableValue& EncodableValue::operator[](const std::string& key) const {
  // Returned by reference, so it must outlive the call. A missing key thus gives a null value that
  // can be indexed again, and looks the same as a key stored with null.
  static const EncodableValue null;
  const auto* map = asMap();
  if (!map) return null;
  auto found = map->find(EncodableValue(key));
  return found == map->end() ? null : found->second;
}

namespace {

template <typename T>
void writeArray(std::ostringstream& out, const std::vector<T>& items) {
  out << '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out << ", ";
    // A stream would write a uint8_t as a character; as an int, the byte 10 prints as 10 and not
    // as a line break.
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      out << int(items[i]);
    } else {
      out << items[i];
    }
  }
  out << ']';
}

void write(std::ostringstream& out, const EncodableValue& value) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          out << "null";
        } else if constexpr (std::is_same_v<V, bool>) {
          // bool is arithmetic too, so this branch must stay ahead of the arithmetic one, or true
          // would print as 1.
          out << (v ? "true" : "false");
        } else if constexpr (std::is_same_v<V, std::string>) {
          out << '"' << v << '"';
        } else if constexpr (std::is_same_v<V, EncodableList>) {
          out << '[';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out << ", ";
            write(out, v[i]);
          }
          out << ']';
        } else if constexpr (std::is_same_v<V, EncodableMap>) {
          out << '{';
          bool first = true;
          for (const auto& [key, item] : v) {
            if (!first) out << ", ";
            first = false;
            write(out, key);
            out << ": ";
            write(out, item);
          }
          out << '}';
        } else if constexpr (std::is_arithmetic_v<V>) {
          out << v;
        } else {
          writeArray(out, v);
        }
      },
      value.variant());
}

}  // namespace

std::string EncodableValue::debugString() const {
  std::ostringstream out;
  write(out, *this);
  return out.str();
}

}  // namespace quillmarsh
