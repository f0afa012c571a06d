#pragma once
// A resolved caller: the name to show, where it comes from, the details the source has and the
// photo reference. The caller identity resolver produces it; views read it.

#include <optional>

#include <QString>
#include <QStringList>

#include "features/avatars/avatar_reference.h"
#include "features/contacts/domain/cloud_contacts.h"

namespace quillmarsh {

enum class CallerIdentitySource { local, cloud, call };

struct CallerIdentity {
  QString name{};
  CallerIdentitySource source = CallerIdentitySource::call;
  QString companyName{};
  QString jobTitle{};
  QString email{};
  std::optional<AvatarReference> avatar{};

  // Up to two upper-case initials of the name.
  QString initials() const { return contactInitials(name); }
  // Job title " at " company, either alone, or the empty text.
  QString context() const {
    QStringList parts;
    if (!jobTitle.isEmpty()) parts.append(jobTitle);
    if (!companyName.isEmpty()) parts.append(companyName);
    return parts.join(QStringLiteral(" at "));
  }

  friend bool operator==(const CallerIdentity&, const CallerIdentity&) = default;
};

}  // namespace quillmarsh
