// The cloud document database's REST v1 documents interface, as the directory uses it: documents
// by path (GET, PATCH without a mask), collection listings with "pageSize" and "pageToken",
// ":runQuery" and ":runAggregationQuery" with the structured queries of the service (field
// filters EQUAL, ARRAY_CONTAINS and IN, AND composites, orders, cursors, limit), and the access
// rules of the project: a member of a company reads its data, and writes only below its own user
// document.

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

#include <QDateTime>
#include <QRegularExpression>
#include <QUrl>

#include "local_platform_impl.h"
#include "quillmarsh/core/time_text.h"

namespace quillmarsh::testing {

namespace {

// Values in a query that names documents by IN: the service allows 30.
constexpr std::size_t kMaxInValues = 30;
// Both the default and the ceiling: a request for 1000 documents gets 300, and so does one with 0,
// a negative size or text that is not a number.
constexpr int kDefaultPageSize = 300;

// The code appears twice, as the HTTP status and inside the error body, so both come from the one
// argument.
PlatformAnswer status(int code, const char* state, const QString& message) {
  return PlatformAnswer::of(code,
                            {{"error", {{"code", code}, {"message", message}, {"status", state}}}});
}

PlatformAnswer invalid(const QString& message) {
  return status(400, "INVALID_ARGUMENT", message);
}

PlatformAnswer ok(Json body) {
  return PlatformAnswer::of(200, std::move(body));
}

// Millisecond precision, as in "2026-01-01T00:00:00.123Z". PATCH and the read times use it;
// commits use microsecondNow.
std::string nowText() {
  return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
}

// The service's commit times carry microseconds.
std::string microsecondNow() {
  const auto now = std::chrono::time_point_cast<Micros>(std::chrono::system_clock::now());
  std::string text = formatUtcTime(now);
  // Always six digits, as the service writes them.
  if (text.size() == 24) text.insert(23, "000");
  return text;
}

// Two update times name the same instant (their texts may differ in fraction digits).
bool sameInstant(const std::string& a, const std::string& b) {
  // Equal texts match even if they cannot be parsed. Otherwise both must parse, so ".123Z" and
  // ".123000Z" match while an unreadable time matches nothing but itself.
  if (a == b) return true;
  const auto x = parseTime(a);
  const auto y = parseTime(b);
  return x && y && *x == *y;
}

// A request that the service refuses; thrown inside and answered as it is.
struct Refusal {
  // Caught in LocalPlatform::Impl::documents, so helpers deep inside a query can end the request
  // without passing an error up through each caller.
  PlatformAnswer answer;
};

// Being noreturn, it can stand at the end of functions that return a value, such as typeRank and
// matches.
[[noreturn]] void refuse(const QString& message) {
  throw Refusal{invalid(message)};
}

// Gives null for an absent member and for an object that is not one, so lookups can be nested
// without checks in between. The result refers into `object`, which therefore must outlive it; a
// temporary must not be passed if the result is kept.
const Json& member(const Json& object, const char* key) {
  static const Json none;
  if (!object.is_object()) return none;
  const auto found = object.find(key);
  return found == object.end() ? none : *found;
}

// ---- typed values: order and equality as the service defines them ----

int typeRank(const Json& value) {
  // The rank orders values of different kinds: null, boolean, number, timestamp, string,
  // reference, array, map. Integers and doubles share rank 2, so they are compared by value with
  // each other. A kind not listed ends the request with a 400.
  if (value.contains("nullValue")) return 0;
  if (value.contains("booleanValue")) return 1;
  if (value.contains("integerValue") || value.contains("doubleValue")) return 2;
  if (value.contains("timestampValue")) return 3;
  if (value.contains("stringValue")) return 4;
  if (value.contains("referenceValue")) return 6;
  if (value.contains("arrayValue")) return 8;
  if (value.contains("mapValue")) return 9;
  refuse(QStringLiteral("Unsupported value kind"));
}

long double numberOf(const Json& value) {
  // An integer may come as a JSON string, "42", or as a plain number. On x86-64 Linux a long
  // double holds 64-bit integers exactly, where a double would make 9007199254740993 equal to
  // 9007199254740992. Text that is no number throws and is answered as an invalid argument.
  if (value.contains("integerValue")) {
    const Json& integer = value["integerValue"];
    if (integer.is_string()) return std::stold(integer.get<std::string>());
    return integer.get<long double>();
  }
  return value["doubleValue"].get<long double>();
}

QStringList segmentsOf(const std::string& name) {
  return QString::fromStdString(name).split(u'/');
}

int compareValues(const Json& a, const Json& b);

// The first differing element decides, and a list that is the beginning of another comes first:
// [1, 9] is before [2], and [1, 2] is before [1, 2, 0].
int compareLists(const Json& a, const Json& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const int c = compareValues(a[i], b[i])) return c;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

int compareValues(const Json& a, const Json& b) {
  const int ra = typeRank(a);
  const int rb = typeRank(b);
  // Values of different kinds are settled by rank alone, so the cases below can rely on both sides
  // having the same kind.
  if (ra != rb) return ra < rb ? -1 : 1;
  const auto order = [](const auto& x, const auto& y) { return x < y ? -1 : y < x ? 1 : 0; };
  switch (ra) {
    case 1:
      return order(a["booleanValue"].get<bool>(), b["booleanValue"].get<bool>());
    case 2:
      return order(numberOf(a), numberOf(b));
    case 3:
      return order(a["timestampValue"].get<std::string>(), b["timestampValue"].get<std::string>());
    case 4:
      // UTF-8 bytes: the service orders strings by their encoded form.
      return order(a["stringValue"].get<std::string>(), b["stringValue"].get<std::string>());
    case 6: {
      // Compared segment by segment, not as one text: "x/y" comes before "x-1/y" because "x" is
      // shorter than "x-1", whereas a plain text comparison would reverse them, as "-" sorts
      // before "/".
      const QStringList x = segmentsOf(a["referenceValue"].get<std::string>());
      const QStringList y = segmentsOf(b["referenceValue"].get<std::string>());
      for (qsizetype i = 0; i < std::min(x.size(), y.size()); ++i) {
        if (const int c = order(x[i].toStdString(), y[i].toStdString())) return c;
      }
      return order(x.size(), y.size());
    }
    case 8:
      // An empty array may be written as an "arrayValue" without "values", so a missing list
      // counts as an empty one.
      return compareLists(
          member(a["arrayValue"], "values").is_array() ? a["arrayValue"]["values"] : Json::array(),
          member(b["arrayValue"], "values").is_array() ? b["arrayValue"]["values"] : Json::array());
    case 9:
      // Maps are compared by their dumped text, not member by member. An integer 1 and a double
      // 1.0 are equal as plain values, but make the maps that contain them differ.
      return order(dumpJson(a), dumpJson(b));
    // Only nulls get here, and they are equal to each other.
    default:
      return 0;
  }
}

// Equality follows the ordering, so a filter for the integer "2" also matches a stored double 2.0.
bool sameValue(const Json& a, const Json& b) {
  return typeRank(a) == typeRank(b) && compareValues(a, b) == 0;
}

}  // namespace

// ---- the store ----

struct DocumentDatabase {
  // One object of this type serves a single request and works directly on the platform's account
  // through this reference.
  LocalPlatform::Impl& impl;
  // The identity of the caller, split from the uid in LocalPlatform::Impl::documents; allowed and
  // photoWriteAllowed compare paths with it.
  QString account;
  QString user;

  // The store is one flat object from path to document, with keys such as
  // "/companies/acc-demo/contacts/c-grace"; collections exist only as common prefixes of keys. If
  // the account has no such object yet, an empty one is put in place.
  Json& store() {
    Json& documents = impl.account["documents"];
    if (!documents.is_object()) documents = Json::object();
    return documents;
  }
  QString root() const {
    return QStringLiteral("projects/%1/databases/(default)/documents").arg(impl.options.projectId);
  }
  // The segments "companies" and "acc-demo" give "/companies/acc-demo", the form of key that
  // seedDirectory writes too.
  static std::string keyOf(const QStringList& segments) {
    return (u'/' + segments.join(u'/')).toStdString();
  }
  QString nameOf(const QStringList& segments) const { return root() + u'/' + segments.join(u'/'); }

  // The document as the service writes it: its full name first.
  Json document(const QStringList& segments, const Json& stored) const {
    // Documents written by PATCH or a commit are stored complete. Seeded ones hold only their
    // fields, so their name and two fixed times are added here on reading. The fixed update time
    // lets a client read a seeded document and send that time back as a precondition.
    if (stored.contains("name")) return stored;
    Json document = {{"name", nameOf(segments)}};
    document["fields"] = stored.value("fields", Json::object());
    document["createTime"] = stored.value("createTime", "2026-01-01T00:00:00.000000Z");
    document["updateTime"] = stored.value("updateTime", "2026-01-01T00:00:00.000000Z");
    return document;
  }

  // Members of the company read its data; a user reads and writes only its own documents.
  bool allowed(const QStringList& segments, bool write) const {
    // Works for collections as well as documents. For user u-ada, "companies/acc-demo/contacts"
    // can be read, but the "users" collection itself cannot, because it has only three segments
    // and would list other users.
    if (segments.size() < 2 || segments[0] != u"companies" || segments[1] != account) return false;
    const bool underUsers = segments.size() >= 3 && segments[2] == u"users";
    if (underUsers && (segments.size() < 4 || segments[3] != user)) return false;
    // A write needs a fifth segment, that is, a place below the user's document. The user document
    // itself has four, so writing it is left to the narrower photoWriteAllowed.
    return !write || (underUsers && segments.size() >= 5);
  }

  // The documents directly in a collection, ordered by id.
  std::vector<std::pair<QStringList, Json>> children(const QStringList& collection) {
    std::vector<std::pair<QStringList, Json>> found;
    // The slash at the end keeps "/companies/a/contacts" from also taking in documents of a
    // collection such as "contactsOld".
    const std::string prefix = keyOf(collection) + '/';
    for (const auto& [key, stored] : store().items()) {
      if (key.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string id = key.substr(prefix.size());
      // A slash left in the rest means a document of a nested collection, which does not belong to
      // this one.
      if (id.empty() || id.find('/') != std::string::npos) continue;
      found.emplace_back(collection + QStringList{QString::fromStdString(id)}, stored);
    }
    // Ordered by the UTF-8 bytes of the id. list compares its page token in the same way, so the
    // two must be changed together or pages would skip or repeat documents.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
      return a.first.last().toStdString() < b.first.last().toStdString();
    });
    return found;
  }

  PlatformAnswer list(const PlatformRequest& request, const QStringList& collection) {
    bool sized = false;
    int size = request.queryValue(QStringLiteral("pageSize")).value_or(QString()).toInt(&sized);
    if (!sized || size <= 0) size = kDefaultPageSize;
    size = std::min(size, kDefaultPageSize);
    const auto all = children(collection);
    std::size_t start = 0;
    if (const auto token = request.queryValue(QStringLiteral("pageToken"));
        token && !token->isEmpty()) {
      // The token is the id the page starts after, base64url.
      const QString after = QString::fromUtf8(QByteArray::fromBase64(
          token->toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
      if (after.isEmpty()) refuse(QStringLiteral("Invalid page token"));
      // Skips by comparison instead of looking for the token's id, so paging goes on properly even
      // when that document has been removed between two requests.
      while (start < all.size() && all[start].first.last().toStdString() <= after.toStdString()) {
        ++start;
      }
    }
    Json documents = Json::array();
    // Declared outside the loop because its final value tells whether documents remain for another
    // page.
    std::size_t i = start;
    for (; i < all.size() && documents.size() < std::size_t(size); ++i) {
      documents.push_back(document(all[i].first, all[i].second));
    }
    Json body = Json::object();
    // An empty page has no "documents" member at all, not an empty list.
    if (!documents.empty()) body["documents"] = std::move(documents);
    if (i < all.size()) {
      // The token names the last document served. With five documents and a page size of 2, the
      // first page's token is the second id and the next page starts at the third. The index i - 1
      // is valid, since the size is at least 1 and so the loop has served a document before
      // stopping early.
      body["nextPageToken"] =
          all[i - 1]
              .first.last()
              .toUtf8()
              .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
              .toStdString();
    }
    return ok(std::move(body));
  }

  PlatformAnswer patch(const PlatformRequest& request, const QStringList& segments) {
    // This method replaces the document as a whole, so a request to change only certain fields is
    // refused rather than allowed to delete the others.
    if (request.queryValue(QStringLiteral("updateMask.fieldPaths"))) {
      refuse(QStringLiteral("Update masks are not served here"));
    }
    const Json body = request.json();
    if (!body.is_object() || (body.contains("fields") && !body["fields"].is_object())) {
      refuse(QStringLiteral("Invalid document"));
    }
    // Indexing adds a null entry when the document is new, which is how the next lines recognise
    // it. The checks above must therefore stay ahead of this line, or a refused request would
    // leave an empty entry behind.
    Json& slot = store()[keyOf(segments)];
    const std::string now = nowText();
    // Copied out before the slot is overwritten, so that the creation time survives an update.
    const std::string created = slot.is_object() ? slot.value("createTime", now) : now;
    slot = {{"name", nameOf(segments)},
            {"fields", body.value("fields", Json::object())},
            {"createTime", created},
            {"updateTime", now}};
    return ok(slot);
  }

  // ---- queries ----

  struct Order {
    QString field;
    bool ascending = true;
  };

  // A field's typed value by a dotted path, or none.
  static const Json* fieldOf(const Json& document, const QString& path) {
    // Walks from map to map: "matchKeys.e164" finds "matchKeys" among the fields, then "e164"
    // among the fields of its map value. If a value on the way is not a map, the next step finds
    // no fields and the result is none. The pointer refers into `document`.
    const Json* fields = &member(document, "fields");
    const Json* value = nullptr;
    for (const QString& part : path.split(u'.')) {
      if (!fields->is_object()) return nullptr;
      const auto found = fields->find(part.toStdString());
      if (found == fields->end()) return nullptr;
      value = &*found;
      fields = &member(member(*value, "mapValue"), "fields");
    }
    return value;
  }

  static Json valueOf(const Json& document, const QString& path, bool& present) {
    // The name is not a stored field, so it is wrapped as a reference value and can be filtered,
    // ordered and compared with cursors like any other. It counts as present in each document.
    if (path == u"__name__") {
      present = true;
      return Json{{"referenceValue", document["name"]}};
    }
    const Json* value = fieldOf(document, path);
    present = value != nullptr;
    return present ? *value : Json();
  }

  QString collectionPathOf(const QStringList& parent, const QString& collectionId) const {
    return nameOf(parent + QStringList{collectionId});
  }

  bool matches(const Json& filter, const Json& document, const QString& collectionName) {
    if (const Json& composite = member(filter, "compositeFilter"); composite.is_object()) {
      if (member(composite, "op") != "AND" || !member(composite, "filters").is_array()) {
        refuse(QStringLiteral("Unsupported composite filter"));
      }
      bool all = true;
      // The recursive call stands to the left of && so that it runs even when an earlier part has
      // already failed. The check in run, which evaluates the filter on an empty document, depends
      // on visiting each part this way.
      for (const Json& part : composite["filters"])
        all = matches(part, document, collectionName) && all;
      return all;
    }
    const Json& field = member(filter, "fieldFilter");
    const Json& path = member(member(field, "field"), "fieldPath");
    const Json& op = member(field, "op");
    const Json& value = member(field, "value");
    // Filters of another form, which have no "fieldFilter", also end here because their lookups
    // give null.
    if (!path.is_string() || !op.is_string() || !value.is_object()) {
      refuse(QStringLiteral("Invalid filter"));
    }
    const QString fieldPath = QString::fromStdString(path.get<std::string>());
    if (fieldPath == u"__name__") {
      const Json& values = member(member(value, "arrayValue"), "values");
      // IN carries a list of names and the other operators a single one, so both become a list.
      // Each must be a direct child of the queried collection: ".../contacts/c1" passes,
      // ".../contacts/c1/notes/n1" is refused.
      for (const Json& reference : op == "IN" ? values : Json::array({value})) {
        const Json& name = member(reference, "referenceValue");
        if (!name.is_string() ||
            !QString::fromStdString(name.get<std::string>()).startsWith(collectionName + u'/') ||
            QString::fromStdString(name.get<std::string>())
                .mid(collectionName.size() + 1)
                .contains(u'/')) {
          refuse(QStringLiteral("__name__ filters must name documents of the queried collection"));
        }
      }
    }
    bool present = false;
    const Json actual = valueOf(document, fieldPath, present);
    // A missing field does not equal a stored null; `present` keeps the two apart.
    if (op == "EQUAL") return present && sameValue(actual, value);
    if (op == "ARRAY_CONTAINS") {
      if (!present) return false;
      // A field that is not an array, or an array without elements, simply does not match.
      const Json& elements = member(member(actual, "arrayValue"), "values");
      if (!elements.is_array()) return false;
      return std::any_of(elements.begin(), elements.end(),
                         [&](const Json& element) { return sameValue(element, value); });
    }
    if (op == "IN") {
      const Json& options = member(member(value, "arrayValue"), "values");
      // The form and length of the list are checked before `present` is looked at, so a bad query
      // is refused even if no document has the field.
      if (!options.is_array()) refuse(QStringLiteral("IN needs an array value"));
      if (options.size() > kMaxInValues) {
        refuse(QStringLiteral("'IN' supports up to 30 comparison values."));
      }
      return present && std::any_of(options.begin(), options.end(),
                                    [&](const Json& option) { return sameValue(actual, option); });
    }
    refuse(QStringLiteral("Unsupported operator ") + QString::fromStdString(dumpJson(op)));
  }

  // The documents of a structured query, in its order, within its cursors and limit.
  std::vector<Json> run(const QStringList& parent, const Json& query) {
    const Json& from = member(query, "from");
    if (!from.is_array() || from.size() != 1 || !member(from[0], "collectionId").is_string() ||
        member(from[0], "allDescendants") == true) {
      refuse(QStringLiteral("A query reads exactly one collection"));
    }
    const QString collectionId = QString::fromStdString(from[0]["collectionId"].get<std::string>());
    const QStringList collection = parent + QStringList{collectionId};
    // Access is decided on the collection as a whole, before filters and even when it is empty, so
    // the answer does not depend on what is stored there.
    if (!allowed(collection, false))
      throw Refusal{status(403, "PERMISSION_DENIED", "Missing or insufficient permissions.")};

    std::vector<Order> orders;
    for (const Json& clause :
         member(query, "orderBy").is_array() ? query["orderBy"] : Json::array()) {
      const Json& path = member(member(clause, "field"), "fieldPath");
      if (!path.is_string()) refuse(QStringLiteral("Invalid order"));
      orders.push_back({QString::fromStdString(path.get<std::string>()),
                        member(clause, "direction") != "DESCENDING"});
    }
    // The service orders by the name last, in the direction of the last clause.
    if (orders.empty() || orders.back().field != u"__name__") {
      // Ids are unique within a collection, so ordering by name at the end leaves no ties, and
      // cursors cut at a definite place. An order by "lastName" descending is extended by the
      // name, descending too; without any order the name ascends.
      orders.push_back({QStringLiteral("__name__"), orders.empty() || orders.back().ascending});
    }

    const QString collectionName = nameOf(collection);
    struct Row {
      Json document;
      // One key for each entry of `orders`, in the same sequence; the sort and the cursor
      // comparison index both lists together.
      std::vector<Json> keys;
    };
    std::vector<Row> rows;
    // The filter is checked as a whole first, as the service refuses a bad query even when the
    // collection is empty: evaluating it on an empty document visits every part.
    if (query.contains("where")) {
      matches(query["where"], Json{{"name", ""}, {"fields", Json::object()}}, collectionName);
    }
    for (const auto& [segments, stored] : children(collection)) {
      Row row{document(segments, stored), {}};
      if (query.contains("where") && !matches(query["where"], row.document, collectionName))
        continue;
      bool complete = true;
      for (const Order& order : orders) {
        bool present = false;
        row.keys.push_back(valueOf(row.document, order.field, present));
        complete = complete && present;
      }
      // A document without an ordered field is left out, as the service does.
      if (complete) rows.push_back(std::move(row));
    }
    // Compares only as many values as the cursor has, so a cursor with one value on two orders
    // treats all rows with that first key as equal to it. The sign is reversed for a descending
    // order, so a negative result means that the row comes before the cursor in the result,
    // whatever the direction.
    const auto compareKeys = [&orders](const std::vector<Json>& keys, const Json& values) {
      for (std::size_t i = 0; i < values.size() && i < keys.size(); ++i) {
        const int c = compareValues(keys[i], values[i]);
        if (c != 0) return orders[i].ascending ? c : -c;
      }
      return 0;
    };
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
      for (std::size_t i = 0; i < orders.size(); ++i) {
        const int c = compareValues(a.keys[i], b.keys[i]);
        if (c != 0) return orders[i].ascending ? c < 0 : c > 0;
      }
      return false;
    });
    const auto cursor = [&](const char* key) -> const Json* {
      const Json& at = member(query, key);
      if (at.is_null()) return nullptr;
      // More values than orders would have nothing to be compared with, so such a cursor is
      // refused; fewer are fine.
      if (!member(at, "values").is_array() || at["values"].size() > orders.size()) {
        refuse(QStringLiteral("Invalid cursor"));
      }
      return &at;
    };
    const Json* startAt = cursor("startAt");
    const Json* endAt = cursor("endAt");
    std::vector<Json> documents;
    const Json& limit = member(query, "limit");
    // No limit means all rows and 0 means none.
    if (!limit.is_null() && (!limit.is_number_integer() || limit.get<std::int64_t>() < 0)) {
      refuse(QStringLiteral("Invalid limit"));
    }
    for (const Row& row : rows) {
      if (startAt) {
        const int c = compareKeys(row.keys, (*startAt)["values"]);
        // "before" places the start in front of rows equal to the cursor. With keys 1, 2, 3 and a
        // cursor at 2, true gives 2 and 3, false gives only 3.
        if (member(*startAt, "before") == true ? c < 0 : c <= 0) continue;
      }
      if (endAt) {
        const int c = compareKeys(row.keys, (*endAt)["values"]);
        // The reverse at the end: with the same keys and a cursor at 2, "before" true gives only
        // 1, false gives 1 and 2.
        if (member(*endAt, "before") == true ? c >= 0 : c > 0) continue;
      }
      // Counts documents already taken, so rows passed over by a cursor do not use up the limit.
      if (!limit.is_null() && documents.size() >= limit.get<std::size_t>()) break;
      documents.push_back(row.document);
    }
    return documents;
  }

  PlatformAnswer runQuery(const PlatformRequest& request, const QStringList& parent) {
    const Json body = request.json();
    const Json& query = member(body, "structuredQuery");
    if (!query.is_object()) refuse(QStringLiteral("structuredQuery is required"));
    // Taken once, so that all entries of an answer carry the same read time.
    const std::string readTime = nowText();
    Json answer = Json::array();
    for (Json& document : run(parent, query)) {
      // The projection comes after the query has run, so filters and orders can use fields that
      // the client did not select.
      if (query.contains("select")) document = selected(query["select"], std::move(document));
      answer.push_back({{"document", std::move(document)}, {"readTime", readTime}});
    }
    // An empty result is one entry without a document.
    if (answer.empty()) answer.push_back({{"readTime", readTime}});
    return ok(std::move(answer));
  }

  PlatformAnswer runAggregation(const PlatformRequest& request, const QStringList& parent) {
    const Json body = request.json();
    const Json& aggregation = member(body, "structuredAggregationQuery");
    const Json& query = member(aggregation, "structuredQuery");
    const Json& aggregations = member(aggregation, "aggregations");
    if (!query.is_object() || !aggregations.is_array() || aggregations.empty()) {
      refuse(QStringLiteral("structuredAggregationQuery is required"));
    }
    // Counting goes through run, so access rules, filters, cursors and the limit apply as in a
    // normal query: with 20 matching documents and a limit of 5 the count is 5.
    const std::size_t count = run(parent, query).size();
    Json fields = Json::object();
    for (const Json& each : aggregations) {
      if (!member(each, "alias").is_string() || !member(each, "count").is_object()) {
        refuse(QStringLiteral("Only counts are served here"));
      }
      // Integers are written as JSON strings, the form that numberOf also accepts.
      fields[each["alias"].get<std::string>()] = {{"integerValue", std::to_string(count)}};
    }
    return ok(Json::array({{{"result", {{"aggregateFields", fields}}}, {"readTime", nowText()}}}));
  }

  // ---- projections and batch writes ----

  // The document with only the selected top-level fields ("__name__" alone: none).
  static Json selected(const Json& select, Json document) {
    const Json& fields = member(select, "fields");
    if (!fields.is_array()) refuse(QStringLiteral("Invalid projection"));
    Json kept = Json::object();
    for (const Json& field : fields) {
      const Json& path = member(field, "fieldPath");
      if (!path.is_string()) refuse(QStringLiteral("Invalid projection"));
      // The path is used as a literal key and not split at dots. A selected "__name__" matches no
      // field and so adds nothing, while the document keeps its "name" member anyway.
      const Json& value = member(member(document, "fields"), path.get<std::string>().c_str());
      if (!value.is_null()) kept[path.get<std::string>()] = value;
    }
    document["fields"] = std::move(kept);
    return document;
  }

  // The segments of a full document name of this database, or a refusal.
  QStringList documentOf(const Json& name) const {
    if (!name.is_string()) refuse(QStringLiteral("A write needs a document name"));
    const QString text = QString::fromStdString(name.get<std::string>());
    // Comparing with the slash included makes sure that the project and database part ends exactly
    // there. A longer database path that merely begins the same way is refused.
    if (!text.startsWith(root() + u'/')) refuse(QStringLiteral("Document of another database"));
    const QStringList segments = text.mid(root().size() + 1).split(u'/');
    // Collections and ids alternate, so a document has an even number of segments. Empty segments
    // are refused here, while serve skips them in a request path.
    if (segments.size() % 2 != 0 ||
        std::any_of(segments.begin(), segments.end(), [](const QString& segment) {
          return segment.isEmpty() || segment == u"." || segment == u"..";
        })) {
      refuse(QStringLiteral("Invalid document name"));
    }
    return segments;
  }

  // Besides its own documents below its user document, a user writes the photo fields of its user
  // document, of its entry in the photo directory and of its internal contact.
  bool photoWriteAllowed(const QStringList& segments, const std::set<std::string>& touched) const {
    if (segments.size() != 4 || segments[0] != u"companies" || segments[1] != account) {
      return false;
    }
    // For user u-ada these two fields may be written in "users/u-ada" and
    // "directoryAvatars/u-ada", and in "contacts/int_u-ada" together with "updatedAt". A write
    // that touches one other field besides them is refused as a whole.
    std::set<std::string> fields = {"avatarPath", "avatarUpdatedAt"};
    if (segments[2] == u"contacts" && segments[3] == QStringLiteral("int_") + user) {
      fields.insert("updatedAt");
    } else if ((segments[2] != u"users" && segments[2] != u"directoryAvatars") ||
               segments[3] != user) {
      return false;
    }
    return std::all_of(touched.begin(), touched.end(),
                       [&fields](const std::string& field) { return fields.contains(field); });
  }

  // ":commit": every write applies, or none; a failed precondition answers NOT_FOUND (a document
  // that must exist does not) or FAILED_PRECONDITION.
  PlatformAnswer commit(const PlatformRequest& request) {
    const Json body = request.json();
    const Json& writes = member(body, "writes");
    if (!writes.is_array()) refuse(QStringLiteral("writes is required"));
    // All work is done on a copy, so each early return or refusal below leaves the store as it
    // was. Later writes of the same commit look at this copy and so see the effect of earlier
    // ones.
    Json staged = store();
    // One time for the whole commit: update times, stamped fields and the answer agree with each
    // other.
    const std::string commitTime = microsecondNow();
    Json results = Json::array();
    for (const Json& write : writes) {
      const Json& update = member(write, "update");
      if (!update.is_object() || (update.contains("fields") && !update["fields"].is_object())) {
        refuse(QStringLiteral("Only updates are served here"));
      }
      const QStringList segments = documentOf(member(update, "name"));
      const Json& fields = update.contains("fields") ? update["fields"] : Json::object();
      // The names of the fields this write changes, deletes or stamps; photoWriteAllowed judges
      // the write by this set, so whatever else may alter a field has to be added to it.
      std::set<std::string> touched;
      const Json& mask = member(member(write, "updateMask"), "fieldPaths");
      if (!mask.is_null() && !mask.is_array()) refuse(QStringLiteral("Invalid update mask"));
      // With a mask, its paths are what the write touches, including those without a value, which
      // are deletions. A value outside the mask is refused instead of being ignored. Without a
      // mask the given fields are the ones touched.
      if (mask.is_array()) {
        for (const Json& path : mask) {
          if (!path.is_string()) refuse(QStringLiteral("Invalid update mask"));
          touched.insert(path.get<std::string>());
        }
        for (const auto& [key, value] : fields.items()) {
          if (!touched.contains(key)) refuse(QStringLiteral("Field not in the update mask"));
        }
      } else {
        for (const auto& [key, value] : fields.items()) touched.insert(key);
      }
      const Json& transforms = member(write, "updateTransforms");
      if (!transforms.is_null() && !transforms.is_array()) {
        refuse(QStringLiteral("Invalid transforms"));
      }
      std::vector<std::string> stamped;
      for (const Json& transform : transforms.is_array() ? transforms : Json::array()) {
        const Json& path = member(transform, "fieldPath");
        if (!path.is_string() || member(transform, "setToServerValue") != "REQUEST_TIME") {
          refuse(QStringLiteral("Only REQUEST_TIME transforms are served here"));
        }
        // A stamped field counts as touched like one with a value, so a transform is held to the
        // same access rule.
        touched.insert(path.get<std::string>());
        stamped.push_back(path.get<std::string>());
      }
      // Either rule is enough. This is checked for each write, and the return drops the writes
      // staged before it.
      if (!allowed(segments, true) && !photoWriteAllowed(segments, touched)) {
        return status(403, "PERMISSION_DENIED", "Missing or insufficient permissions.");
      }
      const std::string key = keyOf(segments);
      // Looked up in the copy, so a document created earlier in this commit already exists for
      // this write.
      const bool exists = staged.contains(key);
      const Json& precondition = member(write, "currentDocument");
      if (precondition.is_object()) {
        if (const Json& must = member(precondition, "exists"); must.is_boolean()) {
          if (must.get<bool>() && !exists) {
            return status(404, "NOT_FOUND",
                          QStringLiteral("No document to update: ") + nameOf(segments));
          }
          if (!must.get<bool>() && exists) {
            return status(409, "ALREADY_EXISTS",
                          QStringLiteral("Document already exists: ") + nameOf(segments));
          }
        }
        if (const Json& time = member(precondition, "updateTime"); !time.is_null()) {
          // Read through `document`, so a seeded document without a stored time is compared by the
          // same fixed time that a client got when reading it.
          const std::string stored =
              exists ? document(segments, staged[key]).value("updateTime", "") : "";
          // Compared as instants, so a time read with three fraction digits still matches the same
          // one written with six.
          if (!time.is_string() || !exists || !sameInstant(time.get<std::string>(), stored)) {
            return status(400, "FAILED_PRECONDITION",
                          QStringLiteral("The document was changed: ") + nameOf(segments));
          }
        }
      }
      Json current = exists ? document(segments, staged[key]) : Json();
      // A masked write starts from the stored fields and changes some of them; without a mask, or
      // for a new document, it starts from nothing.
      Json result =
          mask.is_array() && exists ? current.value("fields", Json::object()) : Json::object();
      if (mask.is_array()) {
        for (const Json& path : mask) {
          const std::string field = path.get<std::string>();
          if (fields.contains(field)) {
            result[field] = fields[field];
          } else {
            // A masked field without a value is deleted. With a mask of "avatarPath" and
            // "avatarUpdatedAt" and only "avatarPath" given, the path is set, the other is removed
            // and "firstName" stays.
            result.erase(field);
          }
        }
      } else {
        // Without a mask the given fields replace the old ones entirely.
        result = fields;
      }
      Json transformResults = Json::array();
      // Done after the fields are merged, so the commit time wins over a value the client sent for
      // the same field. The results keep the order of the transforms.
      for (const std::string& field : stamped) {
        result[field] = {{"timestampValue", commitTime}};
        transformResults.push_back({{"timestampValue", commitTime}});
      }
      staged[key] = {{"name", nameOf(segments)},
                     {"fields", result},
                     {"createTime", exists ? current.value("createTime", commitTime) : commitTime},
                     {"updateTime", commitTime}};
      Json writeResult = {{"updateTime", commitTime}};
      if (!stamped.empty()) writeResult["transformResults"] = transformResults;
      results.push_back(writeResult);
    }
    // The only place where a commit changes the store, reached once all writes have passed.
    store() = std::move(staged);
    return ok({{"writeResults", results}, {"commitTime", commitTime}});
  }

  PlatformAnswer serve(const PlatformRequest& request, QString relative) {
    // A commit names its documents in the body, so it has no path to check here; its access checks
    // are made for each write.
    if (relative == u":commit") {
      if (request.method != "POST") return status(404, "NOT_FOUND", "Not found");
      return commit(request);
    }
    QString verb;
    for (const char* known : {":runQuery", ":runAggregationQuery"}) {
      if (relative.endsWith(QLatin1String(known))) {
        verb = QString::fromLatin1(known);
        // Cut off before the path is split, so the verb does not become part of the last segment.
        relative.chop(verb.size());
      }
    }
    QStringList segments;
    for (const QString& part : relative.split(u'/', Qt::SkipEmptyParts)) {
      // Decoded after splitting, so an encoded slash ends up inside a segment and is refused
      // below. Decoding first would turn it into a path separator and lead to a different
      // document.
      const QString segment = QUrl::fromPercentEncoding(part.toLatin1());
      if (segment.contains(u'/') || segment == u"." || segment == u"..") {
        refuse(QStringLiteral("Invalid resource path"));
      }
      segments.append(segment);
    }
    if (!verb.isEmpty()) {
      // The path of a query names the parent of the collection: a document, with an even number of
      // segments, or the root, with none.
      if (request.method != "POST" || segments.size() % 2 != 0)
        return status(404, "NOT_FOUND", "Not found");
      return verb == u":runQuery" ? runQuery(request, segments) : runAggregation(request, segments);
    }
    if (segments.isEmpty() || !relative.startsWith(u'/')) {
      return status(404, "NOT_FOUND", "Not found");
    }
    // Any method other than GET is judged as a write, before it is known whether it is served. A
    // DELETE on a contact is therefore answered with 403, and one on the user's own overlay with
    // 404.
    const bool write = request.method != "GET";
    if (!allowed(segments, write)) {
      return status(403, "PERMISSION_DENIED", "Missing or insufficient permissions.");
    }
    // Paths alternate between collection and id, so an even number of segments names a document
    // and an odd one a collection.
    const bool isDocument = segments.size() % 2 == 0;
    if (request.method == "GET" && !isDocument) return list(request, segments);
    if (request.method == "PATCH" && isDocument) return patch(request, segments);
    if (request.method != "GET") return status(404, "NOT_FOUND", "Not found");
    const std::string key = keyOf(segments);
    if (!store().contains(key)) {
      return status(404, "NOT_FOUND",
                    QStringLiteral("Document \"%1\" not found.").arg(nameOf(segments)));
    }
    return ok(document(segments, store()[key]));
  }
};

PlatformAnswer LocalPlatform::Impl::documents(const PlatformRequest& request, const QString& uid,
                                              const QString& relative) {
  // The account is the second part of the uid and the user is all that follows, so "a:b:c:d" gives
  // account "b" and user "c:d". Without a colon the account is empty, and since paths have no
  // empty segments, such a caller is allowed nothing.
  const QStringList parts = uid.split(u':');
  DocumentDatabase database{*this, parts.value(1), parts.mid(2).join(u':')};
  try {
    return database.serve(request, relative);
  } catch (const Refusal& refusal) {
    return refusal.answer;
  } catch (const std::exception& malformed) {
    // A value of the wrong JSON type inside a request the service would refuse as well.
    return invalid(QString::fromUtf8(malformed.what()));
  }
}

}  // namespace quillmarsh::testing

// ---- the seeded directory ----

namespace quillmarsh::testing {

namespace {

// Wraps a plain text in the typed form that typeRank and compareValues expect of stored fields.
Json text(const QString& value) {
  return {{"stringValue", value}};
}

Json texts(const QStringList& values) {
  Json list = Json::array();
  for (const QString& value : values) list.push_back(text(value));
  return {{"arrayValue", {{"values", list}}}};
}

// Keeps the text as people write it next to the form used for matching, as in "+44 20 7123 4567"
// and "+442071234567".
Json entry(const QString& value, const QString& normalized, bool primary) {
  return {{"mapValue",
           {{"fields",
             {{"value", text(value)},
              {"normalized", text(normalized)},
              {"primary", {{"booleanValue", primary}}}}}}}};
}

// Only the id, which becomes the last part of the document's key, has to be given; an empty list
// simply gives an empty array in the document.
struct SeedContact {
  QString id{};
  QString firstName{};
  QString lastName{};
  QString company{};
  QString jobTitle{};
  // Written form and E.164 form.
  QList<std::pair<QString, QString>> phones{};
  QStringList extensions{};
  QStringList emails{};
  QStringList groups{};
  QString kind = QStringLiteral("external");
  QString status = QStringLiteral("active");
};

Json contactDocument(const SeedContact& seed) {
  const QString name = (seed.firstName + u' ' + seed.lastName).trimmed();
  Json phones = Json::array();
  QStringList e164;
  // Collects what a contact can be found by: name, company, job title, normalized phone numbers,
  // e-mail addresses and extensions.
  QStringList tokenTexts{name, seed.company, seed.jobTitle};
  for (qsizetype i = 0; i < seed.phones.size(); ++i) {
    // The first phone is the primary one, so the order in the seed matters; e-mails work the same
    // way. The normalized number goes to three places: the phone entry, the match keys and the
    // search tokens.
    phones.push_back(entry(seed.phones[i].first, seed.phones[i].second, i == 0));
    e164.append(seed.phones[i].second);
    tokenTexts.append(seed.phones[i].second);
  }
  Json emails = Json::array();
  for (qsizetype i = 0; i < seed.emails.size(); ++i) {
    emails.push_back(entry(seed.emails[i], seed.emails[i].toLower(), i == 0));
  }
  tokenTexts += seed.emails;
  tokenTexts += seed.extensions;
  // Some fields exist only for queries. The sort name is lower case because strings are ordered by
  // bytes. A contact without groups gets "__ungrouped__" in "directoryGroupIds", since
  // ARRAY_CONTAINS cannot look for an empty list. Of the e-mail addresses, only the first becomes
  // a match key.
  Json fields = {
      {"kind", text(seed.kind)},
      {"status", text(seed.status)},
      {"active", {{"booleanValue", seed.status == u"active"}}},
      {"displayName", text(name)},
      {"firstName", text(seed.firstName)},
      {"lastName", text(seed.lastName)},
      {"companyName", text(seed.company)},
      {"jobTitle", text(seed.jobTitle)},
      {"normalizedSortName", text(name.normalized(QString::NormalizationForm_C).toLower())},
      {"phones", {{"arrayValue", {{"values", phones}}}}},
      {"emails", {{"arrayValue", {{"values", emails}}}}},
      {"matchKeys",
       {{"mapValue",
         {{"fields",
           {{"e164", texts(e164)},
            {"extensions", texts(seed.extensions)},
            {"emails", texts(seed.emails.isEmpty() ? QStringList()
                                                   : QStringList{seed.emails[0].toLower()})}}}}}}},
      {"groupIds", texts(seed.groups)},
      {"directoryGroupIds",
       texts(seed.groups.isEmpty() ? QStringList{"__ungrouped__"} : seed.groups)},
      {"searchTokens", directorySearchTokens(tokenTexts)},
  };
  return {{"fields", fields}};
}

// The count is stored as given and not worked out from the contacts.
Json group(const QString& name, const QString& description, int count, const QString& status) {
  return {{"fields",
           {{"name", text(name)},
            {"description", text(description)},
            {"contactCount", {{"integerValue", std::to_string(count)}}},
            {"status", text(status)}}}};
}

Json flags(const char* first, bool a, const char* second, bool b) {
  return {{"fields",
           {{first, {{"booleanValue", a}}},
            {second, {{"booleanValue", b}}},
            {"updatedAt", {{"timestampValue", "2026-01-01T00:00:00.000Z"}}}}}};
}

}  // namespace

// Stores each beginning of each word, so that searching while typing is a single ARRAY_CONTAINS
// filter: "Mary" gives "m", "ma", "mar" and "mary". A query has to be normalized in the same way
// to match.
Json directorySearchTokens(const QStringList& texts) {
  static const QRegularExpression spaces(QStringLiteral("\\s+"),
                                         QRegularExpression::UseUnicodePropertiesOption);
  static const QRegularExpression phoneLike(QStringLiteral("^[+0-9().\\s-]+$"),
                                            QRegularExpression::UseUnicodePropertiesOption);
  static const QRegularExpression nonDigits(QStringLiteral("[^0-9]"));
  QStringList tokens;
  for (const QString& value : texts) {
    const QString normalized =
        value.normalized(QString::NormalizationForm_C).toLower().trimmed().replace(spaces, " ");
    // A phone number is one word of digits: "+1 415 555 0134" gives "1", "14", "141" and so on up
    // to "14155550134". An empty text does not match the pattern and yields no words.
    const QStringList words = phoneLike.match(normalized).hasMatch()
                                  ? QStringList{QString(normalized).remove(nonDigits)}
                                  : normalized.split(u' ', Qt::SkipEmptyParts);
    for (const QString& word : words) {
      // Beginnings longer than 20 characters are not stored, which bounds the number of tokens per
      // word.
      for (qsizetype length = 1; length <= std::min<qsizetype>(word.size(), 20); ++length) {
        // Words often share beginnings, as "Mary" and "Michael" share "m"; each token is stored
        // once, in the order of its first appearance.
        if (!tokens.contains(word.left(length))) tokens.append(word.left(length));
      }
    }
  }
  // No input texts at all give an array value without "values". The function is called by its full
  // name because the parameter `texts` hides it here.
  return texts.isEmpty() ? Json{{"arrayValue", Json::object()}}
                         : ::quillmarsh::testing::texts(tokens);
}

// Keys must have the form that keyOf makes, or requests would not find the documents. Names and
// times can be left out, as DocumentDatabase::document adds them on reading.
Json seedDirectory() {
  const QString company = QStringLiteral("/companies/acc-demo");
  Json documents = Json::object();
  documents[company.toStdString()] = {
      {"fields",
       {{"name", text("Quillmarsh Demo")}, {"contactsQueryVersion", {{"integerValue", "1"}}}}}};
  // The counts are written by hand: Babbage and Menabrea make 2 suppliers, Somerville 1 partner.
  // They need changing along with the groups of the contacts below.
  documents[(company + "/contactGroups/suppliers").toStdString()] =
      group("Suppliers", "Parts and engines", 2, "active");
  // Ordered by name, "Suppliers" comes before "partners", because upper-case letters have lower
  // byte values.
  documents[(company + "/contactGroups/partners").toStdString()] =
      group("partners", "Research partners", 1, "active");
  documents[(company + "/contactGroups/old").toStdString()] =
      group("Former suppliers", "", 0, "archived");
  // The entries cover different cases: Darwin has an extension but no phone and no group, Hopper
  // is internal with her extension as the phone number, and Faraday is inactive, so "active" is
  // false for him. Designated initializers must follow the order of the members in SeedContact.
  const QList<SeedContact> contacts = {
      {.id = "c-babbage",
       .firstName = "Charles",
       .lastName = "Babbage",
       .company = "Difference Engines Ltd",
       .jobTitle = "Engineer",
       .phones = {{"+44 20 7123 4567", "+442071234567"}},
       .emails = {"Charles@Engines.example"},
       .groups = {"suppliers"}},
      {.id = "c-menabrea",
       .firstName = "Luigi",
       .lastName = "Menabrea",
       .company = "Difference Engines Ltd",
       .phones = {{"+39 011 555 0101", "+390115550101"}},
       .groups = {"suppliers"}},
      {.id = "c-somerville",
       .firstName = "Mary",
       .lastName = "Somerville",
       .company = "Royal Society",
       .jobTitle = "Fellow",
       .phones = {{"(415) 555-0134", "+14155550134"}},
       .emails = {"mary@royal.example"},
       .groups = {"partners"}},
      {.id = "c-darwin",
       .firstName = QString::fromUtf8("Zo\u00eb"),
       .lastName = "Darwin",
       .extensions = {"2001"}},
      {.id = "c-grace",
       .firstName = "Grace",
       .lastName = "Hopper",
       .phones = {{"1002", "1002"}},
       .kind = "internal"},
      {.id = "c-faraday",
       .firstName = "Michael",
       .lastName = "Faraday",
       .phones = {{"+44 20 7946 0000", "+442079460000"}},
       .status = "inactive"},
  };
  for (const SeedContact& contact : contacts) {
    documents[(company + "/contacts/" + contact.id).toStdString()] = contactDocument(contact);
  }
  const QString ada = company + "/users/u-ada";
  // Every user of the account has a user document (the profile photo writes require it).
  documents[ada.toStdString()] = {
      {"fields", {{"firstName", text("Ada")}, {"lastName", text("Lovelace")}}}};
  documents[(company + "/users/u-grace").toStdString()] = {
      {"fields", {{"firstName", text("Grace")}, {"lastName", text("Hopper")}}}};
  // Overlays and preferences lie below the user's document, so allowed lets only u-ada read and
  // write them. The colon is part of the id and does not divide the path.
  documents[(ada + "/contactOverlays/canonical:c-babbage").toStdString()] =
      flags("favorite", true, "hidden", false);
  // Points to a user of the platform and not to a contact document, hence the different prefix in
  // the id.
  documents[(ada + "/contactOverlays/kazoo:user:u-grace").toStdString()] =
      flags("favorite", true, "hidden", false);
  documents[(ada + "/contactGroupPreferences/virtual:ungrouped").toStdString()] =
      flags("hidden", false, "collapsed", false);
  return documents;
}

}  // namespace quillmarsh::testing
