#pragma once
// The user name and account name remembered for the next sign-in (never the password), stored
// as the preference "login_remembered_identity".

#include <optional>

#include <QString>

#include "quillmarsh/core/json.h"

namespace quillmarsh {

struct RememberedLoginIdentity {
  QString username;     // trimmed, never blank
  QString accountName;  // trimmed, never blank

  // {"version": 1, "username": …, "accountName": …} in that key order.
  Json toJson() const;
  // An identity only for an object whose "version" is the number 1 and whose "username" and
  // "accountName" are texts not blank after trimming; none for anything else. Never raises.
  static std::optional<RememberedLoginIdentity> fromJson(const Json& value);
};

}  // namespace quillmarsh
