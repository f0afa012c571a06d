/*
 * Plays the host program at one end of an in-process channel and watches the power event source at
 * the other. notice() sends a call as the host, and draining the manual loop carries the messages
 * across, so effects are compared only after drain(). Events, the closing of the stream and the
 * host's answers go into the one list `seen`, which lets the tests check their order against each
 * other.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "core/platform/desktop_power_events.h"
#include "quillmarsh/engine/in_process_messenger.h"
#include "quillmarsh/testing/manual_loop.h"

namespace quillmarsh {
namespace {

using ::testing::ElementsAre;

using quillmarsh::testing::ManualLoop;

class PowerEventsTest : public ::testing::Test {
 protected:
  // Comes first because the messenger pair posts to it, and the channel and the source in turn are
  // built on the pair.
  ManualLoop loop;
  InProcessMessengerPair pair{loop.post()};
  // The host program's side of the channel.
  MethodChannel host{pair.host(), "quillmarsh.desktop/power_events"};
  MethodChannelDesktopPowerEventSource source{pair.application()};
  std::vector<std::string> seen;

  void SetUp() override {
    QObject::connect(&source, &DesktopPowerEventSource::events, [this](DesktopPowerEvent event) {
      seen.push_back(desktopPowerEventText(event).toStdString());
    });
    QObject::connect(&source, &DesktopPowerEventSource::closed, [this]() { seen.push_back("closed"); });
  }

  void initialize() { QCoro::waitFor(source.initialize()); }

  // Sends a notice the way the host does, and records the answer it gets.
  void notice(const std::string& method, EncodableValue arguments = {}) {
    host.invokeMethod(method, std::move(arguments), [this](MethodResult result) {
      seen.push_back(result.kind == MethodResult::Kind::success          ? "answered"
                     : result.kind == MethodResult::Kind::notImplemented ? "not handled"
                                                                         : "error");
    });
  }
};

TEST_F(PowerEventsTest, SuspendAndResumeNoticesBecomeEventsBeforeTheyAreAnswered) {
  initialize();
  notice("willSleep");
  loop.drain();
  EXPECT_THAT(seen, ElementsAre("DesktopPowerEvent.willSleep", "answered"));
  seen.clear();
  notice("didWake", EncodableMap{{"ignored", "arguments"}});
  // A method the source does not know is still answered as a success, but yields no event.
  notice("lidClosed");
  notice("willSleep");
  loop.drain();
  // The three notices were queued together, so both events appear before the first answer gets
  // back to the host.
  EXPECT_THAT(seen, ElementsAre("DesktopPowerEvent.didWake", "DesktopPowerEvent.willSleep", "answered",
                                "answered", "answered"));
  EXPECT_TRUE(source.handlerInstalled());
}

TEST_F(PowerEventsTest, NoticesBeforeInitializeAreNotHandled) {
  notice("willSleep");
  loop.drain();
  EXPECT_THAT(seen, ElementsAre("not handled"));
  initialize();
  initialize();  // once is enough; a second call changes nothing
  notice("willSleep");
  loop.drain();
  EXPECT_THAT(seen, ElementsAre("not handled", "DesktopPowerEvent.willSleep", "answered"));
}

TEST_F(PowerEventsTest, DisposeRemovesTheHandlerAndClosesTheStream) {
  initialize();
  source.dispose();
  EXPECT_FALSE(source.handlerInstalled());
  EXPECT_TRUE(source.isClosed());
  notice("willSleep");
  loop.drain();
  source.dispose();
  initialize();  // a disposed source stays disposed
  notice("didWake");
  loop.drain();
  // "closed" appears once although dispose() ran twice, and the later initialize() installs no
  // handler.
  EXPECT_THAT(seen, ElementsAre("closed", "not handled", "not handled"));
}

TEST_F(PowerEventsTest, DisposeBeforeInitializeDoesNothing) {
  source.dispose();
  // Without an earlier initialize(), dispose() neither closes the stream nor emits `closed`.
  EXPECT_FALSE(source.isClosed());
  EXPECT_TRUE(seen.empty());
}

TEST_F(PowerEventsTest, AListenerMayDisposeTheSourceInsideTheEvent) {
  initialize();
  // Connected after the fixture's own slot, so the event is recorded before dispose() adds
  // "closed". The notice being handled still gets its answer, while the second finds no handler.
  QObject::connect(&source, &DesktopPowerEventSource::events, [this](DesktopPowerEvent) { source.dispose(); });
  notice("willSleep");
  notice("didWake");
  loop.drain();
  EXPECT_THAT(seen, ElementsAre("DesktopPowerEvent.willSleep", "closed", "answered", "not handled"));
}

}  // namespace
}  // namespace quillmarsh
