#pragma once
// The JSON shapes of the cloud document database's REST interface (v1), written once for every
// client of it: typed field values and their decoding into plain values, filters, orders,
// cursors, structured queries, and the percent-encoded document paths that go into URLs.
//
//   Json query = firestoreQuery("contacts",
//                               {firestoreFilter("kind", "EQUAL", QStringLiteral("external"))},
//                               {.orderBy = Json::array({firestoreOrder("normalizedSortName")}),
//                                .limit = 51});
//   PlainMap fields = decodeFirestoreFields(document["fields"]);
//
// Everything here is a pure function. Decoding never trusts the answer's shape: unknown or
// malformed typed values give none, and only a list member that is not a list, or nesting deeper
// than kMaxFirestoreNesting, is a decoding error (FirestoreDecodeError).

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

#include <QList>
#include <QString>
#include <QStringList>

#include "quillmarsh/core/clock.h"
#include "quillmarsh/core/json.h"

namespace quillmarsh {

class PlainValue;
using PlainList = std::vector<PlainValue>;
using PlainMap = std::map<QString, PlainValue>;

// A field value as the directory code reads it: none, text, boolean, integer, a fractional
// number, a list, a map, or "other" (a JSON object or list where a scalar was due, kept as a mark
// only). Lists and maps are shared and never change once built.
class PlainValue {
 public:
  PlainValue() = default;
  PlainValue(std::nullptr_t) {}
  PlainValue(QString text) : value_(std::move(text)) {}
  PlainValue(const char* text) : value_(QString::fromUtf8(text)) {}
  PlainValue(bool flag) : value_(flag) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) PlainValue(T number) : value_(std::int64_t(number)) {}
  PlainValue(double number) : value_(number) {}
  PlainValue(PlainList list) : value_(std::make_shared<const PlainList>(std::move(list))) {}
  PlainValue(PlainMap map) : value_(std::make_shared<const PlainMap>(std::move(map))) {}
  PlainValue(const QStringList& texts);

  static PlainValue other();

  bool isNull() const { return std::holds_alternative<std::monostate>(value_); }
  bool isOther() const { return std::holds_alternative<Other>(value_); }
  const QString* text() const { return std::get_if<QString>(&value_); }
  std::optional<bool> boolean() const;
  std::optional<std::int64_t> integer() const;
  std::optional<double> fraction() const;
  // An integer, or a fractional number truncated toward zero and clamped to 64 bits.
  std::optional<std::int64_t> truncatedNumber() const;
  const PlainList* list() const;
  const PlainMap* map() const;
  bool isTrue() const { return boolean() == true; }

  // Numbers compare by value (1 equals 1.0); lists and maps by content.
  friend bool operator==(const PlainValue& a, const PlainValue& b);

 private:
  struct Other {
    bool operator==(const Other&) const = default;
  };
  std::variant<std::monostate, QString, bool, std::int64_t, double,
               std::shared_ptr<const PlainList>, std::shared_ptr<const PlainMap>, Other>
      value_;
};

// A member of a map, none when absent or when `map` is no map.
const PlainValue& plainMember(const PlainValue& map, const QString& name);
const PlainValue& plainMember(const PlainMap& map, const QString& name);

// The answer's shape is not what the interface defines (a list member that is not a list, or
// nesting deeper than kMaxFirestoreNesting).
class FirestoreDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Lists and maps inside one another deeper than this are refused: the service itself allows 20,
// and a hostile answer must not exhaust the stack.
inline constexpr int kMaxFirestoreNesting = 64;

// The typed value of none, a boolean, an integer (as decimal text), a text or a list of those;
// anything else raises std::invalid_argument("Unsupported Firestore value").
Json firestoreValue(const PlainValue& value);
// {"referenceValue": name} and {"timestampValue": RFC 3339 UTC text with fraction and "Z"}.
Json firestoreReference(const QString& name);
Json firestoreTimestamp(WallTime time);

PlainValue decodeFirestoreValue(const Json& json);
PlainMap decodeFirestoreFields(const Json& json);

Json firestoreFilter(const QString& fieldPath, const QString& op, const PlainValue& value);
Json firestoreOrder(const QString& fieldPath);
// "__name__" IN the given full resource names, in order.
Json referenceFilter(const QStringList& names);
// {"values": [...], "before": before}: one value per order clause.
Json firestoreCursor(Json values, bool before);

struct FirestoreQueryOptions {
  std::optional<Json> orderBy{};
  std::optional<Json> startAt{};
  std::optional<Json> endAt{};
  std::optional<int> limit{};
};
// Members in the order from, where, orderBy, startAt, endAt, limit.
Json firestoreQuery(const QString& collectionId, const QList<Json>& filters,
                    const FirestoreQueryOptions& options = {});

// The documents root of a project: "projects/<id>/databases/(default)/documents".
QString firestoreDocumentsRoot(const QString& projectId);

// A document or collection path for a URL: the segments percent-encoded one by one (":" kept, so
// "canonical:…" ids and ":runQuery" verbs read as written) and joined by "/". None when a segment
// is empty, ".", ".." or holds a "/": such an id would name another document than the one meant.
std::optional<QString> firestorePath(const QStringList& segments);

// The last "/"-separated segment of a resource name.
QString firestoreDocumentId(const QString& name);

}  // namespace quillmarsh
