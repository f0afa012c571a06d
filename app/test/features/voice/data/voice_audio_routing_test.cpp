/*
 * Drives the voice service's audio routing over a scripted media engine and checks what reaches
 * the engine, the published state and the log. Each rig joins the routing to a host double: the
 * routing reads state and flags through the host's callbacks and publishes new states back into
 * it, while the engine records every selection and capture request. Tests script the engine by
 * pausing an operation, failing the next call or swapping the device list, then let the queued
 * work finish. Probe entries in the log prove the order of steps that state alone can't show.
 * Timed sampling runs on a fake clock that moves when a test advances it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../../core/diagnostics/audio_probe_entries.h"
#include "core/audio/audio_capture_constraints.h"
#include "core/audio/windows_audio_output.h"
#include "core/diagnostics/app_log.h"
#include "core/diagnostics/windows_audio_diagnostics.h"
#include "features/voice/data/voice_audio_routing.h"
#include "quillmarsh/testing/await_task.h"
#include "quillmarsh/testing/wait_for.h"
#include "quillmarsh/webrtc/fake_media_engine.h"
#include "voice_audio_routing_test_support.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using webrtc::FakeMediaEngine;
using webrtc::FakeOperation;
using webrtc::MediaDeviceInfo;
using webrtc::MediaEngineError;
using webrtc::MediaStream;
using webrtc::MediaStreamTrack;

// Failure text expected when a selection names an id absent from the current list. Tests compare
// it exactly, so the wording is part of what they pin.
const char* const kGone = "The selected audio device is no longer available.";

// The two makers differ in the device kind, which decides the list an entry lands in. The group is
// the same "g" throughout, so no expectation here can hinge on it.
MediaDeviceInfo mic(std::string id, std::string label = "Mic") {
  return {std::move(id), "g", "audioinput", std::move(label)};
}
MediaDeviceInfo spk(std::string id, std::string label = "Spk") {
  return {std::move(id), "g", "audiooutput", std::move(label)};
}

// Builds an expected list from id and label pairs. Order counts, because the result is compared as
// a whole list.
QList<VoiceAudioDevice> devices(std::initializer_list<std::pair<const char*, const char*>> list) {
  QList<VoiceAudioDevice> out;
  for (const auto& [id, label] : list) out.append(VoiceAudioDevice{id, label});
  return out;
}

using quillmarsh::testing::failureOf;

// The routing over the fake engine.
struct Rig : quillmarsh::testing::VoiceAudioHostDouble {
  // Declaration order matters from here down: log and probe come before the parts that write to
  // them, and the routing comes last, so it is destroyed first, while engine, output and log still
  // exist.
  FakeClock logClock;
  AppLog log{AppLogOptions{&logClock}};
  WindowsAudioDiagnostics probe{log};
  FakeClock clock;
  FakeMediaEngine engine{clock};
  // Hands each selection on to this rig's own engine, so engine.outputSelections() shows the ids
  // that really got through, and a selection the output skips leaves no trace there.
  WindowsAudioOutput output{[this](std::string id) { return engine.selectAudioOutput(id); }};

  // The host callbacks point into the base struct, which is built before these members and
  // outlives them, so the routing may call them at any time in its own life.
  std::unique_ptr<VoiceAudioRouting> routing = std::make_unique<VoiceAudioRouting>(
      engine, host(),
      VoiceAudioRoutingOptions{
          .log = &log, .diagnostics = &probe, .output = &output, .clock = &clock});

  // Capture is switched on down to debug before a test body runs, because the probe expectations
  // read their entries back from this log.
  Rig() { QCoro::waitFor(log.setCapture({.enabled = true, .level = LogSeverity::debug})); }

  // Runs one refresh to its end. Permission defaults to false, so a plain refresh() opens no
  // capture and leaves the engine's user media requests empty.
  void refresh(bool permission = false) {
    quillmarsh::testing::waitFor(routing->refreshAudioDevices(permission));
  }

  std::vector<std::string> probeNames() { return quillmarsh::testing::audioProbeNames(log); }
  std::vector<Json> probeData(const std::string& name) {
    return quillmarsh::testing::audioProbeData(log, name);
  }
  // The error entries of one operation, as "source: message".
  std::vector<std::string> errors(const char* operation) {
    // Matches on severity and operation together, so probe entries and errors of other operations
    // stay out. A refused permission, for example, reads "sip: Operation failed: Permission
    // denied".
    std::vector<std::string> found;
    for (const auto& entry : log.entries()) {
      if (entry.level() == LogSeverity::error && entry.operation() == operation)
        found.push_back((logSourceName(entry.source()) + ": " + entry.message()).toStdString());
    }
    return found;
  }
};

// Gives each test a fresh rig as its own members. Tests that need a second routing or one rig per
// case create a local Rig beside it.
class VoiceAudioRoutingTest : public ::testing::Test, protected Rig {};

// ---- the device lists and the choices a refresh keeps ---------------------------------------

struct DeviceTableCase {
  // One row: the engine's devices and the choices held before the refresh, then the lists and
  // choices expected in the state, and last the ids the engine must have been asked to select. The
  // kept choice and the applied selection are separate because "system" can stay chosen while
  // nothing is selected.
  const char* name;
  std::vector<MediaDeviceInfo> engineDevices;
  QString selectedInput;
  QString selectedOutput;
  QList<VoiceAudioDevice> inputs;
  QList<VoiceAudioDevice> outputs;
  QString keptInput;
  QString keptOutput;
  std::vector<std::string> inputSelections;
  std::vector<std::string> outputSelections;
};

TEST(VoiceAudioRoutingDevicesTest, ARefreshListsTheDevicesAndKeepsOrResolvesTheChoices) {
  const MediaDeviceInfo camera{"cam", "g", "videoinput", "Camera"};
  // In the first row the camera is dropped, "s2" with a label of blanks becomes "Speaker", and "
  // Desk  " keeps its blanks. In the fourth, the unlisted "s9" becomes "system", yet the output
  // selections stay empty because no output exists to route to.
  const std::vector<DeviceTableCase> cases = {
      {"labels: blank ones named, surrounding blanks kept, other kinds dropped, order kept",
       {mic("m2", ""), camera, spk("s1", "  Desk  "), mic("m1", "  Headset "), spk("s2", " \t ")},
       "system",
       "system",
       devices({{"m2", "Microphone"}, {"m1", "  Headset "}}),
       devices({{"s1", "  Desk  "}, {"s2", "Speaker"}}),
       "system",
       "system",
       {"system"},
       {"system"}},
      {"listed choices are kept and applied",
       {mic("m1"), mic("m2"), spk("s1"), spk("s2")},
       "m2",
       "s2",
       devices({{"m1", "Mic"}, {"m2", "Mic"}}),
       devices({{"s1", "Spk"}, {"s2", "Spk"}}),
       "m2",
       "s2",
       {"m2"},
       {"s2"}},
      {"a vanished choice falls back to system, the engine's default device",
       {mic("m1"), spk("s1")},
       "unplugged-mic",
       "unplugged-speaker",
       devices({{"m1", "Mic"}}),
       devices({{"s1", "Spk"}}),
       "system",
       "system",
       {"system"},
       {"system"}},
      {"without outputs system resolves to none and no output is selected",
       {mic("m1")},
       "m1",
       "s9",
       devices({{"m1", "Mic"}}),
       {},
       "m1",
       "system",
       {"m1"},
       {}},
      {"nothing listed: nothing selected",
       {camera},
       "system",
       "system",
       {},
       {},
       "system",
       "system",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig per row keeps the recorded selections and published states down to those of a
    // single refresh.
    Rig rig;
    rig.engine.setDevices(c.engineDevices);
    // Assigned directly rather than published, so the count checked below holds just the refresh's
    // own state. The old error is there to be cleared.
    rig.state = rig.state.copyWith({.selectedInputId = c.selectedInput,
                                    .selectedOutputId = c.selectedOutput,
                                    .error = QStringLiteral("an older failure")});
    rig.refresh();
    // Lists, choices and the cleared error arrive in one published state, so a listener sees no
    // half-updated mix.
    ASSERT_EQ(rig.published.size(), 1u);
    EXPECT_EQ(rig.state.audioInputs, c.inputs);
    EXPECT_EQ(rig.state.audioOutputs, c.outputs);
    EXPECT_EQ(rig.state.selectedInputId, c.keptInput);
    EXPECT_EQ(rig.state.selectedOutputId, c.keptOutput);
    EXPECT_EQ(rig.state.error, std::nullopt) << "a successful refresh clears the error";
    EXPECT_EQ(rig.engine.inputSelections(), c.inputSelections);
    EXPECT_EQ(rig.engine.outputSelections(), c.outputSelections);
  }
}

TEST_F(VoiceAudioRoutingTest, ARefreshRecordsItsStepsAndRoutesThroughTheObservations) {
  engine.setDevices({mic("m1"), mic("m2"), spk("s1")});
  state = state.copyWith({.selectedInputId = QStringLiteral("m2")});
  // Forgets any remembered output, so the select that follows reaches the engine. The refresh then
  // applies the state's own choice, "system", which gives the recorded order s1, system.
  output.invalidate();
  quillmarsh::testing::waitFor(output.select("s1"));
  refresh();
  // Enumeration precedes routing, since choices are resolved against the new list, and input is
  // routed before output. Each route leaves a begin entry and an outcome entry.
  EXPECT_THAT(probeNames(),
              ElementsAre("devices.refresh", "devices.enumerated", "route.input:begin",
                          "route.input:returned", "route.output:begin", "route.output:returned"));
  EXPECT_EQ(probeData("devices.refresh").at(0), Json({{"requestPermission", false}}));
  // Device ids appear in the log as the probe's tokens, not as raw ids. cachedDevices is 2 for m1
  // and m2; the speaker is not counted on the input route.
  EXPECT_EQ(probeData("route.input").at(0), Json({{"requested", probe.token("m2").toStdString()},
                                                  {"resolved", probe.token("m2").toStdString()},
                                                  {"cachedDevices", 2},
                                                  {"phase", "begin"}}));
  EXPECT_EQ(probeData("route.output").at(0)["requested"], "system");
  EXPECT_EQ(probeData("route.output").at(0)["resolved"], "system");
  EXPECT_THAT(engine.outputSelections(), ElementsAre("s1", "system"))
      << "the refresh forces the output although it was selected before";
}

TEST_F(VoiceAudioRoutingTest, CaptureConstraintsNameTheResolvedMicrophone) {
  EXPECT_EQ(routing->audioConstraints(), audioCaptureConstraints("system")) << "nothing listed";
  engine.setDevices({mic("m1"), mic("m2"), spk("s1")});
  refresh();
  EXPECT_EQ(routing->audioConstraints(), audioCaptureConstraints("system"))
      << "system names no device: the capture takes the system's default of its moment";
  quillmarsh::testing::waitFor(routing->selectAudioInput("m2"));
  EXPECT_EQ(routing->audioConstraints(), audioCaptureConstraints("m2"));
}

// ---- explicit selections ---------------------------------------------------------------------

TEST_F(VoiceAudioRoutingTest, ASelectionAppliesThePublishesTheChoiceAndClearsTheError) {
  engine.setDevices({mic("m1"), mic("m2"), spk("s1"), spk("s2")});
  refresh();
  // Plants an error left by the other kind of device, to show that a successful input selection
  // clears it too.
  state = state.copyWith({.error = QStringLiteral("Speaker selection failed: x")});
  quillmarsh::testing::waitFor(routing->selectAudioInput("m2"));
  EXPECT_EQ(state.selectedInputId, "m2");
  EXPECT_EQ(state.error, std::nullopt);
  quillmarsh::testing::waitFor(routing->selectAudioOutput("s2"));
  quillmarsh::testing::waitFor(routing->selectAudioOutput("system"));
  EXPECT_EQ(state.selectedOutputId, "system");
  // The leading "system" in both records comes from the refresh; what follows are the explicit
  // selections.
  EXPECT_THAT(engine.inputSelections(), ElementsAre("system", "m2"));
  EXPECT_THAT(engine.outputSelections(), ElementsAre("system", "s2", "system"))
      << "system selects the engine's default speaker, not the first listed";
  EXPECT_EQ(probeData("route.output").back()["requested"], "system");
}

TEST_F(VoiceAudioRoutingTest, SelectingAnUnlistedDeviceFailsAndChangesNothing) {
  engine.setDevices({mic("m1"), spk("s1")});
  refresh();
  const auto before = published.size();
  // A copy of the whole state, so the comparison at the end would also catch a changed field that
  // was never published.
  const VoiceState kept = state;
  EXPECT_EQ(failureOf(routing->selectAudioOutput("s-gone")), kGone);
  EXPECT_EQ(failureOf(routing->selectAudioInput("m-gone")), kGone);
  // failureOf compares text only; this repeat checks the exception's type, which callers can catch
  // apart from engine errors.
  try {
    quillmarsh::testing::waitFor(routing->selectAudioInput("m-gone"));
    ADD_FAILURE() << "no failure";
  } catch (const AudioDeviceUnavailableError&) {
  }
  EXPECT_EQ(published.size(), before);
  EXPECT_EQ(state, kept);
  // Still just the refresh's selection: an unlisted id is turned down before the engine is asked.
  EXPECT_THAT(engine.inputSelections(), ElementsAre("system"));
  EXPECT_THAT(engine.outputSelections(), ElementsAre("system"));
}

TEST_F(VoiceAudioRoutingTest, AnEngineFailureFailsTheSelectionWithoutPublishing) {
  engine.setDevices({mic("m1"), spk("s1")});
  refresh();
  const auto before = published.size();
  // Set after the refresh on purpose. The refresh selects an input as well and would otherwise use
  // up the one-time failure.
  engine.control().failNext(FakeOperation::selectAudioInput,
                            MediaEngineError("NotReadableError", "Device busy"));
  EXPECT_EQ(failureOf(routing->selectAudioInput("m1")), "Device busy");
  EXPECT_EQ(published.size(), before);
  EXPECT_EQ(probeNames().back(), "route.input:threw");
}

TEST_F(VoiceAudioRoutingTest, OperationsRunInOrderAndAFailureDoesNotStallTheChain) {
  engine.setDevices({mic("m1"), mic("m2"), spk("s1")});
  refresh();
  // Holds the refresh at its enumeration so that both selections queue up behind it, the failing
  // one in the middle.
  engine.control().pause(FakeOperation::enumerateDevices);
  auto refreshing = routing->refreshAudioDevices();
  auto failing = routing->selectAudioInput("m-gone");
  auto selecting = routing->selectAudioInput("m2");
  EXPECT_THAT(engine.inputSelections(), ElementsAre("system"))
      << "the selections wait their turn";
  // The list changes while the enumeration is held, so m1 is gone by the time the queued
  // selections are resolved.
  engine.setDevices({mic("m2"), spk("s1")});
  engine.control().resume(FakeOperation::enumerateDevices);
  quillmarsh::testing::waitFor(std::move(refreshing));
  EXPECT_EQ(failureOf(std::move(failing)), kGone) << "resolved against the refreshed list";
  quillmarsh::testing::waitFor(std::move(selecting));
  // One "system" for each refresh, then m2. The failed selection adds nothing and does not keep
  // the next one from running.
  EXPECT_THAT(engine.inputSelections(), ElementsAre("system", "system", "m2"));
  EXPECT_EQ(state.selectedInputId, "m2");
  EXPECT_EQ(state.audioInputs, devices({{"m2", "Mic"}}));
}

// ---- permission and failures of a refresh ----------------------------------------------------

TEST_F(VoiceAudioRoutingTest, ThePermissionCaptureAsksForTheChosenMicrophoneAndIsReleased) {
  engine.setDevices({mic("m1"), mic("m2"), spk("s1")});
  refresh();
  quillmarsh::testing::waitFor(routing->selectAudioInput("m2"));
  refresh(true);
  ASSERT_EQ(engine.userMediaRequests().size(), 1u);
  EXPECT_EQ(engine.userMediaRequests()[0],
            Json({{"audio", audioCaptureConstraints("m2")}, {"video", false}}));
  ASSERT_EQ(engine.capturedStreams().size(), 1u);
  // Ended tracks show that the microphone opened for the permission was let go again.
  for (const auto& track : engine.capturedStreams()[0]->getTracks()) EXPECT_TRUE(track->ended());
  const auto names = probeNames();
  // The log also holds the earlier refresh and selection, so only the last nine entries are
  // compared. The release comes after routing, so the capture stays open while devices are
  // enumerated and applied.
  EXPECT_THAT(std::vector(names.end() - 9, names.end()),
              ElementsAre("devices.refresh", "devices.permissionCapture", "devices.enumerated",
                          "route.input:begin", "route.input:returned", "route.output:begin",
                          "route.output:returned", "devices.permissionRelease:begin",
                          "devices.permissionRelease:complete"));
  EXPECT_EQ(state.error, std::nullopt);
}

TEST_F(VoiceAudioRoutingTest, ARefusedPermissionStillFillsTheListsAndSaysSo) {
  engine.control().failNext(FakeOperation::getUserMedia,
                            MediaEngineError("NotAllowedError", "Permission denied"));
  refresh(true);
  EXPECT_EQ(state.audioInputs, devices({{"fake-microphone", "Fake Microphone"}}));
  EXPECT_EQ(state.audioOutputs, devices({{"fake-speaker", "Fake Speaker"}}));
  EXPECT_EQ(state.error, "Microphone permission was not granted.");
  EXPECT_THAT(errors("corvane_voice_service.refreshAudioDevices"),
              ElementsAre("sip: Operation failed: Permission denied"));
  const auto names = probeNames();
  // With the capture refused there is no stream to let go, so no release is recorded.
  EXPECT_EQ(std::count(names.begin(), names.end(), "devices.permissionRelease:begin"), 0);
}

TEST_F(VoiceAudioRoutingTest, AFailedEnumerationOrApplicationIsPublishedAndTheNextRefreshClearsIt) {
  struct Case {
    FakeOperation operation;
    const char* text;
  };
  for (const Case c : {Case{FakeOperation::enumerateDevices, "Enumeration failed"},
                       Case{FakeOperation::selectAudioInput, "Input busy"},
                       Case{FakeOperation::selectAudioOutput, "Output gone"}}) {
    SCOPED_TRACE(c.text);
    Rig rig;
    rig.engine.control().failNext(c.operation, MediaEngineError("OperationError", c.text));
    // Asks for permission so that a captured stream exists when the later step fails; its release
    // is checked below.
    rig.refresh(true);
    EXPECT_EQ(rig.state.error, QStringLiteral("Audio devices: ") + c.text);
    EXPECT_THAT(rig.errors("corvane_voice_service.refreshAudioDevices"),
                ElementsAre("sip: Operation failed: " + std::string(c.text)));
    EXPECT_TRUE(rig.engine.capturedStreams().at(0)->getTracks().at(0)->ended())
        << "the permission stream is released after a failure too";
    // The scripted failure covered one call, so this refresh succeeds and clears the error.
    rig.refresh();
    EXPECT_EQ(rig.state.error, std::nullopt);
    EXPECT_EQ(rig.state.audioInputs.size(), 1);
  }
}

TEST_F(VoiceAudioRoutingTest, ARefreshWhileStoppedEnumeratesButChangesNoState) {
  stopped = true;
  refresh(true);
  // Makes the second refresh fail, so neither a success nor a failure may publish while stopped.
  engine.control().failNext(FakeOperation::enumerateDevices,
                            MediaEngineError("OperationError", "Enumeration failed"));
  refresh();
  EXPECT_THAT(published, IsEmpty());
  EXPECT_THAT(engine.inputSelections(), IsEmpty());
  ASSERT_EQ(engine.capturedStreams().size(), 1u);
  EXPECT_TRUE(engine.capturedStreams()[0]->getTracks().at(0)->ended());
  const auto names = probeNames();
  // Two refreshes ran but one enumeration succeeded. The failed one ends the log at its
  // "devices.refresh" entry.
  EXPECT_EQ(std::count(names.begin(), names.end(), "devices.enumerated"), 1);
  EXPECT_EQ(names.back(), "devices.refresh");
  EXPECT_EQ(std::count(names.begin(), names.end(), "devices.permissionRelease:complete"), 1);

  stopped = false;
  // Disposal is checked with stopped off again, so this flag alone has to hold back the state.
  disposed = true;
  refresh();
  EXPECT_THAT(published, IsEmpty()) << "nor after disposal";
}

// ---- device changes --------------------------------------------------------------------------

TEST_F(VoiceAudioRoutingTest, AnUnpluggedMicrophoneFallsBackToTheSystemDefault) {
  engine.setDevices({mic("usb"), mic("built-in"), mic("dock"), spk("s1")});
  refresh();
  quillmarsh::testing::waitFor(routing->selectAudioInput("usb"));
  quillmarsh::testing::waitFor(output.select("s1"));
  ASSERT_TRUE(output.lastSelected());

  // Holds the refresh that the change starts, so the checks before the resume see what happens at
  // once, ahead of any new list.
  engine.control().pause(FakeOperation::enumerateDevices);
  // Unlike setDevices, this also reports the change, which is what makes the routing refresh by
  // itself.
  engine.changeDevices({mic("built-in"), mic("dock"), spk("s1")});
  EXPECT_EQ(output.lastSelected(), std::nullopt) << "the output selection is forgotten at once";
  EXPECT_EQ(probeNames().back(), "devices.refresh");
  engine.control().resume(FakeOperation::enumerateDevices);
  quillmarsh::testing::waitFor(routing->refreshAudioDevices());  // queued behind the change's

  EXPECT_EQ(state.selectedInputId, "system");
  EXPECT_EQ(state.audioInputs, devices({{"built-in", "Mic"}, {"dock", "Mic"}}));
  // In order: the first refresh, the explicit choice, the change's refresh, and the queued one.
  EXPECT_THAT(engine.inputSelections(), ElementsAre("system", "usb", "system", "system"))
      << "the system's default is applied, not the first remaining device";
  EXPECT_EQ(probeData("devices.changed").size(), 1u);
  // Entry 0 is the test's first refresh, so entry 1 belongs to the device change.
  EXPECT_EQ(probeData("devices.refresh").at(1), Json({{"requestPermission", false}}))
      << "a device change asks for no permission";
  EXPECT_TRUE(engine.userMediaRequests().empty());
}

TEST_F(VoiceAudioRoutingTest, DisposalAndDestructionRemoveTheDeviceChangeCallback) {
  EXPECT_TRUE(engine.hasDeviceChangeListener());
  routing->dispose();
  EXPECT_FALSE(engine.hasDeviceChangeListener());

  Rig other;
  EXPECT_TRUE(other.engine.hasDeviceChangeListener());
  other.routing.reset();
  EXPECT_FALSE(other.engine.hasDeviceChangeListener());
}

TEST_F(VoiceAudioRoutingTest, WorkInFlightWhenTheRoutingIsDestroyedLeavesTheHostAlone) {
  engine.control().pause(FakeOperation::enumerateDevices);
  auto refreshing = routing->refreshAudioDevices(true);
  auto selecting = routing->selectAudioInput("fake-microphone");
  // Destroys the routing with a refresh held and a selection queued. Both tasks must still finish,
  // without touching the host, whose calls are counted from the next line on.
  routing.reset();
  hostGone = true;
  engine.control().resume(FakeOperation::enumerateDevices);
  quillmarsh::testing::waitFor(std::move(refreshing));
  EXPECT_EQ(failureOf(std::move(selecting)), kGone) << "nothing is listed any more";
  EXPECT_EQ(callsAfterGone, 0);
  EXPECT_THAT(published, IsEmpty());
  // The capture was opened before the held enumeration, so it must be released even though its
  // routing is gone.
  EXPECT_TRUE(engine.capturedStreams().at(0)->getTracks().at(0)->ended());
}

// ---- renderer and remote audio ---------------------------------------------------------------

TEST_F(VoiceAudioRoutingTest, PreparationMakesTheRendererThenRefreshesWithPermission) {
  EXPECT_FALSE(routing->rendererReady());
  quillmarsh::testing::waitFor(routing->prepareMedia());
  EXPECT_TRUE(routing->rendererReady());
  EXPECT_TRUE(routing->renderer().initialized());
  EXPECT_EQ(engine.userMediaRequests().size(), 1u);
  EXPECT_EQ(state.audioInputs.size(), 1);

  Rig gone;
  // Sets the host's flag without calling dispose() on the routing, so preparation has to notice it
  // by asking the host.
  gone.disposed = true;
  quillmarsh::testing::waitFor(gone.routing->prepareMedia());
  EXPECT_TRUE(gone.engine.userMediaRequests().empty()) << "no refresh after disposal";
  EXPECT_FALSE(gone.routing->rendererReady()) << "a renderer made after disposal is disposed";
  EXPECT_FALSE(gone.routing->renderer().initialized());
}

TEST_F(VoiceAudioRoutingTest, RemoteAudioPlaysThroughTheChosenSpeakerSelectedOnce) {
  engine.setDevices({mic("m1"), spk("s1"), spk("s2")});
  refresh();
  quillmarsh::testing::waitFor(routing->selectAudioOutput("s2"));
  const auto remote = std::make_shared<MediaStream>("remote");
  quillmarsh::testing::waitFor(routing->attachRemoteStream(remote));
  EXPECT_EQ(routing->renderer().srcObject(), remote);
  EXPECT_TRUE(routing->rendererReady());
  quillmarsh::testing::waitFor(routing->attachRemoteStream(remote));
  EXPECT_THAT(engine.outputSelections(), ElementsAre("system", "s2"))
      << "playback selects without force: the speaker already chosen is not selected again";
  routing->detachRemoteStream();
  EXPECT_EQ(routing->renderer().srcObject(), nullptr);

  routing->dispose();
  EXPECT_FALSE(routing->rendererReady());
  EXPECT_FALSE(routing->renderer().initialized());
}

TEST_F(VoiceAudioRoutingTest, AFailedSpeakerSelectionIsLoggedAndShownUnlessStopped) {
  engine.setDevices({mic("m1"), spk("s1")});
  refresh();
  // Without this the speaker would count as already selected, the attach would skip the engine,
  // and the scripted failure would never be met.
  output.invalidate();
  const auto before = published.size();
  engine.control().failNext(FakeOperation::selectAudioOutput,
                            MediaEngineError("NotFoundError", "Requested device not found"));
  quillmarsh::testing::waitFor(routing->attachRemoteStream(std::make_shared<MediaStream>("r")));
  EXPECT_EQ(state.error, "Speaker selection failed: Requested device not found");
  EXPECT_THAT(errors("remoteStream.output"),
              ElementsAre("audio: Operation failed: Requested device not found"));

  stopped = true;
  engine.control().failNext(FakeOperation::selectAudioOutput,
                            MediaEngineError("NotFoundError", "Requested device not found"));
  quillmarsh::testing::waitFor(routing->attachRemoteStream(std::make_shared<MediaStream>("r2")));
  // The second failure is logged, making two entries, but the stopped host gets no new state.
  EXPECT_EQ(published.size(), before + 1) << "only the first failure was published";
  EXPECT_EQ(errors("remoteStream.output").size(), 2u);
}

// ---- statistics probes -----------------------------------------------------------------------

TEST_F(VoiceAudioRoutingTest, ALegsProbeSamplesItsStatisticsAndIsReplacedAndStopped) {
  const auto local = std::make_shared<MediaStream>(
      "local", std::vector{std::make_shared<MediaStreamTrack>("t1", "audio", "Mic")});
  int firstSamples = 0;
  int secondSamples = 0;
  // Probes are keyed by address. Both values are 0, so just the identity of the two variables
  // tells the legs apart.
  const int leg = 0;
  const int other = 0;
  // Each probe gets its own counter, which shows which of them is still sampling after a
  // replacement or a stop.
  auto reports = [](int& counter) {
    return [&counter]() -> QCoro::Task<std::vector<webrtc::RTCStatsReport>> {
      ++counter;
      co_return std::vector<webrtc::RTCStatsReport>{{"T", "transport", 0, {}}};
    };
  };
  routing->startProbe(&leg, "leg-1", local, reports(firstSamples));
  EXPECT_EQ(probeData("call.localStream").size(), 1u);
  clock.advance(2s);
  EXPECT_EQ(firstSamples, 1);
  EXPECT_EQ(probeData("call.trackState").size(), 1u);
  const std::string label = "call.stats." + probe.token("leg-1").toStdString();
  ASSERT_EQ(probeData(label).size(), 1u);
  EXPECT_EQ(probeData(label)[0]["reportCount"], 1);

  // The same key again replaces the running probe, so with the second leg the count is two, not
  // three.
  routing->startProbe(&leg, "leg-1", local, reports(secondSamples));
  routing->startProbe(&other, "leg-2", local, {});
  EXPECT_EQ(routing->probeCount(), 2u);
  clock.advance(2s);
  EXPECT_EQ(firstSamples, 1) << "the replaced probe is closed";
  EXPECT_EQ(secondSamples, 1);
  const std::string otherLabel = "call.stats." + probe.token("leg-2").toStdString();
  ASSERT_EQ(probeData(otherLabel).size(), 1u);
  EXPECT_EQ(probeData(otherLabel)[0]["reportCount"], 0) << "no connection: no reports";

  // Gives the output a remembered selection, so that its being forgotten when the probe stops can
  // be seen.
  quillmarsh::testing::waitFor(output.select("fake-speaker"));
  routing->stopProbe(&leg, "leg-1");
  EXPECT_FALSE(routing->hasProbe(&leg));
  EXPECT_TRUE(routing->hasProbe(&other));
  EXPECT_EQ(output.lastSelected(), std::nullopt);
  EXPECT_EQ(probeData("call.probeStopped").at(0),
            Json({{"call", probe.token("leg-1").toStdString()}}));
  clock.advance(2s);
  EXPECT_EQ(secondSamples, 1);

  routing->closeAudioProbes();
  EXPECT_EQ(routing->probeCount(), 0u);
  stopped = true;
  routing->startProbe(&leg, "leg-1", local, reports(firstSamples));
  EXPECT_EQ(routing->probeCount(), 0u) << "a stopped service starts no probe";
  // Three starts were accepted: the first leg, its replacement and the second leg. The refused
  // fourth records nothing.
  EXPECT_EQ(probeData("call.localStream").size(), 3u);
}

}  // namespace
}  // namespace quillmarsh
