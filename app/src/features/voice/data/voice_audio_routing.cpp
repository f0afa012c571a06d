#include "features/voice/data/voice_audio_routing.h"

#include <map>

#include "core/audio/windows_audio_output.h"
#include "core/diagnostics/app_log.h"

namespace quillmarsh {

AudioDeviceUnavailableError::AudioDeviceUnavailableError()
    : std::runtime_error("The selected audio device is no longer available.") {}

struct VoiceAudioRouting::State {
  State(webrtc::MediaEngine& engine, VoiceAudioRoutingHost host)
      : engine(engine), host(std::move(host)), renderer(engine.createRenderer()) {}
  webrtc::MediaEngine& engine;
  VoiceAudioRoutingHost host;
  std::unique_ptr<webrtc::MediaStreamRenderer> renderer;
  bool rendererReady = false;
  std::map<ProbeKey, std::unique_ptr<WindowsAudioStatsProbe>> probes;
};

VoiceAudioRouting::VoiceAudioRouting(webrtc::MediaEngine& engine, VoiceAudioRoutingHost host,
                                     VoiceAudioRoutingOptions)
    : state_(std::make_shared<State>(engine, std::move(host))) {}

VoiceAudioRouting::~VoiceAudioRouting() = default;

QCoro::Task<> VoiceAudioRouting::refreshAudioDevices(bool) { co_return; }
QCoro::Task<> VoiceAudioRouting::selectAudioInput(QString) { co_return; }
QCoro::Task<> VoiceAudioRouting::selectAudioOutput(QString) { co_return; }
Json VoiceAudioRouting::audioConstraints() const { return Json::object(); }
QCoro::Task<> VoiceAudioRouting::attachRemoteStream(VoiceMediaStream) { co_return; }
void VoiceAudioRouting::detachRemoteStream() {}
QCoro::Task<> VoiceAudioRouting::prepareMedia() { co_return; }
QCoro::Task<> VoiceAudioRouting::ensureRenderer() { co_return; }
void VoiceAudioRouting::startProbe(ProbeKey, const QString&, VoiceMediaStream, StatsSource) {}
void VoiceAudioRouting::stopProbe(ProbeKey, const QString&) {}
void VoiceAudioRouting::closeAudioProbes() {}
void VoiceAudioRouting::dispose() {}
webrtc::MediaStreamRenderer& VoiceAudioRouting::renderer() const { return *state_->renderer; }
bool VoiceAudioRouting::rendererReady() const { return state_->rendererReady; }
bool VoiceAudioRouting::hasProbe(ProbeKey leg) const { return state_->probes.count(leg) != 0; }
std::size_t VoiceAudioRouting::probeCount() const { return state_->probes.size(); }

}  // namespace quillmarsh
