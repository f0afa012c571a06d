/*
 * Turns the remembered sign-in names into a versioned JSON object and back, reading anything
 * malformed as no identity.
 */
#include "features/auth/domain/remembered_login.h"

namespace quillmarsh {

Json RememberedLoginIdentity::toJson() const {
  Json json = Json::object();
  json["version"] = 1;
  json["username"] = username;
  json["accountName"] = accountName;
  return json;
}

std::optional<RememberedLoginIdentity> RememberedLoginIdentity::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto version = value.find("version");
  // Compared as a double, so 1 and 1.0 both pass while the text "1" does not.
  if (version == value.end() || !version->is_number() || version->get<double>() != 1.0) {
    return std::nullopt;
  }
  auto text = [&value](const char* key) -> QString {
    const auto found = value.find(key);
    // Checking the type first keeps get from throwing; the empty text returned is refused below.
    if (found == value.end() || !found->is_string()) return {};
    return QString::fromStdString(found->get<std::string>()).trimmed();
  };
  RememberedLoginIdentity identity{text("username"), text("accountName")};
  if (identity.username.isEmpty() || identity.accountName.isEmpty()) return std::nullopt;
  return identity;
}

}  // namespace quillmarsh
