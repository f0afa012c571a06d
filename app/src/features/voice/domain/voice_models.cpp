/*
 * Gives the voice enums their names and labels, words registration failures, and derives new calls
 * and states from existing ones. Texts are found by an enumerator's position in the arrays at the
 * top, so the order there carries meaning. Calls and states are changed by copying: copyWith
 * writes the fields set in a Changes record over a copy and leaves the original alone.
 * connectionPhase condenses registration, transport and the flags into the one phase that the two
 * label functions can put into words.
 */
#include "features/voice/domain/voice_models.h"

#include <array>

#include "quillmarsh/core/enum_names.h"

namespace quillmarsh {

namespace {

// Entries follow the order of the enumerators. One inserted in the middle needs its text at the
// same place, or the later names shift. The size is written out, so a list that is too short
// compiles and leaves null pointers at its end.
constexpr std::array<const char*, 5> kRegistration{"idle", "connecting", "registered",
                                                   "unregistered", "failed"};
constexpr std::array<const char*, 4> kTransport{"idle", "connecting", "connected", "disconnected"};
constexpr std::array<const char*, 8> kConnection{"notConfigured", "connecting", "registered",
                                                 "reconnecting",  "offline",    "suspended",
                                                 "failed",        "untrusted"};
constexpr std::array<const char*, 8> kAvailability{
    "Not configured", "Connecting", "Available",           "Reconnecting",
    "Offline",        "Suspended",  "Registration failed", "Certificate not trusted"};
// Indexed by the connection phase like kAvailability, and different from it only in the third
// entry: "Registered" here, "Available" there.
constexpr std::array<const char*, 8> kRegistrationLabel{
    "Not configured", "Connecting", "Registered",          "Reconnecting",
    "Offline",        "Suspended",  "Registration failed", "Certificate not trusted"};
constexpr std::array<const char*, 2> kDirection{"incoming", "outgoing"};
constexpr std::array<const char*, 5> kCallPhase{"incoming", "connecting", "ringing", "active",
                                                "held"};
constexpr std::array<const char*, 5> kDisposition{"incoming", "outgoing", "missed", "rejected",
                                                  "failed"};
constexpr std::array<const char*, 7> kTransferPhase{
    "idle",       "holdingPrimary", "dialingConsult", "consultRinging", "consultConnected",
    "completing", "failed"};
constexpr std::array<const char*, 2> kTransferLeg{"primary", "consult"};
constexpr std::array<const char*, 2> kConferenceLeg{"original", "consultation"};

}  // namespace

QUILLMARSH_ENUM_TEXT(VoiceRegistrationPhase, kRegistration)
QUILLMARSH_ENUM_TEXT(VoiceTransportPhase, kTransport)
QUILLMARSH_ENUM_TEXT(VoiceConnectionPhase, kConnection)
QUILLMARSH_ENUM_TEXT(VoiceCallDirection, kDirection)
QUILLMARSH_ENUM_TEXT(VoiceCallPhase, kCallPhase)
QUILLMARSH_ENUM_TEXT(VoiceCallDisposition, kDisposition)
QUILLMARSH_ENUM_TEXT(VoiceTransferPhase, kTransferPhase)
QUILLMARSH_ENUM_TEXT(VoiceTransferLeg, kTransferLeg)
QUILLMARSH_ENUM_TEXT(ConferenceLeg, kConferenceLeg)
#undef QUILLMARSH_ENUM_TEXT

QString untrustedCertificateText(const QString& host) {
  return QStringLiteral("The server's certificate is not trusted: ") + host;
}

QString registrationFailureText(std::optional<int> statusCode) {
  if (!statusCode) return QStringLiteral("The phone service did not complete the registration.");
  // Carries the closing full stop, which is why the sentences below have none: 403 gives "The
  // phone service refused this device's credentials (403)." and 503 takes the default sentence
  // with " (503).".
  const QString code = QStringLiteral(" (") + QString::number(*statusCode) + QStringLiteral(").");
  switch (*statusCode) {
    case 401:
    case 403:
    case 407:
      return QStringLiteral("The phone service refused this device's credentials") + code;
    case 404:
      return QStringLiteral("The phone service does not know this device") + code;
    case 408:
      return QStringLiteral("The phone service did not answer the registration in time") + code;
    default:
      return QStringLiteral("The phone service refused the registration") + code;
  }
}

QString availabilityLabel(VoiceConnectionPhase phase) {
  return nameAt(kAvailability, phase);
}

QString registrationLabel(VoiceConnectionPhase phase) {
  return nameAt(kRegistrationLabel, phase);
}

// An unset field means "keep". The start time and the streams can therefore be set or replaced
// through this, but not emptied again.
VoiceCall VoiceCall::copyWith(const Changes& changes) const {
  VoiceCall next = *this;
  if (changes.phase) next.phase = *changes.phase;
  if (changes.isMuted) next.isMuted = *changes.isMuted;
  if (changes.isHeld) next.isHeld = *changes.isHeld;
  if (changes.startedAt) next.startedAt = changes.startedAt;
  if (changes.localStream) next.localStream = changes.localStream;
  if (changes.remoteStream) next.remoteStream = changes.remoteStream;
  return next;
}

bool VoiceCredentials::matches(const VoiceCredentials& other) const {
  return deviceId == other.deviceId && username == other.username && password == other.password &&
         realm == other.realm;
}

// Built on the first call and kept for the rest of the run, so the returned reference stays valid.
const VoiceState& VoiceState::initial() {
  static const VoiceState state{};
  return state;
}

// The same conditions under which connectionPhase answers registered, except that an untrusted
// host is not looked at here. `recovering` hinders neither of them.
bool VoiceState::isReady() const {
  return registration == VoiceRegistrationPhase::registered &&
         transport == VoiceTransportPhase::connected && networkAvailable && !sleeping &&
         !connectionStale;
}

// The first match wins, so the order is the priority: a sleeping machine that has also lost its
// network is suspended, not offline, and a failed registration without network is offline, not
// failed.
VoiceConnectionPhase VoiceState::connectionPhase() const {
  using Registration = VoiceRegistrationPhase;
  using Transport = VoiceTransportPhase;
  // Idle while recovering is not "not configured": unless a later test such as sleep or a missing
  // network matches first, it ends as reconnecting.
  if (registration == Registration::idle && !recovering) return VoiceConnectionPhase::notConfigured;
  if (sleeping) return VoiceConnectionPhase::suspended;
  if (!networkAvailable) return VoiceConnectionPhase::offline;
  // The proxy's certificate refused: the registration's own failure follows from it.
  if (untrustedHost) return VoiceConnectionPhase::untrusted;
  if (registration == Registration::failed) return VoiceConnectionPhase::failed;
  if (registration == Registration::registered && transport == Transport::connected &&
      !connectionStale) {
    return VoiceConnectionPhase::registered;
  }
  // Registered gets this far only when the transport is not connected or the connection is stale.
  // Registered with a disconnected transport, for example, fails the test above and is
  // reconnecting here.
  if (connectionStale || recovering || registration == Registration::registered) {
    return VoiceConnectionPhase::reconnecting;
  }
  if (registration == Registration::connecting || transport == Transport::connecting) {
    return VoiceConnectionPhase::connecting;
  }
  // What remains is an unregistered phone whose transport is not connecting; even over a connected
  // transport it counts as offline.
  return VoiceConnectionPhase::offline;
}

// Narrower than the credentials sentence of registrationFailureText: 407 gets that sentence but is
// no rejection here. A failure without a status code, or with one such as 408 or 500, is none
// either.
bool VoiceState::registrationRejected() const {
  if (registration != VoiceRegistrationPhase::failed || !registrationStatusCode) return false;
  const int code = *registrationStatusCode;
  return code == 401 || code == 403 || code == 404;
}

// Sets first and clears afterwards, so a clear flag wins over a value given in the same record: an
// error "x" together with clearError leaves no error.
VoiceState VoiceState::copyWith(const Changes& changes) const {
  VoiceState next = *this;
  if (changes.registration) next.registration = *changes.registration;
  if (changes.transport) next.transport = *changes.transport;
  if (changes.networkAvailable) next.networkAvailable = *changes.networkAvailable;
  if (changes.sleeping) next.sleeping = *changes.sleeping;
  if (changes.connectionStale) next.connectionStale = *changes.connectionStale;
  if (changes.recovering) next.recovering = *changes.recovering;
  // Fields assigned without a dereference are optional in the state as well. An unset one in the
  // record means "keep", so they can be emptied only by their clear flags below.
  if (changes.untrustedHost) next.untrustedHost = changes.untrustedHost;
  // The text and the status code are set independently. A new text given alone keeps the earlier
  // code, which registrationRejected would then still read.
  if (changes.registrationError) next.registrationError = changes.registrationError;
  if (changes.registrationStatusCode) next.registrationStatusCode = changes.registrationStatusCode;
  if (changes.audioInputs) next.audioInputs = *changes.audioInputs;
  if (changes.audioOutputs) next.audioOutputs = *changes.audioOutputs;
  if (changes.selectedInputId) next.selectedInputId = *changes.selectedInputId;
  if (changes.selectedOutputId) next.selectedOutputId = *changes.selectedOutputId;
  if (changes.currentCall) next.currentCall = changes.currentCall;
  if (changes.primaryCall) next.primaryCall = changes.primaryCall;
  if (changes.consultCall) next.consultCall = changes.consultCall;
  if (changes.transferPhase) next.transferPhase = *changes.transferPhase;
  if (changes.activeTransferLeg) next.activeTransferLeg = changes.activeTransferLeg;
  if (changes.transferError) next.transferError = changes.transferError;
  if (changes.holdPending) next.holdPending = *changes.holdPending;
  if (changes.error) next.error = changes.error;
  if (changes.clearUntrustedHost) next.untrustedHost.reset();
  // One flag empties both, so no status code outlives the error it came with.
  if (changes.clearRegistrationError) {
    next.registrationError.reset();
    next.registrationStatusCode.reset();
  }
  if (changes.clearCurrentCall) next.currentCall.reset();
  if (changes.clearPrimaryCall) next.primaryCall.reset();
  if (changes.clearConsultCall) next.consultCall.reset();
  if (changes.clearActiveTransferLeg) next.activeTransferLeg.reset();
  if (changes.clearTransferError) next.transferError.reset();
  if (changes.clearError) next.error.reset();
  return next;
}

}  // namespace quillmarsh
