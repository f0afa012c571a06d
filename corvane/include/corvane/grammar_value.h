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
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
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
  explicit GrammarValue(bool b) : v_(b) {}
  GrammarValue(int i) : v_(static_cast<std::int64_t>(i)) {}
  GrammarValue(std::int64_t i) : v_(i) {}
  GrammarValue(double d) : v_(d) {}
  GrammarValue(std::string s) : v_(std::move(s)) {}
  GrammarValue(std::string_view s) : v_(std::string(s)) {}
  GrammarValue(const char* s) : v_(std::string(s)) {}
  GrammarValue(std::shared_ptr<GrammarList> l) : v_(std::move(l)) {}
  GrammarValue(std::shared_ptr<GrammarMap> m) : v_(std::move(m)) {}
  GrammarValue(std::shared_ptr<URI> u) : v_(std::move(u)) {}
  GrammarValue(std::shared_ptr<NameAddrHeader> n) : v_(std::move(n)) {}
  GrammarValue(std::shared_ptr<ParsedData> d) : v_(std::move(d)) {}
  GrammarValue(GrammarObject o) : v_(std::move(o)) {}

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

  bool isAbsent() const { return std::holds_alternative<std::monostate>(v_); }
  bool isBool() const { return std::holds_alternative<bool>(v_); }
  bool isInteger() const { return std::holds_alternative<std::int64_t>(v_); }
  bool isReal() const { return std::holds_alternative<double>(v_); }
  bool isText() const { return std::holds_alternative<std::string>(v_); }
  bool isList() const { return std::holds_alternative<std::shared_ptr<GrammarList>>(v_); }
  bool isMap() const { return std::holds_alternative<std::shared_ptr<GrammarMap>>(v_); }
  bool isUri() const { return std::holds_alternative<std::shared_ptr<URI>>(v_); }
  bool isNameAddr() const { return std::holds_alternative<std::shared_ptr<NameAddrHeader>>(v_); }
  bool isParsedData() const { return std::holds_alternative<std::shared_ptr<ParsedData>>(v_); }
  bool isObject() const { return std::holds_alternative<GrammarObject>(v_); }

  // Accessors; each throws std::bad_variant_access for a value of another kind.
  bool boolean() const { return std::get<bool>(v_); }
  std::int64_t integer() const { return std::get<std::int64_t>(v_); }
  double real() const { return std::get<double>(v_); }
  const std::string& text() const { return std::get<std::string>(v_); }
  const GrammarList& items() const { return *std::get<std::shared_ptr<GrammarList>>(v_); }
  const GrammarMap& map() const { return *std::get<std::shared_ptr<GrammarMap>>(v_); }
  const std::shared_ptr<URI>& uri() const { return std::get<std::shared_ptr<URI>>(v_); }
  const std::shared_ptr<NameAddrHeader>& nameAddr() const {
    return std::get<std::shared_ptr<NameAddrHeader>>(v_);
  }
  const std::shared_ptr<ParsedData>& parsedData() const {
    return std::get<std::shared_ptr<ParsedData>>(v_);
  }
  // The object when the value holds one stored as a T, else null (never throws).
  template <class T>
  std::shared_ptr<T> objectAs() const {
    const GrammarObject* o = std::get_if<GrammarObject>(&v_);
    return o ? o->as<T>() : nullptr;
  }
  const Storage& storage() const { return v_; }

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
  Storage v_;
};

}  // namespace corvane
