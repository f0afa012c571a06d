/*
 * Drives two channels of the same name, one on the host side and one on the application side,
 * through an in-process messenger whose work is posted to a hand-turned loop. Nothing is delivered
 * until a test turns the loop, so each test can look at the state before and after delivery. Most
 * calls go through the call helper, which records how the awaited call ended in a Received. The
 * last tests destroy the messenger while a call is still open.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillmarsh/core/detach.h"
#include "quillmarsh/engine/in_process_messenger.h"
#include "quillmarsh/engine/method_channel_async.h"
#include "quillmarsh/testing/manual_loop.h"

namespace quillmarsh {
namespace {

using quillmarsh::testing::ManualLoop;

// The outcome of one awaited call. An empty kind means that the call has not ended yet, which the
// tests use to show that nothing arrived early.
struct Received {
  std::optional<EncodableValue> value;
  std::string errorCode;
  std::string errorMessage;
  std::string kind;
};

// Runs at once up to the co_await and resumes when the loop delivers the answer, so the tests can
// ignore the returned task. The channel and the Received are held by reference and must live until
// the call has ended.
QCoro::Task<> call(MethodChannel& channel, std::string method, EncodableValue args,
                   Received& out) {
  try {
    out.value = co_await invokeMethodAsync(channel, method, std::move(args));
    out.kind = "success";
  } catch (const PlatformException& e) {
    out.kind = "error";
    out.errorCode = e.code();
    out.errorMessage = e.message().value_or("");
  } catch (const MissingPluginException& e) {
    out.kind = "missing";
    out.errorMessage = e.what();
  }
}

class MethodChannelTest : public ::testing::Test {
 protected:
  // Declaration order matters: the pair posts to the loop and the channels refer to the pair's
  // ends, so members are destroyed in the reverse order, channels first.
  ManualLoop loop;
  InProcessMessengerPair pair{loop.post()};
  MethodChannel hostSide{pair.host(), "quillmarsh.desktop/phone_links"};
  MethodChannel appSide{pair.application(), "quillmarsh.desktop/phone_links"};
};

TEST_F(MethodChannelTest, SuccessArrivesAfterTheLoopTurnsNotInsideTheCall) {
  hostSide.setMethodCallHandler([](const MethodCall& call, MethodResultSink result) {
    if (call.method == "getPending") {
      result.success(EncodableList{EncodableMap{
          {"id", "1"}, {"uri", "tel:+4930123"}, {"receivedAt", std::int64_t(1700000000000)}}});
    } else {
      result.notImplemented();
    }
  });
  Received got;
  call(appSide, "getPending", {}, got);
  EXPECT_EQ(got.kind, "");  // nothing delivered synchronously
  loop.drain();
  ASSERT_EQ(got.kind, "success");
  const auto* list = got.value->asList();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(*(*list)[0]["uri"].asString(), "tel:+4930123");
  EXPECT_EQ((*list)[0]["receivedAt"].asInt(), 1700000000000);
}

TEST_F(MethodChannelTest, ErrorAnswerArrivesAsThatError) {
  hostSide.setMethodCallHandler([](const MethodCall&, MethodResultSink result) {
    result.error("phone_link_registration_conflict", "Another program handles phone links.");
  });
  Received got;
  call(appSide, "chooseDefault", {}, got);
  loop.drain();
  EXPECT_EQ(got.kind, "error");
  EXPECT_EQ(got.errorCode, "phone_link_registration_conflict");
  EXPECT_EQ(got.errorMessage, "Another program handles phone links.");
}

TEST_F(MethodChannelTest, UnknownMethodsAndMissingHandlersAreNotImplemented) {
  // With no handler set on the host side, the caller ends in the same MissingPluginException as
  // when a handler declines the method.
  Received noHandler;
  call(appSide, "getPending", {}, noHandler);
  loop.drain();
  EXPECT_EQ(noHandler.kind, "missing");
  EXPECT_THAT(noHandler.errorMessage, ::testing::HasSubstr("quillmarsh.desktop/phone_links"));

  hostSide.setMethodCallHandler(
      [](const MethodCall&, MethodResultSink result) { result.notImplemented(); });
  Received unknown;
  call(appSide, "frobnicate", {}, unknown);
  loop.drain();
  EXPECT_EQ(unknown.kind, "missing");
}

TEST_F(MethodChannelTest, HandlerThatDropsTheSinkStillAnswers) {
  // The sink parameter dies unanswered when the handler returns, and its destructor sends the
  // error expected below.
  hostSide.setMethodCallHandler([](const MethodCall&, MethodResultSink) {});
  Received got;
  call(appSide, "acknowledge", EncodableList{"1"}, got);
  loop.drain();
  EXPECT_EQ(got.kind, "error");
  EXPECT_EQ(got.errorCode, "unanswered");
}

TEST_F(MethodChannelTest, HostSendsWithoutWaitingForAnAnswer) {
  std::vector<std::string> seen;
  appSide.setMethodCallHandler([&](const MethodCall& call, MethodResultSink result) {
    seen.push_back(call.method);
    result.success();
  });
  // No result callback is given, so invokeMethod passes an empty reply to the messenger; the
  // handler may still call success.
  hostSide.invokeMethod("available");
  hostSide.invokeMethod("available");
  loop.drain();
  EXPECT_THAT(seen, ::testing::ElementsAre("available", "available"));
}

TEST_F(MethodChannelTest, GarbageBytesAreAnsweredWithDecodeFailed) {
  hostSide.setMethodCallHandler([](const MethodCall&, MethodResultSink result) {
    ADD_FAILURE() << "a call that does not decode must not reach the handler";
    result.success();
  });
  std::optional<MethodResult> result;
  // Sent through the messenger directly, because a channel would encode a well-formed call. The
  // bytes announce a text of nine bytes but hold only one, so decoding the method name fails.
  pair.application().send("quillmarsh.desktop/phone_links", ByteBuffer{7, 9, 'x'},
                          [&](ByteBuffer reply) { result = StandardMethodCodec::decodeResult(reply); });
  loop.drain();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->errorCode, "decode_failed");
}

TEST_F(MethodChannelTest, RemovedHandlerNoLongerAnswers) {
  int calls = 0;
  {
    // The inner scope destroys this channel before the call is made, and its destructor takes the
    // handler off the name.
    MethodChannel scoped(pair.host(), "quillmarsh.desktop/power_events");
    scoped.setMethodCallHandler([&](const MethodCall&, MethodResultSink r) {
      ++calls;
      r.success();
    });
  }
  MethodChannel power(pair.application(), "quillmarsh.desktop/power_events");
  Received got;
  call(power, "willSleep", {}, got);
  loop.drain();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(got.kind, "missing");
}

// A messenger that goes away with a call under way drops its reply: the caller still gets an
// answer ("channel_closed"), whether the call had not reached the other side yet or its answer
// was still on its way back.
TEST(MethodChannelShutDownTest, ADroppedReplyEndsTheCallAsChannelClosed) {
  // The first pass destroys everything before the loop has turned, the second after the handler
  // ran but before its answer came back.
  for (const bool answeredFirst : {false, true}) {
    SCOPED_TRACE(answeredFirst ? "answer on its way back" : "call not delivered");
    ManualLoop loop;
    auto pair = std::make_unique<InProcessMessengerPair>(loop.post());
    auto hostSide = std::make_unique<MethodChannel>(pair->host(), "quillmarsh.desktop/phone_links");
    auto appSide =
        std::make_unique<MethodChannel>(pair->application(), "quillmarsh.desktop/phone_links");
    int handled = 0;
    hostSide->setMethodCallHandler([&](const MethodCall&, MethodResultSink result) {
      ++handled;
      result.success(EncodableList{});
    });
    Received got;
    call(*appSide, "getPending", {}, got);
    // One turn delivers the call, whose answer is then posted back.
    if (answeredFirst) loop.runOne();
    EXPECT_EQ(handled, answeredFirst ? 1 : 0);
    // Holds in both passes: even after the handler has answered, the caller waits for another turn
    // of the loop.
    EXPECT_EQ(got.kind, "");
    // The channels go first, as their owners do, then the messenger.
    hostSide.reset();
    appSide.reset();
    pair.reset();
    loop.drain();
    // The failure comes from PendingReply's destructor, which completes the call once the reply
    // callback is destroyed without having been called.
    EXPECT_EQ(got.kind, "error");
    EXPECT_EQ(got.errorCode, kChannelClosedCode);
  }
}

// A handler that keeps its answer past the messenger and answers then: the answer is dropped
// through the loop (the endpoint that carried the call is gone), and the caller hears
// "channel_closed" on a later turn, never inside the handler's own answer.
TEST(MethodChannelShutDownTest, AnAnswerGivenAfterTheMessengerWentIsDroppedThroughTheLoop) {
  ManualLoop loop;
  auto pair = std::make_unique<InProcessMessengerPair>(loop.post());
  auto hostSide = std::make_unique<MethodChannel>(pair->host(), "quillmarsh.desktop/phone_links");
  auto appSide =
      std::make_unique<MethodChannel>(pair->application(), "quillmarsh.desktop/phone_links");
  // Moving the sink out of the handler keeps the call open; otherwise it would be answered as
  // "unanswered" when the handler returned.
  std::optional<MethodResultSink> kept;
  hostSide->setMethodCallHandler(
      [&](const MethodCall&, MethodResultSink result) { kept.emplace(std::move(result)); });
  Received got;
  call(*appSide, "getPending", {}, got);
  loop.drain();
  // The drain delivered the call, so the handler has run and the sink now outlives the channels
  // and the messenger destroyed next.
  ASSERT_TRUE(kept);
  hostSide.reset();
  appSide.reset();
  pair.reset();
  kept->success(EncodableList{});
  // Still empty right after success: the caller's coroutine must not resume inside the code that
  // gives the answer.
  EXPECT_EQ(got.kind, "");
  loop.drain();
  EXPECT_EQ(got.kind, "error");
  EXPECT_EQ(got.errorCode, kChannelClosedCode);
}

}  // namespace
}  // namespace quillmarsh
