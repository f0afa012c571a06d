// The settings cards' rules as tables: the four pickers' options and selected keys, the support
// rows' values and the microphone meter's segments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "features/softphone/presentation/screens/settings_card_rules.h"

namespace quillmarsh {
namespace {

using ::testing::ElementsAre;

// Checks the settings cards' rules as plain functions, with no window or QML: each test feeds in
// devices, a session or a state and compares the texts, keys and colour roles that come back. The
// picker tests use two helpers that turn a list of options into a list of strings, one reading a
// chosen member and the other the badge, so that a whole column is compared at once and in order.
// The remaining tests run tables or loops over the connection states and the meter's segments.
template <typename T>
QStringList field(const QList<SettingsPickerOption<T>>& options,
                  QString SettingsPickerOption<T>::*member) {
  QStringList values;
  for (const auto& option : options) values.append(option.*member);
  return values;
}

// A missing badge becomes "-", so the result keeps one entry per option and its positions match
// the device list.
template <typename T>
QStringList badges(const QList<SettingsPickerOption<T>>& options) {
  QStringList values;
  for (const auto& option : options) values.append(option.badge.value_or(QStringLiteral("-")));
  return values;
}

TEST(SettingsCardRulesTest, DeviceOptionsNameTheirStateAndBadgeOnlyADeviceUsedElsewhere) {
  const QList<UserDevice> devices{
      {"d-1", "Desk", "ada-desk", false, true},      // selected
      {"d-2", "Laptop", "ada-laptop", true, false},  // in use elsewhere
      {"d-3", "Spare", "", false, false},            // free, without a user name
      {"d-4", "Both", "ada-both", true, true},       // in use here
  };
  const auto options = SettingsCardRules::deviceOptions(devices);
  EXPECT_THAT(field(options, &SettingsPickerOption<UserDevice>::key),
              ElementsAre("d-1", "d-2", "d-3", "d-4"));
  EXPECT_THAT(field(options, &SettingsPickerOption<UserDevice>::title),
              ElementsAre("Desk", "Laptop", "Spare", "Both"));
  // Being selected here outweighs being in use: d-4 has both flags and reads "this computer"
  // without a badge. With no user name, as for d-3, the text has no name or separator in front.
  EXPECT_THAT(field(options, &SettingsPickerOption<UserDevice>::subtitle),
              ElementsAre("ada-desk · this computer", "ada-laptop · registered elsewhere",
                          "available softphone", "ada-both · this computer"));
  EXPECT_THAT(badges(options), ElementsAre("-", "In use", "-", "-"));
  EXPECT_EQ(options[1].value.id, "d-2");
  // Both d-1 and d-4 are flagged as selected, and the first in list order gives the key.
  EXPECT_EQ(SettingsCardRules::selectedDeviceKey(devices), QString("d-1"));
}

TEST(SettingsCardRulesTest, WithNoDeviceSelectedNoKeyIsSelected) {
  const QList<UserDevice> devices{{"d-1", "Desk", "ada", false, false},
                                  {"d-2", "Laptop", "", false, false}};
  // No selection is nullopt, not an empty string. The caller ID picker differs, as an empty key
  // there means its Default option.
  EXPECT_EQ(SettingsCardRules::selectedDeviceKey(devices), std::nullopt);
  EXPECT_EQ(SettingsCardRules::selectedDeviceKey({}), std::nullopt);
  EXPECT_TRUE(SettingsCardRules::deviceOptions({}).isEmpty());
}

TEST(SettingsCardRulesTest, CallerIdOptionsStartWithDefaultAndTheSelectedNumberIsTrimmed) {
  EXPECT_THAT(field(SettingsCardRules::callerIdOptions(std::nullopt),
                    &SettingsPickerOption<QString>::title),
              ElementsAre("Default"));
  UserSession session;
  session.callerIdOptions = {"+15550100", "+15550101", "+15550102", "+15550103", "+15550104"};
  session.callerIdNumber = "  +15550102 ";
  const auto options = SettingsCardRules::callerIdOptions(session);
  // Default comes before the five numbers, which makes six options and puts the third number at
  // index 3.
  ASSERT_EQ(options.size(), 6);
  EXPECT_EQ(options[0].key, "");
  EXPECT_EQ(options[0].value, "");
  EXPECT_EQ(options[0].subtitle, "Follows your account caller ID");
  EXPECT_EQ(options[3].key, "+15550102");
  EXPECT_EQ(options[3].value, "+15550102");
  EXPECT_EQ(options[3].title, "+15550102");
  EXPECT_EQ(options[3].subtitle, "Outbound number");
  // The stored number has spaces around it. Untrimmed, it would equal none of the option keys and
  // the picker would show no selection.
  EXPECT_EQ(SettingsCardRules::selectedCallerIdKey(session), "+15550102");
  session.callerIdNumber.reset();
  // Without a number, or without a session, the key is that of Default, so an option is still
  // selected.
  EXPECT_EQ(SettingsCardRules::selectedCallerIdKey(session), "");
  EXPECT_EQ(SettingsCardRules::selectedCallerIdKey(std::nullopt), "");
}

TEST(SettingsCardRulesTest, AudioOptionsHaveOneSystemDefaultAndOneOptionPerDistinctId) {
  // The list holds a "system" entry with a platform's own wording and mic-1 twice. The result has
  // one "system" option under the fixed title, and mic-1 keeps the label it had first, "Headset".
  const QList<VoiceAudioDevice> inputs{{"system", "Windows default"},
                                       {"mic-1", "Headset"},
                                       {"mic-2", "Webcam"},
                                       {"mic-1", "Headset (again)"}};
  const auto microphones =
      SettingsCardRules::audioOptions(inputs, SettingsAudioDirection::microphone);
  EXPECT_THAT(field(microphones, &SettingsPickerOption<QString>::key),
              ElementsAre("system", "mic-1", "mic-2"));
  EXPECT_THAT(field(microphones, &SettingsPickerOption<QString>::title),
              ElementsAre("System default", "Headset", "Webcam"));
  EXPECT_THAT(field(microphones, &SettingsPickerOption<QString>::subtitle),
              ElementsAre(SettingsCardRules::kSystemInputSubtitle, "Microphone", "Microphone"));
#ifndef Q_OS_WIN
  // This platform is not Windows, and the text does not say it is.
  EXPECT_EQ(microphones[0].subtitle, "Follows the system audio input");
#endif
  EXPECT_EQ(microphones[1].value, "mic-1");

  // No "system" entry is passed in here, yet the default option still comes first.
  const auto speakers =
      SettingsCardRules::audioOptions({{"spk", "Speakers"}}, SettingsAudioDirection::speaker);
  EXPECT_THAT(field(speakers, &SettingsPickerOption<QString>::subtitle),
              ElementsAre(SettingsCardRules::kSystemOutputSubtitle, "Speaker"));
#ifndef Q_OS_WIN
  EXPECT_EQ(speakers[0].subtitle, "Follows the system audio output");
#endif
  EXPECT_EQ(SettingsCardRules::audioOptions({}, SettingsAudioDirection::speaker).size(), 1);
}

TEST(SettingsCardRulesTest, ApiConnectionByRefreshState) {
  // Any time would do, since the expected texts depend on whether there was a last refresh, not on
  // when.
  const WallTime at{Micros(1'700'000'000'000'000)};
  const std::optional<QString> problem = QStringLiteral("Some data could not be refreshed.");
  struct Case {
    bool syncing;
    std::optional<WallTime> last;
    std::optional<QString> message;
    const char* value;
    const char* role;
  };
  // Syncing decides the text first, then a missing last refresh, and only then the message: a past
  // refresh with a problem reads "Saved data", without one "Connected". The colour follows the
  // message alone, so "Refreshing" appears once as warning and once as success.
  for (const Case& c : {Case{true, at, problem, "Refreshing", "warning"},
                        Case{true, std::nullopt, std::nullopt, "Refreshing", "success"},
                        Case{false, std::nullopt, std::nullopt, "Not yet verified", "success"},
                        Case{false, std::nullopt, problem, "Not yet verified", "warning"},
                        Case{false, at, std::nullopt, "Connected", "success"},
                        Case{false, at, problem, "Saved data", "warning"}}) {
    EXPECT_EQ(SettingsCardRules::apiConnectionValue(c.syncing, c.last, c.message), c.value);
    EXPECT_EQ(SettingsCardRules::apiConnectionColorRole(c.message), c.role);
  }
}

TEST(SettingsCardRulesTest, RegistrationSaysRegisteredNotAvailable) {
  const std::pair<VoiceConnectionPhase, const char*> table[] = {
      {VoiceConnectionPhase::notConfigured, "Not configured"},
      {VoiceConnectionPhase::connecting, "Connecting"},
      {VoiceConnectionPhase::registered, "Registered"},
      {VoiceConnectionPhase::reconnecting, "Reconnecting"},
      {VoiceConnectionPhase::offline, "Offline"},
      {VoiceConnectionPhase::suspended, "Suspended"},
      {VoiceConnectionPhase::failed, "Registration failed"},
      {VoiceConnectionPhase::untrusted, "Certificate not trusted"}};
  for (const auto& [phase, value] : table)
    EXPECT_EQ(SettingsCardRules::registrationValue(phase), value);
}

TEST(SettingsCardRulesTest, MeterSegmentsLightStrictlyAboveTheirThresholdWhileActive) {
  for (int i = 0; i < SettingsCardRules::kMeterSegments; ++i) {
    // Segment i has the threshold (i + 1) / 18. A level of 0.5, for example, lights segments 0 to
    // 7, since 8/18 is below it, but not segment 8, whose threshold is exactly 9/18.
    const double threshold = double(i + 1) / 18;
    EXPECT_FALSE(SettingsCardRules::meterSegmentLit(i, true, threshold)) << i;
    // 1e-9 is large enough to change the double and tiny beside the 1/18 step between segments.
    EXPECT_TRUE(SettingsCardRules::meterSegmentLit(i, true, threshold + 1e-9)) << i;
    // While inactive, even the highest level lights nothing.
    EXPECT_FALSE(SettingsCardRules::meterSegmentLit(i, false, 1.0)) << i;
  }
  // The comparison is strict, so the last segment stays dark at a level of 1.0 and 17 of the 18
  // are lit.
  EXPECT_FALSE(SettingsCardRules::meterSegmentLit(17, true, 1.0)) << "1.0 is not above 18/18";
  EXPECT_FALSE(SettingsCardRules::meterSegmentLit(0, true, 0.0));
}

TEST(SettingsCardRulesTest, MeterColoursRunSuccessWarningDanger) {
  QStringList roles;
  for (int i = 0; i < SettingsCardRules::kMeterSegments; ++i)
    roles.append(SettingsCardRules::meterSegmentColorRole(i));
  // A count does not fix positions by itself. The two checks below pin indices 12 to 14 and 15 to
  // 17 and end the list there, which leaves 0 to 11 for the twelve successes.
  EXPECT_EQ(roles.count("success"), 12);
  EXPECT_EQ(roles.mid(12, 3), QStringList({"warning", "warning", "warning"}));
  EXPECT_EQ(roles.mid(15), QStringList({"danger", "danger", "danger"}));
}

}  // namespace
}  // namespace quillmarsh
