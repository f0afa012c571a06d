// The host's answers on the phone-links channel as the application reaches them: calls encoded by
// the real codec through MethodChannel over an in-process messenger.
#include "quillmarsh/phone_links/phone_link_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmarsh/engine/in_process_messenger.h"
#include "quillmarsh/testing/manual_loop.h"

namespace quillmarsh::host {
namespace {

using quillmarsh::testing::ManualLoop;

// Joins two channels of the same name over a messenger pair: a call enters at `application`,
// reaches HandlePhoneLinkCall through `host`, and its answer comes back while the loop is drained.
// Members are built in declaration order, so the loop must stay above the pair, and the pair above
// both channels.
class PhoneLinkCallsTest : public ::testing::Test {
 protected:
  PhoneLinkCallsTest() {
    host.setMethodCallHandler([this](const MethodCall& call, MethodResultSink result) {
      // Both members are read at call time, so a test can fill the queue or set the handler after
      // construction.
      HandlePhoneLinkCall(call, std::move(result), queue, chooseDefault);
    });
  }

  // Sends one call and drains the loop before looking at the answers. No answer, or more than one,
  // fails the test; with none, an error result is returned so that the empty vector is not
  // indexed.
  MethodResult call(const std::string& method, EncodableValue arguments = {}) {
    std::vector<MethodResult> answers;
    application.invokeMethod(method, std::move(arguments),
                             [&](MethodResult result) { answers.push_back(std::move(result)); });
    loop.drain();
    EXPECT_EQ(answers.size(), 1u) << method;
    return answers.empty() ? MethodResult::error("no answer") : answers[0];
  }

  std::vector<std::string> ids() const {
    std::vector<std::string> result;
    for (const PendingLink& link : queue.entries()) result.push_back(link.id);
    return result;
  }

  // A fixed clock 10000 intervals of 100 ns after the Unix epoch, which is why the expected
  // receivedAt is 1.
  PendingLinkQueue queue{[] { return 116444736000000000ULL + 10000; }};
  ChooseDefaultHandler chooseDefault;
  ManualLoop loop;
  InProcessMessengerPair pair{loop.post()};
  MethodChannel host{pair.host(), kPhoneLinksChannel};
  MethodChannel application{pair.application(), kPhoneLinksChannel};
};

TEST_F(PhoneLinkCallsTest, GetPendingListsTheQueueAndAcknowledgeTakesOnlyListedTexts) {
  ASSERT_TRUE(queue.add("tel:100"));
  ASSERT_TRUE(queue.add("callto:200"));
  const MethodResult pending = call("getPending");
  ASSERT_TRUE(pending.isSuccess());
  EXPECT_EQ(pending.value,
            EncodableValue(EncodableList{
                EncodableMap{{"id", "1"}, {"uri", "tel:100"}, {"receivedAt", std::int64_t{1}}},
                EncodableMap{{"id", "2"}, {"uri", "callto:200"}, {"receivedAt", std::int64_t{1}}},
            }));
  EXPECT_EQ(call("getPending").value, pending.value);  // unchanged by reading

  EXPECT_TRUE(call("acknowledge", EncodableValue("1")).isSuccess());  // not a list: nothing
  EXPECT_EQ(ids(), (std::vector<std::string>{"1", "2"}));
  // "9" names no entry, the integer 2 is not text and so leaves link "2" alone, and "1" is
  // removed.
  const MethodResult acknowledged = call(
      "acknowledge",
      EncodableList{EncodableValue("9"), EncodableValue(std::int32_t{2}), EncodableValue("1")});
  EXPECT_TRUE(acknowledged.isSuccess());
  EXPECT_TRUE(acknowledged.value.isNull());
  EXPECT_EQ(ids(), (std::vector<std::string>{"2"}));
}

TEST_F(PhoneLinkCallsTest, ChooseDefaultIsTheHostsOwnAndNotImplementedWithoutIt) {
  // The handler is still empty, so this known method gets the same answer as the unknown one
  // below.
  EXPECT_EQ(call("chooseDefault").kind, MethodResult::Kind::notImplemented);
  EXPECT_EQ(call("setDefault").kind, MethodResult::Kind::notImplemented);

  int asked = 0;
  chooseDefault = [&asked](MethodResultSink result) {
    ++asked;
    result.success("chosen");
  };
  const MethodResult chosen = call("chooseDefault");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(chosen.value, EncodableValue("chosen"));
}

}  // namespace
}  // namespace quillmarsh::host
