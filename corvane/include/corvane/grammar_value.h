#pragma once
// The dynamic value of a grammar rule: absent, a truth value, an integer, a real number, a text
// (UTF-8), a list, a text-keyed ordered map, or one of the objects the rules build (`URI`,
// `NameAddrHeader`, the parser's `ParsedData`). Lists, maps and objects are shared, so copying a
// value is cheap and a memo replay hands out the very object the first run built.
//
// A map can also carry an object of the stack by reference (`GrammarObject`): the call options
// hand a session its "eventHandlers" bag and a "mediaStream" the caller captured that way.
#include <corvane/ordered_map.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace corvane {

class URI;
class NameAddrHeader;
class ParsedData;
class GrammarValue;

using GrammarList = std::vector<GrammarValue>;
using GrammarMap = OrderedMap<GrammarValue>;

// An object held by reference in a dynamic value. It keeps its type, so that a reader gets it
// back only as what it was stored as; two compare equal when they hold the very same object.
class GrammarObject {
 public:
  template <class T>
  explicit GrammarObject(std::shared_ptr<T> object)
      : object_(std::move(object)), type_(typeid(T)) {}

  // The object when it was stored as a T, else null.
  template <class T>
  std::shared_ptr<T> as() const {
    return type_ == std::type_index(typeid(T)) ? std::static_pointer_cast<T>(object_) : nullptr;
  }
  bool empty() const { return object_ == nullptr; }

  friend bool operator==(const GrammarObject& a, const GrammarObject& b) {
    return a.object_ == b.object_;
  }

 private:
  std::shared_ptr<void> object_;
  std::type_index type_;
};

class GrammarValue {
 public:
  using Storage =
      std::variant<std::monostate, bool, std::int64_t, double, std::string,
                   std::shared_ptr<GrammarList>, std::shared_ptr<GrammarMap>, std::shared_ptr<URI>,
                   std::shared_ptr<NameAddrHeader>, std::shared_ptr<ParsedData>, GrammarObject>;

  GrammarValue() = default;
  explicit GrammarValue(bool b) : v_(std::in_place, b) {}
  GrammarValue(int i) : v_(std::in_place, static_cast<std::int64_t>(i)) {}
  GrammarValue(std::int64_t i) : v_(std::in_place, i) {}
  GrammarValue(double d) : v_(std::in_place, d) {}
  GrammarValue(const std::string& s) : v_(std::in_place, s) {}
  GrammarValue(std::string&& s) : v_(std::in_place, std::move(s)) {}
  GrammarValue(std::string_view s) : v_(std::in_place, std::string(s)) {}
  GrammarValue(const char* s) : v_(std::in_place, std::string(s)) {}
  GrammarValue(std::shared_ptr<GrammarList> l) : v_(std::in_place, std::move(l)) {}
  GrammarValue(std::shared_ptr<GrammarMap> m) : v_(std::in_place, std::move(m)) {}
  GrammarValue(std::shared_ptr<URI> u) : v_(std::in_place, std::move(u)) {}
  GrammarValue(std::shared_ptr<NameAddrHeader> n) : v_(std::in_place, std::move(n)) {}
  GrammarValue(std::shared_ptr<ParsedData> d) : v_(std::in_place, std::move(d)) {}
  GrammarValue(GrammarObject o) : v_(std::in_place, std::move(o)) {}

  // A value holding the object by reference (see GrammarObject).
  template <class T>
  static GrammarValue object(std::shared_ptr<T> object) {
    return GrammarValue(GrammarObject(std::move(object)));
  }

  // A list of the given values, in order.
  template <class... Ts>
  static GrammarValue list(Ts&&... items) {
    auto l = std::make_shared<GrammarList>();
    l->reserve(sizeof...(items));
    (l->emplace_back(std::forward<Ts>(items)), ...);
    return GrammarValue(std::move(l));
  }
  static GrammarValue list(GrammarList items) {
    return GrammarValue(std::make_shared<GrammarList>(std::move(items)));
  }

  bool isAbsent() const { return std::holds_alternative<std::monostate>(v_.v); }
  bool isBool() const { return std::holds_alternative<bool>(v_.v); }
  bool isInteger() const { return std::holds_alternative<std::int64_t>(v_.v); }
  bool isReal() const { return std::holds_alternative<double>(v_.v); }
  bool isText() const { return std::holds_alternative<std::string>(v_.v); }
  bool isList() const { return std::holds_alternative<std::shared_ptr<GrammarList>>(v_.v); }
  bool isMap() const { return std::holds_alternative<std::shared_ptr<GrammarMap>>(v_.v); }
  bool isUri() const { return std::holds_alternative<std::shared_ptr<URI>>(v_.v); }
  bool isNameAddr() const { return std::holds_alternative<std::shared_ptr<NameAddrHeader>>(v_.v); }
  bool isParsedData() const { return std::holds_alternative<std::shared_ptr<ParsedData>>(v_.v); }
  bool isObject() const { return std::holds_alternative<GrammarObject>(v_.v); }

  // Accessors; each throws std::bad_variant_access for a value of another kind.
  bool boolean() const { return std::get<bool>(v_.v); }
  std::int64_t integer() const { return std::get<std::int64_t>(v_.v); }
  double real() const { return std::get<double>(v_.v); }
  const std::string& text() const { return std::get<std::string>(v_.v); }
  // The text moved out, for a value read once: the value keeps an empty text.
  std::string takeText() { return std::move(std::get<std::string>(v_.v)); }
  const GrammarList& items() const { return *std::get<std::shared_ptr<GrammarList>>(v_.v); }
  const GrammarMap& map() const { return *std::get<std::shared_ptr<GrammarMap>>(v_.v); }
  const std::shared_ptr<URI>& uri() const { return std::get<std::shared_ptr<URI>>(v_.v); }
  const std::shared_ptr<NameAddrHeader>& nameAddr() const {
    return std::get<std::shared_ptr<NameAddrHeader>>(v_.v);
  }
  const std::shared_ptr<ParsedData>& parsedData() const {
    return std::get<std::shared_ptr<ParsedData>>(v_.v);
  }
  // The object when the value holds one stored as a T, else null (never throws).
  template <class T>
  std::shared_ptr<T> objectAs() const {
    const GrammarObject* o = std::get_if<GrammarObject>(&v_.v);
    return o ? o->as<T>() : nullptr;
  }
  const Storage& storage() const { return v_.v; }

  // The text form a parameter value takes when a URI or name-addr stores it: a text as it is,
  // numbers in decimal (a real number always with a fraction, 0.5 or 1.0), a truth value as
  // true/false, anything else as `toDebugString`.
  std::string toText() const;

  // A readable rendering for logs and tests: lists as [a, b], maps as {k: v}, absent as null,
  // objects by their own printing.
  std::string toDebugString() const;

  // Texts, numbers and truth values compare by value, lists and maps element by element, objects
  // by identity.
  friend bool operator==(const GrammarValue& a, const GrammarValue& b);

 private:
  // The variant, held so that the kinds most rule values are (absent, truth values, numbers)
  // are destroyed, copied and moved without the variant's dispatch on its kind: those are
  // trivially destructible and copied member by member here; the others go through the
  // variant's own operations.
  struct Held {
    union {
      Storage v;
    };
    Held() : v() {}
    template <class T>
    Held(std::in_place_t, T&& value) : v(std::forward<T>(value)) {}
    Held(const Held& other) { construct(other.v); }
    Held(Held&& other) noexcept {
      // Most values moved are absent: built in line.
      if (other.v.index() == 0) {
        new (&v) Storage();
      } else {
        construct(std::move(other.v));
      }
    }
    Held& operator=(const Held& other) {
      if (this != &other) {
        Held copy(other);
        destroy();
        construct(std::move(copy.v));
      }
      return *this;
    }
    Held& operator=(Held&& other) noexcept {
      if (this != &other) {
        destroy();
        construct(std::move(other.v));
      }
      return *this;
    }
    ~Held() { destroy(); }

    // Whether the held kind is one of the trivially destructible first four.
    static bool trivial(const Storage& s) { return s.index() <= 3; }
    template <class S>
    void construct(S&& from) {
      switch (from.index()) {
        case 0: new (&v) Storage(); return;
        case 1: new (&v) Storage(std::in_place_index<1>, *std::get_if<1>(&from)); return;
        case 2: new (&v) Storage(std::in_place_index<2>, *std::get_if<2>(&from)); return;
        case 3: new (&v) Storage(std::in_place_index<3>, *std::get_if<3>(&from)); return;
        default:
          if constexpr (std::is_lvalue_reference_v<S>) {
            copyOwning(v, from);
          } else {
            moveOwning(v, std::move(from));
          }
          return;
      }
    }
    void destroy() noexcept {
      if (!trivial(v)) destroyOwning(v);
    }
    // The kinds that own something (a text, a shared object): copied, moved and destroyed by one
    // function each, out of line, rather than by the variant's visit written out at every rule
    // that makes, passes on or drops a value.
    static void copyOwning(Storage& to, const Storage& from);
    static void moveOwning(Storage& to, Storage&& from) noexcept;
    static void destroyOwning(Storage& v) noexcept;
  };
  static_assert(std::is_trivially_destructible_v<std::variant_alternative_t<0, Storage>> &&
                std::is_trivially_destructible_v<std::variant_alternative_t<1, Storage>> &&
                std::is_trivially_destructible_v<std::variant_alternative_t<2, Storage>> &&
                std::is_trivially_destructible_v<std::variant_alternative_t<3, Storage>> &&
                !std::is_trivially_destructible_v<std::variant_alternative_t<4, Storage>>);
  Held v_;
};

}  // namespace corvane
