#include "features/voice/domain/voice_models.h"

#include <array>

namespace quillmarsh {

namespace {

constexpr std::array<const char*, 2> kDirection{"incoming", "outgoing"};
constexpr std::array<const char*, 5> kDisposition{"incoming", "outgoing", "missed", "rejected",
                                                  "failed"};

}  // namespace

QString valueName(VoiceCallDirection value) {
  return QString::fromLatin1(kDirection.at(static_cast<std::size_t>(value)));
}
QString valueName(VoiceCallDisposition value) {
  return QString::fromLatin1(kDisposition.at(static_cast<std::size_t>(value)));
}
QString textForm(VoiceCallDirection value) {
  return QStringLiteral("VoiceCallDirection.") + valueName(value);
}
QString textForm(VoiceCallDisposition value) {
  return QStringLiteral("VoiceCallDisposition.") + valueName(value);
}

}  // namespace quillmarsh
