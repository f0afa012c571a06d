#pragma once
// The conference service's records as the three-way controller reads them. The parsers take the
// JSON objects of the service's answers; a required key that is missing or of the wrong type
// fails with ThreeWayFormatError, so a half-understood answer is never taken for a state.

#include <optional>
#include <stdexcept>

#include <QList>
#include <QString>

#include "quillmarsh/core/json.h"

namespace quillmarsh {

// An answer of the conference service that does not have the shape the client reads.
class ThreeWayFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ThreeWayParticipant {
  // "host" (this device's bridge leg), "transferred" (the original caller), "invited" (the added
  // caller); empty when the service sent none.
  QString role{};
  // Whatever JSON value the service sent, as its text form; none when absent.
  std::optional<QString> participantId{};
  std::optional<QString> callerIdName{};
  std::optional<QString> callerIdNumber{};

  static ThreeWayParticipant fromJson(const Json& json);
  friend bool operator==(const ThreeWayParticipant&, const ThreeWayParticipant&) = default;
};

struct ThreeWayOperation {
  QString operationId{};
  // The device that owns the operation.
  QString deviceId{};
  // The SIP URI of the conference bridge.
  QString bridgeUri{};
  QString state{};
  QString operationMode = QStringLiteral("conference_consult_v1");
  qint64 version = 0;
  QList<ThreeWayParticipant> participants{};

  // "complete", "failed" or "expired": the service has finished with it.
  bool closed() const;

  // `version` is a JSON number, truncated to an integer; one outside the 64-bit range is a
  // format error like any other wrong type.
  static ThreeWayOperation fromJson(const Json& json);
  friend bool operator==(const ThreeWayOperation&, const ThreeWayOperation&) = default;
};

struct ThreeWayProvisioning {
  // Only the JSON value true.
  bool ready = false;
  QString state = QStringLiteral("unprovisioned");

  static ThreeWayProvisioning fromJson(const Json& json);
  friend bool operator==(const ThreeWayProvisioning&, const ThreeWayProvisioning&) = default;
};

struct ThreeWayCapabilities {
  // Only the JSON value true.
  bool enabled = false;
  // The default mode is "direct_consult_v2" and "supportedModes" lists it.
  bool directConsultSupported = false;

  static ThreeWayCapabilities fromJson(const Json& json);
  friend bool operator==(const ThreeWayCapabilities&, const ThreeWayCapabilities&) = default;
};

// What lets the controller find its operation again after a crash or a restart.
struct ThreeWayRecovery {
  QString requestId{};
  // None while the service has not confirmed the creation.
  std::optional<QString> operationId{};

  friend bool operator==(const ThreeWayRecovery&, const ThreeWayRecovery&) = default;
};

}  // namespace quillmarsh
