// The voice service's audio side is its audio routing: these forward to it.

#include "features/voice/data/corvane_voice_service.h"
#include "quillmarsh/core/detach.h"

namespace quillmarsh {

Json SipUaVoiceService::audioConstraints() const {
  return audio_->audioConstraints();
}

QCoro::Task<> SipUaVoiceService::prepareMedia() {
  return audio_->prepareMedia();
}

QCoro::Task<> SipUaVoiceService::refreshAudioDevices(bool requestPermission) {
  return audio_->refreshAudioDevices(requestPermission);
}

QCoro::Task<> SipUaVoiceService::selectAudioInput(QString deviceId) {
  return audio_->selectAudioInput(std::move(deviceId));
}

QCoro::Task<> SipUaVoiceService::selectAudioOutput(QString deviceId) {
  return audio_->selectAudioOutput(std::move(deviceId));
}

void SipUaVoiceService::attachRemoteStream(const VoiceMediaStream& stream) {
  // Never fails: a speaker that cannot be selected is reported by the routing itself.
  detach(audio_->attachRemoteStream(stream));
}

void SipUaVoiceService::detachRemoteStream() {
  audio_->detachRemoteStream();
}

void SipUaVoiceService::publishNoCalls() {
  detachRemoteStream();
  publish({.transferPhase = VoiceTransferPhase::idle,
           .clearCurrentCall = true,
           .clearPrimaryCall = true,
           .clearConsultCall = true,
           .clearActiveTransferLeg = true,
           .clearTransferError = true,
           .clearError = true});
}

void SipUaVoiceService::closeAudioProbes() {
  audio_->closeAudioProbes();
}

}  // namespace quillmarsh
