/*
 * Turns typed Firestore JSON into PlainValue trees and, in the other direction, builds the JSON of
 * values, filters and queries. Decoding enters at depth 0 and then recurses between decodeValue
 * and decodeFields, with the depth raised by one for the contents of a list or map. Queries are
 * built from the inside out: firestoreValue feeds firestoreFilter, and firestoreQuery puts
 * finished filters, orders and cursors into one object. No state is kept between calls, apart from
 * one constant empty value that member lookups hand out by reference.
 */
#include "features/contacts/data/firestore_codec.h"

#include <cmath>
#include <limits>

#include <QUrl>

#include "quillmarsh/core/time_text.h"

namespace quillmarsh {

namespace {

// Lives as long as the program, so plainMember can return a reference even when there is no member
// to refer to.
const PlainValue& noValue() {
  static const PlainValue none;
  return none;
}

// A decimal integer with an optional sign that fits in 64 bits.
std::optional<std::int64_t> parseDecimal(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Reached with empty text or a lone sign: without this check "-" would read as 0.
  if (i == text.size()) return std::nullopt;
  // Accumulated as a negative number: the range of int64 is one larger on that side.
  std::int64_t value = 0;
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const int digit = text[i] - '0';
    // The limit is tested before the multiplication, because signed overflow is undefined. With
    // digit 8 the limit is -922337203685477580, so a value equal to it passes and gives exactly
    // the lowest int64; with digit 9 the limit is -922337203685477579 and the same value is
    // refused.
    if (value < (lowest + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // 9223372036854775808 without a minus has no positive int64, and negating the lowest value
    // would overflow. With the minus it is valid and skips this branch.
    if (value == lowest) return std::nullopt;
    value = -value;
  }
  return value;
}

// A scalar as received ("its value, unchanged"): containers are kept only as a mark.
PlainValue scalarOf(const Json& json) {
  switch (json.type()) {
    case Json::value_t::null:
      return {};
    case Json::value_t::string:
      return QString::fromStdString(json.get<std::string>());
    case Json::value_t::boolean:
      return json.get<bool>();
    case Json::value_t::number_integer:
      return json.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto number = json.get<std::uint64_t>();
      if (number <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        return std::int64_t(number);
      }
      // Above the int64 range the number continues as a double, which keeps its size but may lose
      // its last digits.
      return double(number);
    }
    case Json::value_t::number_float:
      return json.get<double>();
    default:
      return PlainValue::other();
  }
}

// Declared ahead because decodeFields and decodeValue call each other.
PlainValue decodeValue(const Json& json, int depth);

// Anything but an object gives an empty map, not an error. The depth is passed on as it is, since
// the caller has already raised it for this map.
PlainMap decodeFields(const Json& json, int depth) {
  PlainMap fields;
  if (!json.is_object()) return fields;
  for (const auto& [key, value] : json.items()) {
    fields.insert_or_assign(QString::fromStdString(key), decodeValue(value, depth));
  }
  return fields;
}

// The first kind found in the order below decides, and further members are ignored. A "nullValue",
// an unknown kind and a non-object all end as none.
PlainValue decodeValue(const Json& json, int depth) {
  if (!json.is_object()) return {};
  for (const char* kind : {"stringValue", "referenceValue", "booleanValue", "integerValue",
                           "doubleValue", "timestampValue"}) {
    const auto found = json.find(kind);
    if (found == json.end()) continue;
    // The scalar keeps the JSON type it arrived with, whatever its kind says: timestamps and
    // references stay text, and so does a doubleValue sent as "NaN".
    if (std::string_view(kind) != "integerValue") return scalarOf(*found);
    // The integer's text: a container can never be one (and is not turned into text at all).
    if (found->is_structured()) return {};
    // The integer is normally text, but a plain JSON number is accepted too by way of its written
    // form. A boolean or null ends up here as well and fails in parseDecimal.
    const std::string text = found->is_string() ? found->get<std::string>() : dumpJson(*found);
    if (const auto number = parseDecimal(text)) return *number;
    return {};
  }
  const auto array = json.find("arrayValue");
  if (array != json.end() && array->is_object()) {
    // Checked before the contents are read, so recursion stops in time: containers at depths 0 to
    // 63 are decoded, and one at depth 64 raises the error even if it is empty.
    if (depth >= kMaxFirestoreNesting)
      throw FirestoreDecodeError("Firestore value nested too deep");
    PlainList values;
    // An arrayValue without "values" is an empty list, which is not the same as none.
    const auto list = array->find("values");
    if (list != array->end()) {
      if (!list->is_array()) throw FirestoreDecodeError("Firestore arrayValue values not a list");
      values.reserve(list->size());
      for (const Json& element : *list) values.push_back(decodeValue(element, depth + 1));
    }
    return values;
  }
  const auto map = json.find("mapValue");
  if (map != json.end() && map->is_object()) {
    if (depth >= kMaxFirestoreNesting)
      throw FirestoreDecodeError("Firestore value nested too deep");
    const auto fields = map->find("fields");
    return fields == map->end() ? PlainMap{} : decodeFields(*fields, depth + 1);
  }
  return {};
}

}  // namespace

PlainValue::PlainValue(const QStringList& texts) {
  PlainList list;
  list.reserve(std::size_t(texts.size()));
  for (const QString& text : texts) list.emplace_back(text);
  value_ = std::make_shared<const PlainList>(std::move(list));
}

// Other is a private type, so this function is how outside code gets such a value.
PlainValue PlainValue::other() {
  PlainValue value;
  value.value_ = Other{};
  return value;
}

std::optional<bool> PlainValue::boolean() const {
  if (const bool* flag = std::get_if<bool>(&value_)) return *flag;
  return std::nullopt;
}

std::optional<std::int64_t> PlainValue::integer() const {
  if (const auto* number = std::get_if<std::int64_t>(&value_)) return *number;
  return std::nullopt;
}

std::optional<double> PlainValue::fraction() const {
  if (const double* number = std::get_if<double>(&value_)) return *number;
  return std::nullopt;
}

// None means that the value is no number at all. 2.9 gives 2, -2.9 gives -2, and NaN gives 0.
std::optional<std::int64_t> PlainValue::truncatedNumber() const {
  if (const auto number = integer()) return number;
  const auto number = fraction();
  if (!number) return std::nullopt;
  // A cast of a value outside the range is undefined: clamp first. 2^63 is exact in a double.
  constexpr double limit = 9223372036854775808.0;
  if (std::isnan(*number)) return 0;
  // The two bounds differ on purpose: 2^63 itself no longer fits and is clamped, while -2^63 fits
  // exactly and goes through the cast.
  if (*number >= limit) return std::numeric_limits<std::int64_t>::max();
  if (*number < -limit) return std::numeric_limits<std::int64_t>::min();
  return std::int64_t(*number);
}

// The pointer refers to the shared list and stays valid only while some PlainValue still holds
// that list.
const PlainList* PlainValue::list() const {
  if (const auto* list = std::get_if<std::shared_ptr<const PlainList>>(&value_)) return list->get();
  return nullptr;
}

const PlainMap* PlainValue::map() const {
  if (const auto* map = std::get_if<std::shared_ptr<const PlainMap>>(&value_)) return map->get();
  return nullptr;
}

bool operator==(const PlainValue& a, const PlainValue& b) {
  const auto numberOf = [](const PlainValue& value) -> std::optional<double> {
    if (const auto integer = value.integer()) return double(*integer);
    return value.fraction();
  };
  // Two integers must be compared before the conversion to double, which is exact only up to 2^53:
  // 9007199254740993 and 9007199254740992 would otherwise count as equal.
  if (a.integer() && b.integer()) return *a.integer() == *b.integer();
  if (const auto x = numberOf(a), y = numberOf(b); x && y) return *x == *y;
  if (a.list() && b.list()) return *a.list() == *b.list();
  if (a.map() && b.map()) return *a.map() == *b.map();
  // The variant would compare shared pointers by address, so no list or map may reach the last
  // line. What remains there differs by type as well: true does not equal 1.
  if (a.list() || b.list() || a.map() || b.map()) return false;
  return a.value_ == b.value_;
}

const PlainValue& plainMember(const PlainMap& map, const QString& name) {
  const auto found = map.find(name);
  return found == map.end() ? noValue() : found->second;
}

// Since a value that is no map gives none, lookups can be chained without checking each level.
const PlainValue& plainMember(const PlainValue& map, const QString& name) {
  return map.map() ? plainMember(*map.map(), name) : noValue();
}

Json firestoreValue(const PlainValue& value) {
  if (value.isNull()) return Json{{"nullValue", nullptr}};
  if (const auto flag = value.boolean()) return Json{{"booleanValue", *flag}};
  if (const auto number = value.integer()) {
    return Json{{"integerValue", std::to_string(*number)}};
  }
  if (const QString* text = value.text()) return Json{{"stringValue", *text}};
  if (const PlainList* list = value.list()) {
    // Starts as an array so that an empty list is written as [] and not as null.
    Json values = Json::array();
    for (const PlainValue& element : *list) values.push_back(firestoreValue(element));
    return Json{{"arrayValue", {{"values", std::move(values)}}}};
  }
  // Fractions, maps and "other" values end here. One such element inside a list makes the whole
  // call fail, so no partial list is returned.
  throw std::invalid_argument("Unsupported Firestore value");
}

Json firestoreReference(const QString& name) {
  return Json{{"referenceValue", name}};
}

Json firestoreTimestamp(WallTime time) {
  return Json{{"timestampValue", formatUtcTime(time)}};
}

PlainValue decodeFirestoreValue(const Json& json) {
  return decodeValue(json, 0);
}

PlainMap decodeFirestoreFields(const Json& json) {
  return decodeFields(json, 0);
}

Json firestoreFilter(const QString& fieldPath, const QString& op, const PlainValue& value) {
  return Json{
      {"fieldFilter",
       {{"field", {{"fieldPath", fieldPath}}}, {"op", op}, {"value", firestoreValue(value)}}}};
}

Json firestoreOrder(const QString& fieldPath) {
  return Json{{"field", {{"fieldPath", fieldPath}}}, {"direction", "ASCENDING"}};
}

Json referenceFilter(const QStringList& names) {
  Json values = Json::array();
  for (const QString& name : names) values.push_back(firestoreReference(name));
  return Json{{"fieldFilter",
               {{"field", {{"fieldPath", "__name__"}}},
                {"op", "IN"},
                {"value", {{"arrayValue", {{"values", std::move(values)}}}}}}}};
}

Json firestoreCursor(Json values, bool before) {
  return Json{{"values", std::move(values)}, {"before", before}};
}

Json firestoreQuery(const QString& collectionId, const QList<Json>& filters,
                    const FirestoreQueryOptions& options) {
  Json query = Json::object();
  query["from"] = Json::array({{{"collectionId", collectionId}}});
  // A single filter stands alone, two or more are joined under AND, and with none the "where"
  // member is left out.
  if (filters.size() == 1) {
    query["where"] = filters.front();
  } else if (!filters.isEmpty()) {
    Json all = Json::array();
    for (const Json& filter : filters) all.push_back(filter);
    query["where"] = {{"compositeFilter", {{"op", "AND"}, {"filters", std::move(all)}}}};
  }
  if (options.orderBy) query["orderBy"] = *options.orderBy;
  if (options.startAt) query["startAt"] = *options.startAt;
  if (options.endAt) query["endAt"] = *options.endAt;
  if (options.limit) query["limit"] = *options.limit;
  return query;
}

QString firestoreDocumentsRoot(const QString& projectId) {
  return QStringLiteral("projects/") + projectId + QStringLiteral("/databases/(default)/documents");
}

std::optional<QString> firestorePath(const QStringList& segments) {
  QStringList encoded;
  for (const QString& segment : segments) {
    // Percent-encoding leaves dots as they are, so "." and ".." would act as path steps in a URL.
    // One bad segment voids the whole path.
    if (segment.isEmpty() || segment == u"." || segment == u".." || segment.contains(u'/')) {
      return std::nullopt;
    }
    // The encoded bytes are pure ASCII, so Latin-1 loses nothing: "a b:c" becomes "a%20b:c".
    encoded.append(QString::fromLatin1(QUrl::toPercentEncoding(segment, ":")));
  }
  if (encoded.isEmpty()) return std::nullopt;
  return encoded.join(u'/');
}

// A name without a slash comes back whole, and one that ends in a slash gives empty text.
QString firestoreDocumentId(const QString& name) {
  const qsizetype slash = name.lastIndexOf(u'/');
  return slash < 0 ? name : name.mid(slash + 1);
}

}  // namespace quillmarsh
