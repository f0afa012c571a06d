#pragma once
// The voice service's values: the one published `VoiceState` (replaced whole on every change, read
// by everyone, changed by nobody else), its call legs, the SIP account it registers with, the
// audio device record, the record of a finished call that the session controller hands to the
// account repository for the call history, and the enumerations they are made of. The order of
// every enumeration is part of its contract: users index by position and look names up by name.

#include <memory>
#include <optional>

#include <QList>
#include <QObject>
#include <QString>

#include "features/softphone/domain/softphone_models.h"
#include "quillmarsh/core/clock.h"

namespace quillmarsh {

namespace webrtc {
class MediaStream;
}

enum class VoiceRegistrationPhase { idle, connecting, registered, unregistered, failed };
enum class VoiceTransportPhase { idle, connecting, connected, disconnected };
// A meta-enumeration in a namespace of its own, its values repeated under the capitalised names
// QML reads (VoiceConnectionPhase.Registered).
namespace voice_connection_phase_enum {
Q_NAMESPACE
enum class VoiceConnectionPhase {
  notConfigured,
  connecting,
  registered,
  reconnecting,
  offline,
  suspended,
  failed,
  // The last connection attempt refused the SIP proxy's certificate; retried at the slowest pace.
  untrusted,
  NotConfigured = notConfigured,
  Connecting = connecting,
  Registered = registered,
  Reconnecting = reconnecting,
  Offline = offline,
  Suspended = suspended,
  Failed = failed,
  Untrusted = untrusted
};
Q_ENUM_NS(VoiceConnectionPhase)
}  // namespace voice_connection_phase_enum
using voice_connection_phase_enum::VoiceConnectionPhase;
enum class VoiceCallDirection { incoming, outgoing };
enum class VoiceCallPhase { incoming, connecting, ringing, active, held };
enum class VoiceCallDisposition { incoming, outgoing, missed, rejected, failed };
enum class VoiceTransferPhase {
  idle,
  holdingPrimary,
  dialingConsult,
  consultRinging,
  consultConnected,
  completing,
  failed
};
enum class VoiceTransferLeg { primary, consult };
// Which leg is referred to the conference bridge.
enum class ConferenceLeg { original, consultation };

// The presence of a watched extension is the screens' `Presence` (softphone models).

// valueName returns the value's name ("failed"), textForm its text form
// ("VoiceCallDisposition.failed").
// What the user reads of a connection failure; the SIP stack's cause text goes to the log only.
// "The server's certificate is not trusted: " and the host.
QString untrustedCertificateText(const QString& host);
// The transport closed after it had been open, or never opened.
inline constexpr auto kLostConnectionText =
    "Lost the connection to the phone service. Reconnecting\u2026";
inline constexpr auto kUnreachableText = "The phone service cannot be reached. Retrying\u2026";
// A REGISTER the server refused, by its status code (none: no answer came).
QString registrationFailureText(std::optional<int> statusCode);

QString valueName(VoiceRegistrationPhase value);
QString valueName(VoiceTransportPhase value);
QString valueName(VoiceConnectionPhase value);
QString valueName(VoiceCallDirection value);
QString valueName(VoiceCallPhase value);
QString valueName(VoiceCallDisposition value);
QString valueName(VoiceTransferPhase value);
QString valueName(VoiceTransferLeg value);
QString valueName(ConferenceLeg value);
QString textForm(VoiceRegistrationPhase value);
QString textForm(VoiceTransportPhase value);
QString textForm(VoiceConnectionPhase value);
QString textForm(VoiceCallDirection value);
QString textForm(VoiceCallPhase value);
QString textForm(VoiceCallDisposition value);
QString textForm(VoiceTransferPhase value);
QString textForm(VoiceTransferLeg value);
QString textForm(ConferenceLeg value);

// Returns the user's text for a phase ("Available", "Registration failed", ...).
QString availabilityLabel(VoiceConnectionPhase phase);
// Returns the same phases named for what the registration is ("Registered", not "Available"), where
// the text reports on the softphone rather than on the user: the settings' support row, the
// troubleshooting report, the not-ready sentence.
QString registrationLabel(VoiceConnectionPhase phase);

using VoiceMediaStream = std::shared_ptr<webrtc::MediaStream>;

// One call leg as the screens see it. `id`, `direction`, `number`, `name` and `initials` are fixed
// when the leg is made; the rest changes through copyWith.
struct VoiceCall {
  // Also the correlation id of the leg's log entries.
  QString id{};
  VoiceCallDirection direction = VoiceCallDirection::outgoing;
  VoiceCallPhase phase = VoiceCallPhase::connecting;
  // The remote party's number or SIP user; empty when unknown.
  QString number{};
  QString name{};
  // One or two capital letters for the avatar, "?" when the name gives none.
  QString initials{};
  bool isMuted = false;
  bool isHeld = false;
  // When the leg was first accepted or confirmed; none while it has never been connected.
  std::optional<WallTime> startedAt{};
  VoiceMediaStream localStream{};
  VoiceMediaStream remoteStream{};

  // A given value replaces the field; nothing here can be emptied again.
  struct Changes {
    std::optional<VoiceCallPhase> phase{};
    std::optional<bool> isMuted{};
    std::optional<bool> isHeld{};
    std::optional<WallTime> startedAt{};
    VoiceMediaStream localStream{};
    VoiceMediaStream remoteStream{};
  };
  VoiceCall copyWith(const Changes& changes) const;

  bool operator==(const VoiceCall&) const = default;
};

// One finished call for the history.
struct CompletedVoiceCall {
  QString id{};
  VoiceCallDirection direction = VoiceCallDirection::outgoing;
  VoiceCallDisposition disposition = VoiceCallDisposition::outgoing;
  QString name{};
  QString number{};
  // When the record was made.
  WallTime endedAt{};
  // From the moment the leg was first connected to `endedAt`; zero when it never was.
  Micros duration{0};
};

// The SIP account of the user's phone device.
struct VoiceCredentials {
  // The platform's id of the softphone device.
  QString deviceId{};
  // The device's SIP user name, lower-cased by the session controller.
  QString username{};
  QString password;  // a credential: registered with the log's redactor, never logged
  QString realm{};
  // The platform's WebRTC SIP proxy: a secure WebSocket.
  QString webSocketUrl{};
  QString displayName{};

  // The same account: device, user name, password and realm equal (the proxy address and the
  // display name are not compared), so configuring with it again changes nothing.
  bool matches(const VoiceCredentials& other) const;
};

// One ICE server of every call's peer connections: a STUN or TURN address, and for TURN its user
// name and credential (a secret: registered with the log's redactor by whoever read it).
struct VoiceIceServer {
  QString url{};
  QString username{};
  QString credential{};

  bool operator==(const VoiceIceServer&) const = default;
};

struct VoiceAudioDevice {
  // The media engine's device id.
  QString deviceId{};
  QString label{};

  bool operator==(const VoiceAudioDevice&) const = default;
};

// The operating system's default device, the selected id until the user picks another.
inline constexpr auto kSystemAudioDeviceId = "system";

struct VoiceState {
  VoiceRegistrationPhase registration = VoiceRegistrationPhase::idle;
  // The secure WebSocket to the SIP proxy.
  VoiceTransportPhase transport = VoiceTransportPhase::idle;
  bool networkAvailable = true;
  // The machine is suspending or suspended.
  bool sleeping = false;
  // The connection can no longer be trusted (after sleep, wake, a network change or a registration
  // time-out) and must be replaced.
  bool connectionStale = false;
  // A replacement connection is being built.
  bool recovering = false;
  // The SIP proxy's host when the last connection attempt failed on its certificate (not signed
  // by a trusted authority, expired, or for another name); emptied once a connection opens and
  // by a disconnect that is no recovery.
  std::optional<QString> untrustedHost{};
  // The user sentence and the SIP status code of the last registration failure (the raw cause
  // goes to the log only).
  std::optional<QString> registrationError{};
  std::optional<int> registrationStatusCode{};
  // In the order the media engine lists them.
  QList<VoiceAudioDevice> audioInputs{};
  QList<VoiceAudioDevice> audioOutputs{};
  QString selectedInputId = QString::fromLatin1(kSystemAudioDeviceId);
  QString selectedOutputId = QString::fromLatin1(kSystemAudioDeviceId);
  // The leg the user hears and controls.
  std::optional<VoiceCall> currentCall{};
  // The first call of a transfer or conference; during a plain call the same call as currentCall.
  std::optional<VoiceCall> primaryCall{};
  // The consultation call of a warm transfer or of a three-way call.
  std::optional<VoiceCall> consultCall{};
  VoiceTransferPhase transferPhase = VoiceTransferPhase::idle;
  // Which leg is live while two legs exist.
  std::optional<VoiceTransferLeg> activeTransferLeg{};
  // The user sentence of the last failed transfer step.
  std::optional<QString> transferError{};
  // At least one hold or resume change is still being confirmed.
  bool holdPending = false;
  // The user sentence of the last voice failure.
  std::optional<QString> error{};

  // The state before anything happened; one shared value.
  static const VoiceState& initial();

  // Registered, connected, network available, awake and not stale: calls may be placed and
  // presence subscribed only then.
  bool isReady() const;
  VoiceConnectionPhase connectionPhase() const;
  // A failed registration the server refused (401, 403, 404): never retried automatically.
  bool registrationRejected() const;

  // A given value replaces the field; a clear flag empties its field and wins over a value. The
  // booleans, phases, lists and selected ids cannot be emptied.
  struct Changes {
    std::optional<VoiceRegistrationPhase> registration{};
    std::optional<VoiceTransportPhase> transport{};
    std::optional<bool> networkAvailable{};
    std::optional<bool> sleeping{};
    std::optional<bool> connectionStale{};
    std::optional<bool> recovering{};
    std::optional<QString> untrustedHost{};
    std::optional<QString> registrationError{};
    std::optional<int> registrationStatusCode{};
    std::optional<QList<VoiceAudioDevice>> audioInputs{};
    std::optional<QList<VoiceAudioDevice>> audioOutputs{};
    std::optional<QString> selectedInputId{};
    std::optional<QString> selectedOutputId{};
    std::optional<VoiceCall> currentCall{};
    std::optional<VoiceCall> primaryCall{};
    std::optional<VoiceCall> consultCall{};
    std::optional<VoiceTransferPhase> transferPhase{};
    std::optional<VoiceTransferLeg> activeTransferLeg{};
    std::optional<QString> transferError{};
    std::optional<bool> holdPending{};
    std::optional<QString> error{};
    bool clearUntrustedHost = false;
    // Empties registrationError and registrationStatusCode together.
    bool clearRegistrationError = false;
    bool clearCurrentCall = false;
    bool clearPrimaryCall = false;
    bool clearConsultCall = false;
    bool clearActiveTransferLeg = false;
    bool clearTransferError = false;
    bool clearError = false;
  };
  VoiceState copyWith(const Changes& changes) const;

  bool operator==(const VoiceState&) const = default;
};

}  // namespace quillmarsh
