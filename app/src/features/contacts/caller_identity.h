#pragma once
// A resolved caller: the name to show, where it comes from, the details the source has and the
// photo reference. The caller identity resolver produces it; views read it.

#include <optional>

#include <QString>

#include "features/avatars/avatar_reference.h"

namespace quillmarsh {

enum class CallerIdentitySource { local, cloud, call };

struct CallerIdentity {
  QString name;
  CallerIdentitySource source = CallerIdentitySource::call;
  QString companyName;
  QString jobTitle;
  QString email;
  std::optional<AvatarReference> avatar;
};

}  // namespace quillmarsh
