/*
 * Holds one process-wide maker and the number of its installation; make runs that maker and
 * reports a missing one and a null result with the same error.
 */
#include "core/audio/local_audio_test_factory.h"

#include <stdexcept>

namespace quillmarsh {

namespace {

LocalAudioTestFactory::Maker& installedMaker() {
  static LocalAudioTestFactory::Maker maker;
  return maker;
}

int& installedNumber() {
  static int number = 0;
  return number;
}

}  // namespace

int LocalAudioTestFactory::install(Maker maker) {
  installedMaker() = std::move(maker);
  return ++installedNumber();
}

void LocalAudioTestFactory::uninstall(int number) {
  // After installs 1 and 2, uninstall(1) changes nothing, so an owner that goes late cannot remove
  // its successor's maker.
  if (number == installedNumber()) installedMaker() = {};
}

bool LocalAudioTestFactory::installed() {
  return bool(installedMaker());
}

std::unique_ptr<LocalAudioDiagnostics> LocalAudioTestFactory::make() {
  const Maker& maker = installedMaker();
  if (!maker) throw std::runtime_error("This build has no media engine.");
  auto test = maker();
  if (!test) throw std::runtime_error("This build has no media engine.");
  return test;
}

}  // namespace quillmarsh
