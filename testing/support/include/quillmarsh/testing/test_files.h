#pragma once
// File and time helpers for tests that work in a temporary folder.

#include <chrono>

#include <QByteArray>
#include <QFile>
#include <QString>

#include "quillmarsh/core/clock.h"

namespace quillmarsh::testing {

// The whole content of a file; empty when it cannot be read.
inline QByteArray readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

// The real wall time, for a FakeClock that must agree with file times the system sets.
inline WallTime realNow() {
  return std::chrono::time_point_cast<Micros>(std::chrono::system_clock::now());
}

}  // namespace quillmarsh::testing
