// "Choose default" against a scripted host program on the other side of the phone-links channel:
// each answer of the host (and its absence) gives the sentence the user sees.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/platform/desktop_phone_links.h"
#include "core/platform/phone_link_defaults.h"
#include "quillmarsh/engine/in_process_messenger.h"
#include "quillmarsh/engine/method_channel_async.h"
#include "quillmarsh/testing/manual_loop.h"

namespace quillmarsh {
namespace {

using quillmarsh::testing::ManualLoop;

// `answer` plays the host's reply and `shown` is the exact sentence expected for it. `name`
// becomes part of the test's name, so it has to be unique and may hold only letters and digits.
struct HostAnswer {
  const char* name;
  std::function<void(MethodResultSink&)> answer;
  std::string shown;
};

class PhoneLinkDefaultsTest : public ::testing::TestWithParam<HostAnswer> {
 protected:
  ManualLoop loop;
  InProcessMessengerPair pair{loop.post()};
  // Creating the channel installs no handler; each test decides whether and how the host answers.
  MethodChannel host{pair.host(), DesktopPhoneLinks::kChannelName};
  std::vector<std::string> asked;

  // Runs "Choose default" to its end; the text it gives, or the failure's.
  std::string choose() {
    // Starting the task sends the call, and draining the loop carries it to the host and the reply
    // back. It has to be ready by then, since nothing turns the manual loop during waitFor().
    QCoro::Task<QString> choosing = PhoneLinkDefaults::chooseDefault(pair.application());
    loop.drain();
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(choosing.isReady());
    return QCoro::waitFor(std::move(choosing)).toStdString();
  }
};

TEST_P(PhoneLinkDefaultsTest, TheHostsAnswerBecomesTheSnackBarText) {
  // Installed before choose(), which drains the loop and would otherwise find no handler.
  host.setMethodCallHandler([this](const MethodCall& call, MethodResultSink result) {
    asked.push_back(call.method);
    EXPECT_TRUE(call.arguments.isNull()) << "chooseDefault takes no arguments";
    GetParam().answer(result);
  });
  EXPECT_EQ(choose(), GetParam().shown);
  // The whole list is compared, so a repeated call or an extra method fails too.
  EXPECT_EQ(asked, std::vector<std::string>{"chooseDefault"});
}

// A text answer is shown as it is; no value, or one that is not a text such as 42, gives the fixed
// success sentence. For errors, "not_registered" replaces the host's words with a sentence of its
// own, the other codes show the host's message, and a missing or empty message gives the general
// failure sentence. The details value in the conflict case does not affect the text.
INSTANTIATE_TEST_SUITE_P(
    Answers, PhoneLinkDefaultsTest,
    ::testing::Values(
        HostAnswer{"Text",
                   [](MethodResultSink& r) {
                     r.success("Choose Quillmarsh for TEL and CALLTO in Default Apps.");
                   },
                   "Choose Quillmarsh for TEL and CALLTO in Default Apps."},
        HostAnswer{"Nothing", [](MethodResultSink& r) { r.success(); },
                   "Choose Quillmarsh for phone links."},
        HostAnswer{"NotAText", [](MethodResultSink& r) { r.success(std::int64_t{42}); },
                   "Choose Quillmarsh for phone links."},
        HostAnswer{"NotRegistered",
                   [](MethodResultSink& r) { r.error("not_registered", "Ignored text."); },
                   "Register this local build for phone links first. See the setup "
                   "instructions."},
        HostAnswer{"SettingsFailed",
                   [](MethodResultSink& r) {
                     r.error("settings_failed",
                             "Phone links are ready. Open Windows Settings > Apps > Default apps "
                             "and choose Quillmarsh for TEL and CALLTO.");
                   },
                   "Phone links are ready. Open Windows Settings > Apps > Default apps and "
                   "choose Quillmarsh for TEL and CALLTO."},
        HostAnswer{"ConflictWithDetails",
                   [](MethodResultSink& r) {
                     r.error("phone_link_registration_conflict",
                             "Another Quillmarsh installation owns this phone-link setup. "
                             "Contact support to switch installations.",
                             std::int32_t{183});
                   },
                   "Another Quillmarsh installation owns this phone-link setup. Contact support "
                   "to switch installations."},
        HostAnswer{"ErrorWithoutMessage",
                   [](MethodResultSink& r) { r.error("phone_link_registration_failed"); },
                   "Could not set up phone links. Try again."},
        HostAnswer{"ErrorWithEmptyMessage",
                   [](MethodResultSink& r) { r.error("phone_link_registration_failed", ""); },
                   "Could not set up phone links. Try again."},
        HostAnswer{"NotImplemented", [](MethodResultSink& r) { r.notImplemented(); },
                   "Phone-link setup is unavailable in this build."}),
    [](const ::testing::TestParamInfo<HostAnswer>& info) { return info.param.name; });

// TEST_F runs this once on the parameterised fixture, so GetParam() must not be called here.
TEST_F(PhoneLinkDefaultsTest, AHostWithoutTheChannelIsUnavailable) {
  // The Linux host installs no handler for the channel.
  EXPECT_EQ(choose(), "Phone-link setup is unavailable in this build.");
}

TEST_F(PhoneLinkDefaultsTest, WithoutAnInstalledMessengerItIsUnavailable) {
  // The messenger is installed statically, and chooseDefault() without an argument relies on it.
  // Clearing it makes the result independent of what ran before.
  PhoneLinkDefaults::install(nullptr);
  // No loop is drained here: without a messenger there is nothing to send, and the task finishes
  // by itself.
  EXPECT_EQ(QCoro::waitFor(PhoneLinkDefaults::chooseDefault()).toStdString(),
            "Phone-link setup is unavailable in this build.");
}

TEST_F(PhoneLinkDefaultsTest, AMalformedReplyIsAFailureNeverASuccess) {
  // Registered on the messenger itself, below MethodChannel, so the bytes of the reply can be
  // something that the channel would not produce.
  pair.host().setMessageHandler(DesktopPhoneLinks::kChannelName,
                                [](const ByteBuffer&, BinaryReply reply) {
                                  reply(ByteBuffer{0xff, 0x00});
                                });
  // Uses the installed messenger rather than passing one, so this also covers the path of
  // chooseDefault() without an argument.
  PhoneLinkDefaults::install(&pair.application());
  QCoro::Task<QString> choosing = PhoneLinkDefaults::chooseDefault();
  loop.drain();
  ASSERT_TRUE(choosing.isReady());
  const QString shown = QCoro::waitFor(std::move(choosing));
  // The installed pointer leads into this fixture's `pair`, so it is taken out before the fixture
  // is destroyed.
  PhoneLinkDefaults::install(nullptr);
  // The wording is left open; what counts is that the user sees some text and that it is not the
  // one for success.
  EXPECT_NE(shown, QString::fromLatin1(PhoneLinkDefaults::kChosenMessage));
  EXPECT_FALSE(shown.isEmpty());
}

}  // namespace
}  // namespace quillmarsh
