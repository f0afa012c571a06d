#pragma once
// The one JSON library: nlohmann's ordered_json keeps key order, which many of the files and wire
// formats written here depend on. Qt's JSON classes sort keys and are not used.

#include <string>

#include <QString>
#include <nlohmann/json.hpp>

namespace quillmarsh {

using Json = nlohmann::ordered_json;

// Compact text (indent < 0) or indented text. Invalid UTF-8 inside strings is replaced with
// U+FFFD rather than raised: logs and reports must never fail on a bad byte.
inline std::string dumpJson(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Parses text; returns a discarded value (is_discarded()) instead of raising on bad input.
inline Json parseJson(std::string_view text) {
  return Json::parse(text.begin(), text.end(), nullptr, false);
}

// The member named key of an object, or a null value when it has none or is not an object.
inline const Json& memberOf(const Json& object, const char* key) {
  static const Json none;
  if (!object.is_object()) return none;
  const auto found = object.find(key);
  return found == object.end() ? none : *found;
}

// A value as text the way the platforms' loosely typed answers are read: a string as it is,
// numbers in decimal, true and false as words, null as the empty text, objects and lists as
// compact JSON.
inline QString jsonTextForm(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  return QString::fromStdString(dumpJson(value));
}

}  // namespace quillmarsh

// QString converts to and from JSON strings as UTF-8.
namespace nlohmann {
template <>
struct adl_serializer<QString> {
  static void to_json(ordered_json& j, const QString& value) { j = value.toStdString(); }
  static void to_json(json& j, const QString& value) { j = value.toStdString(); }
  template <typename BasicJson>
  static void from_json(const BasicJson& j, QString& value) {
    value = QString::fromStdString(j.template get<std::string>());
  }
};
}  // namespace nlohmann
