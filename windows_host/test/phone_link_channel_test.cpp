// The phone-links channel as the application reaches it: calls encoded by the real codec, sent
// through MethodChannel over an in-process messenger, answered by HandlePhoneLinkCall.
#include "phone_link_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmarsh/engine/in_process_messenger.h"
#include "quillmarsh/testing/manual_loop.h"

namespace quillmarsh::host {
namespace {

using quillmarsh::testing::ManualLoop;
using ::testing::ElementsAre;

constexpr std::uint64_t kReceivedAtFileTime = 116444736000000000ULL + 17000000001239999ULL;

std::vector<std::string> Ids(const PendingLinkQueue& queue) {
  std::vector<std::string> ids;
  for (const auto& link : queue.entries()) ids.push_back(link.id);
  return ids;
}

// Joins an application channel to a host channel that share one name, with the real queue behind
// the host and fakes for registration and the shell. Tests set registration and shellAnswer, go
// through call(), then look at the queue, the counter and the opened addresses.
class PhoneLinkChannelTest : public ::testing::Test {
 protected:
  PhoneLinkChannelTest() {
    host.setMethodCallHandler([this](const MethodCall& call, MethodResultSink result) {
      // The sink is moved on, so HandlePhoneLinkCall alone holds the way to answer. The queue and
      // services are the fixture's own, which lets a test see what a call changed.
      HandlePhoneLinkCall(call, std::move(result), queue, services);
    });
  }

  // Calls from the application's side and returns the one answer.
  MethodResult call(const std::string& method, EncodableValue arguments = {}) {
    // A list rather than a single result, so that a second answer to the same call is noticed and
    // not just written over the first.
    std::vector<MethodResult> answers;
    application.invokeMethod(method, std::move(arguments),
                             [&](MethodResult result) { answers.push_back(std::move(result)); });
    // Messages travel as tasks posted to the manual loop. The call and its answer are delivered
    // here, before the list captured by reference goes out of scope.
    loop.drain();
    EXPECT_EQ(answers.size(), 1u) << method;
    // EXPECT_EQ above lets the test run on, so an empty list must be caught before answers[0] is
    // read.
    if (answers.empty()) return MethodResult::error("no answer");
    EXPECT_NE(answers[0].errorCode, "unanswered") << method;
    return answers[0];
  }

  void queueLinks(int count) {
    // Links get the ids "1" to the count in a fresh queue, and each address ends in its own
    // number. ASSERT_TRUE leaves only this helper, which is why it returns void.
    for (int i = 1; i <= count; ++i) ASSERT_TRUE(queue.add("tel:+4930555" + std::to_string(i)));
  }

  // A fixed clock gives every link the same known time of receipt.
  PendingLinkQueue queue{[] { return kReceivedAtFileTime; }};
  RegistrationResult registration;
  int registrations = 0;
  // An answer above 32 counts as a page that opened, so the default of 42 is a success.
  std::intptr_t shellAnswer = 42;
  std::vector<std::wstring> opened;
  // Both callbacks read the fixture's members when they are called, so a test can change
  // registration or shellAnswer between two calls without building the services again.
  PhoneLinkServices services{[this] {
                               ++registrations;
                               return registration;
                             },
                             [this](const std::wstring& address) {
                               // Recorded before the answer is given, so an attempt the shell
                               // refuses is seen too.
                               opened.push_back(address);
                               return shellAnswer;
                             }};

  // Members are built in this order and destroyed in reverse: the pair needs the loop's post
  // function, and both channels need the pair.
  ManualLoop loop;
  InProcessMessengerPair pair{loop.post()};
  MethodChannel host{pair.host(), kPhoneLinksChannel};
  MethodChannel application{pair.application(), kPhoneLinksChannel};
};

TEST_F(PhoneLinkChannelTest, GetPendingListsTheWaitingLinksInOrderAndKeepsThem) {
  // With nothing waiting the answer is an empty list, not null.
  EXPECT_EQ(call("getPending").value, EncodableValue(EncodableList{}));

  queueLinks(8);
  // The queue holds eight links. A further one is refused and does not push out the oldest, as the
  // ids 1 to 8 below show.
  EXPECT_FALSE(queue.add("tel:+49309"));  // the ninth handed over while nobody takes any
  const MethodResult first = call("getPending");
  ASSERT_TRUE(first.isSuccess());
  const EncodableList* links = first.value.asList();
  ASSERT_NE(links, nullptr);
  ASSERT_EQ(links->size(), 8u);
  for (std::size_t i = 0; i < links->size(); ++i) {
    const EncodableValue& link = (*links)[i];
    ASSERT_NE(link.asMap(), nullptr);
    // The map holds exactly id, uri and receivedAt; a further field would fail here.
    EXPECT_EQ(link.asMap()->size(), 3u);
    EXPECT_EQ(link["id"], EncodableValue(std::to_string(i + 1)));
    EXPECT_EQ(link["uri"], EncodableValue("tel:+4930555" + std::to_string(i + 1)));
    EXPECT_EQ(link["receivedAt"], EncodableValue(std::int64_t{1700000000123}));  // 64-bit
  }
  // Reading takes nothing away: a second call gives the same list, and only acknowledge removes
  // entries.
  EXPECT_EQ(call("getPending").value, first.value);
  EXPECT_EQ(queue.entries().size(), 8u);
}

TEST_F(PhoneLinkChannelTest, GetPendingReturnsALinkOf2048BytesWhole) {
  // The 7 bytes of "callto:" and 2041 letters make 2048, the greatest length a handed-over link
  // may have.
  const std::string longest = "callto:" + std::string(2041, 'a');
  ASSERT_TRUE(queue.add(longest));
  const MethodResult result = call("getPending");
  ASSERT_TRUE(result.isSuccess());
  ASSERT_EQ(result.value.asList()->size(), 1u);
  EXPECT_EQ(*result.value.asList()->at(0)["uri"].asString(), longest);
}

TEST_F(PhoneLinkChannelTest, AcknowledgeRemovesTheEntriesOfTheTextIdsOfAList) {
  queueLinks(3);
  // Only "2" matches. "42" is an id nobody has, the integer 1 does not stand for the text "1", and
  // null is passed over; none of them turns the answer into an error or stops the rest.
  const MethodResult result =
      call("acknowledge", EncodableList{"42", std::int32_t{1}, "2", EncodableValue()});
  EXPECT_TRUE(result.isSuccess());
  EXPECT_TRUE(result.value.isNull());
  EXPECT_THAT(Ids(queue), ElementsAre("1", "3"));

  // Once all are taken, the next link is numbered on, not from 1 again.
  EXPECT_TRUE(call("acknowledge", EncodableList{"1", "3"}).isSuccess());
  EXPECT_EQ(call("getPending").value, EncodableValue(EncodableList{}));
  ASSERT_TRUE(queue.add("tel:+4930"));
  // Three links were numbered before, so this one is "4". An id is not used again, and a late
  // acknowledge of "1" cannot hit a newer link.
  EXPECT_THAT(Ids(queue), ElementsAre("4"));
}

TEST_F(PhoneLinkChannelTest, AcknowledgeWithoutAListRemovesNothing) {
  queueLinks(2);
  // The text "1" and the map hold an id that exists, and the typed integer array is not an
  // EncodableList. All of them are still answered with success and null.
  const EncodableValue notLists[] = {"1", EncodableValue(), std::int64_t{1},
                                     EncodableMap{{"1", "1"}}, std::vector<std::int32_t>{1}};
  for (const auto& arguments : notLists) {
    const MethodResult result = call("acknowledge", arguments);
    EXPECT_TRUE(result.isSuccess()) << arguments.debugString();
    EXPECT_TRUE(result.value.isNull());
  }
  EXPECT_THAT(Ids(queue), ElementsAre("1", "2"));
}

TEST_F(PhoneLinkChannelTest, OtherMethodsAreNotImplemented) {
  queueLinks(1);
  // Names are compared exactly, so another case or a trailing space is another method. "available"
  // is what the host sends to the application; it is not a call the host answers.
  for (const char* method : {"frobnicate", "available", "", "GetPending", "getPending "}) {
    EXPECT_EQ(call(method).kind, MethodResult::Kind::notImplemented) << method;
  }
  EXPECT_EQ(registrations, 0);
  EXPECT_EQ(queue.entries().size(), 1u);
}

TEST_F(PhoneLinkChannelTest, ChooseDefaultAnswersTheRegistrationAndTheSettingsPage) {
  const std::string generic = "Could not set up phone links. Try again or contact support.";
  struct Case {
    RegistrationResult registration;
    std::intptr_t shellAnswer;
    MethodResult expected;
    // The shell is asked only after a registration with code 0. For the other codes shellAnswer
    // stays at a good 42, so the error can come from the registration alone.
    bool opensSettings;
  } cases[] = {
      {{0, false},
       33,
       MethodResult::success("Choose Quillmarsh for TEL and CALLTO in Default Apps."),
       true},
      {{0, false},
       32,
       MethodResult::error("settings_failed",
                           "Phone links are ready. Open Windows Settings > Apps > Default apps "
                           "and choose Quillmarsh for TEL and CALLTO."),
       true},
      {{0, false},
       0,
       MethodResult::error("settings_failed",
                           "Phone links are ready. Open Windows Settings > Apps > Default apps "
                           "and choose Quillmarsh for TEL and CALLTO."),
       true},
      {{183, true},
       42,
       MethodResult::error("phone_link_registration_conflict",
                           "Another Quillmarsh installation owns this phone-link setup. Contact "
                           "support to switch installations.",
                           std::int32_t{183}),
       false},
      {{5, false},
       42,
       MethodResult::error("phone_link_registration_failed",
                           "Windows blocked phone-link setup. Check your account permissions or "
                           "contact your administrator.",
                           std::int32_t{5}),
       false},
      {{13, false},
       42,
       MethodResult::error("phone_link_registration_failed", generic, std::int32_t{13}),
       false},
      {{206, false},
       42,
       MethodResult::error("phone_link_registration_failed", generic, std::int32_t{206}),
       false},
  };
  // The pairs 33 and 32 mark the edge: 33 is the first shell answer taken as success, while 32 and
  // 0 give settings_failed although the registration itself succeeded.
  for (const auto& c : cases) {
    SCOPED_TRACE("registration code " + std::to_string(c.registration.code) + ", shell answer " +
                 std::to_string(c.shellAnswer));
    registration = c.registration;
    shellAnswer = c.shellAnswer;
    opened.clear();
    // The cases share one fixture and the counter runs on, so each case compares with the count
    // before its own call.
    const int registrationsBefore = registrations;

    const MethodResult got = call("chooseDefault");
    EXPECT_EQ(got.kind, c.expected.kind);
    EXPECT_EQ(got.value, c.expected.value);
    EXPECT_EQ(got.errorCode, c.expected.errorCode);
    EXPECT_EQ(got.errorMessage, c.expected.errorMessage);
    // Details are exactly the code as a 32-bit integer, or nothing at all.
    EXPECT_EQ(got.errorDetails.index(), c.expected.errorDetails.index());
    EXPECT_EQ(got.errorDetails, c.expected.errorDetails);
    EXPECT_EQ(registrations, registrationsBefore + 1);
    // The page is asked for exactly once after a good registration, even when the shell then
    // reports a failure, and not at all after a failed one.
    if (c.opensSettings) {
      EXPECT_THAT(opened,
                  ElementsAre(L"ms-settings:defaultapps?registeredAppUser=Quillmarsh.Softphone"));
    } else {
      EXPECT_TRUE(opened.empty());
    }
  }
}

// A messenger that keeps what is sent, to see the exact bytes and whether an answer is awaited.
class RecordingMessenger final : public BinaryMessenger {
 public:
  struct Sent {
    std::string channel;
    MethodCall call;
    bool awaitsReply;
  };

  void send(const std::string& channel, ByteBuffer message, BinaryReply reply) override {
    // Decoding here proves that the bytes form a valid method call. An empty reply function
    // converts to false, which means the sender waits for no answer.
    sent.push_back({channel, StandardMethodCodec::decodeMethodCall(message), bool(reply)});
  }
  // Nothing is ever delivered back, so handlers need not be kept.
  void setMessageHandler(const std::string&, BinaryMessageHandler) override {}

  std::vector<Sent> sent;
};

TEST(SendPowerEvent, SendsTheMethodWithNullArgumentsAndAwaitsNoAnswer) {
  RecordingMessenger messenger;
  MethodChannel powerEvents(messenger, kPowerEventsChannel);
  SendPowerEvent(&powerEvents, "willSleep");
  SendPowerEvent(&powerEvents, "didWake");
  SendPowerEvent(nullptr, "willSleep");  // no channel (no window): nothing happens
  // Three calls but two messages: the one with a null channel sent nothing. The count is asserted
  // because the loop below reads both entries by index.
  ASSERT_EQ(messenger.sent.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(messenger.sent[i].channel, "quillmarsh.desktop/power_events");
    EXPECT_TRUE(messenger.sent[i].call.arguments.isNull());
    EXPECT_FALSE(messenger.sent[i].awaitsReply);
  }
  EXPECT_EQ(messenger.sent[0].call.method, "willSleep");
  EXPECT_EQ(messenger.sent[1].call.method, "didWake");
}

TEST(SendLinkAvailable, SendsAvailableWithNullArgumentsAndAwaitsNoAnswer) {
  RecordingMessenger messenger;
  MethodChannel phoneLinks(messenger, kPhoneLinksChannel);
  // Takes the channel by reference, so unlike SendPowerEvent it has no case for a missing channel.
  SendLinkAvailable(phoneLinks);
  ASSERT_EQ(messenger.sent.size(), 1u);
  EXPECT_EQ(messenger.sent[0].channel, "quillmarsh.desktop/phone_links");
  EXPECT_EQ(messenger.sent[0].call.method, "available");
  EXPECT_TRUE(messenger.sent[0].call.arguments.isNull());
  EXPECT_FALSE(messenger.sent[0].awaitsReply);
}

}  // namespace
}  // namespace quillmarsh::host
