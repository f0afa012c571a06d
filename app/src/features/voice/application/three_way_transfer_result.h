#pragma once
// The outcome of a transfer by REFER, as the voice service's transfer and conference operations
// and the three-way conference answer it.

#include <optional>

#include <QString>

namespace quillmarsh {

struct ThreeWayTransferResult {
  // The transfer target reported a 2xx final status.
  bool success = false;
  // Nobody knows how it went: the confirmation timed out, the dialog ended or failed first, or
  // the REFER broke off without a response.
  bool unconfirmed = false;
  // The SIP status of the outcome, when one is known.
  std::optional<int> statusCode;
  // The sentence for the user when it is no success.
  std::optional<QString> message;

  friend bool operator==(const ThreeWayTransferResult&, const ThreeWayTransferResult&) = default;
};

}  // namespace quillmarsh
