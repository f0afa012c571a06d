// The voice service's audio side as the call legs need it: capture constraints for the chosen
// microphone, the device lists, the remote audio of the active call.

#include <stdexcept>

#include "core/audio/audio_capture_constraints.h"
#include "core/audio/windows_audio_output.h"
#include "core/diagnostics/app_log.h"
#include "core/diagnostics/windows_audio_diagnostics.h"
#include "features/voice/data/corvane_voice_service.h"
#include "features/voice/data/corvane_voice_service_support.h"
#include "quillmarsh/core/detach.h"

namespace quillmarsh {

using voice_service_detail::fromStd;
using voice_service_detail::toStd;

namespace {

const char* const kDeviceGone = "The selected audio device is no longer available.";

// "system" is the first listed device (none without one); another id must be listed.
std::optional<QString> resolveDevice(const QString& requested,
                                     const QList<VoiceAudioDevice>& devices) {
  if (requested == QLatin1String(kSystemAudioDeviceId)) {
    if (devices.isEmpty()) return std::nullopt;
    return devices.first().deviceId;
  }
  for (const VoiceAudioDevice& device : devices) {
    if (device.deviceId == requested) return requested;
  }
  throw std::runtime_error(kDeviceGone);
}

QList<VoiceAudioDevice> devicesOf(const std::vector<webrtc::MediaDeviceInfo>& devices,
                                  const char* kind, const QString& blankLabel) {
  QList<VoiceAudioDevice> out;
  for (const auto& device : devices) {
    if (device.kind != kind) continue;
    const QString label = fromStd(device.label);
    out.append({fromStd(device.deviceId), label.trimmed().isEmpty() ? blankLabel : label});
  }
  return out;
}

Json permissionRequest() {
  return Json{{"audio", audioCaptureConstraints(kSystemAudioDeviceId)}, {"video", false}};
}

QList<VoiceAudioDevice> inputsOf(const std::vector<webrtc::MediaDeviceInfo>& devices) {
  return devicesOf(devices, "audioinput", QStringLiteral("Microphone"));
}

QList<VoiceAudioDevice> outputsOf(const std::vector<webrtc::MediaDeviceInfo>& devices) {
  return devicesOf(devices, "audiooutput", QStringLiteral("Speaker"));
}

bool listed(const QString& id, const QList<VoiceAudioDevice>& devices) {
  for (const VoiceAudioDevice& device : devices) {
    if (device.deviceId == id) return true;
  }
  return false;
}

}  // namespace

Json SipUaVoiceService::audioConstraints() const {
  const std::optional<QString> device = resolveDevice(state_.selectedInputId, state_.audioInputs);
  return audioCaptureConstraints(toStd(device.value_or(QLatin1String(kSystemAudioDeviceId))));
}

QCoro::Task<> SipUaVoiceService::prepareMedia() {
  if (!rendererReady_) {
    co_await renderer_->initialize();
    rendererReady_ = true;
  }
  if (!disposed_) co_await refreshAudioDevices(true);
}

QCoro::Task<> SipUaVoiceService::refreshAudioDevices(bool requestPermission) {
  const std::weak_ptr<bool> alive = alive_;
  audioOutput_.invalidate();
  webrtc::MediaStreamPtr permission;
  bool permissionFailed = false;
  if (requestPermission) {
    try {
      permission = co_await engine_.getUserMedia(permissionRequest());
    } catch (...) {
      log_.error(LogSource::sip, QStringLiteral("corvane_voice_service.refreshAudioDevices"),
                 std::current_exception());
      permissionFailed = true;
    }
    if (alive.expired()) co_return;
  }
  try {
    const std::vector<webrtc::MediaDeviceInfo> devices = co_await engine_.enumerateDevices();
    if (alive.expired()) co_return;
    if (!disposed_ && !stopped_) {
      const auto inputs = inputsOf(devices);
      const auto outputs = outputsOf(devices);
      const QString system = QLatin1String(kSystemAudioDeviceId);
      VoiceState::Changes changes{
          .audioInputs = inputs,
          .audioOutputs = outputs,
          .selectedInputId =
              listed(state_.selectedInputId, inputs) ? state_.selectedInputId : system,
          .selectedOutputId =
              listed(state_.selectedOutputId, outputs) ? state_.selectedOutputId : system};
      if (permissionFailed) {
        changes.error = QStringLiteral("Microphone permission was not granted.");
      } else {
        changes.clearError = true;
      }
      publish(changes);
    }
  } catch (...) {
    log_.error(LogSource::sip, QStringLiteral("corvane_voice_service.refreshAudioDevices"),
               std::current_exception());
    publish({.error = QStringLiteral("Audio devices: ") +
                      fromStd(describeException(std::current_exception()))});
  }
  if (permission) co_await permission->dispose();
}

QCoro::Task<> SipUaVoiceService::selectAudioInput(QString deviceId) {
  const std::optional<QString> device = resolveDevice(deviceId, state_.audioInputs);
  if (device) co_await engine_.selectAudioInput(toStd(*device));
  publish({.selectedInputId = deviceId, .clearError = true});
}

QCoro::Task<> SipUaVoiceService::selectAudioOutput(QString deviceId) {
  const std::optional<QString> device = resolveDevice(deviceId, state_.audioOutputs);
  if (device) co_await audioOutput_.select(toStd(*device), {.force = true});
  publish({.selectedOutputId = deviceId, .clearError = true});
}

void SipUaVoiceService::attachRemoteStream(const VoiceMediaStream& stream) {
  if (rendererReady_) renderer_->setSrcObject(stream);
}

void SipUaVoiceService::detachRemoteStream() {
  if (rendererReady_) renderer_->setSrcObject(nullptr);
}

void SipUaVoiceService::closeAudioProbes() {}

}  // namespace quillmarsh
