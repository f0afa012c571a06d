#pragma once
// Enumerations whose value names are part of a format (stored, logged, looked up by name): the
// names live in one array in declaration order, and these read it both ways.

#include <array>
#include <cstddef>
#include <optional>

#include <QString>
#include <QStringView>

namespace quillmarsh {

// The name at the value's position; empty for a value outside the enumeration.
template <typename E, std::size_t N>
QString nameAt(const std::array<const char*, N>& names, E value) {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? QString::fromLatin1(names[index]) : QString();
}

template <typename E, std::size_t N>
std::optional<E> fromName(const std::array<const char*, N>& names, QStringView name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (name == QLatin1String(names[i])) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace quillmarsh

// Defines valueName(Enum), the value's name, and textForm(Enum), "Enum.value", from `names`.
#define QUILLMARSH_ENUM_TEXT(Enum, names)                \
  QString valueName(Enum value) {                        \
    return nameAt(names, value);                         \
  }                                                      \
  QString textForm(Enum value) {                         \
    return QStringLiteral(#Enum ".") + valueName(value); \
  }
