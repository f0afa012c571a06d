#pragma once
// A dynamic value as JSON: absent is null, truth values, integers, real numbers and texts are
// themselves, lists are arrays and maps objects in their order. The stack's objects (URIs,
// name-addr values, parsed records, objects held by reference) have no JSON form of their own:
// `other` gives one, and without it they are refused with TypeError.
#include <corvane/grammar_value.h>

#include <quillmarsh/core/json.h>

#include <functional>

namespace corvane {

using ObjectToJson = std::function<quillmarsh::Json(const GrammarValue& value)>;

quillmarsh::Json jsonOf(const GrammarValue& value, const ObjectToJson& other = {});
quillmarsh::Json jsonOf(const GrammarMap& map, const ObjectToJson& other = {});

}  // namespace corvane
