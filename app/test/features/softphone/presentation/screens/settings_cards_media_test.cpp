// "Test mic" on the settings screen in a real window under Xvfb, over the real local audio test on
// the GStreamer engine, in the private loopback network with the run's PulseAudio: the microphone
// is the null sink's monitor while a tone plays into the sink, so the meter lights until the test
// ends by itself. Light and dark screenshots of the lit meter in screenshots/ beside this test (or
// $QUILLMARSH_SCREENSHOT_DIR).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <QQmlComponent>
#include <QQuickItem>
#include <QTest>

#include "core/diagnostics/app_log.h"
#include "core/theme/sp_theme.h"
#include "openbox_session.h"
#include "qml_fixture.h"
#include "quillmarsh/testing/audio_capture.h"
#include "quillmarsh/testing/netns_guard.h"
#include "quillmarsh/webrtc/gst_media_engine.h"
#include "screen_host.h"
#include "settings_cards_test_support.h"
#include "x11_window_test_support.h"

#include <QtQml/qqmlextensionplugin.h>

// The screen makes the module's C++ types by name: the module's static plugin registers them.
Q_IMPORT_QML_PLUGIN(Quillmarsh_Softphone_ScreensPlugin)

namespace quillmarsh {
namespace {

using quillmarsh::testing::SettingsCardsWorld;

constexpr char kSink[] = "quillmarsh_null";
constexpr char kMonitor[] = "quillmarsh_null.monitor";

class SettingsCardsMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto problem = quillmarsh::testing::networkBeyondLoopback()) GTEST_FAIL() << *problem;
    if (!std::getenv("PULSE_SERVER")) GTEST_FAIL() << "needs the run's PulseAudio (pulseaudio)";
    ASSERT_TRUE(openbox.running()) << "openbox did not start (Debian package openbox)";
    ASSERT_TRUE(tone.playing()) << tone.error();
    ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
    SpTheme::of(qml.engine())->setTransitionDuration(0);
    // The application's audio tests: the real one on GStreamer, timed by the real clock.
    output.useEngine(gst);
    LocalAudioTestFactory::install([this] {
      return std::make_unique<LocalAudioDiagnostics>(cards.probe, gst, output, Clock::system());
    });
    cards.world.voice.publish(
        {.audioInputs = QList<VoiceAudioDevice>{{kMonitor, "Monitor of Null Output"}},
         .selectedInputId = QString::fromLatin1(kMonitor)});
    cards.world.signIn();
    // The audio test's probe lines are kept, so a failure below can say how far the test got.
    QCoro::waitFor(cards.world.log.setCapture({.enabled = true, .level = LogSeverity::info}));
    cards.settle();
    {
      // Qt 6.4 crashes creating a component that did not load: report its errors instead.
      QQmlComponent component(
          &qml.engine(),
          QUrl(QStringLiteral("qrc:/qt/qml/Quillmarsh/Softphone/Screens/SettingsScreen.qml")));
      ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
    }
    const QSize size(1400, 1100);
    QString errors;
    screen = testing::buildScreen(qml, QStringLiteral("SettingsScreen.qml"),
                                  cards.screenProperties(), size, &errors);
    ASSERT_TRUE(screen) << errors.toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return qml.window()->size() == size; }, 5000));
    qml.window()->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(qml.window()));
    cards.settle(40);
  }
  void TearDown() override {
    screen.reset();
    // The screen's end leaves the test's close running: let it release the devices.
    EXPECT_TRUE(
        QTest::qWaitFor([] { return quillmarsh::testing::recordingsFrom(kMonitor) == 0u; }, 10000));
    cards.settle(20);
  }

  QQuickItem* item(const QString& name) { return qml.item(name); }
  QString label(const QString& name) {
    QQuickItem* found = item(name);
    return found ? found->property("label").toString() : QStringLiteral("(none)");
  }
  int litSegments() {
    int lit = 0;
    for (int i = 0; i < 18; ++i) {
      QQuickItem* segment = item(QStringLiteral("settings-meter-segment-%1").arg(i));
      lit += segment && segment->property("lit").toBool() ? 1 : 0;
    }
    return lit;
  }
  // What the app logged about the audio tests and the selections, and the snack bar's text.
  std::string audioTestLog() {
    std::string text;
    for (const AppLogEntry& entry : cards.world.log.entries()) {
      if (entry.source() == LogSource::audio || entry.source() == LogSource::settings)
        text += entry.text().toStdString() + "\n";
    }
    if (cards.snackBars.showing())
      text += "snack bar: " + cards.snackBars.text().toStdString() + "\n";
    return text;
  }
  QQuickItem* list() { return item(QStringLiteral("settings-picker-microphone-options")); }
  bool listShown() {
    QQuickItem* found = list();
    return found && found->isVisible();
  }
  // True while the named item lies whole inside the part of the microphone's list now shown.
  bool shownInList(const QString& name) {
    QQuickItem* found = item(name);
    if (!listShown() || !found || !found->isVisible()) return false;
    return list()
        ->mapRectToScene(list()->boundingRect())
        .contains(found->mapRectToScene(found->boundingRect()));
  }
  // Where the microphone's list stands, for a failure's message.
  std::string pickerState() {
    QQuickItem* button = item(QStringLiteral("settings-microphone-test-button"));
    if (!list() || !button) return "no list or no test button";
    const QRectF shown = list()->mapRectToScene(list()->boundingRect());
    const QRectF face = button->mapRectToScene(button->boundingRect());
    const int open = screen->property("state").value<QObject*>()->property("openPicker").toInt();
    return "open picker " + std::to_string(open) + ", list shown " + std::to_string(shown.top()) +
           ".." + std::to_string(shown.bottom()) + ", test button " + std::to_string(face.top()) +
           ".." + std::to_string(face.bottom());
  }
  void click(const QString& name) {
    QQuickItem* found = item(name);
    ASSERT_TRUE(found) << name.toStdString();
    qml.click(found);
    cards.settle(250);
  }
  void screenshot(const QString& name) {
    testing::saveWindowInBothThemes(
        qml.window(), SpTheme::of(qml.engine()), 100,
        testing::screenshotFolder(QStringLiteral(QUILLMARSH_SCREENSHOT_DIR)), name);
  }

  testing::OpenboxSession openbox;
  quillmarsh::testing::SinkTone tone{kSink, 330};
  SettingsCardsWorld cards;
  webrtc::GstMediaEngine gst;  // pulsesrc on the chosen device, remote audio to pulsesink
  WindowsAudioOutput output;
  testing::QmlFixture qml{QStringLiteral("color: SpTheme.colors.canvas"),
                          QStringLiteral("import Quillmarsh.Softphone.Screens")};
  std::unique_ptr<QQuickItem> screen;
};

TEST_F(SettingsCardsMediaTest, TestMicLightsTheMeterFromTheMonitorAndEndsByItself) {
  // The sink's monitor chosen as the microphone, as a person would: each click waits until what
  // it clicks is shown whole, for the list opens and closes in 160 ms and clips what it covers.
  click(QStringLiteral("settings-picker-microphone-header"));
  const QString option =
      QStringLiteral("settings-picker-microphone-option-%1").arg(QLatin1String(kMonitor));
  ASSERT_TRUE(QTest::qWaitFor([&] { return shownInList(option); }, 5000)) << pickerState();
  click(option);
  ASSERT_TRUE(QTest::qWaitFor([&] {
    return screen->property("state").value<QObject*>()->property("toast").toString() ==
           "Microphone: Monitor of Null Output";
  })) << audioTestLog();
  ASSERT_EQ(cards.world.controller->microphoneId(), QLatin1String(kMonitor));
  // The choice closes the list; it opens again for the test's button under the options.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listShown(); }, 5000)) << pickerState();
  click(QStringLiteral("settings-picker-microphone-header"));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return shownInList(QStringLiteral("settings-microphone-test-button")); }, 5000))
      << pickerState();
  ASSERT_EQ(label("settings-microphone-test-button"), "Test mic");
  click(QStringLiteral("settings-microphone-test-button"));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return label("settings-microphone-test-button") == "Stop test"; }, 5000))
      << "the button reads " << label("settings-microphone-test-button").toStdString() << "; "
      << pickerState() << "\n"
      << audioTestLog();

  // The tone reaches the meter (bounded waits on the real clock, never asserted as durations).
  ASSERT_TRUE(QTest::qWaitFor([&] { return litSegments() >= 3; }, 15000))
      << "the meter stayed dark: " << litSegments() << " segments lit\n"
      << audioTestLog();
  EXPECT_TRUE(
      QTest::qWaitFor([] { return quillmarsh::testing::recordingsFrom(kMonitor) == 1u; }, 10000))
      << "PulseAudio lists no capture of the monitor by this process";
  screenshot(QStringLiteral("settings-microphone-meter"));

  // The test's time-out ends it: the button reads "Test mic" again and the meter goes dark.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return label("settings-microphone-test-button") == "Test mic"; }, 30000))
      << "the test did not end by itself\n"
      << audioTestLog();
  EXPECT_EQ(litSegments(), 0);
  EXPECT_TRUE(
      QTest::qWaitFor([] { return quillmarsh::testing::recordingsFrom(kMonitor) == 0u; }, 10000))
      << "the monitor is still captured after the test ended";
}

}  // namespace
}  // namespace quillmarsh
