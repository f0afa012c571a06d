#pragma once
// What the settings cards' screen tests share: the signed-in world of the main window's tests
// (the real SessionController over in-memory and scripted collaborators), the real local audio
// test over the fake media engine installed as the application's maker of audio tests, the
// settings environment on the world's clock and log, and the window's snack bar host.
//
//   SettingsCardsWorld cards;
//   auto screen = buildScreen(qml, "SettingsScreen.qml", cards.screenProperties(), {1400, 900});

#include <memory>

#include <QVariantMap>

#include "../softphone_desktop_test_support.h"
#include "core/audio/local_audio_test_factory.h"
#include "core/audio/windows_audio_output.h"
#include "core/diagnostics/windows_audio_diagnostics.h"
#include "core/widgets/sp_snack_bar_host.h"
#include "features/softphone/presentation/screens/settings_environment.h"
#include "quillmarsh/webrtc/fake_media_engine.h"

namespace quillmarsh::testing {

inline QCoro::Task<AppVersion> fixedSettingsVersion() {
  co_return AppVersion(QStringLiteral("1.0.0"), QStringLiteral("1"));
}

struct SettingsCardsWorld {
  // The test signs in (world.signIn()) once it has set up the account.
  SettingsCardsWorld() {
    snackBars.setClock(world.clock);
    environment = SettingsEnvironment{.clock = &world.clock, .log = &world.log, .loadVersion = [] {
                                        return fixedSettingsVersion();
                                      }};
    SettingsEnvironment::install(&environment);
    LocalAudioTestFactory::install([this] {
      return std::make_unique<LocalAudioDiagnostics>(probe, fake, output, world.clock);
    });
  }
  ~SettingsCardsWorld() {
    LocalAudioTestFactory::install({});
    SettingsEnvironment::install(nullptr);
  }

  QVariantMap screenProperties() {
    return {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(world.controller.get())},
            {QStringLiteral("snackBars"), QVariant::fromValue<QObject*>(&snackBars)}};
  }

  void settle(int ms = 10) {
    ShellWorld::spin([] { return false; }, ms);
  }

  ShellWorld world;
  WindowsAudioDiagnostics probe{world.log};
  webrtc::FakeMediaEngine fake{world.clock};
  WindowsAudioOutput output{[this](std::string id) { return fake.selectAudioOutput(id); }};
  SpSnackBarHost snackBars;
  SettingsEnvironment environment;
};

}  // namespace quillmarsh::testing
