/*
 * Turns grammar values into JSON by recursion: scalars convert directly, lists and maps convert
 * member by member, with the same fallback handed down to every depth.
 */
#include <corvane/errors.h>
#include <corvane/grammar_json.h>

namespace corvane {

quillmarsh::Json jsonOf(const GrammarValue& value, const ObjectToJson& other) {
  if (value.isAbsent()) return nullptr;
  if (value.isBool()) return value.boolean();
  if (value.isInteger()) return value.integer();
  if (value.isReal()) return value.real();
  if (value.isText()) return value.text();
  if (value.isList()) {
    quillmarsh::Json list = quillmarsh::Json::array();
    // An absent item is still pushed, as null, so later items keep their index.
    for (const GrammarValue& item : value.items()) list.push_back(jsonOf(item, other));
    return list;
  }
  if (value.isMap()) return jsonOf(value.map(), other);
  // Only kinds not tested above get here; without a callback, one such nested value aborts the
  // whole conversion.
  if (other) return other(value);
  throw TypeError("No JSON form for " + value.toDebugString());
}

quillmarsh::Json jsonOf(const GrammarMap& map, const ObjectToJson& other) {
  quillmarsh::Json object = quillmarsh::Json::object();
  for (const auto& [key, value] : map) object[key] = jsonOf(value, other);
  return object;
}

}  // namespace corvane
