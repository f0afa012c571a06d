#pragma once
// `tel:` and `callto:` links opened in other programs, as the application accepts them: a plain
// phone number with at most one local phone context. Everything else is refused with one of ten
// fixed sentences that the phone-link banner shows word for word.
//
//   try {
//     const PhoneLink link = PhoneLink::parse(u"tel:+1-555-0100"_s);   // number "+15550100"
//   } catch (const PhoneLinkFormatException& refused) {
//     banner.show(refused.message());
//   }
//
// Qt Core only, so that the fuzz tree builds it without the rest of the application.

#include <optional>
#include <stdexcept>

#include <QString>

#include "quillmarsh/core/clock.h"

namespace quillmarsh {

// A refused phone link. It carries one of the ten sentences and nothing else.
class PhoneLinkFormatException : public std::runtime_error {
 public:
  explicit PhoneLinkFormatException(const QString& message);
  const QString& message() const { return message_; }

 private:
  QString message_;
};

struct PhoneLink {
  static constexpr qsizetype kMaxLength = 2048;
  static constexpr qsizetype kMaxDigits = 32;

  // An optional leading "+" and 1 to 32 ASCII digits, visual separators removed.
  QString number;
  // In lower case; only a local number (no leading "+") carries one.
  std::optional<QString> phoneContext;

  // Raises PhoneLinkFormatException with the sentence of the first check that fails.
  static PhoneLink parse(const QString& text);

  friend bool operator==(const PhoneLink&, const PhoneLink&) = default;
};

// A link waiting to be dialled.
struct PendingPhoneCall {
  PhoneLink link;
  // After this time the link is no longer dialled automatically.
  WallTime expiresAt;
  // Set by the coordinator's evaluation once the expiry time has passed; never cleared.
  bool expired = false;
};

}  // namespace quillmarsh
