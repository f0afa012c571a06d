#pragma once
// Where the settings screen gets its audio tests: a maker over the application's media engine,
// installed by the bootstrap once the engine exists and removed before the engine goes. Tests
// install one over a fake engine.
//
//   int installed = LocalAudioTestFactory::install([&engine] {
//     return std::make_unique<LocalAudioDiagnostics>(WindowsAudioDiagnostics::instance(), engine);
//   });
//   ...
//   LocalAudioTestFactory::uninstall(installed);
//   std::unique_ptr<LocalAudioDiagnostics> test = LocalAudioTestFactory::make();

#include <functional>
#include <memory>

#include "core/audio/local_audio_diagnostics.h"

namespace quillmarsh {

class LocalAudioTestFactory {
 public:
  using Maker = std::function<std::unique_ptr<LocalAudioDiagnostics>()>;

  // Replaces the installed maker; returns its number, for uninstall.
  static int install(Maker maker);
  // Removes the maker of that number when it is still the installed one.
  static void uninstall(int number);
  static bool installed();
  // A new test; fails with "This build has no media engine." when no maker is installed.
  static std::unique_ptr<LocalAudioDiagnostics> make();
};

}  // namespace quillmarsh
