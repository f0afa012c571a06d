#pragma once
// Small conversions the voice service's source files share: text between the SIP stack's UTF-8
// and the application's QString, and the value name of a stack enumeration's text form.

#include <memory>
#include <string>

#include <QString>

#include <corvane/grammar_value.h>

#include "quillmarsh/core/json.h"

namespace quillmarsh::voice_service_detail {

inline std::string toStd(const QString& text) {
  return text.toStdString();
}
inline QString fromStd(const std::string& text) {
  return QString::fromStdString(text);
}

// Returns the value name in a stack enumeration's text form: "REGISTERED" for
// "RegistrationStateEnum.REGISTERED".
inline QString enumName(const std::string& textForm) {
  const auto point = textForm.find('.');
  return fromStd(point == std::string::npos ? textForm : textForm.substr(point + 1));
}

// Returns a JSON value as a call-options value (maps, lists, texts, numbers, truth values).
inline corvane::GrammarValue grammarOf(const Json& value) {
  if (value.is_object()) {
    auto map = std::make_shared<corvane::GrammarMap>();
    for (const auto& [key, item] : value.items()) map->set(key, grammarOf(item));
    return corvane::GrammarValue(std::move(map));
  }
  if (value.is_array()) {
    corvane::GrammarList items;
    for (const auto& item : value) items.push_back(grammarOf(item));
    return corvane::GrammarValue::list(std::move(items));
  }
  if (value.is_boolean()) return corvane::GrammarValue(value.get<bool>());
  if (value.is_number_integer()) return corvane::GrammarValue(value.get<std::int64_t>());
  if (value.is_number()) return corvane::GrammarValue(value.get<double>());
  if (value.is_string()) return corvane::GrammarValue(value.get<std::string>());
  return {};
}

}  // namespace quillmarsh::voice_service_detail
